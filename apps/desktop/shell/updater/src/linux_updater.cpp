/*
 * Asks an update endpoint whether a newer release exists, downloads its package, checks the
 * signature and hands the bytes on to be installed. program_updater_services turns the program's
 * settings into a factory that ends in make_linux_updater, which checks the settings before it
 * builds an updater. From there check yields an UpdateDescription through read_update_answer,
 * download turns that into package bytes, and install takes both. The three steps share settings,
 * key and dev flag but pass no hidden state between them, so install verifies the package again.
 */
#include "tuq/shell/updater/linux_updater.hpp"

#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <utility>

#include "tuq/app/update.hpp"
#include "tuq/json/record.hpp"
#include "tuq/protocol/http_client.hpp"
#include "tuq/protocol/release_manifest.hpp"
#include "tuq/protocol/url.hpp"
#include "tuq/shell/updater/minisign.hpp"

namespace tuq::shell::updater {

namespace description {

// The answer's fields exactly as sent. They count for nothing until read_update_answer has checked
// the version, the URL and that a signature is there.
struct Wire {
  std::string version;
  std::string url;
  std::string signature;
};

// Unknown keys are skipped, so a server may add fields to its answer without breaking programs
// already installed.
constexpr auto wire =
    json::record<Wire>("an update description", json::UnknownKeys::skip, json::field<&Wire::version>("version"),
                       json::field<&Wire::url>("url"), json::field<&Wire::signature>("signature"));
json::RecordDescriptor<Wire> describe(json::Tag<Wire>) { return wire; }

}  // namespace description

namespace {

// The version without one leading "v": servers often write tags that way.
std::optional<protocol::ReleaseVersion> lenient_version(std::string_view text) {
  // One letter goes at most: "v1.2.3" becomes "1.2.3", while "vv1.2.3" keeps a "v" for the parser
  // to judge.
  if (text.starts_with('v') || text.starts_with('V')) text.remove_prefix(1);
  return protocol::parse_release_version(text);
}

std::string replaced(std::string text, std::string_view placeholder, std::string_view value) {
  // The search goes on behind the inserted value, so a value that contains the placeholder is not
  // expanded again and the loop ends. The placeholder must not be empty: an empty one is found at
  // every position and the loop would never finish.
  for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size()))
    text.replace(at, placeholder.size(), value);
  return text;
}

// The HTTP client's body failure when a reply grows beyond its limit.
constexpr std::string_view reply_too_large = "response body too large";

std::string body_text(const protocol::HttpReply& reply) { return std::string(crypto::as_text(reply.body)); }

// The update server answers every request itself, with JSON or the package,
// and never redirects: a redirect, the status a network's sign-in page
// answers with (511), or a page where JSON belongs came from something in
// between. What came back, in words; nothing when the server answered.
std::optional<std::string> answered_by_another(const protocol::HttpReply& reply) {
  // Checked by status before the body is looked at, since a redirect may come with any body or
  // none.
  if (reply.status >= 300 && reply.status <= 399) return "a redirect (HTTP " + std::to_string(reply.status) + ")";
  if (reply.status == 511) return std::string("HTTP 511: the network asks to be signed in to");
  const std::string_view body = crypto::as_text(reply.body);
  const std::size_t first = body.find_first_not_of(" \t\r\n");
  // Leading whitespace is ignored, and a blank body is no page. Statuses from 500 on are left to
  // the callers, which report them as plain HTTP failures. The test also suits a download, because
  // a gzip package never begins with '<'.
  if (reply.status != 204 && reply.status < 500 && first != std::string_view::npos && body[first] == '<')
    return "a page where the update server answers with its own (HTTP " + std::to_string(reply.status) + ")";
  return std::nullopt;
}

// No method changes the members, so a call depends only on its arguments and on what the
// constructor was given.
class LinuxUpdater final : public Updater {
 public:
  LinuxUpdater(UpdaterSettings settings, MinisignPublicKey key, bool dev)
      : settings_(std::move(settings)), key_(key), dev_(dev) {}

