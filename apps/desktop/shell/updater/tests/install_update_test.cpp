// Installing the pending offer: with the Linux updater against the loopback
// update server and packages signed by the minisign program, and the
// command's own comparisons and texts over a scripted updater.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "protocol/test_service.hpp"
#include "tuq/crypto/hash.hpp"
#include "tuq/json/codec.hpp"
#include "tuq/shell/updater/install_update.hpp"
#include "tuq/shell/updater/linux_updater.hpp"
#include "update_fixture.hpp"

namespace tuq::shell::updater {
namespace {

namespace fs = std::filesystem;
using testing::MinisignKey;
using testing::TempFolder;

using testing::base64_of;
std::string sha512_hex(crypto::ByteView bytes) { return crypto::to_hex(crypto::sha512(bytes)); }
std::string as_text(crypto::ByteView bytes) { return {bytes.begin(), bytes.end()}; }

std::optional<app::UpdateOffer> held(app::PendingOffer& pending) {
  return pending.with([](const std::optional<app::UpdateOffer>& offer) { return offer; });
}

std::string outcome(const app::AppResult<InstalledUpdate>& result) {
  if (!result) return result.error().kind + ": " + result.error().message;
  return "installed " + result->version + (result->left_behind ? ", " + *result->left_behind : "");
}

// ---- the whole chain: update server, download, minisign, install ----

struct LinuxInstall : ::testing::Test {
  test::TestService service;
  MinisignKey key;
  const crypto::Bytes package = testing::ProgramTree("0.2.0").package();
  const std::string package_path = "/pkg/tuq-0.2.0.tar.gz";
  const std::string describe_path = "/v1/updates/download/linux/" + std::string(build_arch()) + "/0.1.0";
  const std::optional<app::UpdateSource> source =
      app::UpdateSource{service.base_url() + "/v1/updates/", std::string(64, 'a'), true};

