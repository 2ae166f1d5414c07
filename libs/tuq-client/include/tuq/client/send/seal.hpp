#pragma once

// The organisation send: a chosen file or folder becomes one protected file
// for one recipient organisation, signed with the sender's newest-generation
// key and sealed with "TUQ-2", one share to the service and one to the
// recipient's active encryption key. The output's name is checked before
// anything is read, the sender's key and the recipient against the service's
// signed registry records; the file is written beside its output and moved
// into place; on request it is then read back, verified and its header region
// and trailer recorded with the service.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tuq/client/client_error.hpp"
#include "tuq/client/files/atomic_file.hpp"
#include "tuq/client/keys/key_ref.hpp"
#include "tuq/client/service/service.hpp"
#include "tuq/crypto/bytes.hpp"
#include "tuq/format/header.hpp"

namespace tuq::client {

struct SealRequest {
  std::filesystem::path input;
  std::string recipient;  // trimmed by the caller
  std::string policy;     // trimmed by the caller
  KeyRef signing_key;
  std::optional<std::int64_t> expires_at{};
  std::optional<std::filesystem::path> output{};  // the prepared default when absent
  std::optional<std::string> description{};
  std::optional<std::string> classification{};
  bool register_file = false;
  std::optional<std::string> name_override{};
  // Over a file already at the output, or refused there (AlreadyExists).
  ReplaceExisting replace = ReplaceExisting::no;
};

struct SealResult {
  std::filesystem::path path;
  std::string artifact_id;  // 32 lower-case hex digits
  std::string sender_org;
  std::string recipient_org;
  std::string service_id;
  std::string policy;
  std::optional<std::int64_t> expires_at;
  std::string signing_key_id;  // 32 lower-case hex digits
  bool registered = false;
  std::string protection;
};

std::expected<SealResult, ClientError> seal_file(const ServiceClient& client, const SealRequest& request);

// Config "invalid policy {text}" when the text is no identifier.
std::expected<format::Identifier, ClientError> parse_policy_id(std::string_view text);

}  // namespace tuq::client
