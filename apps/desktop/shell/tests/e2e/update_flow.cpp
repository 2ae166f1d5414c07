// The update flow of the end-to-end test: a company computer, set up as the
// development service's configuration says, finds a newer release at a
// loopback update endpoint (the test service's update routes, the manifest
// signed under the test service's own release key and pinned by its
// fingerprint; the package a tree in its one folder with the packaging's
// list of its entries, archived by tar and signed by minisign with a key
// made now) and installs it into the running tree, itself a package of the
// same form unpacked as the README says ("tar -xzf ... -C ~/.local/opt"). The endpoint
// holds the download: "Later" is pressed while the banner shows
// "Installing…", a form is typed meanwhile, then the download is let go.
// The program keeps running and says "Version X is installed" with "Restart
// now", the typed text still there; only "Restart now" restarts it, and the
// tree then holds the new version.
#include <glib.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "flows.hpp"
#include "protocol/test_service.hpp"
#include "tuq/app/update.hpp"
#include "tuq/crypto/hash.hpp"
#include "tuq/json/codec.hpp"
#include "tuq/shell/updater/linux_updater.hpp"

namespace tuq::e2e {

namespace {

namespace fs = std::filesystem;

const std::string offered_version = "99.0.0";
const std::string typed_org = "typed-while-installing";

// Runs a program (no shell) and waits for it; true when it ended with 0.
// What it printed goes to `printed` when one is given.
bool run_tool(const std::vector<std::string>& arguments, std::string* printed = nullptr) {
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  gint status = 0;
  gchar* output = nullptr;
  const auto flags = G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL | (printed ? 0 : G_SPAWN_STDOUT_TO_DEV_NULL);
  const gboolean ran = g_spawn_sync(nullptr, argv.data(), nullptr, static_cast<GSpawnFlags>(flags), nullptr, nullptr,
                                    printed ? &output : nullptr, nullptr, &status, nullptr);
  if (printed && output != nullptr) *printed = output;
  g_free(output);
  return ran != FALSE && g_spawn_check_wait_status(status, nullptr) != FALSE;
}

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The smallest package the updater takes for `version`, as the packaging
// makes it: the program, the marker and the list of the tree's entries
// (packaging/list-entries), in the package's one folder, quillora/.
Result<fs::path> program_package(const fs::path& folder, const std::string& version) {
  const fs::path tree = folder / version / "quillora";
  write_file(tree / "bin" / "tuq-desktop", "#!/bin/sh\necho " + version + "\n");
  fs::permissions(tree / "bin" / "tuq-desktop", fs::perms(0755));
  write_file(tree / "share" / "tuq-desktop" / "self-update", "");
  write_file(tree / "share" / "tuq-desktop" / "VERSION", version + "\n");
  // The changelog whose newest entry names the version, compressed as the packaging does it.
  write_file(tree / "share" / "doc" / "quillora" / "changelog",
             "quillora (" + version + ") unstable; urgency=medium\n");
  if (!run_tool({"gzip", "-9n", (tree / "share" / "doc" / "quillora" / "changelog").string()}))
    return std::unexpected("gzip could not compress the changelog of " + version);
  std::string list;
  if (!run_tool({std::string(TUQ_SOURCE_DIR) + "/packaging/list-entries", tree.string()}, &list))
    return std::unexpected("packaging/list-entries could not list the tree of " + version);
  write_file(tree / "share" / "tuq-desktop" / "entries", list);
  const fs::path package = folder / ("quillora-" + version + "-Linux.tar.gz");
  if (!run_tool({"tar", "-czf", package.string(), "-C", (folder / version).string(), "quillora"}))
    return std::unexpected("tar could not archive the package of " + version);
  return package;
}

struct Release {
  fs::path public_key;    // the minisign key the updater trusts
  std::string package;    // the .tar.gz
  std::string signature;  // its minisign signature file, base64
};

// The package of the offered version, archived by tar and signed by
// minisign with a key made now, its trusted comment naming the version.
Result<Release> make_release(const fs::path& folder) {
  auto made = program_package(folder, offered_version);
  if (!made) return std::unexpected(made.error());
  const fs::path package = *made;
  const fs::path key = folder / "key";
  if (!run_tool({"minisign", "-G", "-W", "-f", "-p", key.string() + ".pub", "-s", key.string() + ".sec"}))
    return std::unexpected(std::string("minisign made no key (the minisign program is needed)"));
  if (!run_tool({"minisign", "-S", "-s", key.string() + ".sec", "-m", package.string(), "-x",
                 package.string() + ".minisig", "-t", "version:" + offered_version}))
    return std::unexpected(std::string("minisign could not sign the package"));
  const auto bytes = file_bytes(package);
  const auto signature = file_bytes(package.string() + ".minisig");
  if (!bytes || !signature) return std::unexpected(std::string("the signed package cannot be read"));
  return Release{key.string() + ".pub", *bytes, json::base64_encode(crypto::as_bytes(*signature))};
}

// The value of the field with the caption given, in brackets.
constexpr const char* typed_value = R"(
  const label = [...document.querySelectorAll('.field label.field-label')]
    .find((l) => l.textContent.trim() === arguments[0] && l.offsetParent !== null);
  const field = label ? document.getElementById(label.htmlFor) : null;
  return field ? `[${field.value}]` : '';)";

}  // namespace