  UpdaterResult<std::optional<UpdateDescription>> check() override {
    // A path "/{{target}}/{{arch}}" with the target "linux" and the arch "x86_64" becomes
    // "/linux/x86_64". An endpoint without placeholders is used as it stands.
    std::string url = replaced(settings_.endpoint, "{{target}}", settings_.target);
    url = replaced(std::move(url), "{{arch}}", settings_.arch);
    url = replaced(std::move(url), "{{current_version}}", settings_.current_version);
    // An answer is a small JSON record, so 64 KiB is plenty. A longer one shows up as the reply's
    // body failure, which read_update_answer reports.
    auto http = protocol::build_http_client(dev_, {.total_timeout = settings_.check_timeout, .max_reply_body = 65'536});
    if (!http) return fail("cannot reach the update server: " + http.error().message());
    auto reply = http->send({.method = protocol::HttpMethod::Get, .url = url, .headers = {}, .body = {}});
    if (!reply) return fail("cannot reach the update server: " + reply.error().message());
    return read_update_answer(*reply, settings_.current_version, dev_);
  }

  // max_bytes is the exact size the signed release states, not just an upper bound: a shorter body
  // fails as well. The bytes returned have passed the signature check.
  UpdaterResult<crypto::Bytes> download(const UpdateDescription& update, std::uint64_t max_bytes) override {
    // A signature that cannot hold, or that names a key other than ours, is
    // refused before anything is fetched.
    auto signature = signature_for(update);
    if (!signature) return std::unexpected(std::move(signature.error()));
    if (auto trusted = check_signing_key(key_, *signature); !trusted)
      return std::unexpected(std::move(trusted.error()));
    if (!protocol::check_service_url(update.download_url, dev_)) return refuse("insecure download URL");
    // The smaller limit bounds both the body and the time allowed for it. A release whose stated
    // size is above max_package_bytes therefore cannot pass the size comparison further down.
    const std::uint64_t cap = std::min(max_bytes, settings_.max_package_bytes);
    protocol::HttpClientSettings transfer{.total_timeout = download_time_limit(settings_, cap),
                                          .max_reply_body = static_cast<std::size_t>(cap)};
    transfer.low_speed_bytes = settings_.download_stall.bytes;
    transfer.low_speed_time = settings_.download_stall.time;
    auto http = protocol::build_http_client(dev_, transfer);
    if (!http) return fail("the download failed: " + http.error().message());
    auto reply =
        http->send({.method = protocol::HttpMethod::Get, .url = update.download_url, .headers = {}, .body = {}});
    if (!reply) return fail("the download failed: " + reply.error().message());
    // A redirect would fetch from a place the signed release does not name:
    // never followed, and never from the update server itself.
    if (auto foreign = answered_by_another(*reply)) return not_the_server(std::move(*foreign));
    // Unlike in check, a 204 is a failure here: a package was asked for, and no other status
    // carries one.
    if (reply->status != 200) return fail("the download failed: HTTP " + std::to_string(reply->status));
    // The signed size is the package's: more or less is a download that went
    // wrong on the way, whatever its bytes would verify as.
    if (reply->body_failure && *reply->body_failure == reply_too_large)
      return fail("the download failed: it is longer than the " + std::to_string(max_bytes) +
                  " bytes of the signed release");
    if (reply->body_failure) return fail("the download failed: " + *reply->body_failure);
    // Body failures were handled above, so this catches a transfer that ended without complaint
    // but with the wrong length.
    if (reply->body.size() != max_bytes)
      return fail("the download failed: it ended after " + std::to_string(reply->body.size()) + " of the " +
                  std::to_string(max_bytes) + " bytes of the signed release");
    if (auto verified = verify_minisign(key_, *signature, reply->body); !verified)
      return std::unexpected(std::move(verified.error()));
    // The body is a member of a local object, so without the explicit move the whole package would
    // be copied.
    return std::move(reply->body);
  }

  // The bytes come from the caller, so the signature is checked here again rather than relying on
  // an earlier download. Both checks stand before install_tree, so a package that fails them
  // changes nothing on disk.
  UpdaterResult<InstallNotice> install(const UpdateDescription& update, crypto::ByteView package) override {
    auto signature = signature_for(update);
    if (!signature) return std::unexpected(std::move(signature.error()));
    if (auto verified = verify_minisign(key_, *signature, package); !verified)
      return std::unexpected(std::move(verified.error()));
    auto installed = install_tree(settings_.location, package, update.version, settings_.unpack_limits);
    if (!installed) return std::unexpected(std::move(installed.error()));
    // Something left behind does not make the install a failure; the notice just carries a text
    // about it.
    if (!installed->left_behind) return InstallNotice{};
    return InstallNotice{.left_behind = left_behind_text(*installed->left_behind)};
  }

 private:
  // Parses the signature and compares the version it states with the one offered. The trusted
  // comment is not proven at this point: the match counts only once verify_minisign has accepted
  // the same signature, as both callers go on to do.
  UpdaterResult<MinisignSignature> signature_for(const UpdateDescription& update) const {
    auto signature = parse_minisign_signature(update.signature);
    if (!signature) return signature;
    // The comparison is by text, so an offered "v1.2.3" does not match a signed "1.2.3" although
    // lenient_version reads them alike. A missing or repeated statement comes back empty and is
    // refused too.
    if (settings_.require_signed_version && signed_version(*signature) != update.version)
      return refuse("the package signature doesn't state the version " + update.version);
    return signature;
  }

  UpdaterSettings settings_;
  MinisignPublicKey key_;
  // Derived from the endpoint in make_linux_updater and handed to the HTTP clients and URL checks
  // alike, so they judge by the same rule.
  bool dev_;
};

}  // namespace

// An empty optional means there is nothing to install, while an error means the answer could not
// be used. The order matters: a page from something in between is recognised before its status or
// body is reported as the server's.
UpdaterResult<std::optional<UpdateDescription>> read_update_answer(const protocol::HttpReply& reply,
                                                                   std::string_view running_version, bool dev) {
  if (reply.status == 204) return std::optional<UpdateDescription>();
  if (auto foreign = answered_by_another(reply)) return not_the_server(std::move(*foreign));
  if (reply.status != 200) return fail("the update server answered HTTP " + std::to_string(reply.status));
  if (reply.body_failure) return fail("cannot read the update server's answer: " + *reply.body_failure);
  auto wire = json::decode<description::Wire>(body_text(reply));
  if (!wire) return fail("the update server's answer is malformed: " + wire.error().message());

  const auto offered = lenient_version(wire->version);
  const auto running = lenient_version(running_version);
  if (!offered || !running) return fail("the update server's answer is malformed: invalid version");
  // The same or an older version is no update. With 1.4.0 running, "v1.4.0" gives an empty result
  // and "1.5.0" goes on.
  if (*offered <= *running) return std::optional<UpdateDescription>();
  if (!protocol::check_service_url(wire->url, dev)) return refuse("the update server names an insecure download URL");
  auto url_text = parsed_url_text(wire->url);
  if (!url_text) return std::unexpected(std::move(url_text.error()));
  if (wire->signature.empty()) return fail("the update server's answer is malformed: no signature");
  // The version keeps the server's spelling, since signature_for compares that text with the
  // signed one. The URL is the text curl wrote back.
  return std::optional<UpdateDescription>(
      UpdateDescription{.version = wire->version, .download_url = *url_text, .signature = wire->signature});
}

// Has curl parse the URL and write it out again, so that what is passed on is curl's own reading
// of it. With no flags set, a URL without a scheme is an error rather than completed by a guess.
UpdaterResult<std::string> parsed_url_text(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
  if (!handle) return fail("cannot parse a URL");
  // curl needs a terminated string, which a string_view does not promise.
  const std::string text(url);
  if (const CURLUcode code = curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0); code != CURLUE_OK)
    return fail(curl_url_strerror(code));
  char* written = nullptr;
  if (const CURLUcode code = curl_url_get(handle.get(), CURLUPART_URL, &written, 0); code != CURLUE_OK)
    return fail(curl_url_strerror(code));
  // curl allocated the text, so it is copied first and then released with curl_free.
  std::string result(written);
  curl_free(written);
  return result;
}

