/*
 * Maps the service's error codes to wire names and to text for the user, and builds the message of
 * a protocol error. One table serves both directions: a code's number is its row index, and a name
 * is found by searching the rows.
 */
#include "tuq/client/service_error.hpp"

#include <array>
#include <string>

namespace tuq::client {
namespace {

struct CodeRow {
  std::string_view wire_name;
  std::string_view text;
};

// Rows must follow the numeric order of ErrorCode, starting at zero: the code with value 2 reads
// the not_authorized row. A value of 8 or more would index past the end.
constexpr std::array<CodeRow, 8> code_rows{{
    {"invalid_request", "invalid request"},
    {"invalid_artifact", "invalid or untrusted artifact"},
    {"not_authorized", "not authorized"},
    {"expired_or_revoked", "artifact expired or revoked"},
    {"unavailable", "service unavailable"},
    {"already_opened", "already opened (this file can be opened once)"},
    {"declined", "the sender declined"},
    {"view_only", "this file is view-only; the sender hasn't allowed sharing"},
}};

}  // namespace

std::string_view error_code_wire_name(ErrorCode code) noexcept {
  return code_rows[static_cast<std::size_t>(code)].wire_name;
}

std::string_view error_code_text(ErrorCode code) noexcept { return code_rows[static_cast<std::size_t>(code)].text; }

std::optional<ErrorCode> error_code_from_name(std::string_view wire_name) noexcept {
  for (std::size_t i = 0; i < code_rows.size(); ++i) {
    if (code_rows[i].wire_name == wire_name) return static_cast<ErrorCode>(i);
  }
  return std::nullopt;
}

std::string ProtocolError::message() const {
  switch (kind_) {
    case Kind::InsecureUrl:
      return "refusing insecure URL " + text_ + " (https is required outside loopback dev mode)";
    case Kind::Network:
      return "network error: " + text_;
    case Kind::Denied:
      return "access denied: " + std::string(error_code_text(code_));
    case Kind::Status:
      return "unexpected HTTP status " + std::to_string(status_);
    case Kind::InvalidResponse:
      return "invalid response: " + text_;
    case Kind::Service:
    case Kind::Crypto:
      return text_;
  }
  // Reached only for a kind without a case above.
  return text_;
}

}  // namespace tuq::client
