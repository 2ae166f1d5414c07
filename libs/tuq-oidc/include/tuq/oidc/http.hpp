#pragma once

// The sign-in requests' view of the service client's HTTP client (one
// transport, one TLS setting), under its URL rule: https anywhere, plain http
// only in development mode and only to a loopback host. Redirects are never
// followed: a 3xx reply reaches the caller as it is, with its Location header,
// which the development sign-in reads.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tuq/client/service_error.hpp"
#include "tuq/crypto/bytes.hpp"
#include "tuq/oidc/cancel.hpp"
#include "tuq/oidc/url.hpp"
#include "tuq/protocol/http_client.hpp"
#include "tuq/protocol/url.hpp"

namespace tuq::oidc {

inline constexpr std::size_t max_reply_body = 1'048'576;

struct HttpResponse {
  std::uint16_t status = 0;
  // The last Location header as received, surrounding blanks removed.
  std::optional<std::string> location;
  std::string body;
  // Set when the body could not be read whole (larger than max_reply_body, or
  // the connection failed after the head); the body is then unusable.
  std::optional<std::string> body_error;
};

// A shareable handle: copies are cheap and may be used from any thread at once.
class HttpClient {
 public:
  // Each request gets 30 seconds; in development mode plain http is also
  // spoken, else https only. A failure to set up the transport is `Network`.
  static std::expected<HttpClient, client::ProtocolError> build(bool dev);

  [[nodiscard]] bool dev() const noexcept { return http_.dev(); }

  // A failure to send or to get a reply is the transport's own error: a
  // request the cancel signal stopped is Cancelled, not a network failure.
  [[nodiscard]] std::expected<HttpResponse, client::ProtocolError> get(const std::string& url,
                                                                       const CancelSignal* cancel = nullptr) const;
  // The body is borrowed for the call; a form with a code is held in wiped
  // storage by its caller.
  [[nodiscard]] std::expected<HttpResponse, client::ProtocolError> post_form(
      const std::string& url, crypto::ByteView body, const CancelSignal* cancel = nullptr) const;

 private:
  explicit HttpClient(protocol::HttpClient http) : http_(std::move(http)) {}
  [[nodiscard]] std::expected<HttpResponse, client::ProtocolError> perform(protocol::HttpRequest request,
                                                                           const CancelSignal* cancel) const;
  protocol::HttpClient http_;
};

inline std::expected<HttpClient, client::ProtocolError> build_http_client(bool dev) { return HttpClient::build(dev); }

// The service client's URL rule and path joining, shared with it.
using protocol::check_service_url;
using protocol::join_service_url;
using protocol::service_request_url;

// "error decoding response body for url (...)": how a reply body that is not
// the expected record is reported; the reader's own account stays out.
std::string decode_failure_text(std::string_view url);

}  // namespace tuq::oidc
