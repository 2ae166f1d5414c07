#include "tuq/protocol/http_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <malloc.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "tuq/crypto/secret.hpp"
#include "tuq/json/text.hpp"
#include "tuq/protocol/signed_request.hpp"
#include "tuq/protocol/url.hpp"
#include "tuq/protocol/wire/decode.hpp"

namespace tuq::protocol {

namespace {

// libcurl copies what it sends and receives into blocks of its own (a small
// body travels in the block of the request head); each is wiped as it goes
// back to the allocator, so that no password, code or token outlives the
// request there.
void wipe_block(void* block) noexcept {
  if (block != nullptr)
    crypto::wipe(crypto::MutableByteView(static_cast<std::uint8_t*>(block), malloc_usable_size(block)));
}

void* curl_block_malloc(std::size_t size) { return std::malloc(size); }

void curl_block_free(void* block) {
  wipe_block(block);
  std::free(block);
}

// Never grown in place: the old block is wiped once its bytes have moved.
void* curl_block_realloc(void* block, std::size_t size) {
  if (block == nullptr) return std::malloc(size);
  void* moved = std::malloc(size == 0 ? 1 : size);
  if (moved == nullptr) return nullptr;  // the old block stays the caller's
  std::memcpy(moved, block, std::min(malloc_usable_size(block), size));
  curl_block_free(block);
  return moved;
}

char* curl_block_strdup(const char* text) { return ::strdup(text); }

void* curl_block_calloc(std::size_t count, std::size_t size) { return std::calloc(count, size); }

}  // namespace

bool init_http_transport() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] {
    ready = curl_global_init_mem(CURL_GLOBAL_DEFAULT, curl_block_malloc, curl_block_free, curl_block_realloc,
                                 curl_block_strdup, curl_block_calloc) == CURLE_OK;
  });
  return ready;
}

namespace {

struct EasyDeleter {
  void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct HeaderListDeleter {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

bool has_line_break_or_nul(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Loopback traffic never goes through a proxy; the user's own exclusions stay.
std::string no_proxy_list() {
  std::string list = "localhost,127.0.0.0/8,::1";
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') {
      list.push_back(',');
      list.append(value);
      break;
    }
  }
  return list;
}

struct ReceiveState {
  crypto::Bytes body;
  std::size_t limit = 0;
  bool too_large = false;
};

std::size_t receive_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* state = static_cast<ReceiveState*>(user);
  const std::size_t length = size * count;
  if (length > state->limit - state->body.size()) {
    state->too_large = true;
    return 0;  // makes the transfer fail
  }
  state->body.insert(state->body.end(), reinterpret_cast<const std::uint8_t*>(data),
                     reinterpret_cast<const std::uint8_t*>(data) + length);
  return length;
}

constexpr std::string_view too_large_text = "response body too large";

// A body that does not even begin as JSON does (a page, most often) where
// the server always answers with JSON.
bool is_foreign_body(std::string_view body) {
  const std::size_t first = body.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && body[first] != '{' && body[first] != '[';
}

// The server answers every request itself and never redirects one: a
// redirect, or the status a network's sign-in page answers with (511), came
// from something in between.
bool is_foreign_status(long status) { return (status >= 300 && status <= 399) || status == 511; }

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

// The headers of a reply that are kept: where it points, and when it was sent.
struct ReplyHead {
  std::optional<std::string> location;
  std::optional<std::string> date;
};

std::size_t receive_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* head = static_cast<ReplyHead*>(user);
  const std::size_t length = size * count;
  const std::string_view line(data, length);
  // Each status line starts a new reply head (interim replies included).
  if (line.starts_with("HTTP/")) *head = {};
  const auto value_of = [line](std::string_view name) -> std::optional<std::string> {
    if (line.size() < name.size() || !json::equal_ignoring_ascii_case(line.substr(0, name.size()), name))
      return std::nullopt;
    return std::string(trim_blanks(line.substr(name.size())));
  };
  if (auto location = value_of("location:")) head->location = std::move(location);
  if (auto date = value_of("date:")) head->date = std::move(date);
  return length;
}

