#pragma once

// The HTTP client of the protocol layer and the steps of one request: the
// base-URL policy, the joined URL, the authentication headers, the JSON body,
// and the reading of the reply into a record or one ProtocolError.
//
// Requests are plain blocking calls; the application layer runs them on its
// worker threads. Any number may run at once on one client.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "tuq/crypto/bytes.hpp"
#include "tuq/protocol/error.hpp"
#include "tuq/protocol/url.hpp"

namespace tuq::protocol {

// Sets libcurl up for this process, once, before its first use: every block
// it frees is wiped first, since its buffers hold request bodies with
// passwords and codes, and replies with tokens. Each HTTP client of the
// program calls it before it makes a transfer; false when libcurl cannot be
// set up.
bool init_http_transport();

enum class HttpMethod : std::uint8_t { Get, Post, Put, Patch, Delete };

std::string_view method_name(HttpMethod method) noexcept;

struct HttpHeader {
  std::string name;
  std::string value;
  friend bool operator==(const HttpHeader&, const HttpHeader&) = default;
};

// One request to an absolute URL. The body, when there is one, is borrowed for
// the call and sent byte for byte.
struct HttpRequest {
  HttpMethod method = HttpMethod::Get;
  std::string url;
  std::vector<HttpHeader> headers;
  std::optional<crypto::ByteView> body;
};

// A reply whose status line arrived.
struct HttpReply {
  std::uint16_t status = 0;
  crypto::Bytes body;
  // Set when the body could not be read to its end (time-out, broken
  // connection, larger than the client accepts); the partial body is dropped.
  std::optional<std::string> body_failure;
  // The body failed for its size: the server answered, with too much.
  bool body_too_large = false;
  // Who answered: the request URL's host (url_host).
  std::string host;
  // The Location header of the reply, surrounding blanks removed: redirects
  // are never followed, so a 3xx reaches the caller as it is.
  std::optional<std::string> location;
  // The server's clock when it answered: its Date header, in Unix seconds.
  std::optional<std::int64_t> date;
};

struct HttpClientSettings {
  // From the start of connecting until the reply body has been read.
  std::chrono::milliseconds total_timeout{30'000};
  // The largest signed record is two base64 texts of 2 MiB each; a reply that
  // is larger than this is no reply of the service.
  std::size_t max_reply_body = 8 * 1024 * 1024;
  // A transfer that moves fewer than low_speed_bytes in each second for
  // low_speed_time is abandoned as stalled; 0 bytes: never.
  std::size_t low_speed_bytes = 0;
  std::chrono::seconds low_speed_time{0};
  // Each thread that sends uses a connection cache of its own while it sends
  // (libcurl does not support one cache used by concurrent threads). A cache
  // keeps this many connections open for reuse: the service, the key agents
  // and the identity provider a worker talks to.
  std::size_t connections_per_cache = 8;
  // Caches kept between requests, each with its open connections: as many as
  // the worker threads that send at the same time.
  std::size_t idle_connection_caches = 16;
  // This computer's clock in Unix seconds, as the records' freshness is
  // judged by: the system's when empty. Tests set a clock of their own.
  std::function<std::int64_t()> wall_clock = {};
  // A file of the certificates a server's chain must end in: the system's
  // when empty. Tests trust a server of their own.
  std::string trusted_certificates = {};
};

// Built once per loaded configuration (and for one-off checks) and shared by
// every request made with it: copies share one connection pool, in which each
// thread that sends reuses connections of its own.
class HttpClient {
 public:
  [[nodiscard]] bool dev() const noexcept { return dev_; }
  [[nodiscard]] const HttpClientSettings& settings() const noexcept;
  // Now on this computer's clock (settings' wall_clock), in Unix seconds.
  [[nodiscard]] std::int64_t unix_now() const;

  // Sends one request and reads its reply. A failure before the status line
  // arrives is Network, naming the request's host. Redirects are never
  // followed; outside development mode nothing but https is sent, whatever the
  // URL.
  [[nodiscard]] ProtocolResult<HttpReply> send(const HttpRequest& request) const;

  // A copy, sharing the pool, whose requests end as Cancelled once `fd`
  // becomes readable: before one is sent, or within about a second while one
  // waits for its server (a cancel signal's descriptor, which the caller keeps
  // open for as long as the copy sends).
  [[nodiscard]] HttpClient stopped_by(int fd) const;

