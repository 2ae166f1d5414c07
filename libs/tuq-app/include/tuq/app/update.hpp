#pragma once

// Where this program's signed updates come from, the two URLs derived from
// that, this build's platform key, the check for a newer signed release and
// the final check of a downloaded package against the signed entry. Nothing
// of a manifest is used before its signature verified under the release key
// built into the program.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tuq/app/guarded.hpp"
#include "tuq/app/ui_error.hpp"
#include "tuq/client/client_error.hpp"
#include "tuq/crypto/bytes.hpp"
#include "tuq/json/record.hpp"
#include "tuq/protocol/http_client.hpp"
#include "tuq/protocol/release_manifest.hpp"

namespace tuq::app {

struct App;
using protocol::PlatformRelease;

struct UpdateSource {
  std::string endpoint;                 // trimmed
  std::string release_key_fingerprint;  // 64 lower-case hex digits
  bool allow_loopback_http = false;     // http on localhost, 127.0.0.1 or ::1 only
  friend bool operator==(const UpdateSource&, const UpdateSource&) = default;
};

// Plain http to this computer by one of its usual names (localhost,
// 127.0.0.1, [::1]): an update stack under test. The update check and the
// updater's download both allow http by this one rule.
bool is_loopback_http_endpoint(std::string_view endpoint);

// The built-in endpoint and pin; nothing when either fails its checks, and
// then this build does not look for updates.
std::optional<UpdateSource> update_source();
std::optional<UpdateSource> make_update_source(std::string_view endpoint, std::string_view fingerprint);

// The endpoint without trailing "/", then "/manifest".
std::string update_manifest_url(const UpdateSource& source);
// The endpoint without trailing "/", then the updater download path with the
// shell updater's placeholders written literally.
std::string updater_endpoint_url(const UpdateSource& source);

// "linux-x86_64" or "linux-aarch64".
std::string_view update_platform_key();
// This build's version, "major.minor.patch".
std::string_view running_version();

// A newer signed release for this platform.
struct UpdateOffer {
  std::string version;
  std::string notes;
  std::int64_t released_at = 0;
  std::string platform;
  PlatformRelease package;
  friend bool operator==(const UpdateOffer&, const UpdateOffer&) = default;
};

json::RecordDescriptor<UpdateOffer> describe(json::Tag<UpdateOffer>);

// Fetches the manifest, verifies it under the pinned key, and offers this
// platform's package when its version is above `current_version`; nothing
// when the release is not newer or has no package for this platform.
AppResult<std::optional<UpdateOffer>> check_for_update(const UpdateSource& source, const protocol::HttpClient& http,
                                                       std::string_view current_version = running_version());

// What the shared state `PendingUpdate` guards: the offer of the last
// successful check, empty at start. A check replaces it; installing copies it
// and leaves it in place, so a failed install can be tried again.
using PendingOffer = Guarded<std::optional<UpdateOffer>>;

// The check as the interface asks for it: nothing while the preference
// `check_updates` is off (no request is made) or when there is no source;
// else check_for_update over a client built for the source.
AppResult<std::optional<UpdateOffer>> check_update(App& app, const std::optional<UpdateSource>& source,
                                                   std::string_view current_version = running_version());

// The command: the check above, whose outcome (an offer or nothing) then
// replaces what `pending` holds; a failed check leaves it as it was.
AppResult<std::optional<UpdateOffer>> run_check_update(App& app, PendingOffer& pending,
                                                       std::string_view current_version = running_version(),
                                                       const std::optional<UpdateSource>& source = update_source());

inline constexpr std::string_view download_mismatch_reason = "the download doesn't match the signed release";
inline constexpr std::string_view insecure_download_reason = "insecure download URL";
inline constexpr std::string_view no_update_source_text = "no update source";

// An update the program doesn't trust: kind "rejected", "update refused:
// <reason>", with the reason as the window shows it.
UiError update_refused(std::string_view reason);

// The size and the SHA-512 of the bytes must equal the signed ones.
AppResult<void> check_download_digest(crypto::ByteView package, const PlatformRelease& release);

}  // namespace tuq::app