std::optional<std::int64_t> http_date_seconds(const std::optional<std::string>& text) {
  if (!text || text->find('\0') != std::string::npos) return std::nullopt;
  const time_t seconds = curl_getdate(text->c_str(), nullptr);
  if (seconds == -1) return std::nullopt;
  return static_cast<std::int64_t>(seconds);
}

bool is_readable(int fd) {
  pollfd watched{.fd = fd, .events = POLLIN, .revents = 0};
  return ::poll(&watched, 1, 0) > 0 && (watched.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

// libcurl asks about once a second, and more often while data moves, whether
// to go on: while it waits for a server that does not answer too.
int stop_when_readable(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return is_readable(*static_cast<const int*>(user)) ? 1 : 0;
}

bool append_header(HeaderList& list, const std::string& line) {
  curl_slist* head = curl_slist_append(list.get(), line.c_str());
  if (head == nullptr) return false;  // the old list is untouched and still owned
  static_cast<void>(list.release());
  list.reset(head);
  return true;
}

}  // namespace

// Resolved names and TLS sessions are shared by every request of the clients
// copied from one build; curl takes the locks through these callbacks.
// Connections are not: libcurl does not support a connection cache used by
// concurrent threads. Each request borrows a request handle, whose own
// connection cache is then used by that one thread alone, and gives it back
// with its connections still open, so the next request reuses them. There are
// never more handles than requests that ran at the same time.
struct HttpClient::Pool {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  HttpClientSettings settings;
  std::string no_proxy;
  std::mutex idle_lock;
  std::vector<CURL*> idle;  // handles not in use, the most recently used last
  // The last reply came from something in between (a network's sign-in
  // page): the names it resolved and the connections it kept may be its, so
  // the next request resolves and connects afresh, once the network lets it
  // through too.
  std::atomic<bool> answered_by_another{false};

  Pool() = default;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() {
    // The handles go first: a share still in use cannot be released.
    for (CURL* handle : idle) curl_easy_cleanup(handle);
    if (share != nullptr) curl_share_cleanup(share);
  }

  // The handle used last, or a new one; null when none can be made.
  EasyHandle borrow() {
    {
      std::lock_guard lock(idle_lock);
      if (!idle.empty()) {
        CURL* handle = idle.back();
        idle.pop_back();
        return EasyHandle(handle);
      }
    }
    return EasyHandle(curl_easy_init());
  }

  // Back for the next request, its settings (which point into the finished
  // call) cleared; past the limit of idle handles it is closed with its
  // connections.
  void give_back(EasyHandle handle) {
    curl_easy_reset(handle.get());  // live connections and caches stay
    std::lock_guard lock(idle_lock);
    if (idle.size() >= settings.idle_connection_caches) return;
    idle.push_back(handle.release());
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Pool*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Pool*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

std::string_view method_name(HttpMethod method) noexcept {
  switch (method) {
    case HttpMethod::Get: return "GET";
    case HttpMethod::Post: return "POST";
    case HttpMethod::Put: return "PUT";
    case HttpMethod::Patch: return "PATCH";
    case HttpMethod::Delete: return "DELETE";
  }
  return "GET";
}

ProtocolResult<HttpClient> build_http_client(bool dev, const HttpClientSettings& settings) {
  if (!init_http_transport()) return std::unexpected(ProtocolError::network("cannot initialise the HTTP transport"));
  auto pool = std::make_shared<HttpClient::Pool>();
  pool->settings = settings;
  pool->no_proxy = no_proxy_list();
  pool->share = curl_share_init();
  if (pool->share == nullptr) return std::unexpected(ProtocolError::network("cannot create the HTTP connection pool"));
  const bool shared = curl_share_setopt(pool->share, CURLSHOPT_LOCKFUNC, &HttpClient::Pool::lock) == CURLSHE_OK &&
                      curl_share_setopt(pool->share, CURLSHOPT_UNLOCKFUNC, &HttpClient::Pool::unlock) == CURLSHE_OK &&
                      curl_share_setopt(pool->share, CURLSHOPT_USERDATA, pool.get()) == CURLSHE_OK &&
                      curl_share_setopt(pool->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
                      curl_share_setopt(pool->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
  if (!shared) return std::unexpected(ProtocolError::network("cannot set up the HTTP connection pool"));
  return HttpClient(std::move(pool), dev);
}

ProtocolResult<HttpClient> build_http_client(bool dev) { return build_http_client(dev, HttpClientSettings{}); }

const HttpClientSettings& HttpClient::settings() const noexcept { return pool_->settings; }

std::int64_t HttpClient::unix_now() const {
  const auto& clock = pool_->settings.wall_clock;
  return clock ? clock() : unix_seconds_now();
}

HttpClient HttpClient::stopped_by(int fd) const {
  HttpClient copy = *this;
  copy.stop_fd_ = fd;
  return copy;
}

namespace {

// What a transfer that failed ran into, in words a person can act on.
std::string failure_text(CURLcode result, const char* error_text) {
  return error_text[0] != '\0' ? std::string(error_text) : curl_easy_strerror(result);
}

// The name a certificate must carry for this host, given to OpenSSL before
// each handshake: a certificate is taken for a name only in its
// subjectAltName, as browsers and RFC 6125 take it, never on its subject's
// Common Name (libcurl's own check falls back to that when there is no
// subjectAltName). An address is matched against the certificate's IP
// entries.
//
// The handshake also notes whether the server's own certificate names the
// host at all, whatever else its check found: a certificate made out to
// another name (a Wi-Fi login page's, a proxy's) is something in between
// answering, while one that names the host but fails its check (another
// issuer than the one trusted, expired) is the server's own failure and
// stays one.
struct PeerName {
  std::string bare;  // the host without an address's brackets
  bool is_address = false;
  std::optional<bool> named;  // set by the first certificate check of the handshake
};

// The request's view of its handshake, which the TLS context keeps a share
// of for as long as the connection lives (it may outlive the request).
struct TlsCheck {
  std::string host;
  std::shared_ptr<PeerName> peer = std::make_shared<PeerName>();
};

void drop_peer_name(void*, void* kept, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::shared_ptr<PeerName>*>(kept);
}

int peer_name_index() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, &drop_peer_name);
  return index;
}

bool certificate_names(X509* certificate, const PeerName& peer) {
  if (certificate == nullptr) return false;
  if (peer.is_address) return X509_check_ip_asc(certificate, peer.bare.c_str(), 0) == 1;
  return X509_check_host(certificate, peer.bare.data(), peer.bare.size(), X509_CHECK_FLAG_NEVER_CHECK_SUBJECT,
                         nullptr) == 1;
}

// Every verdict stays OpenSSL's; only what the server's certificate names is noted.
int note_peer_name(int verified, X509_STORE_CTX* store) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl == nullptr) return verified;
  auto* kept = static_cast<std::shared_ptr<PeerName>*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), peer_name_index()));
  if (kept != nullptr && *kept && !(*kept)->named)
    (*kept)->named = certificate_names(X509_STORE_CTX_get0_cert(store), **kept);
  return verified;
}

