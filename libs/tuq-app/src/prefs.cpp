/*
 * Reads, writes and edits the preferences kept beside the configuration file, and defines their
 * JSON form. Loading gives a usable record whatever state the file is in, falling back to defaults
 * and setting a damaged file aside. Saving encodes the whole record and then replaces the file.
 * The key awaiting activation has two JSON forms, a shorter one for general use and a fuller one
 * used only inside the preferences.
 */
#include "tuq/app/prefs.hpp"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "state_file.hpp"
#include "tuq/app/argument_records.hpp"
#include "tuq/app/path_text.hpp"
#include "tuq/app/helpers.hpp"
#include "tuq/client/setup/locations.hpp"
#include "tuq/json/utf8.hpp"

namespace tuq::client {

namespace {
// The form found through describe. It leaves out the public key and the time of making, so code
// that encodes the key this way does not carry them; the record further down does.
constexpr auto exported_kem_key = json::record<ExportedKemKey>(
    "struct ExportedKemKey", json::UnknownKeys::skip, json::field<&ExportedKemKey::key_id>("key_id"),
    json::field<&ExportedKemKey::secret_file, app::PathText>("secret_file"),
    json::field<&ExportedKemKey::public_file, app::PathText>("public_file"));
}  // namespace

json::RecordDescriptor<ExportedKemKey> describe(json::Tag<ExportedKemKey>) { return exported_kem_key; }

namespace {
// The pending key as "desktop.json" keeps it: also the public key made here
// and when, which only the activation reads. A key noted before they were
// kept has neither.
constexpr auto kept_kem_key = json::record<ExportedKemKey>(
    "struct ExportedKemKey", json::UnknownKeys::skip, json::field<&ExportedKemKey::key_id>("key_id"),
    json::field<&ExportedKemKey::secret_file, app::PathText>("secret_file"),
    json::field<&ExportedKemKey::public_file, app::PathText>("public_file"),
    json::defaulted_field<&ExportedKemKey::public_key, json::HexBytes>("public_key"),
    json::defaulted_field<&ExportedKemKey::made_at, json::UnixTime>("made_at"));
}  // namespace

// A type has one describe overload, already taken by the shorter form, so this codec hands the
// fuller record to the reader directly. The preferences name the codec for their pending key.
json::Result<void> KeptKemKey::read(json::Reader& reader, ExportedKemKey& out) {
  return json::detail::read_record(reader, view(), &out);
}
void KeptKemKey::write(json::Writer& writer, const ExportedKemKey& value) {
  json::detail::write_record(writer, view(), &value);
}
json::detail::RecordView KeptKemKey::view() {
  const json::RecordDescriptor<ExportedKemKey> d = kept_kem_key;
  return {.expecting = d.expecting, .unknown = d.unknown, .fields = d.fields, .names = d.names};
}

}  // namespace tuq::client

namespace tuq::app {

namespace {

using json::defaulted_field;
using json::field;

// Unlike the members of the preferences themselves, these are not defaulted: a pending
// organisation is stored with all four or not at all.
constexpr auto pending_org_record =
    json::record<PendingOrg>("struct PendingOrg", json::UnknownKeys::skip, field<&PendingOrg::request>("request"),
                             field<&PendingOrg::txt_name>("txt_name"), field<&PendingOrg::txt_value>("txt_value"),
                             field<&PendingOrg::registered_at, json::UnixTime>("registered_at"));

// Every member may be missing, in the object and at the end of the array.
constexpr auto prefs_record = json::record<Prefs>(
    "struct Prefs", json::UnknownKeys::skip, defaulted_field<&Prefs::recent_recipients>("recent_recipients"),
    defaulted_field<&Prefs::signing_key>("signing_key"), defaulted_field<&Prefs::last_policy>("last_policy"),
    defaulted_field<&Prefs::pending_org>("pending_org"),
    defaulted_field<&Prefs::pending_encryption_key, json::Optional<client::KeptKemKey>>("pending_encryption_key"),
    defaulted_field<&Prefs::ask_presence>("ask_presence"), defaulted_field<&Prefs::relock_minutes>("relock_minutes"),
    defaulted_field<&Prefs::check_updates>("check_updates"));

}  // namespace

json::RecordDescriptor<PendingOrg> describe(json::Tag<PendingOrg>) { return pending_org_record; }
json::RecordDescriptor<Prefs> describe(json::Tag<Prefs>) { return prefs_record; }

std::filesystem::path prefs_path(const std::filesystem::path& config) {
  return client::sibling_file(config, client::prefs_file_name);
}

json::Result<Prefs> parse_prefs_json(std::string_view text) { return json::decode<Prefs>(text); }

// Never reports an error to the caller. A file that cannot be read gives defaults and is left
// alone. One that is not UTF-8 or does not parse also gives defaults, but is first set aside,
// since the next save would otherwise replace it and lose its contents.
Prefs load_prefs(const std::filesystem::path& path) {
  auto text = state_file::read_text(path);
  if (!text) return Prefs{};
  if (!json::is_valid_utf8(*text)) {
    state_file::set_damaged_file_aside(path, "not UTF-8 text");
    return Prefs{};
  }
  auto parsed = parse_prefs_json(*text);
  if (!parsed) {
    state_file::set_damaged_file_aside(path, parsed.error().text());
    return Prefs{};
  }
  return std::move(*parsed);
}

namespace detail {

void report_unsaved_prefs(const std::filesystem::path& path, const client::ClientError& error) {
  fmt::print(stderr, "{} could not be saved ({}); the change holds until the program ends\n", path.string(),
             error.message());
}

}  // namespace detail

std::expected<void, client::ClientError> save_prefs(const Prefs& prefs, const std::filesystem::path& path) {
  // Encoding finishes before the file is touched. If it fails, for instance because a pending
  // key's path is not UTF-8, the earlier file stays as it was.
  auto text = json::encode(prefs, json::Style::pretty);
  if (!text) return std::unexpected(client::ClientError::other(text.error().message()));
  return state_file::replace(path, *text);
}

json::Result<std::string> write_pending_org(const PendingOrg& pending) { return json::encode(pending); }

// Puts the recipient first and drops the oldest beyond the limit. If the limit were 3 and the list
// a, b, c, sending to d would give d, a, b, and sending to b would give b, a, c. The signing key
// and policy simply replace the earlier ones. The caller saves the result.
void remember_send_choices(Prefs& prefs, std::string_view recipient, std::string_view signing_key,
                           std::string_view policy) {
  // Taken out before the list is rebuilt, or a repeated recipient would appear twice and push
  // another one out.
  remove_text_from_list(prefs.recent_recipients, recipient);
  std::vector<std::string> recent;
  recent.reserve(max_recent_recipients);
  recent.emplace_back(recipient);
  for (std::string& earlier : prefs.recent_recipients) {
    // The new recipient already counts towards the limit, so at most one fewer of the earlier ones
    // is kept.
    if (recent.size() == max_recent_recipients) break;
    recent.push_back(std::move(earlier));
  }
  prefs.recent_recipients = std::move(recent);
  prefs.signing_key = std::string(signing_key);
  prefs.last_policy = std::string(policy);
}

}  // namespace tuq::app