// The base time plus the time the bytes take at the slowest accepted rate. With a base of 2000 ms
// and a rate of 1000, 10500 bytes give 2000 + 10000 + 500 = 12500 ms.
std::chrono::milliseconds download_time_limit(const UpdaterSettings& settings, std::uint64_t bytes) {
  using std::chrono::milliseconds;
  // A rate of 0 counts as 1, which keeps the divisions below defined.
  const std::uint64_t rate = std::max<std::uint64_t>(settings.download_floor_rate, 1);
  // In whole milliseconds, saturating rather than wrapping into a short bound.
  constexpr auto most = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()) * 1000;
  const std::uint64_t seconds = bytes / rate;
  const auto base = static_cast<std::uint64_t>(std::max<milliseconds::rep>(settings.download_base_time.count(), 0));
  // Past this line the base and the whole seconds in milliseconds are each below the maximum, so
  // their sum cannot wrap. The final min trims what still exceeds it.
  if (seconds >= most / 1000 || base >= most) return milliseconds(static_cast<milliseconds::rep>(most));
  const std::uint64_t limit = base + seconds * 1000 + bytes % rate * 1000 / rate;
  return milliseconds(static_cast<milliseconds::rep>(std::min(limit, most)));
}

// The architecture the program was compiled for, used when the settings name none.
std::string_view build_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
#error "no updater architecture name for this build"
#endif
}

