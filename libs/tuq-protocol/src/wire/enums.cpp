/*
 * Holds the JSON spelling of each wire enum and converts between spelling and enumerator. The
 * tables are indexed by enumerator value, so their order must follow the enum declarations; a
 * reordered entry would still compile but change the meaning of messages. The describe overloads
 * pass the tables to the JSON library, while key kinds take their names from the cryptography
 * layer and have a codec of their own.
 */
#include "tuq/protocol/wire/enums.hpp"

#include <array>
#include <iterator>
#include <span>

namespace tuq::protocol::wire {

namespace {
constexpr std::string_view key_status[] = {"active", "retired", "revoked"};
constexpr std::string_view error_code[] = {"invalid_request",    "invalid_artifact", "not_authorized",
                                           "expired_or_revoked", "unavailable",      "already_opened",
                                           "declined",           "view_only"};
// Runs parallel to error_code: entry 5 is "already_opened" there and the sentence about opening
// once here. A new code needs an entry at the same position in both.
constexpr std::string_view error_code_texts[] = {
    "invalid request",     "invalid or untrusted artifact",
    "not authorized",      "artifact expired or revoked",
    "service unavailable", "already opened (this file can be opened once)",
    "the sender declined", "this file is view-only; the sender hasn't allowed sharing",
};
constexpr std::string_view request_kind[] = {"open", "share"};
constexpr std::string_view share_state[] = {"unrestricted", "forbidden", "not_requested",
                                            "pending",      "approved",  "declined"};
constexpr std::string_view recipient_state[] = {"not_opened", "requested", "approved", "opened", "declined", "revoked"};
constexpr std::string_view code_purpose[] = {"sign_up", "sign_in", "reset_password"};
constexpr std::string_view keys_choice[] = {"keep", "reset"};
constexpr std::string_view open_mode[] = {"save", "view"};
constexpr std::string_view release_status[] = {"pending", "released"};
// The kinds as the cryptography layer names them, in their declaration order.
std::span<const std::string_view> key_kind_names() {
  // Built once, on the first call, and safely so under concurrent first calls; the returned span
  // stays valid because the array is static. Each kind is stored at its own numeric value, so the
  // values must run from 0 to one less than the size of all_key_kinds.
  static const auto names = [] {
    std::array<std::string_view, std::size(crypto::all_key_kinds)> spelt{};
    for (crypto::KeyKind kind : crypto::all_key_kinds)
      spelt[static_cast<std::size_t>(kind)] = crypto::key_kind_name(kind);
    return spelt;
  }();
  return names;
}
}  // namespace

json::EnumDescriptor<KeyStatus> describe(json::Tag<KeyStatus>) { return {key_status}; }
json::EnumDescriptor<ErrorCode> describe(json::Tag<ErrorCode>) { return {error_code}; }
json::EnumDescriptor<RequestKind> describe(json::Tag<RequestKind>) { return {request_kind}; }
json::EnumDescriptor<ShareState> describe(json::Tag<ShareState>) { return {share_state}; }
json::EnumDescriptor<RecipientState> describe(json::Tag<RecipientState>) { return {recipient_state}; }
json::EnumDescriptor<CodePurpose> describe(json::Tag<CodePurpose>) { return {code_purpose}; }
json::EnumDescriptor<KeysChoice> describe(json::Tag<KeysChoice>) { return {keys_choice}; }
json::EnumDescriptor<OpenMode> describe(json::Tag<OpenMode>) { return {open_mode}; }
json::EnumDescriptor<ReleaseStatus> describe(json::Tag<ReleaseStatus>) { return {release_status}; }

// The code is used directly as an index, so it must be a declared enumerator with an entry in the
// table.
std::string_view error_code_text(ErrorCode code) noexcept { return error_code_texts[static_cast<std::size_t>(code)]; }

// read_enum yields the position of the matching name, and since key_kind_names is ordered by
// value, that position is the enumerator. On failure out is left untouched.
json::Result<void> KeyKindCodec::read(json::Reader& reader, crypto::KeyKind& out) {
  auto index = json::detail::read_enum(reader, key_kind_names());
  if (!index) return std::unexpected(std::move(index.error()));
  out = static_cast<crypto::KeyKind>(*index);
  return {};
}

// Takes the name from the same function that fills the reading table, so a written kind reads back
// as itself.
void KeyKindCodec::write(json::Writer& writer, crypto::KeyKind kind) { writer.string(crypto::key_kind_name(kind)); }

}  // namespace tuq::protocol::wire