 private:
  friend ProtocolResult<HttpClient> build_http_client(bool dev, const HttpClientSettings& settings);
  struct Pool;
  HttpClient(std::shared_ptr<Pool> pool, bool dev) : pool_(std::move(pool)), dev_(dev) {}

  std::shared_ptr<Pool> pool_;
  bool dev_ = false;
  int stop_fd_ = -1;
};

ProtocolResult<HttpClient> build_http_client(bool dev, const HttpClientSettings& settings);
ProtocolResult<HttpClient> build_http_client(bool dev);

// One request to the service or a key agent, by path under the base URL.
struct ServiceRequest {
  HttpMethod method = HttpMethod::Get;
  // Begins with "/"; ids already checked, user text encoded, query included.
  // Sent exactly as written (and, for a signed request, as signed).
  std::string path;
  // The bearer header, or the five signature headers; empty for the others.
  std::vector<HttpHeader> headers;
  // JSON bytes, sent with the content type "application/json".
  std::optional<crypto::ByteView> body;
};

// "authorization: Bearer <ID token>".
HttpHeader bearer_header(std::string_view id_token);

// The base-URL policy with the client's development flag (InsecureUrl before
// anything is sent), then the joined URL, the headers and the body.
ProtocolResult<HttpReply> send_service_request(const HttpClient& client, std::string_view base_url,
                                               const ServiceRequest& request);

// The body of a 2xx reply. A redirect, or 511, is NotTheServer. A refusal is
// mapped by its error body: Service with the detail for 4xx other than 404,
// else Denied with the code; a body below 500 that is no JSON at all gives
// NotTheServer, one that does not read as an error body Status. A body cut short (the
// connection lost or timed out after the status line) is Network, whatever the
// status: the server stopped answering; one larger than the client accepts is
// InvalidResponse for a 2xx and Status for a refusal.
ProtocolResult<std::string_view> success_body(const HttpReply& reply);
ProtocolError refusal_error(const HttpReply& reply);

// What a 2xx body that does not decode is: NotTheServer when it is not JSON
// at all (a network's sign-in page, a proxy's), else InvalidResponse "error
// decoding response body".
ProtocolError undecodable_reply(const HttpReply& reply, std::string_view body);

// For a request only the server itself answers, and always with the record
// asked for (the service's description with its registry key, its signed
// record): a reply that came and is not that record came from something in
// between, whatever its status and content type, JSON or not. A server that
// fails (5xx, or its own "unavailable"), a reply cut short, a stop and a
// record made stale by this computer's clock are told as they are.
ProtocolError unless_from_the_server(const HttpReply& reply, ProtocolError failure);

// Reads a reply as one record with a wire decoder (a function from the body
// text to json::Result<T>); a body that does not decode is `undecodable_reply`.
template <class Decode>
auto read_response(const HttpReply& reply, Decode&& decode)
    -> ProtocolResult<typename std::remove_cvref_t<decltype(decode(std::string_view()))>::value_type> {
  auto body = success_body(reply);
  if (!body) return std::unexpected(std::move(body.error()));
  auto value = decode(*body);
  if (!value) return std::unexpected(undecodable_reply(reply, *body));
  return std::move(*value);
}

// A reply whose content is not used: still one complete JSON value.
ProtocolResult<void> read_any_json(const HttpReply& reply);

// Sends and reads in one step.
template <class Decode>
auto fetch_record(const HttpClient& client, std::string_view base_url, const ServiceRequest& request, Decode&& decode)
    -> decltype(read_response(std::declval<const HttpReply&>(), decode)) {
  auto reply = send_service_request(client, base_url, request);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return read_response(*reply, decode);
}

// Sends and reads a record only the server itself gives (`unless_from_the_server`).
template <class Decode>
auto fetch_own_record(const HttpClient& client, std::string_view base_url, const ServiceRequest& request,
                      Decode&& decode) -> decltype(read_response(std::declval<const HttpReply&>(), decode)) {
  auto reply = send_service_request(client, base_url, request);
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto record = read_response(*reply, decode);
  if (!record) return std::unexpected(unless_from_the_server(*reply, std::move(record.error())));
  return record;
}

}  // namespace tuq::protocol
