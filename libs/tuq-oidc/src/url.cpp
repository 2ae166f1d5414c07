/*
 * Splits URLs into their parts and joins them again, and reads and writes form-encoded text.
 * libcurl does the URL splitting and hands the parts over undecoded, so url_text can join them
 * without encoding anything. The form reader splits on the raw separators first and decodes each
 * name and value afterwards. The functions share no state.
 */
#include "tuq/oidc/url.hpp"

#include <curl/curl.h>

#include <memory>

#include "tuq/crypto/bytes.hpp"
#include "tuq/json/utf8.hpp"
#include "tuq/protocol/url.hpp"
#include "tuq/protocol/wire/text.hpp"

namespace tuq::oidc {
namespace {

struct UrlHandleDeleter {
  void operator()(CURLU* handle) const noexcept { curl_url_cleanup(handle); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlHandleDeleter>;

std::optional<std::string> get_part(CURLU* handle, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(handle, part, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

// A query's component: "+" is a blank, and an encoded NUL is a character
// like any other of the text.
std::string decode_component(std::string_view text) {
  // Text that percent_decode refuses becomes an empty string, so one bad component does not fail
  // the whole form.
  return json::with_replacement_characters(
      protocol::percent_decode(text, {.plus = protocol::PlusSign::space}).value_or(std::string()));
}

}  // namespace

std::optional<Url> parse_url(std::string_view text) {
  // c_str() below would end at the first NUL, and libcurl would then parse only the start of the
  // text.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  UrlHandle handle(curl_url());
  if (!handle) return std::nullopt;
  const std::string owned(text);
  // The flag admits schemes that libcurl cannot transfer; without it such a URL would be refused
  // here.
  if (curl_url_set(handle.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  Url url;
  auto scheme = get_part(handle.get(), CURLUPART_SCHEME);
  if (!scheme) return std::nullopt;
  url.scheme = std::move(*scheme);
  url.host = get_part(handle.get(), CURLUPART_HOST).value_or("");
  url.port = get_part(handle.get(), CURLUPART_PORT);
  url.path = get_part(handle.get(), CURLUPART_PATH).value_or("/");
  url.query = get_part(handle.get(), CURLUPART_QUERY);
  url.fragment = get_part(handle.get(), CURLUPART_FRAGMENT);
  return url;
}

std::string url_text(const Url& url) {
  std::string out = url.scheme + "://" + url.host;
  if (url.port) out += ":" + *url.port;
  out += url.path;
  if (url.query) out += "?" + *url.query;
  if (url.fragment) out += "#" + *url.fragment;
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_form(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!text.empty()) {
    const std::size_t end = text.find('&');
    const std::string_view piece = text.substr(0, end);
    // Without the npos check, end + 1 would wrap to 0 and the loop would take the same text
    // forever.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (piece.empty()) continue;
    const std::size_t equals = piece.find('=');
    const std::string_view name = piece.substr(0, equals);
    // Only the first equals sign splits: a=b=c gives a and b=c, and a piece without one gets an
    // empty value.
    const std::string_view value = equals == std::string_view::npos ? std::string_view{} : piece.substr(equals + 1);
    pairs.emplace_back(decode_component(name), decode_component(value));
  }
  return pairs;
}

std::map<std::string, std::string> parse_form_last_wins(std::string_view text) {
  std::map<std::string, std::string> values;
  for (auto& [name, value] : parse_form(text)) values.insert_or_assign(std::move(name), std::move(value));
  return values;
}

crypto::SecretBytes encode_secret_form(const std::vector<std::pair<std::string, std::string>>& pairs) {
  crypto::SecretBytes out;
  for (const auto& [name, value] : pairs) {
    // Each pair appends at least its equals sign, so out is empty only before the first pair, even
    // when names and values are empty.
    if (!out.empty()) out.append(crypto::as_bytes("&"));
    out.append(protocol::wire::form_urlencode_secret(name));
    out.append(crypto::as_bytes("="));
    out.append(protocol::wire::form_urlencode_secret(value));
  }
  return out;
}

}  // namespace tuq::oidc