CURLcode check_names_in_alt_names_only(CURL*, void* ssl_context, void* check_data) {
  auto* context = static_cast<SSL_CTX*>(ssl_context);
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(context);
  TlsCheck& check = *static_cast<TlsCheck*>(check_data);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  std::string bare = check.host;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  in6_addr address{};
  const bool is_address =
      ::inet_pton(AF_INET, bare.c_str(), &address) == 1 || ::inet_pton(AF_INET6, bare.c_str(), &address) == 1;
  const int named = is_address ? X509_VERIFY_PARAM_set1_ip_asc(param, bare.c_str())
                               : X509_VERIFY_PARAM_set1_host(param, bare.data(), bare.size());
  if (named != 1) return CURLE_SSL_CERTPROBLEM;
  check.peer->bare = std::move(bare);
  check.peer->is_address = is_address;
  const int index = peer_name_index();
  if (index < 0) return CURLE_OK;
  delete static_cast<std::shared_ptr<PeerName>*>(SSL_CTX_get_ex_data(context, index));
  auto* kept = new std::shared_ptr<PeerName>(check.peer);
  if (SSL_CTX_set_ex_data(context, index, kept) != 1) {
    delete kept;
    return CURLE_OK;
  }
  SSL_CTX_set_verify(context, SSL_CTX_get_verify_mode(context), &note_peer_name);
  return CURLE_OK;
}