  [[nodiscard]] std::string signature(const std::string& comment = "timestamp:1700000000 version:0.2.0") const {
    return base64_of(key.sign(package, comment));
  }
  [[nodiscard]] app::UpdateOffer offer(const std::string& signature_text) const {
    return {
        "0.2.0", "Faster opening.", 1'760'000'000, "linux-x86_64",
        app::PlatformRelease{service.base_url() + package_path, package.size(), sha512_hex(package), signature_text}};
  }
  static std::string description(const std::string& version, const std::string& url, const std::string& sig) {
    return R"({"version":")" + version + R"(","url":")" + url + R"(","signature":")" + sig + R"(","notes":"ignored"})";
  }
  // The release described by the update server, signed, and the same offer
  // kept from the check.
  void offer_good_release(app::PendingOffer& pending) {
    const std::string good_signature = signature();
    service.script("GET", describe_path,
                   {test::scripted(200, description("0.2.0", service.base_url() + package_path, good_signature))});
    pending.with([&](std::optional<app::UpdateOffer>& held_offer) { held_offer = offer(good_signature); });
  }
  // A running tree of version 0.1.0 under `root`.
  static InstallLocation running_tree(const TempFolder& root) {
    InstallLocation location{root / "quillora", "bin/tuq-desktop"};
    testing::install_fake_tree(location.prefix, "0.1.0");
    return location;
  }
  UpdaterServices services(const InstallLocation& location, bool& restarted) {
    return {[this, location](std::string_view endpoint) {
              UpdaterSettings settings;
              settings.endpoint = std::string(endpoint);
              settings.public_key = key.public_key();
              settings.current_version = "0.1.0";
              settings.location = location;
              return make_linux_updater(std::move(settings));
            },
            [&restarted] { restarted = true; }, std::nullopt, std::nullopt};
  }
};

TEST_F(LinuxInstall, OnlyAPackageThatPassesEveryCheckIsSwitchedIn) {
  const MinisignKey stranger;
  const std::string good_signature = signature();
  const std::string stranger_signature = base64_of(stranger.sign(package, "timestamp:1 version:0.2.0"));
  const std::string url = service.base_url() + package_path;
  crypto::Bytes larger = package;
  larger.resize(larger.size() + 100, 0);
  const crypto::Bytes truncated(package.begin(), package.begin() + static_cast<std::ptrdiff_t>(package.size() / 2));

  struct Case {
    const char* name;
    app::UpdateOffer offer;
    test::ScriptedReply described;
    crypto::Bytes served;
    std::string expected;
  };
  app::UpdateOffer wrong_hash = offer(good_signature);
  wrong_hash.package.sha512 = sha512_hex(truncated);
  const std::string unversioned = signature("timestamp:1700000000 file:tuq-0.2.0.tar.gz");
  const std::vector<Case> cases = {
      {"wrong signature", offer(stranger_signature), test::scripted(200, description("0.2.0", url, stranger_signature)),
       package, "rejected: update failed: the package is signed by a key this app doesn't trust"},
      {"wrong hash", wrong_hash, test::scripted(200, description("0.2.0", url, good_signature)), package,
       "rejected: artifact rejected: update refused: the download doesn't match the signed release"},
      {"larger than signed", offer(good_signature), test::scripted(200, description("0.2.0", url, good_signature)),
       larger,
       "other: update failed: the download failed: it is longer than the " + std::to_string(package.size()) +
           " bytes of the signed release"},
      // Served whole as far as the server says (its length is the half's).
      {"cut to half its size", offer(good_signature), test::scripted(200, description("0.2.0", url, good_signature)),
       truncated,
       "other: update failed: the download failed: it ended after " + std::to_string(truncated.size()) + " of the " +
           std::to_string(package.size()) + " bytes of the signed release"},
      {"a sign-in page answers the description", offer(good_signature),
       test::ScriptedReply{200, "<!DOCTYPE html><html>Sign in to the Wi-Fi</html>", "text/html", {}, {}}, package,
       "not_the_service: something between this computer and the TUQ service answered instead of it: "
       "a page where the update server answers with its own (HTTP 200)"},
      {"a proxy redirects the description", offer(good_signature),
       test::ScriptedReply{302, "", "text/html", {}, {{"Location", "http://login.example/"}}}, package,
       "not_the_service: something between this computer and the TUQ service answered instead of it: a redirect (HTTP 302)"},
      {"a proxy's page of its own for the description", offer(good_signature),
       test::ScriptedReply{404, "<html><body>Not found</body></html>", "text/html", {}, {}}, package,
       "not_the_service: something between this computer and the TUQ service answered instead of it: "
       "a page where the update server answers with its own (HTTP 404)"},
      {"the network asks to be signed in to", offer(good_signature), test::ScriptedReply{511, "", "text/plain", {}, {}},
       package,
       "not_the_service: something between this computer and the TUQ service answered instead of it: "
       "HTTP 511: the network asks to be signed in to"},
      {"a sign-in page answers the package", offer(good_signature),
       test::scripted(200, description("0.2.0", url, good_signature)),
       crypto::Bytes{'<', 'h', 't', 'm', 'l', '>', '<', '/', 'h', 't', 'm', 'l', '>'},
       "not_the_service: something between this computer and the TUQ service answered instead of it: "
       "a page where the update server answers with its own (HTTP 200)"},
      {"the server's own 404", offer(good_signature), test::ScriptedReply{404, "", "text/plain", {}, {}}, package,
       "other: update failed: the update server answered HTTP 404"},
      {"version mismatch", offer(good_signature), test::scripted(200, description("0.2.1", url, good_signature)),
       package, "rejected: update failed: the update server's offer doesn't match the signed release"},
      {"signature states no version", offer(unversioned), test::scripted(200, description("0.2.0", url, unversioned)),
       package, "rejected: update failed: the package signature doesn't state the version 0.2.0"},
      {"nothing offered any more", offer(good_signature), test::ScriptedReply{204, "", "text/plain", {}, {}}, package,
       "other: update failed: the update is no longer offered"},
      {"good", offer(good_signature), test::scripted(200, description("0.2.0", url, good_signature)), package,
       "installed 0.2.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder root;
    const InstallLocation location{root / "quillora", "bin/tuq-desktop"};
    testing::install_fake_tree(location.prefix, "0.1.0");
    service.clear_scripts();
    service.script("GET", describe_path, {c.described});
    service.script("GET", package_path, {test::ScriptedReply{200, as_text(c.served), "application/gzip", {}, {}}});
    app::PendingOffer pending{"pending update"};
    pending.with([&](std::optional<app::UpdateOffer>& offer) { offer = c.offer; });
    bool restarted = false;
    UpdateInstall install([&] { return services(location, restarted); });

    EXPECT_EQ(outcome(install.install(pending, source)), c.expected);
    EXPECT_EQ(held(pending), c.offer) << "the offer stays for another try";
    const bool good = c.expected == "installed 0.2.0";
    EXPECT_FALSE(restarted) << "installing restarts nothing";
    EXPECT_EQ(install.installed_version(), good ? std::optional<std::string>("0.2.0") : std::nullopt);
    if (c.offer.package.signature == stranger_signature) {
      EXPECT_TRUE(service.requests_to("GET", package_path).empty())
          << "a package signed by another key is refused before it is fetched";
    }
    EXPECT_EQ(testing::read_text(location.prefix / "share/tuq-desktop/VERSION"), good ? "0.2.0\n" : "0.1.0\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(root.path()), fs::directory_iterator()), 1)
        << "nothing of the package is left beside the installed tree";
  }
}

// A package URL that answers with a redirect downloaded nothing: the
// redirect is never followed, and is told as something in between answering
// (the update server never redirects), not as a download that didn't finish.
TEST_F(LinuxInstall, APackageUrlThatRedirectsIsRefusedWithNothingDownloaded) {
  TempFolder root;
  const InstallLocation location = running_tree(root);
  app::PendingOffer pending{"pending update"};
  offer_good_release(pending);
  service.script("GET", package_path,
                 {test::ScriptedReply{302, "", "text/plain", {}, {{"Location", service.base_url() + "/elsewhere"}}}});
  bool restarted = false;
  UpdateInstall install([&] { return services(location, restarted); });
  EXPECT_EQ(
      outcome(install.install(pending, source)),
      "not_the_service: something between this computer and the TUQ service answered instead of it: a redirect (HTTP 302)");
  EXPECT_TRUE(service.requests_to("GET", "/elsewhere").empty());
  EXPECT_EQ(testing::read_text(location.prefix / "share/tuq-desktop/VERSION"), "0.1.0\n");
}

// The loopback server holds the package's answer: while the download waits,
// nothing is switched and no version counts as installed; let go, the
// package is installed, and the install itself restarts nothing.
TEST_F(LinuxInstall, AHeldDownloadSwitchesNothingUntilItEnds) {
  TempFolder root;
  const InstallLocation location = running_tree(root);
  app::PendingOffer pending{"pending update"};
  offer_good_release(pending);
  service.script("GET", package_path, {test::ScriptedReply{200, as_text(package), "application/gzip", {}, {}}});
  service.hold_replies("GET", package_path);
  bool restarted = false;
  UpdateInstall install([&] { return services(location, restarted); });
  std::string result;
  std::thread installing([&] { result = outcome(install.install(pending, source)); });
  const bool held_back = service.wait_for_held(std::chrono::milliseconds(60'000));
  EXPECT_TRUE(held_back);
  if (held_back) {
    EXPECT_FALSE(install.installed_version());
    EXPECT_EQ(testing::read_text(location.prefix / "share/tuq-desktop/VERSION"), "0.1.0\n");
  }
  service.release_held();
  installing.join();
  EXPECT_EQ(result, "installed 0.2.0");
  EXPECT_EQ(install.installed_version(), std::optional<std::string>("0.2.0"));
  EXPECT_FALSE(restarted) << "installing restarts nothing";
}

TEST_F(LinuxInstall, AStalledDownloadIsAbandonedLongBeforeTheTotalBound) {
  TempFolder root;
  const InstallLocation location = running_tree(root);
  app::PendingOffer pending{"pending update"};
  offer_good_release(pending);
  // Nothing at all moves for longer than the stall limit; the total bound is minutes.
  service.script("GET", package_path,
                 {test::ScriptedReply{200, as_text(package), "application/gzip", std::chrono::seconds(8), {}}});
  bool restarted = false;
  UpdaterServices stalling = services(location, restarted);
  stalling.make = [this, location](std::string_view endpoint) {
    UpdaterSettings settings;
    settings.endpoint = std::string(endpoint);
    settings.public_key = key.public_key();
    settings.current_version = "0.1.0";
    settings.location = location;
    settings.download_stall = {1024, std::chrono::seconds(2)};
    return make_linux_updater(std::move(settings));
  };
  UpdateInstall install([&] { return stalling; });
  const std::string result = outcome(install.install(pending, source));
  EXPECT_TRUE(result.starts_with("other: update failed: the download failed")) << result;
  EXPECT_FALSE(restarted);
  EXPECT_EQ(testing::read_text(location.prefix / "share/tuq-desktop/VERSION"), "0.1.0\n");
}

TEST(DownloadTimeLimit, GrowsWithTheSignedSize) {
  const UpdaterSettings settings;
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  struct Case {
    const char* name;
    std::uint64_t bytes;
    milliseconds at_least;
    milliseconds at_most;
  };
  const std::vector<Case> cases = {
      {"nothing", 0, seconds(600), seconds(600)},
      {"one floor-rate second", 8 * 1024, seconds(601), seconds(601)},
      // The 32 MB package over a 50 kB/s link takes 640 s.
      {"32 MB at 50 kB/s", 32'000'000, seconds(640), seconds(600 + 32'000'000 / 8192 + 1)},
      {"the 1 GiB cap", std::uint64_t{1} << 30, seconds(600 + (std::uint64_t{1} << 30) / 8192),
       seconds(600 + (std::uint64_t{1} << 30) / 8192)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const milliseconds limit = download_time_limit(settings, c.bytes);
    EXPECT_GE(limit, c.at_least);
    EXPECT_LE(limit, c.at_most);
  }
  EXPECT_GT(download_time_limit(settings, std::numeric_limits<std::uint64_t>::max()), seconds(600))
      << "no overflow into a short bound";
}

TEST_F(LinuxInstall, ASystemInstallIsLeftToThePackageManagerBeforeAnythingIsFetched) {
  app::PendingOffer pending{"pending update"};
  pending.with([&](std::optional<app::UpdateOffer>& held_offer) { held_offer = offer(signature()); });
  bool restarted = false;
  UpdateInstall install([&] { return services({"/usr", "bin/tuq-desktop"}, restarted); });
  EXPECT_EQ(outcome(install.install(pending, source)), "other: update failed: " + std::string(system_install_text));
  EXPECT_FALSE(restarted);
  EXPECT_TRUE(service.requests().empty());
}

// A copy unpacked straight into a folder of the person's, beside their own
// files: what the running copy's folder holds refuses the install before
// the update server is asked or anything is downloaded.
TEST_F(LinuxInstall, AFolderHoldingOtherFilesIsRefusedBeforeAnythingIsFetched) {
  TempFolder root;
  const fs::path downloads = root / "Downloads";
  testing::unpack_with_tar(testing::ProgramTree("0.1.0").package(), downloads, true);
  testing::write_bytes(downloads / "tax return.pdf", crypto::Bytes{'%', 'P', 'D', 'F'});
  app::PendingOffer pending{"pending update"};
  offer_good_release(pending);
  bool restarted = false;
  UpdateInstall install([&] { return services({downloads, "bin/tuq-desktop"}, restarted); });
  EXPECT_EQ(outcome(install.install(pending, source)), "other: update failed: " + shared_folder_text(downloads));
  EXPECT_FALSE(restarted);
  EXPECT_TRUE(service.requests().empty());
  EXPECT_TRUE(fs::exists(downloads / "tax return.pdf"));
}

// ---- the command's own steps over a scripted updater ----

struct Script {
  bool made = false;
  std::optional<std::string> make_error;
  UpdaterResult<std::optional<UpdateDescription>> described;
  UpdaterResult<crypto::Bytes> downloaded;
  std::optional<std::string> install_error;
  std::uint64_t asked_limit = 0;
  bool installed = false;
  int installs = 0;
};

class ScriptedUpdater final : public Updater {
 public:
  explicit ScriptedUpdater(Script& script) : script_(script) {}
  UpdaterResult<std::optional<UpdateDescription>> check() override { return script_.described; }
  UpdaterResult<crypto::Bytes> download(const UpdateDescription&, std::uint64_t max_bytes) override {
    script_.asked_limit = max_bytes;
    return script_.downloaded;
  }
  UpdaterResult<InstallNotice> install(const UpdateDescription&, crypto::ByteView) override {
    if (script_.install_error) return fail(*script_.install_error);
    script_.installed = true;
    ++script_.installs;
    return InstallNotice{};
  }

 private:
  Script& script_;
};

TEST(InstallUpdate, ComparesTheUpdaterWithTheSignedOfferAndNamesEveryFailure) {
  const crypto::Bytes bytes = {'p', 'k', 'g', 0, 1, 2};
  const std::string url = "https://updates.example.com/tuq-0.2.0.tar.gz";
  const app::UpdateOffer offer{"0.2.0", "notes", 1'760'000'000, "linux-x86_64",
                               app::PlatformRelease{url, bytes.size(), sha512_hex(bytes), "c2lnbmF0dXJl"}};
  const std::optional<app::UpdateSource> source =
      app::UpdateSource{"https://updates.example.com:8443/v1/updates", std::string(64, 'a'), false};
  const UpdateDescription answer{"0.2.0", url, "c2lnbmF0dXJl"};
  const auto with = [](auto change) { return change; };

  struct Case {
    const char* name;
    std::function<void(std::optional<app::UpdateOffer>&, std::optional<app::UpdateSource>&, Script&)> change;
    std::string expected;
  };
  const std::string mismatch = "rejected: update failed: the update server's offer doesn't match the signed release";
  const std::string digest =
      "rejected: artifact rejected: update refused: the download doesn't match the signed release";
  const std::vector<Case> cases = {
      {"as signed", with([](auto&, auto&, Script&) {}), "installed 0.2.0"},
      {"no offer", with([](auto& o, auto&, Script&) { o.reset(); }), "other: update failed: check for updates first"},
      {"no update source", with([](auto&, auto& s, Script&) { s.reset(); }), "other: update failed: no update source"},
      {"endpoint that does not parse", with([](auto&, auto& s, Script&) { s->endpoint = "https://exa mple.com"; }),
       "other: update failed: Bad hostname"},
      {"updater cannot be made", with([](auto&, auto&, Script& u) { u.make_error = "no key"; }),
       "other: update failed: no key"},
      {"check fails", with([](auto&, auto&, Script& u) { u.described = fail("server down"); }),
       "other: update failed: server down"},
      {"nothing offered", with([](auto&, auto&, Script& u) { u.described = std::optional<UpdateDescription>(); }),
       "other: update failed: the update is no longer offered"},
      {"leading v in the answer", with([](auto&, auto&, Script& u) { (*u.described)->version = "v0.2.0"; }), mismatch},
      {"other URL", with([](auto&, auto&, Script& u) { (*u.described)->download_url += "?x"; }), mismatch},
      {"other signature", with([](auto&, auto&, Script& u) { (*u.described)->signature = "b3RoZXI="; }), mismatch},
      {"line break after the signed signature", with([](auto& o, auto&, Script&) { o->package.signature += "\n"; }),
       "installed 0.2.0"},
      {"line break after the answer's signature",
       with([](auto&, auto&, Script& u) { (*u.described)->signature += "\r\n"; }), "installed 0.2.0"},
      {"upper-case sha512", with([](auto& o, auto&, Script&) {
         for (char& c : o->package.sha512) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       }),
       "installed 0.2.0"},
      {"one byte longer", with([](auto&, auto&, Script& u) { u.downloaded->push_back(0); }), digest},
      {"one byte shorter", with([](auto&, auto&, Script& u) { u.downloaded->pop_back(); }), digest},
      {"download refused",
       with([](auto&, auto&, Script& u) { u.downloaded = refuse("the package signature is invalid"); }),
       "rejected: update failed: the package signature is invalid"},
      {"download fails", with([](auto&, auto&, Script& u) { u.downloaded = fail("the download failed: reset"); }),
       "other: update failed: the download failed: reset"},
      {"check refuses", with([](auto&, auto&, Script& u) { u.described = refuse("insecure download URL"); }),
       "rejected: update failed: insecure download URL"},
      {"install fails", with([](auto&, auto&, Script& u) { u.install_error = "cannot switch"; }),
       "other: update failed: cannot switch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<app::UpdateOffer> start = offer;
    std::optional<app::UpdateSource> case_source = source;
    Script script;
    script.described = std::optional<UpdateDescription>(answer);
    script.downloaded = bytes;
    c.change(start, case_source, script);
    app::PendingOffer pending{"pending update"};
    pending.with([&](std::optional<app::UpdateOffer>& held_offer) { held_offer = start; });
    bool restarted = false;
    std::string endpoint;
    const UpdaterServices services{[&](std::string_view given) -> UpdaterResult<std::unique_ptr<Updater>> {
                                     script.made = true;
                                     endpoint = std::string(given);
                                     if (script.make_error) return fail(*script.make_error);
                                     return std::unique_ptr<Updater>(std::make_unique<ScriptedUpdater>(script));
                                   },
                                   [&] { restarted = true; }, std::nullopt, std::nullopt};

    UpdateInstall install([&] { return services; });
    EXPECT_EQ(outcome(install.install(pending, case_source)), c.expected);
    EXPECT_EQ(held(pending), start);
    EXPECT_FALSE(restarted) << "installing restarts nothing";
    EXPECT_EQ(script.installed, c.expected == "installed 0.2.0");
    if (!start || !case_source) {
      EXPECT_FALSE(script.made) << "nothing is asked without an offer and a source";
    }
    if (script.made) {
      EXPECT_EQ(endpoint,
                "https://updates.example.com:8443/v1/updates/download/{{target}}/{{arch}}/{{current_version}}");
    }
    if (script.asked_limit != 0) {
      EXPECT_EQ(script.asked_limit, bytes.size()) << "the download is capped at the signed size";
    }
    if (c.expected != "installed 0.2.0") {
      EXPECT_EQ(install.installed_version(), std::nullopt);
      EXPECT_FALSE(install.restart()) << "nothing installed, nothing to restart into";
      EXPECT_FALSE(restarted);
      continue;
    }
    // Asked again (a reloaded page's "Restart now"): the installed version,
    // nothing fetched or installed again.
    script.made = false;
    script.installed = false;
    EXPECT_EQ(outcome(install.install(pending, case_source)), "installed 0.2.0");
    EXPECT_FALSE(script.made);
    EXPECT_FALSE(script.installed);
    EXPECT_FALSE(restarted);
    EXPECT_TRUE(install.restart());
    EXPECT_TRUE(restarted);
  }
}

// What one process keeps: its updater services, made once at the first
// install; two installs at once install once; a later offer never replaces
// the installed version, which is what a restart starts.
TEST(UpdateInstall, InstallsOnceAndRestartsIntoTheInstalledVersion) {
  const crypto::Bytes bytes = {'p', 'k', 'g'};
  const std::string url = "https://updates.example.com/tuq-0.2.0.tar.gz";
  const app::UpdateOffer offer{"0.2.0", "", 1'760'000'000, "linux-x86_64",
                               app::PlatformRelease{url, bytes.size(), sha512_hex(bytes), "c2ln"}};
  const std::optional<app::UpdateSource> source =
      app::UpdateSource{"https://updates.example.com:8443/v1/updates", std::string(64, 'a'), false};
  Script script;
  script.described = std::optional<UpdateDescription>(UpdateDescription{"0.2.0", url, "c2ln"});
  script.downloaded = bytes;
  int made = 0;
  int restarts = 0;
  UpdateInstall install([&] {
    ++made;
    return UpdaterServices{[&](std::string_view) -> UpdaterResult<std::unique_ptr<Updater>> {
                             return std::unique_ptr<Updater>(std::make_unique<ScriptedUpdater>(script));
                           },
                           [&] { ++restarts; }, std::nullopt, std::nullopt};
  });
  EXPECT_FALSE(install.restart()) << "nothing installed yet";
  EXPECT_EQ(made, 0) << "nothing is made before the first install";

  app::PendingOffer pending{"pending update"};
  pending.with([&](std::optional<app::UpdateOffer>& held_offer) { held_offer = offer; });
  // A failed install is remembered until one succeeds: what "Finish and
  // quit" tells when no window is left to show it.
  script.downloaded = fail("the download failed: Operation too slow");
  EXPECT_EQ(outcome(install.install(pending, source)), "other: update failed: the download failed: Operation too slow");
  EXPECT_EQ(install.last_failure(), "update failed: the download failed: Operation too slow");
  script.downloaded = bytes;
  std::string first;
  std::string second;
  std::thread one([&] { first = outcome(install.install(pending, source)); });
  std::thread two([&] { second = outcome(install.install(pending, source)); });
  one.join();
  two.join();
  EXPECT_EQ(first, "installed 0.2.0");
  EXPECT_EQ(second, "installed 0.2.0");
  EXPECT_FALSE(install.last_failure());
  EXPECT_EQ(script.installs, 1);
  EXPECT_EQ(made, 1);

  app::UpdateOffer later = offer;
  later.version = "0.3.0";
  pending.with([&](std::optional<app::UpdateOffer>& held_offer) { held_offer = later; });
  EXPECT_EQ(outcome(install.install(pending, source)), "installed 0.2.0");
  EXPECT_EQ(script.installs, 1);
  EXPECT_EQ(install.installed_version(), "0.2.0");
  EXPECT_EQ(restarts, 0);
  EXPECT_TRUE(install.restart());
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(made, 1);
}

// What a "Finish and quit" could not install is kept for the next start,
// which reads it once: the file goes with the reading.
TEST(QuitOutcome, TheNextStartSaysOnceWhatTheLastRunCouldNotInstall) {
  TempFolder folder;
  const fs::path file = folder / std::string(quit_outcome_file_name);
  EXPECT_FALSE(take_quit_outcome(file)) << "nothing kept, nothing said";
  const std::string text = quit_outcome_text("0.2.0", "update failed: the download failed: Operation too slow");
  EXPECT_EQ(text,
            "the update to version 0.2.0 didn't finish before Quillora quit, and nothing was installed (the download "
            "failed: Operation too slow): this version kept running, and its update banner offers it again");
  keep_quit_outcome(file, text);
  EXPECT_EQ(take_quit_outcome(file), text);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(take_quit_outcome(file)) << "said once";
}

// The program's own services: the built-in settings, and a tree that is no
// installed tree at all (the test program's folder is not "bin").
TEST(ProgramUpdater, ReadsTheBuiltInSettingsAndFindsTheRunningTree) {
  const MinisignKey key;
  json::Object with_key;
  with_key.push_back({"pubkey", json::Value(key.public_key())});
  with_key.push_back({"requireSignedVersion", json::Value(true)});
  const std::string endpoint =
      "https://updates.example.com:8443/v1/updates/download/{{target}}/{{arch}}/{{current_version}}";

  auto keyless = program_updater_services(json::Value(json::Object{}), "0.1.0").make(endpoint);
  ASSERT_FALSE(keyless);
  EXPECT_EQ(keyless.error().text, "the updater has no public key");
  const UpdaterServices services = program_updater_services(json::Value(std::move(with_key)), "0.1.0");
  EXPECT_EQ(services.blocked, std::string(foreign_install_text)) << "the banner says so before any install";
  auto here = services.make(endpoint);
  ASSERT_FALSE(here);
  EXPECT_EQ(here.error().text, foreign_install_text);
}

}  // namespace
}  // namespace tuq::shell::updater
