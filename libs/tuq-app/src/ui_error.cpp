/*
 * Flattens a ClientError, which is a variant, into the single UiError record that the JSON codec
 * writes. to_ui_error takes the kind word and exit code from a table indexed by the variant's
 * position, then fills the optional fields that belong to the alternative at hand. Two further
 * functions build a UiError without any ClientError. The descriptor omits most optional fields
 * when they are absent; deny_reason and path do not carry that mark.
 */
#include "tuq/app/ui_error.hpp"

#include <array>
#include <cerrno>
#include <filesystem>
#include <type_traits>
#include <variant>

#include "tuq/app/path_text.hpp"
#include "tuq/client/files/atomic_file.hpp"
#include "tuq/oidc/sign_in.hpp"
#include "tuq/protocol/not_set_up.hpp"

namespace tuq::app {

namespace {

// What a caller sees of one alternative. Exit code 3 is used for unavailable and not_the_service,
// 1 for rejected, not_recipient, expired, denied, suspended and file_changed, and 2 for the rest.
struct KindRow {
  std::string_view kind;
  std::uint8_t exit_code;
};

// In the order of the client error's variants.
constexpr std::array<KindRow, 24> kind_rows{{
    {.kind = "config", .exit_code = 2},          {.kind = "io", .exit_code = 2},
    {.kind = "rejected", .exit_code = 1},        {.kind = "not_recipient", .exit_code = 1},
    {.kind = "expired", .exit_code = 1},         {.kind = "denied", .exit_code = 1},
    {.kind = "unavailable", .exit_code = 3},     {.kind = "login", .exit_code = 2},
    {.kind = "not_logged_in", .exit_code = 2},   {.kind = "output_exists", .exit_code = 2},
    {.kind = "invalid", .exit_code = 2},         {.kind = "account_exists", .exit_code = 2},
    {.kind = "suspended", .exit_code = 1},       {.kind = "cancelled", .exit_code = 2},
    {.kind = "not_confirmed", .exit_code = 2},   {.kind = "view_unsupported", .exit_code = 2},
    {.kind = "other", .exit_code = 2},           {.kind = "signed_out", .exit_code = 2},
    {.kind = "wrong_password", .exit_code = 2},  {.kind = "keychain", .exit_code = 2},
    {.kind = "clock", .exit_code = 2},           {.kind = "file_changed", .exit_code = 1},
    {.kind = "not_the_service", .exit_code = 3}, {.kind = "backup", .exit_code = 2},
}};
// Stops the build when an alternative is added without a row here. It cannot notice two rows in
// the wrong order, which would give errors each other's words, so keep the order by hand.
static_assert(kind_rows.size() == std::variant_size_v<client::ClientError::Value>);

// The keys come out in alphabetical order, as a sorted map would write them.
constexpr auto ui_error = json::record<UiError>(
    "struct UiError", json::UnknownKeys::refuse,
    json::optional_field<&UiError::addressed_kind>("addressed_kind", json::Omit::when_absent),
    json::optional_field<&UiError::addressed_name>("addressed_name", json::Omit::when_absent),
    json::optional_field<&UiError::addressed_to>("addressed_to", json::Omit::when_absent),
    json::optional_field<&UiError::answered>("answered", json::Omit::when_absent),
    json::optional_field<&UiError::damaged>("damaged", json::Omit::when_absent),
    json::optional_field<&UiError::deny_reason>("deny_reason"), json::field<&UiError::exit_code>("exit_code"),
    json::optional_field<&UiError::host>("host", json::Omit::when_absent),
    json::optional_field<&UiError::io>("io", json::Omit::when_absent), json::field<&UiError::kind>("kind"),
    json::field<&UiError::message>("message"), json::optional_field<&UiError::ours>("ours", json::Omit::when_absent),
    json::optional_field<&UiError::path, OptionalPath>("path"),
    json::optional_field<&UiError::place, OptionalPath>("place", json::Omit::when_absent),
    json::optional_field<&UiError::proof>("proof", json::Omit::when_absent),
    json::optional_field<&UiError::reason>("reason", json::Omit::when_absent),
    json::optional_field<&UiError::sender>("sender", json::Omit::when_absent),
    json::optional_field<&UiError::server>("server", json::Omit::when_absent));

// What happened, by the system's own error, where the window has words for it.
std::optional<std::string> io_kind(std::error_code code) {
  // These two are tested before the category check, so they are recognised whatever category their
  // codes use.
  if (code == client::shared_folder_refusal()) return "unsafe_folder";
  if (code == client::disk_without_permissions_refusal()) return "open_disk";
  // The errno names below have their meaning only in these two categories; the same number from
  // another category would be misread, such as a 2 taken for ENOENT.
  if (code.category() != std::generic_category() && code.category() != std::system_category()) return std::nullopt;
  switch (code.value()) {
    case ENOSPC:
    case EDQUOT: return "no_space";
    case EROFS: return "read_only";
    case ENOENT: return "gone";
    case ENAMETOOLONG: return "name_too_long";
    // A name found where none was: the disk takes two of them for one.
    case EEXIST: return "names_alike";
    default: return std::nullopt;
  }
}

// What is missing now at or above where a "no such file" happened: the
// highest folder that is gone. Nothing when everything is there again.
std::optional<std::filesystem::path> gone_folder(const std::filesystem::path& place) {
  std::optional<std::filesystem::path> missing;
  // Walks upwards and remembers the last missing path. For /media/usb/a/b with only /media present
  // it records b, a and usb in turn, stops at /media and returns /media/usb. An absolute path ends
  // at its root, which is not tested, and a relative one at the empty parent.
  for (std::filesystem::path at = place; !at.empty() && at != at.root_path(); at = at.parent_path()) {
    std::error_code ignored;
    // Links are not followed, so a link whose target is gone counts as present. Any answer other
    // than a definite not_found ends the walk too, such as a folder that may not be searched.
    if (std::filesystem::symlink_status(at, ignored).type() != std::filesystem::file_type::not_found) break;
    missing = at;
  }
  return missing;
}

}  // namespace

json::RecordDescriptor<UiError> describe(json::Tag<UiError>) { return ui_error; }

// The get_if tests are independent, yet at most one succeeds, since a variant holds one
// alternative at a time. An alternative without a block here is told by kind, message and exit
// code alone.
UiError to_ui_error(client::ClientError error) {
  const KindRow& row = kind_rows[static_cast<std::size_t>(error.kind())];
  UiError out{.kind = std::string(row.kind), .message = error.message(), .exit_code = row.exit_code};
  if (const auto* denied = error.get_if<client::ClientError::Denied>())
    out.deny_reason = std::string(client::error_code_wire_name(denied->code));
  if (const auto* exists = error.get_if<client::ClientError::AlreadyExists>()) out.path = exists->path;
  if (const auto* failed = error.get_if<client::ClientError::Io>()) {
    out.io = io_kind(failed->code);
    // Must come before the two corrections below, which read the place back from the record.
    if (!failed->where.empty()) out.place = failed->where;
    // Only a clash at a place named is the disk's; elsewhere it is no more than its message.
    if (out.io == "names_alike" && !out.place) out.io.reset();
    if (out.io == "gone") {
      out.place = out.place ? gone_folder(*out.place) : std::nullopt;
      if (!out.place) out.io.reset();
    }
  }
  if (const auto* down = error.get_if<client::ClientError::Unavailable>()) {
    // An empty server name stands for the service itself and the sign-in provider keeps its own
    // name. Any other name is told as key_agent, so the original is not passed on in this field.
    out.server = down->server.empty()                            ? "service"
                 : down->server == oidc::sign_in_provider_server ? std::string(oidc::sign_in_provider_server)
                                                                 : "key_agent";
    if (!down->host.empty()) out.host = down->host;
    out.answered = down->answered;
  }
  if (const auto* foreign = error.get_if<client::ClientError::NotTheService>()) {
    // Unlike above, the sign-in provider has no case of its own here.
    out.server = foreign->server.empty() ? "service" : "key_agent";
    if (!foreign->host.empty()) out.host = foreign->host;
  }
  if (const auto* refusal = error.get_if<client::ClientError::Artifact>()) {
    out.reason = refusal->message;
    // Later tests overwrite earlier ones: a refusal with both flags set is told as incomplete, and
    // one that names a sender as earlier_keys whatever the flags say.
    if (refusal->damaged_folder) out.damaged = "folder";
    if (refusal->incomplete) out.damaged = "incomplete";
    if (!refusal->sent_before_reset_by.empty()) {
      out.damaged = "earlier_keys";
      out.sender = refusal->sent_before_reset_by;
    }
  }
  if (const auto* elsewhere = error.get_if<client::ClientError::WrongRecipient>()) {
    out.addressed_to = elsewhere->addressed_to;
    out.ours = elsewhere->ours;
    out.addressed_kind = std::string(client::addressee_kind_name(elsewhere->addressed_kind));
    if (!elsewhere->addressed_name.empty()) out.addressed_name = elsewhere->addressed_name;
  }
  return out;
}

// Kind and exit code repeat the table's row for other; change both places together.
UiError make_other_error(std::string message) {
  return UiError{.kind = "other", .message = std::move(message), .exit_code = 2};
}

// Copies the protocol library's own error field by field, exit code included, so the table above
// plays no part here. The path is converted only when there is one.
UiError not_configured_error() {
  protocol::NotSetUpError base = protocol::not_set_up_error();
  return UiError{.kind = std::move(base.kind),
                 .message = std::move(base.message),
                 .deny_reason = std::move(base.deny_reason),
                 .path = base.path ? std::optional<std::filesystem::path>(*base.path) : std::nullopt,
                 .exit_code = base.exit_code};
}

}  // namespace tuq::app