// What came back, when a transfer failed on it rather than on the way there:
// something answered that does not speak HTTP as a server does (a status line
// that is not one, headers past any server's). Nothing when the transfer
// failed otherwise.
std::optional<std::string> foreign_reply(CURL* handle, CURLcode result, std::string_view curl_text) {
  const std::string said = curl_text.empty() ? curl_easy_strerror(result) : std::string(curl_text);
  switch (result) {
    // libcurl refuses a header line past its 100 KiB as out of memory.
    case CURLE_OUT_OF_MEMORY: return "its headers are larger than a server's may be";
#if LIBCURL_VERSION_NUM >= 0x080700
    case CURLE_TOO_LARGE: return "its headers are larger than a server's may be";
#endif
    // Before libcurl 8.7 headers past its limit end the transfer as a receive error.
    case CURLE_RECV_ERROR:
      if (curl_text.starts_with("Too large response headers")) return "its headers are larger than a server's may be";
      return std::nullopt;
    case CURLE_WEIRD_SERVER_REPLY: return "it is not an HTTP reply (" + said + ")";
    // Also what a scheme curl won't speak gives: only after the request went
    // out is it the reply's (HTTP/0.9, a status code that is not three digits).
    case CURLE_UNSUPPORTED_PROTOCOL: {
      long sent = 0;
      if (curl_easy_getinfo(handle, CURLINFO_REQUEST_SIZE, &sent) != CURLE_OK || sent <= 0) return std::nullopt;
      return "it is not an HTTP reply (" + said + ")";
    }
    default: return std::nullopt;
  }
}

}  // namespace

