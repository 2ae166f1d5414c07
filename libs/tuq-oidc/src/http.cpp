#include "tuq/oidc/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <optional>
#include <utility>

#include "tuq/protocol/http_client.hpp"

namespace tuq::oidc {
namespace {

constexpr long request_timeout_seconds = 30;
constexpr std::string_view refused_setting_text = "the HTTP client refused a request setting";

struct EasyDeleter {
  void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};

struct Transfer {
  HttpResponse response;
  bool too_large = false;
  const CancelSignal* cancel = nullptr;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (transfer->response.body.size() + length > max_reply_body) {
    transfer->too_large = true;
    return 0;
  }
  transfer->response.body.append(data, length);
  return length;
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  const std::string_view line(data, length);
  // Each status line starts a new reply head (interim replies included).
  if (line.starts_with("HTTP/")) transfer->response.location.reset();
  constexpr std::string_view name = "location:";
  if (line.size() >= name.size() &&
      std::equal(name.begin(), name.end(), line.begin(),
                 [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); }))
    transfer->response.location = std::string(trim_blanks(line.substr(name.size())));
  return length;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* transfer = static_cast<const Transfer*>(user);
  return transfer->cancel != nullptr && transfer->cancel->is_cancelled() ? 1 : 0;
}

std::expected<HttpResponse, std::string> perform(bool dev, const std::string& url,
                                                 std::optional<crypto::ByteView> form_body, const CancelSignal* cancel) {
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return std::unexpected(std::string("cannot start an HTTP transfer"));
  CURL* h = easy.get();
  Transfer transfer;
  transfer.cancel = cancel;
  std::array<char, CURL_ERROR_SIZE> error_buffer{};
  std::unique_ptr<curl_slist, ListDeleter> headers;

  if (url.find('\0') != std::string::npos) return std::unexpected(std::string("the request URL holds a NUL byte"));
  // Every setting is checked, as the service client does: a transfer that
  // went ahead without one (no TLS minimum, no protocol limit, another URL)
  // would not be the transfer asked for.
  const char* protocols = dev ? "http,https" : "https";
  bool configured = curl_easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK &&
                    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer.data()) == CURLE_OK &&
                    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
                    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
                    curl_easy_setopt(h, CURLOPT_TIMEOUT, request_timeout_seconds) == CURLE_OK &&
                    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols) == CURLE_OK &&
                    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols) == CURLE_OK &&
                    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)) == CURLE_OK &&
                    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
                    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
                    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK &&
                    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer) == CURLE_OK &&
                    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header) == CURLE_OK &&
                    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer) == CURLE_OK &&
                    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress) == CURLE_OK &&
                    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer) == CURLE_OK &&
                    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
  if (configured && form_body) {
    headers.reset(curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded"));
    if (headers) {
      curl_slist* both = curl_slist_append(headers.get(), "Expect:");
      if (both == nullptr) {
        headers.reset();
      } else {
        static_cast<void>(headers.release());
        headers.reset(both);
      }
    }
    configured = headers != nullptr && curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
                 curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form_body->size())) ==
                     CURLE_OK &&
                 curl_easy_setopt(h, CURLOPT_POSTFIELDS, form_body->empty() ? "" : static_cast<const void*>(form_body->data())) ==
                     CURLE_OK;
  }
  if (!configured) return std::unexpected(std::string(refused_setting_text));

  const CURLcode code = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (code != CURLE_OK) {
    if (status > 0 && status < 1000 && (transfer.too_large || code == CURLE_PARTIAL_FILE || code == CURLE_RECV_ERROR)) {
      // The head arrived; only the body is lost.
      transfer.response.status = static_cast<std::uint16_t>(status);
      transfer.response.body.clear();
      transfer.response.body_error = transfer.too_large
                                         ? "response body larger than " + std::to_string(max_reply_body) + " bytes"
                                         : std::string(error_buffer[0] != '\0' ? error_buffer.data()
                                                                               : curl_easy_strerror(code));
      return transfer.response;
    }
    if (code == CURLE_ABORTED_BY_CALLBACK) return std::unexpected(std::string("request cancelled"));
    return std::unexpected(std::string(error_buffer[0] != '\0' ? error_buffer.data() : curl_easy_strerror(code)));
  }
  transfer.response.status = static_cast<std::uint16_t>(status);
  return transfer.response;
}

}  // namespace

std::expected<HttpClient, client::ProtocolError> HttpClient::build(bool dev) {
  if (!protocol::init_http_transport()) return std::unexpected(client::ProtocolError::network("cannot initialise the HTTP transport"));
  return HttpClient(dev);
}

std::expected<HttpResponse, std::string> HttpClient::get(const std::string& url, const CancelSignal* cancel) const {
  return perform(dev_, url, std::nullopt, cancel);
}

std::expected<HttpResponse, std::string> HttpClient::post_form(const std::string& url, crypto::ByteView body,
                                                               const CancelSignal* cancel) const {
  return perform(dev_, url, body, cancel);
}

std::string decode_failure_text(std::string_view url) {
  return "error decoding response body for url (" + std::string(url) + ")";
}

}  // namespace tuq::oidc
