#pragma once

// The one error of every request to the service, a key agent or a sign-in
// provider, and the service's error codes as the protocol layer reads them.

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "tuq/crypto/error.hpp"
#include "tuq/json/error.hpp"
#include "tuq/protocol/wire/enums.hpp"

namespace tuq::protocol {

// The service's eight error codes, in wire order.
using ErrorCode = wire::ErrorCode;

// "invalid_request", ...: what the interface gets as the deny reason.
std::string_view error_code_wire_name(ErrorCode code) noexcept;
// What the user reads inside "access denied: {}".
using wire::error_code_text;

// What a successful reply that is not the expected JSON is reported as; the
// reader's own account of the failure is not passed on.
inline constexpr std::string_view decoding_failure_text = "error decoding response body";

class ProtocolError {
 public:
  // The order is the variant order.
  enum class Kind : std::uint8_t {
    InsecureUrl,
    Network,
    Denied,
    Service,
    Status,
    InvalidResponse,
    Crypto,
    // An id that would change which endpoint a request reaches; nothing was sent.
    InvalidPathId,
    // Text that does not read as an address at all ("https://a b",
    // "https://host:99999"): what to correct is the text, not its scheme.
    InvalidUrl,
    // The caller stopped the request while it waited for the server.
    Cancelled,
    // Something other than the server answered in its place: a redirect, a
    // page or a body that is no JSON, a reply that is not HTTP at all. A
    // network's sign-in page or a proxy does that; the server never does.
    NotTheServer,
  };

  // The URL is kept as given except for any `user:password@` part, which an
  // error must never show. Without a reason the URL failed the https policy;
  // a reason says what else is wrong with it ("refusing URL {} ({reason})").
  static ProtocolError insecure_url(std::string_view url, std::string_view reason = {});
  static ProtocolError network(std::string description) { return {Kind::Network, std::move(description)}; }
  static ProtocolError denied(ErrorCode code) { return {Kind::Denied, {}, code}; }
  static ProtocolError service(std::string detail) { return {Kind::Service, std::move(detail)}; }
  static ProtocolError status(std::uint16_t http_status) { return {Kind::Status, {}, {}, http_status}; }
  static ProtocolError invalid_response(std::string reason) { return {Kind::InvalidResponse, std::move(reason)}; }
  static ProtocolError crypto(crypto::CryptoError error);
  static ProtocolError invalid_path_id(std::string_view id);
  // "not a valid address: {url}", the URL without any credentials.
  static ProtocolError invalid_url(std::string_view url);
  static ProtocolError cancelled() { return {Kind::Cancelled, {}}; }
  // InvalidResponse "registry record is stale", with how far the service's
  // clock at the moment of its reply stands from this computer's `now`.
  static ProtocolError stale_record(std::int64_t service_now, std::int64_t now);
  // NotTheServer, saying what came back instead ("a redirect (HTTP 302) to ...").
  static ProtocolError not_the_server(std::string what) { return {Kind::NotTheServer, std::move(what)}; }

  // The server a Network, Status or Denied error came from, as "host" or
  // "host:port" of the request URL; empty when the error arose before a
  // request had a URL.
  [[nodiscard]] const std::string& host() const noexcept { return host_; }
  ProtocolError&& from_host(std::string host) && {
    host_ = std::move(host);
    return std::move(*this);
  }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // The URL (InsecureUrl, InvalidUrl), the transport's description, the service's detail, the reason of
  // an invalid response or the refused id, by kind.
  [[nodiscard]] const std::string& text() const noexcept { return text_; }
  // The code of Denied.
  [[nodiscard]] ErrorCode code() const noexcept { return code_; }
  // The status of Status.
  [[nodiscard]] std::uint16_t http_status() const noexcept { return status_; }
  // Why an InsecureUrl was refused when it was not for its scheme or host;
  // empty otherwise.
  [[nodiscard]] const std::string& reason() const noexcept { return reason_; }
  // Of a stale record: how far the service's clock is ahead of this
  // computer's, in seconds (behind when negative).
  [[nodiscard]] std::optional<std::int64_t> clock_offset() const noexcept { return clock_offset_; }

  [[nodiscard]] std::string message() const;

  // The same failure, wherever it came from: the host is not compared.
  friend bool operator==(const ProtocolError& a, const ProtocolError& b) {
    return a.kind_ == b.kind_ && a.text_ == b.text_ && a.code_ == b.code_ && a.status_ == b.status_ &&
           a.reason_ == b.reason_ && a.crypto_ == b.crypto_ && a.clock_offset_ == b.clock_offset_;
  }

 private:
  ProtocolError(Kind kind, std::string text, ErrorCode code = {}, std::uint16_t status = 0)
      : kind_(kind), text_(std::move(text)), code_(code), status_(status) {}

  Kind kind_;
  std::string text_;
  ErrorCode code_;
  std::uint16_t status_;
  std::string reason_;
  std::optional<crypto::CryptoError> crypto_;
  std::optional<std::int64_t> clock_offset_;
  std::string host_;
};

template <class T>
using ProtocolResult = std::expected<T, ProtocolError>;

// GoogleTest output.
void PrintTo(const ProtocolError& error, std::ostream* out);

}  // namespace tuq::protocol
