#pragma once

// The closed sets of values spelled on the wire. Each value's position in its
// declaration is its index among the spellings.

#include <cstdint>
#include <string_view>

#include "tuq/crypto/suite.hpp"
#include "tuq/json/record.hpp"

namespace tuq::protocol::wire {

enum class KeyStatus : std::uint8_t { active, retired, revoked };

enum class ErrorCode : std::uint8_t {
  invalid_request,
  invalid_artifact,
  not_authorized,
  expired_or_revoked,
  unavailable,
  already_opened,
  declined,
  view_only,
};

enum class RequestKind : std::uint8_t { open, share };
enum class ShareState : std::uint8_t { unrestricted, forbidden, not_requested, pending, approved, declined };
enum class RecipientState : std::uint8_t { not_opened, requested, approved, opened, declined, revoked };
enum class CodePurpose : std::uint8_t { sign_up, sign_in, reset_password };
enum class KeysChoice : std::uint8_t { keep, reset };
enum class OpenMode : std::uint8_t { save, view };
enum class ReleaseStatus : std::uint8_t { pending, released };

json::EnumDescriptor<KeyStatus> describe(json::Tag<KeyStatus>);
json::EnumDescriptor<ErrorCode> describe(json::Tag<ErrorCode>);
json::EnumDescriptor<RequestKind> describe(json::Tag<RequestKind>);
json::EnumDescriptor<ShareState> describe(json::Tag<ShareState>);
json::EnumDescriptor<RecipientState> describe(json::Tag<RecipientState>);
json::EnumDescriptor<CodePurpose> describe(json::Tag<CodePurpose>);
json::EnumDescriptor<KeysChoice> describe(json::Tag<KeysChoice>);
json::EnumDescriptor<OpenMode> describe(json::Tag<OpenMode>);
json::EnumDescriptor<ReleaseStatus> describe(json::Tag<ReleaseStatus>);

// What names a refusal after "access denied: ", e.g. "the sender declined".
std::string_view error_code_text(ErrorCode code) noexcept;

// The key kind of the key formats, spelled by its written name
// ("ed25519-mldsa87-slhdsa", ...).
struct KeyKindCodec {
  using value_type = crypto::KeyKind;
  static json::Result<void> read(json::Reader& reader, crypto::KeyKind& out);
  static void write(json::Writer& writer, crypto::KeyKind kind);
};

}  // namespace tuq::protocol::wire