ProtocolResult<HttpReply> HttpClient::send(const HttpRequest& request) const {
  const std::string host = url_host(request.url);
  const auto network = [&host](std::string text) {
    return std::unexpected(ProtocolError::network(std::move(text)).from_host(host));
  };
  if (request.url.find('\0') != std::string::npos) return network("the request URL holds a NUL byte");
  if (stop_fd_ >= 0 && is_readable(stop_fd_)) return std::unexpected(ProtocolError::cancelled());

  // Declared first so that it goes back last, once nothing of this call is
  // still in use.
  struct Borrowed {
    Pool& pool;
    EasyHandle easy;
    explicit Borrowed(Pool& from) : pool(from), easy(from.borrow()) {}
    Borrowed(const Borrowed&) = delete;
    Borrowed& operator=(const Borrowed&) = delete;
    ~Borrowed() {
      if (easy) pool.give_back(std::move(easy));
    }
  } borrowed(*pool_);
  if (!borrowed.easy) return network("cannot create an HTTP request");
  CURL* handle = borrowed.easy.get();

  HeaderList headers;
  for (const HttpHeader& header : request.headers) {
    if (header.name.empty() || has_line_break_or_nul(header.name) || has_line_break_or_nul(header.value) ||
        header.name.find(':') != std::string::npos)
      return network("a request header holds a line break");
    if (!append_header(headers, header.name + ": " + header.value)) return network("cannot build the request headers");
  }
  // Without a body no content type is sent (curl would add a form type to a
  // bodiless POST), and a body never waits for a 100 Continue.
  if (!append_header(headers, request.body ? "Expect:" : "Content-Type:"))
    return network("cannot build the request headers");

  ReceiveState received;
  ReplyHead head;
  received.limit = pool_->settings.max_reply_body;
  std::array<char, CURL_ERROR_SIZE> error_text{};
  const char* protocols = dev_ ? "http,https" : "https";
  const long timeout_ms = static_cast<long>(pool_->settings.total_timeout.count());
  const long max_connects = static_cast<long>(pool_->settings.connections_per_cache);

  bool configured =
      curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str()) == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_SHARE, pool_->share) == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_MAXCONNECTS, max_connects) == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, protocols) == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, protocols) == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_PATH_AS_IS, 1L) == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, timeout_ms) == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)) == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_NOPROXY, pool_->no_proxy.c_str()) == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(pool_->settings.max_reply_body)) ==
          CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &receive_body) == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_WRITEDATA, &received) == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &receive_header) == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_HEADERDATA, &head) == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text.data()) == CURLE_OK;
  switch (request.method) {
    case HttpMethod::Get: break;
    case HttpMethod::Post: configured = configured && curl_easy_setopt(handle, CURLOPT_POST, 1L) == CURLE_OK; break;
    case HttpMethod::Put:
    case HttpMethod::Patch:
    case HttpMethod::Delete: {
      // libcurl takes a string with its end, and keeps a copy.
      const std::string name(method_name(request.method));
      configured = configured && curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, name.c_str()) == CURLE_OK;
      break;
    }
  }
  static constexpr char empty_body[] = "";
  if (request.body || request.method == HttpMethod::Post) {
    const crypto::ByteView body = request.body.value_or(crypto::ByteView());
    const void* data = body.empty() ? static_cast<const void*>(empty_body) : body.data();
    configured =
        configured &&
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())) == CURLE_OK &&
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, data) == CURLE_OK;
  }
  if (pool_->settings.low_speed_bytes > 0)
    configured = configured &&
                 curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT,
                                  static_cast<long>(pool_->settings.low_speed_bytes)) == CURLE_OK &&
                 curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME,
                                  static_cast<long>(pool_->settings.low_speed_time.count())) == CURLE_OK;
  // Without an OpenSSL context to set (another TLS library) nothing is sent.
  TlsCheck tls_check{.host = url_host_name(request.url)};
  configured = configured &&
               curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, &check_names_in_alt_names_only) == CURLE_OK &&
               curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, &tls_check) == CURLE_OK;
  if (!pool_->settings.trusted_certificates.empty())
    configured = configured &&
                 curl_easy_setopt(handle, CURLOPT_CAINFO, pool_->settings.trusted_certificates.c_str()) == CURLE_OK;
  if (stop_fd_ >= 0)
    configured = configured && curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &stop_when_readable) == CURLE_OK &&
                 curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &stop_fd_) == CURLE_OK &&
                 curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
  if (pool_->answered_by_another.load())
    configured = configured && curl_easy_setopt(handle, CURLOPT_DNS_CACHE_TIMEOUT, 0L) == CURLE_OK &&
                 curl_easy_setopt(handle, CURLOPT_FRESH_CONNECT, 1L) == CURLE_OK;
  if (!configured) return network("the HTTP client refused a request setting");

  const CURLcode result = curl_easy_perform(handle);
  if (result == CURLE_ABORTED_BY_CALLBACK) return std::unexpected(ProtocolError::cancelled());
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  const std::string description = failure_text(result, error_text.data());
  if (result != CURLE_OK) {
    if (auto foreign = foreign_reply(handle, result, error_text.data())) {
      pool_->answered_by_another.store(true);
      return std::unexpected(ProtocolError::not_the_server(std::move(*foreign)).from_host(host));
    }
    // A certificate made out to another name: whatever answered is not the server asked for.
    if (result == CURLE_PEER_FAILED_VERIFICATION && tls_check.peer->named == false) {
      pool_->answered_by_another.store(true);
      return std::unexpected(ProtocolError::not_the_server("a certificate that is not for " + tls_check.peer->bare +
                                                           " (" + description + ")")
                                 .from_host(host));
    }
  }
  if (status != 0)
    pool_->answered_by_another.store(is_foreign_status(status) || is_foreign_body(crypto::as_text(received.body)));

  if (status == 0) {
    if (result == CURLE_OK) return network("no HTTP reply");
    return network(description);
  }
  HttpReply reply;
  reply.status = static_cast<std::uint16_t>(status);
  reply.host = host;
  reply.location = std::move(head.location);
  reply.date = http_date_seconds(head.date);
  if (result == CURLE_OK) {
    reply.body = std::move(received.body);
  } else {
    reply.body_too_large = received.too_large || result == CURLE_FILESIZE_EXCEEDED;
    reply.body_failure = reply.body_too_large ? std::string(too_large_text) : description;
  }
  return reply;
}

