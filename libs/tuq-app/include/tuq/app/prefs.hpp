#pragma once

// The desktop preferences, "desktop.json" beside "config.toml": what the
// interface offers again next time, unfinished administrator work and three
// settings. Read once at start-up; every change rewrites the whole file.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tuq/client/client_error.hpp"
#include "tuq/client/keys/device_keys.hpp"
#include "tuq/client/setup/setup.hpp"
#include "tuq/json/record.hpp"

namespace tuq::client {
// The key as the interface is told it: its id and its two files.
json::RecordDescriptor<ExportedKemKey> describe(json::Tag<ExportedKemKey>);
// The key as "desktop.json" keeps it, with the public key and the time it was
// made here.
struct KeptKemKey {
  static json::Result<void> read(json::Reader& reader, ExportedKemKey& out);
  static void write(json::Writer& writer, const ExportedKemKey& value);

 private:
  static json::detail::RecordView view();
};
}  // namespace tuq::client

namespace tuq::app {

using client::ExportedKemKey;

// An organisation registration the service accepted, waiting for its domain
// proof and its first administrator's sign-in.
struct PendingOrg {
  client::OnboardRequest request;
  std::string txt_name;
  std::string txt_value;
  std::int64_t registered_at = 0;
};

inline constexpr std::size_t max_recent_recipients = 8;

struct Prefs {
  std::vector<std::string> recent_recipients;  // newest first, no two equal
  std::optional<std::string> signing_key;      // a key reference text
  std::optional<std::string> last_policy;
  std::optional<PendingOrg> pending_org;
  std::optional<ExportedKemKey> pending_encryption_key;
  std::optional<bool> ask_presence;             // absent counts as on
  std::optional<std::uint32_t> relock_minutes;  // only 1 to 240 has effect
  std::optional<bool> check_updates;            // absent counts as on
};

json::RecordDescriptor<PendingOrg> describe(json::Tag<PendingOrg>);
json::RecordDescriptor<Prefs> describe(json::Tag<Prefs>);

// "desktop.json" beside the configuration file.
std::filesystem::path prefs_path(const std::filesystem::path& config);

// The record of a file's text; anything but one record and white space fails.
json::Result<Prefs> parse_prefs_json(std::string_view text);

// Never fails: a missing or unreadable file gives the defaults. A damaged one
// gives them too, but is first moved aside to "desktop.json.damaged" (and
// said so on standard error), so the next save cannot destroy what the user
// had.
Prefs load_prefs(const std::filesystem::path& path);

// The whole record, pretty, by atomic replace (0600). On failure the file is
// as it was.
std::expected<void, client::ClientError> save_prefs(const Prefs& prefs, const std::filesystem::path& path);

// Compact JSON, as the interface takes it.
json::Result<std::string> write_pending_org(const PendingOrg& pending);

// The choices of a send: the recipient moves to the front of the recent ones
// (at most eight kept), the key and the policy replace the last ones. Memory
// only; the caller saves.
void remember_send_choices(Prefs& prefs, std::string_view recipient, std::string_view signing_key,
                           std::string_view policy);

// The name a damaged state file is moved to before it is replaced.
std::filesystem::path damaged_copy_path(const std::filesystem::path& path);

}  // namespace tuq::app