void update_flow(Stack& stack) {
  const fs::path folder = stack.folder / "update-release";
  auto release = make_release(folder);
  if (!release) {
    stack.report.failures.push_back("update: " + release.error());
    return;
  }
  // The update endpoint: the manifest under "/v1/updates/manifest", and what
  // the updater asks for, in turn.
  test::TestService endpoint;
  const std::string package_path = "/packages/quillora-" + offered_version + ".tar.gz";
  protocol::ReleaseManifest manifest;
  manifest.v = 1;
  manifest.product = std::string(protocol::release_product);
  manifest.version = offered_version;
  manifest.released_at = std::time(nullptr);
  manifest.notes = "Large files open sooner.";
  manifest.platforms.emplace(
      std::string(app::update_platform_key()),
      protocol::PlatformRelease{endpoint.base_url() + package_path, release->package.size(),
                                crypto::to_hex(crypto::sha512(crypto::as_bytes(release->package))),
                                release->signature});
  endpoint.set_release_manifest(test::sign_release_manifest(manifest));
  const std::string described = "/v1/updates/download/linux/" + std::string(shell::updater::build_arch()) + "/" +
                                std::string(app::running_version());
  endpoint.script("GET", described,
                  {test::scripted(200, R"({"version":")" + offered_version + R"(","url":")" + endpoint.base_url() +
                                           package_path + R"(","signature":")" + release->signature + R"("})")});
  test::ScriptedReply package;
  package.body = release->package;
  package.content_type = "application/gzip";
  endpoint.script("GET", package_path, {package});
  endpoint.hold_replies("GET", package_path);

  // The tree the install replaces, unpacked as the README says, and a
  // computer set up for the company.
  const fs::path opt = stack.folder / "update-home" / ".local" / "opt";
  const fs::path prefix = opt / "quillora";
  auto running = program_package(stack.folder / "update-running", std::string(app::running_version()));
  fs::create_directories(opt);
  if (!running || !run_tool({"tar", "-xzf", running->string(), "-C", opt.string()})) {
    stack.report.failures.push_back("update: the running version's package could not be unpacked: " +
                                    (running ? std::string("tar failed") : running.error()));
    return;
  }
  const std::string name = "update";
  fs::create_directories(stack.folder / name / "program");
  fs::copy_file(stack.folder / "service" / "config.toml", stack.folder / name / "program" / "config.toml");
  auto instance = stack.start(name, false,
                              {"--updates", endpoint.base_url() + "/v1/updates/", test::test_release_fingerprint(),
                               release->public_key.string(), prefix.string()},
                              false);
  if (!instance) {
    stack.report.failures.push_back("update: " + instance.error());
    return;
  }
  Page page(**instance, stack.report);
  const std::string install = "Install " + offered_version + " and restart";
  page.step("a newer signed release is offered", [&]() -> Result<void> {
    if (auto watched = page.watch_errors(); !watched) return watched;
    if (auto title = page.title_is("Open a secure file"); !title) return title;
    if (auto banner = page.shown(".update-banner", "Version " + offered_version + " is available"); !banner)
      return std::unexpected(banner.error());
    if (auto button = page.control(install); !button) return std::unexpected(button.error());
    return {};
  });
  page.step("\"Later\" while the download is held leaves the program running, and the form is typed",
            [&]() -> Result<void> {
              if (auto pressed = page.press(install); !pressed) return pressed;
              if (auto busy = page.shown(".update-banner button", "Installing…"); !busy)
                return std::unexpected(busy.error());
              if (!endpoint.wait_for_held(step_limit))
                return std::unexpected(std::string("the package's download was never asked for"));
              if (auto pressed = page.press("Later"); !pressed) return pressed;
              if (auto again = page.shown(".update-button-slot button", "Update to " + offered_version); !again)
                return std::unexpected(again.error());
              if (auto went = page.nav("Protect & send"); !went) return went;
              if (auto title = page.title_is("Protect & send"); !title) return title;
              if (auto filled = page.fill("Organization ID", typed_org); !filled) return filled;
              // Checked now, so that no check of the field left (its answer
              // moves what is under the pointer) runs into what follows.
              if (auto pressed = page.press("Check"); !pressed) return pressed;
              if (auto checked = page.shown(".screen", "No verified organization \"" + typed_org + "\"."); !checked)
                return std::unexpected(checked.error());
              endpoint.release_held();
              return {};
            });
  page.step("the download done, the program says the version is installed and keeps the typed form",
            [&]() -> Result<void> {
              const std::string restart_to = "Restart to use " + offered_version;
              if (auto installed = page.shown(".update-button-slot button", restart_to); !installed)
                return std::unexpected(installed.error());
              const auto version = file_bytes(prefix / "share" / "tuq-desktop" / "VERSION");
              if (!version || *version != offered_version + "\n")
                return std::unexpected("the installed tree holds version " + version.value_or("(none)"));
              if (auto kept = page.text_of(typed_value, "[" + typed_org + "]", "the typed organization ID",
                                           {json::Value("Organization ID")});
                  !kept) {
                return std::unexpected(kept.error());
              }
              if (auto pressed = page.press(restart_to); !pressed) return pressed;
              if (auto banner = page.shown(".update-banner", "Version " + offered_version + " is installed"); !banner)
                return std::unexpected(banner.error());
              if (auto restart = page.control("Restart now"); !restart) return std::unexpected(restart.error());
              if (auto kept = page.text_of(typed_value, "[" + typed_org + "]", "the typed organization ID",
                                           {json::Value("Organization ID")});
                  !kept) {
                return std::unexpected(kept.error());
              }
              // Only what the program has printed so far: a restart begun
              // before the install showed its end.
              if (page.instance().printed("e2e-restart", 0s))
                return std::unexpected(std::string("the program restarted before \"Restart now\""));
              return page.picture("installed");
            });
  if (page.failed()) return;
  // The program ends here: no page is left to ask after the step, nor to
  // answer a click it was sent, so the button is pressed on the test
  // keyboard (whose answer may not come either), and the restart is heard
  // from the program.
  const std::string step = name + ": \"Restart now\" restarts into the installed version";
  auto focused = page.run(R"(
      const restart = [...document.querySelectorAll('.update-banner button')]
        .find((b) => b.textContent.trim() === 'Restart now');
      restart?.focus();
      return document.activeElement === restart;)");
  Result<void> restarted;
  if (!focused) {
    restarted = std::unexpected(focused.error());
  } else if (focused->as_bool() == nullptr || !*focused->as_bool()) {
    restarted = std::unexpected(std::string("\"Restart now\" cannot take the focus"));
  } else {
    (void)page.instance().type_keys("\n");
    restarted = page.instance().printed("e2e-restart");
  }
  if (restarted) page.instance().driver().forget_session();
  std::fprintf(stderr, "%s %s%s\n", restarted ? "ok  " : "FAIL", step.c_str(),
               restarted ? "" : (": " + restarted.error()).c_str());
  if (!restarted) stack.report.failures.push_back(step + ": " + restarted.error());
}

}  // namespace tuq::e2e