HttpHeader bearer_header(std::string_view id_token) {
  return {.name = "authorization", .value = "Bearer " + std::string(id_token)};
}

ProtocolResult<HttpReply> send_service_request(const HttpClient& client, std::string_view base_url,
                                               const ServiceRequest& request) {
  auto url = service_request_url(base_url, request.path, client.dev());
  if (!url) return std::unexpected(std::move(url.error()));
  HttpRequest http;
  http.method = request.method;
  http.url = std::move(*url);
  http.headers = request.headers;
  if (request.body) {
    http.headers.push_back({"content-type", "application/json"});
    http.body = request.body;
  }
  return client.send(http);
}

namespace {

// A refusal that came from something in between, saying what it was.
std::optional<ProtocolError> foreign_status(const HttpReply& reply) {
  if (reply.status != 511 && is_foreign_status(reply.status)) {
    std::string where;
    if (reply.location && !reply.location->empty())
      where = " to " + redact_url_credentials(std::string_view(*reply.location).substr(0, 200));
    return ProtocolError::not_the_server("a redirect (HTTP " + std::to_string(reply.status) + ")" + where);
  }
  if (reply.status == 511) return ProtocolError::not_the_server("HTTP 511: the network asks to be signed in to");
  return std::nullopt;
}

ProtocolError refusal_of(const HttpReply& reply) {
  if (auto foreign = foreign_status(reply)) return std::move(*foreign);
  if (reply.body_failure && !reply.body_too_large) return ProtocolError::network(*reply.body_failure);
  if (reply.body_failure) return ProtocolError::status(reply.status);
  const std::string_view text = crypto::as_text(reply.body);
  auto body = wire::decode_error_body(text);
  // A server that fails answers 5xx, told as such, whatever its body; below
  // that, a refusal that is no JSON did not come from the server.
  if (!body && reply.status < 500 && is_foreign_body(text))
    return ProtocolError::not_the_server("HTTP " + std::to_string(reply.status) + " with a reply that is not JSON");
  if (!body) return ProtocolError::status(reply.status);
  const bool client_fault = reply.status >= 400 && reply.status <= 499 && reply.status != 404;
  if (body->detail && client_fault) return ProtocolError::service(std::move(*body->detail));
  return ProtocolError::denied(body->error);
}

}  // namespace

ProtocolError refusal_error(const HttpReply& reply) { return refusal_of(reply).from_host(reply.host); }

ProtocolResult<std::string_view> success_body(const HttpReply& reply) {
  if (reply.status < 200 || reply.status > 299) return std::unexpected(refusal_error(reply));
  if (reply.body_failure && !reply.body_too_large)
    return std::unexpected(ProtocolError::network(*reply.body_failure).from_host(reply.host));
  if (reply.body_failure) return std::unexpected(ProtocolError::invalid_response(*reply.body_failure));
  return crypto::as_text(reply.body);
}

ProtocolError undecodable_reply(const HttpReply& reply, std::string_view body) {
  if (is_foreign_body(body))
    return ProtocolError::not_the_server(std::string(decoding_failure_text) + ": it is not JSON").from_host(reply.host);
  return ProtocolError::invalid_response(std::string(decoding_failure_text));
}

ProtocolError unless_from_the_server(const HttpReply& reply, ProtocolError failure) {
  using Kind = ProtocolError::Kind;
  const Kind kind = failure.kind();
  const bool as_it_is = kind == Kind::Network || kind == Kind::Cancelled || kind == Kind::NotTheServer ||
                        failure.clock_offset() || reply.status >= 500 ||
                        (kind == Kind::Denied && failure.code() == ErrorCode::unavailable);
  if (as_it_is) return failure;
  return ProtocolError::not_the_server("HTTP " + std::to_string(reply.status) +
                                       " with a reply that is not the record asked for: " + failure.message())
      .from_host(reply.host);
}

ProtocolResult<void> read_any_json(const HttpReply& reply) {
  auto body = success_body(reply);
  if (!body) return std::unexpected(std::move(body.error()));
  if (!wire::check_json_value(*body)) return std::unexpected(undecodable_reply(reply, *body));
  return {};
}

}  // namespace tuq::protocol