// Bad settings are refused here, before any request is sent: an unreadable key, an endpoint that
// is not allowed, or a location that cannot be replaced, which would otherwise come to light only
// after a whole download.
UpdaterResult<std::unique_ptr<Updater>> make_linux_updater(UpdaterSettings settings) {
  auto key = parse_minisign_public_key(settings.public_key);
  if (!key) return std::unexpected(std::move(key.error()));
  const bool dev = app::is_loopback_http_endpoint(settings.endpoint);
  if (!protocol::check_service_url(settings.endpoint, dev)) return fail("the update endpoint is not an allowed URL");
  if (auto allowed = check_replaceable(settings.location); !allowed) return std::unexpected(std::move(allowed.error()));
  if (settings.arch.empty()) settings.arch = std::string(build_arch());
  return std::unique_ptr<Updater>(std::make_unique<LinuxUpdater>(std::move(settings), *key, dev));
}

UpdaterServices program_updater_services(json::Value updater_settings, std::string current_version) {
  // Worked out once and shared, so make and restart go by the same location even after an install
  // has run.
  auto location = std::make_shared<const UpdaterResult<InstallLocation>>(running_install_location());
  auto settings_value = std::make_shared<const json::Value>(std::move(updater_settings));
  MakeUpdater make = [location, settings_value, version = std::move(current_version)](
                         std::string_view endpoint) -> UpdaterResult<std::unique_ptr<Updater>> {
    const json::Value* key = settings_value->find("pubkey");
    const json::Value* signed_version = settings_value->find("requireSignedVersion");
    const std::string* key_text = key != nullptr ? key->as_string() : nullptr;
    // A missing key and one that is not a string both end here.
    if (key_text == nullptr) return fail("the updater has no public key");
    if (!*location) return std::unexpected(location->error());
    UpdaterSettings settings;
    settings.endpoint = std::string(endpoint);
    settings.public_key = *key_text;
    // Only an explicit false switches the version statement off.
    const bool* required = signed_version != nullptr ? signed_version->as_bool() : nullptr;
    settings.require_signed_version = required == nullptr || *required;
    settings.current_version = version;
    settings.location = **location;
    return make_linux_updater(std::move(settings));
  };
  auto restart = [location] {
    // restart_program must not return: the lines below read the error, which exists only when the
    // location is unknown. _Exit then leaves without running destructors or exit handlers.
    if (*location) restart_program(**location);
    std::fprintf(stderr, "cannot restart: %s\n", location->error().text.c_str());
    std::_Exit(1);
  };
  // Why updates cannot be installed, for the caller to know before it makes an updater. It stays
  // empty when the location is known and replaceable.
  std::optional<std::string> blocked;
  std::optional<std::string> left_behind;
  if (!*location) {
    blocked = location->error().text;
  } else {
    // What an earlier install left goes first: an old tree beside this one
    // is no part of it.
    left_behind = clear_leftovers(**location);
    if (auto allowed = check_replaceable(**location); !allowed) blocked = allowed.error().text;
  }
  return {.make = std::move(make),
          .restart = std::move(restart),
          .blocked = std::move(blocked),
          .left_behind = std::move(left_behind)};
}

}  // namespace tuq::shell::updater
