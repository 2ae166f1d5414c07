/*
 * Wraps the protocol layer's HTTP client for the sign-in calls. build fixes the timeout and the
 * reply size limit once; get and post_form both go through perform, which adds optional
 * cancellation and turns the reply into an HttpResponse.
 */
#include "tuq/oidc/http.hpp"

#include <chrono>

namespace tuq::oidc {
namespace {

constexpr std::chrono::milliseconds request_timeout{30'000};

}  // namespace

std::expected<HttpClient, client::ProtocolError> HttpClient::build(bool dev) {
  protocol::HttpClientSettings settings;
  settings.total_timeout = request_timeout;
  settings.max_reply_body = max_reply_body;
  auto http = protocol::build_http_client(dev, settings);
  if (!http) return std::unexpected(std::move(http.error()));
  return HttpClient(std::move(*http));
}

// An error return means that no usable reply came back. If only the body failed, the status and
// location are still returned and body_error says why, so a caller must test body_error before it
// reads body.
std::expected<HttpResponse, client::ProtocolError> HttpClient::perform(protocol::HttpRequest request,
                                                                       const CancelSignal* cancel) const {
  auto reply = cancel != nullptr ? http_.stopped_by(cancel->fd()).send(request) : http_.send(request);
  if (!reply) return std::unexpected(std::move(reply.error()));
  HttpResponse response;
  response.status = reply->status;
  response.location = std::move(reply->location);
  if (!reply->body_failure) {
    response.body = crypto::as_text(reply->body);
  } else if (reply->body_too_large) {
    // Reached only when body_failure is set; this text replaces it in order to name the limit.
    response.body_error = "response body larger than " + std::to_string(max_reply_body) + " bytes";
  } else {
    response.body_error = std::move(reply->body_failure);
  }
  return response;
}

std::expected<HttpResponse, client::ProtocolError> HttpClient::get(const std::string& url,
                                                                   const CancelSignal* cancel) const {
  return perform({.method = protocol::HttpMethod::Get, .url = url, .headers = {}, .body = std::nullopt}, cancel);
}

// The body is passed on as it is, so it must already be form-encoded.
std::expected<HttpResponse, client::ProtocolError> HttpClient::post_form(const std::string& url, crypto::ByteView body,
                                                                         const CancelSignal* cancel) const {
  return perform({.method = protocol::HttpMethod::Post,
                  .url = url,
                  .headers = {{.name = "content-type", .value = "application/x-www-form-urlencoded"}},
                  .body = body},
                 cancel);
}

std::string decode_failure_text(std::string_view url) {
  return "error decoding response body for url (" + std::string(url) + ")";
}

}  // namespace tuq::oidc
