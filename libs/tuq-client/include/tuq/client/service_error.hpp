#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tuq::client {

// The service's error codes, in wire order. The interface reports the wire name
// beside a refusal, so a refusal keeps the code itself and not only its text.
enum class ErrorCode : std::uint8_t {
  InvalidRequest,
  InvalidArtifact,
  NotAuthorized,
  ExpiredOrRevoked,
  Unavailable,
  AlreadyOpened,
  Declined,
  ViewOnly,
};

std::string_view error_code_wire_name(ErrorCode code) noexcept;
// What the user reads inside "access denied: {}".
std::string_view error_code_text(ErrorCode code) noexcept;
std::optional<ErrorCode> error_code_from_name(std::string_view wire_name) noexcept;

// A failed request to the service, a registry or a key agent, as the client
// layer receives it.
class ProtocolError {
 public:
  enum class Kind : std::uint8_t { InsecureUrl, Network, Denied, Service, Status, InvalidResponse, Crypto };

  static ProtocolError insecure_url(std::string url) { return {Kind::InsecureUrl, std::move(url)}; }
  static ProtocolError network(std::string transport_error) { return {Kind::Network, std::move(transport_error)}; }
  static ProtocolError denied(ErrorCode code) { return {Kind::Denied, {}, code}; }
  static ProtocolError service(std::string detail) { return {Kind::Service, std::move(detail)}; }
  static ProtocolError status(std::uint16_t http_status) { return {Kind::Status, {}, {}, http_status}; }
  static ProtocolError invalid_response(std::string reason) { return {Kind::InvalidResponse, std::move(reason)}; }
  // The cryptographic error travels as its own display text.
  static ProtocolError crypto(std::string crypto_error_text) { return {Kind::Crypto, std::move(crypto_error_text)}; }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // The URL, transport error, service detail, invalid-response reason or
  // cryptographic error text, by kind.
  [[nodiscard]] const std::string& text() const noexcept { return text_; }
  [[nodiscard]] ErrorCode code() const noexcept { return code_; }
  [[nodiscard]] std::uint16_t http_status() const noexcept { return status_; }

  // The protocol layer's own display text.
  [[nodiscard]] std::string message() const;

 private:
  ProtocolError(Kind kind, std::string text, ErrorCode code = {}, std::uint16_t status = 0)
      : kind_(kind), text_(std::move(text)), code_(code), status_(status) {}

  Kind kind_;
  std::string text_;
  ErrorCode code_;
  std::uint16_t status_;
};

}  // namespace tuq::client
