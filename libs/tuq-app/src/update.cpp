/*
 * Asks an update endpoint whether it offers a newer signed release for this platform.
 * make_update_source validates the endpoint and the key fingerprint and yields the UpdateSource
 * that the check works from. check_for_update fetches the manifest, verifies it against the
 * fingerprint and compares versions; check_update puts the user's preference in front, and
 * run_check_update also stores the outcome in a shared PendingOffer. An empty optional means there
 * is nothing to offer, while an error means the check failed or the release was refused.
 * check_download_digest compares a package's bytes with its release entry.
 */
#include "tuq/app/update.hpp"

#include <algorithm>

#include "tuq/app/app.hpp"
#include "tuq/client/setup/environment.hpp"
#include "tuq/crypto/hash.hpp"
#include "tuq/json/codec.hpp"
#include "tuq/json/text.hpp"
#include "tuq/protocol/url.hpp"
#include "tuq/protocol/wire/decode.hpp"

#ifndef TUQ_APP_VERSION
#error "TUQ_APP_VERSION must name this build's version"
#endif

namespace tuq::app {

namespace {

// The path of the shell updater's download service under the endpoint.
constexpr std::string_view updater_path = "/download/{{target}}/{{arch}}/{{current_version}}";

#if defined(__x86_64__)
// Looked up as it stands in the manifest's platforms map, so it must match the key used there
// exactly.
constexpr std::string_view platform_key = "linux-x86_64";
#elif defined(__aarch64__)
constexpr std::string_view platform_key = "linux-aarch64";
#else
#error "no update platform key for this architecture"
#endif

constexpr auto update_offer = json::record<UpdateOffer>(
    "struct UpdateOffer", json::UnknownKeys::refuse, json::field<&UpdateOffer::version>("version"),
    json::field<&UpdateOffer::notes>("notes"), json::field<&UpdateOffer::released_at, json::UnixTime>("released_at"),
    json::field<&UpdateOffer::platform>("platform"), json::field<&UpdateOffer::package>("package"));

// Lets a path be added with a single slash between: endpoints ending in /up and in /up// both lead
// to /up/manifest. A text of slashes alone becomes empty.
std::string_view without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

}  // namespace

// Parses with plain http to loopback allowed, since the addresses it looks for would otherwise be
// refused. An address that does not parse gives false, just as an https one does.
bool is_loopback_http_endpoint(std::string_view endpoint) {
  auto parsed = protocol::check_service_url(endpoint, true);
  return parsed && parsed->scheme == "http" &&
         protocol::is_loopback_host(parsed->host, protocol::LoopbackForm::usual_names);
}

UiError update_refused(std::string_view reason) {
  UiError refusal = to_ui_error(client::ClientError::artifact("update refused: " + std::string(reason)));
  // Set again after the conversion so that it holds the bare reason, without the prefix put in
  // front for the message.
  refusal.reason = std::string(reason);
  return refusal;
}

json::RecordDescriptor<UpdateOffer> describe(json::Tag<UpdateOffer>) { return update_offer; }

std::optional<UpdateSource> make_update_source(std::string_view endpoint, std::string_view fingerprint) {
  const std::string_view url = json::trim_white_space(endpoint);
  const std::string pin = json::to_lower_ascii(json::trim_white_space(fingerprint));
  json::Bytes32 decoded{};
  // The 64 hex digits stand for the 32 bytes of the buffer. The decoded bytes are not used
  // afterwards; decoding only proves that each character is a hex digit, and the lower-case text
  // is what is kept.
  if (pin.size() != 64 || !json::hex_decode_into(pin, decoded)) return std::nullopt;
  // Plain http is permitted only if the endpoint is itself a loopback one; otherwise the next
  // check runs with it forbidden. The flag travels in the source and later governs the HTTP client
  // and the package address as well.
  const bool loopback_http = is_loopback_http_endpoint(url);
  if (!protocol::check_service_url(url, loopback_http)) return std::nullopt;
  return UpdateSource{
      .endpoint = std::string(url), .release_key_fingerprint = std::move(pin), .allow_loopback_http = loopback_http};
}

std::optional<UpdateSource> update_source() {
  return make_update_source(client::builtin_update_url, client::builtin_release_fingerprint);
}

std::string update_manifest_url(const UpdateSource& source) {
  return std::string(without_trailing_slashes(source.endpoint)) + "/manifest";
}

// The double-braced parts of the path stay in the result unfilled.
std::string updater_endpoint_url(const UpdateSource& source) {
  return std::string(without_trailing_slashes(source.endpoint)) + std::string(updater_path);
}

std::string_view update_platform_key() { return platform_key; }

std::string_view running_version() { return TUQ_APP_VERSION; }

// The order of steps matters: nothing is sent before the running version and the endpoint have
// passed, and no field of the manifest is used before verification has succeeded.
AppResult<std::optional<UpdateOffer>> check_for_update(const UpdateSource& source, const protocol::HttpClient& http,
                                                       std::string_view current_version) {
  const auto running = protocol::parse_release_version(current_version);
  if (!running)
    return std::unexpected(
        to_ui_error(client::ClientError::config("invalid app version " + std::string(current_version))));
  // Checked again because UpdateSource is a plain aggregate, which can be filled without going
  // through make_update_source.
  if (auto allowed = protocol::check_service_url(source.endpoint, source.allow_loopback_http); !allowed)
    return std::unexpected(to_ui_error(client::client_error_from_service(std::move(allowed.error()))));
  auto reply = http.send(protocol::HttpRequest{
      .method = protocol::HttpMethod::Get, .url = update_manifest_url(source), .headers = {}, .body = {}});
  if (!reply) return std::unexpected(to_ui_error(client::client_error_from_service(std::move(reply.error()))));
  // 404: no release is offered at all. Any other refusal is the status alone;
  // an update endpoint's error body means nothing to this check.
  // A network's sign-in page or a proxy answering in the endpoint's place
  // (a redirect, HTTP 511, a page) is told as that.
  if (reply->status == 404) return std::optional<UpdateOffer>();
  if (reply->status < 200 || reply->status > 299) {
    protocol::ProtocolError refusal = protocol::refusal_error(*reply);
    if (refusal.kind() != protocol::ProtocolError::Kind::NotTheServer)
      refusal = protocol::ProtocolError::status(reply->status);
    return std::unexpected(to_ui_error(client::client_error_from_service(std::move(refusal))));
  }
  // Looked at only after the status, so a 404 whose body broke off still means that no release is
  // offered.
  if (reply->body_failure)
    return std::unexpected(to_ui_error(
        client::client_error_from_service(protocol::ProtocolError::invalid_response(*reply->body_failure))));
  const std::string_view body = crypto::as_text(reply->body);
  auto signed_manifest = protocol::wire::decode_signed_release_manifest(body);
  if (!signed_manifest) {
    // A successful status can still carry something else's page. That finding is kept; otherwise
    // the decoder's own message is told.
    protocol::ProtocolError undecodable = protocol::undecodable_reply(*reply, body);
    if (undecodable.kind() != protocol::ProtocolError::Kind::NotTheServer)
      undecodable = protocol::ProtocolError::invalid_response(signed_manifest.error().message());
    return std::unexpected(to_ui_error(client::client_error_from_service(std::move(undecodable))));
  }

  auto manifest = protocol::verify_release_manifest(*signed_manifest, source.release_key_fingerprint);
  // An insecure package address found during verification is told with the same reason as one
  // found further down. Malformed covers other faults too, so the text is compared as well and has
  // to remain the shared constant.
  if (!manifest && manifest.error().kind() == protocol::ReleaseError::Kind::Malformed &&
      manifest.error().text() == protocol::insecure_package_url_text)
    return std::unexpected(update_refused(insecure_download_reason));
  if (!manifest) return std::unexpected(update_refused(protocol::fmt_release_error(manifest.error())));

  // Only what the signature covers decides: the signed version against ours.
  const auto offered = protocol::parse_release_version(manifest->version);
  if (!offered) return std::unexpected(update_refused("the release manifest is malformed"));
  // With 1.4.0 running, a manifest for 1.4.0 or 1.3.9 gives nothing and one for 1.4.1 goes on. A
  // correctly signed but older manifest therefore never becomes an offer to downgrade.
  if (*offered <= *running) return std::optional<UpdateOffer>();
  const auto entry = manifest->platforms.find(std::string(update_platform_key()));
  // A newer release without a package for this platform is nothing to offer, not a failure.
  if (entry == manifest->platforms.end()) return std::optional<UpdateOffer>();
  if (!protocol::check_service_url(entry->second.url, source.allow_loopback_http))
    return std::unexpected(update_refused(insecure_download_reason));
  return std::optional<UpdateOffer>(UpdateOffer{.version = manifest->version,
                                                .notes = manifest->notes,
                                                .released_at = manifest->released_at,
                                                .platform = entry->first,
                                                .package = entry->second});
}

AppResult<std::optional<UpdateOffer>> check_update(App& app, const std::optional<UpdateSource>& source,
                                                   std::string_view current_version) {
  // A preference that was never set counts as yes. Being switched off and having no source both
  // answer with no offer before an HTTP client is built, so nothing is sent.
  const bool wanted = app.preferences.with([](const Prefs& prefs) { return prefs.check_updates.value_or(true); });
  if (!wanted || !source) return std::optional<UpdateOffer>();
  auto http = protocol::build_http_client(source->allow_loopback_http);
  if (!http) return std::unexpected(to_ui_error(client::client_error_from_service(std::move(http.error()))));
  return check_for_update(*source, *http, current_version);
}

AppResult<std::optional<UpdateOffer>> run_check_update(App& app, PendingOffer& pending,
                                                       std::string_view current_version,
                                                       const std::optional<UpdateSource>& source) {
  auto outcome = check_update(app, source, current_version);
  // Only a check that succeeded touches the held offer: a failed one leaves the earlier offer in
  // place, while one that found nothing clears it.
  if (outcome) pending.with([&](std::optional<UpdateOffer>& held) { held = *outcome; });
  return outcome;
}

// Size and SHA-512 must both match, and either mismatch gives the same refusal. The release's
// digest may be written in upper or lower case hex.
AppResult<void> check_download_digest(crypto::ByteView package, const PlatformRelease& release) {
  const std::string digest = crypto::to_hex(crypto::sha512(package));
  if (package.size() != release.size || !json::equal_ignoring_ascii_case(digest, release.sha512))
    return std::unexpected(update_refused(download_mismatch_reason));
  return {};
}

}  // namespace tuq::app
