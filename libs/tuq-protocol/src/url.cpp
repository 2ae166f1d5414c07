#include "tuq/protocol/url.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>

#include "tuq/crypto/bytes.hpp"
#include "tuq/format/header.hpp"
#include "tuq/json/text.hpp"
#include "tuq/protocol/wire/text.hpp"

namespace tuq::protocol {

namespace {

struct UrlHandleDeleter {
  void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlHandleDeleter>;

struct CurlText {
  char* text = nullptr;
  CurlText() = default;
  CurlText(const CurlText&) = delete;
  CurlText& operator=(const CurlText&) = delete;
  ~CurlText() { curl_free(text); }
};

std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  CurlText value;
  if (curl_url_get(url, part, &value.text, 0) != CURLUE_OK || value.text == nullptr) return std::nullopt;
  return std::string(value.text);
}

// Only the canonical dotted form counts: a first octet written "0127" is 87 to
// a resolver that reads octal, so a non-canonical text is never loopback.
bool is_loopback_ipv4(std::string_view host) {
  std::array<unsigned, 4> octets{};
  std::size_t part = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= host.size(); ++i) {
    if (i < host.size() && host[i] != '.') {
      if (host[i] < '0' || host[i] > '9') return false;
      continue;
    }
    const std::string_view digits = host.substr(start, i - start);
    if (part == octets.size() || digits.empty() || digits.size() > 3) return false;
    if (digits.size() > 1 && digits[0] == '0') return false;
    unsigned value = 0;
    for (char c : digits) value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 255) return false;
    octets[part++] = value;
    start = i + 1;
  }
  return part == octets.size() && octets[0] == 127;
}

bool is_loopback_ipv6(std::string_view host) {
  if (host.size() < 3 || host.front() != '[' || host.back() != ']') return false;
  const std::string inner(host.substr(1, host.size() - 2));
  in6_addr address{};
  if (inet_pton(AF_INET6, inner.c_str(), &address) != 1) return false;
  static constexpr std::array<std::uint8_t, 16> loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::equal(loopback.begin(), loopback.end(), address.s6_addr);
}

bool is_scheme_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_scheme_char(char c) { return is_scheme_start(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; }

// Length of the scheme before the first ':', or nothing when the text does not
// begin with one.
std::optional<std::size_t> scheme_length(std::string_view text) {
  if (text.empty() || !is_scheme_start(text[0])) return std::nullopt;
  std::size_t i = 1;
  while (i < text.size() && is_scheme_char(text[i])) ++i;
  if (i == text.size() || text[i] != ':') return std::nullopt;
  return i;
}

bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// The text as a URL parser reads it: blanks and controls at both ends dropped,
// tabs and line breaks inside removed.
std::string cleaned_url_text(std::string_view text) {
  while (!text.empty() && is_c0_or_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_c0_or_space(text.back())) text.remove_suffix(1);
  std::string cleaned;
  cleaned.reserve(text.size());
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
  return cleaned;
}

// A URL as libcurl parses it; nothing when it does not parse.
UrlHandle parse_url(std::string_view url, unsigned int flags = 0) {
  if (url.find('\0') != std::string_view::npos) return nullptr;
  UrlHandle handle(curl_url());
  if (!handle) return nullptr;
  const std::string text(url);
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME | flags) != CURLUE_OK)
    return nullptr;
  return handle;
}

// A host written without its scheme ("service.example") is an address that
// lacks https; text that reads as no address at all, even so, is mistyped.
bool reads_as_address(std::string_view url) { return parse_url(url, CURLU_GUESS_SCHEME) != nullptr; }

bool has_part(CURLU* url, CURLUPart part) {
  CurlText value;
  return curl_url_get(url, part, &value.text, 0) == CURLUE_OK && value.text != nullptr;
}

bool has_user_information(CURLU* url) {
  return has_part(url, CURLUPART_USER) || has_part(url, CURLUPART_PASSWORD) || has_part(url, CURLUPART_OPTIONS);
}

// Scheme, host and port (the scheme's default when none is written).
std::optional<std::array<std::string, 3>> origin_of(CURLU* url) {
  CurlText port;
  if (curl_url_get(url, CURLUPART_PORT, &port.text, CURLU_DEFAULT_PORT) != CURLUE_OK || port.text == nullptr)
    return std::nullopt;
  auto scheme = url_part(url, CURLUPART_SCHEME);
  auto host = url_part(url, CURLUPART_HOST);
  if (!scheme || !host) return std::nullopt;
  return std::array<std::string, 3>{json::to_lower_ascii(*scheme), json::to_lower_ascii(*host), std::string(port.text)};
}

}  // namespace

// Why a URL that passes the https policy is still refused.
namespace reason {
constexpr std::string_view user_information = "a service URL must not hold a user name or password";
constexpr std::string_view query = "a service URL must not hold a query";
constexpr std::string_view fragment = "a service URL must not hold a fragment";
constexpr std::string_view request_path = "a request path must begin with \"/\" and hold no \"#\"";
constexpr std::string_view leaves_host = "the request would leave the service's scheme, host and port";
}  // namespace reason

std::string url_host(std::string_view url) {
  const UrlHandle handle = parse_url(url);
  if (!handle) return {};
  std::string host = url_part(handle.get(), CURLUPART_HOST).value_or("");
  if (auto port = url_part(handle.get(), CURLUPART_PORT); port && !host.empty()) host += ":" + *port;
  return host;
}

std::string url_host_name(std::string_view url) {
  const UrlHandle handle = parse_url(url);
  if (!handle) return {};
  return url_part(handle.get(), CURLUPART_HOST).value_or("");
}

bool is_loopback_host(std::string_view host, LoopbackForm form) noexcept {
  if (form == LoopbackForm::usual_names) return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
  try {
    const std::string lowered = json::to_lower_ascii(host);
    return lowered == "localhost" || is_loopback_ipv4(lowered) || is_loopback_ipv6(lowered);
  } catch (...) {
    return false;
  }
}

std::optional<std::string> percent_decode(std::string_view text, PercentDecoding rules) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' && rules.plus == PlusSign::space) {
      out.push_back(' ');
      continue;
    }
    if (c == '%' && i + 2 < text.size()) {
      const int high = crypto::hex_digit_value(text[i + 1]);
      const int low = crypto::hex_digit_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        const char decoded = static_cast<char>(high * 16 + low);
        if (decoded == '\0' && rules.nul == EncodedNul::refused) return std::nullopt;
        out.push_back(decoded);
        i += 2;
        continue;
      }
    }
    if (c == '%' && rules.broken == BrokenEscape::refused) return std::nullopt;
    out.push_back(c);
  }
  return out;
}

std::optional<std::string> local_path_of_file_uri(std::string_view uri, FileUriReading reading) {
  constexpr std::string_view scheme = "file:";
  if (uri.size() < scheme.size() || !json::equal_ignoring_ascii_case(uri.substr(0, scheme.size()), scheme))
    return std::nullopt;
  std::string_view rest = uri.substr(scheme.size());
  if (rest.find_first_of(std::string_view("#\0", 2)) != std::string_view::npos) return std::nullopt;
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view host = rest.substr(0, slash);
    const bool this_computer = host.empty() || json::equal_ignoring_ascii_case(host, "localhost") ||
                               (!reading.own_host.empty() && json::equal_ignoring_ascii_case(host, reading.own_host));
    if (!this_computer) return std::nullopt;
    rest.remove_prefix(slash);
  }
  if (!rest.starts_with('/')) return std::nullopt;
  for (std::size_t at = rest.find('%'); at != std::string_view::npos; at = rest.find('%', at + 1)) {
    if (json::equal_ignoring_ascii_case(rest.substr(at, 3), "%2f")) return std::nullopt;
  }
  return percent_decode(rest, {.nul = EncodedNul::refused, .broken = reading.broken});
}

ProtocolResult<ServiceUrl> check_service_url(std::string_view url, bool dev) {
  const auto refuse = [&] { return std::unexpected(ProtocolError::insecure_url(url)); };
  const auto malformed = [&] { return std::unexpected(ProtocolError::invalid_url(url)); };
  const UrlHandle handle = parse_url(url);
  if (!handle) {
    // "tuq:email" and the like are addresses too, of a scheme that is not https.
    const std::string cleaned = cleaned_url_text(url);
    if (const auto length = scheme_length(cleaned)) {
      const std::string written = json::to_lower_ascii(std::string_view(cleaned).substr(0, *length));
      if (written != "https" && written != "http") return refuse();
    }
    return reads_as_address(url) ? refuse() : malformed();
  }
  const auto scheme = url_part(handle.get(), CURLUPART_SCHEME);
  if (!scheme) return malformed();
  ServiceUrl parsed;
  parsed.scheme = json::to_lower_ascii(*scheme);
  parsed.host = json::to_lower_ascii(url_part(handle.get(), CURLUPART_HOST).value_or(""));
  if (parsed.host.empty() && (parsed.scheme == "https" || parsed.scheme == "http")) return malformed();
  parsed.loopback = !parsed.host.empty() && is_loopback_host(parsed.host);
  if (parsed.scheme == "https" && !parsed.host.empty()) return parsed;
  if (parsed.scheme == "http" && dev && parsed.loopback) return parsed;
  return refuse();
}

ProtocolResult<ServiceUrl> check_service_base_url(std::string_view url, bool dev) {
  auto checked = check_service_url(url, dev);
  if (!checked) return checked;
  // Whatever followed the base would end up in the middle of every request URL.
  const UrlHandle handle = parse_url(url);
  if (!handle) return std::unexpected(ProtocolError::insecure_url(url));
  if (has_user_information(handle.get()))
    return std::unexpected(ProtocolError::insecure_url(url, reason::user_information));
  if (const std::size_t at = url.find_first_of("?#"); at != std::string_view::npos)
    return std::unexpected(ProtocolError::insecure_url(url, url[at] == '?' ? reason::query : reason::fragment));
  return checked;
}

ProtocolResult<std::string> service_request_url(std::string_view base, std::string_view path, bool dev) {
  if (auto checked = check_service_base_url(base, dev); !checked) return std::unexpected(std::move(checked.error()));
  std::string url = join_service_url(base, path);
  // Without its "/" a path would run on in the base's host or port; a "#"
  // would cut off what follows, so that the path signed is not the path sent.
  const auto refuse = [&](std::string_view why) { return std::unexpected(ProtocolError::insecure_url(url, why)); };
  if (!path.starts_with('/') || path.find('#') != std::string_view::npos) return refuse(reason::request_path);
  if (auto policy = check_service_url(url, dev); !policy) return std::unexpected(std::move(policy.error()));
  const UrlHandle joined = parse_url(url);
  const UrlHandle base_handle = parse_url(base);
  if (!joined || !base_handle) return refuse(reason::leaves_host);
  if (has_user_information(joined.get())) return refuse(reason::user_information);
  const auto origin = origin_of(joined.get());
  if (!origin || origin != origin_of(base_handle.get())) return refuse(reason::leaves_host);
  return url;
}

std::string join_service_url(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url;
  url.reserve(base.size() + path.size());
  url.append(base);
  url.append(path);
  return url;
}

std::string encode_path_segment(std::string_view text) {
  // The form encoding with blanks as "%20": in a path "+" is a literal plus.
  // Every "+" the form encoding writes stands for a blank, since a plus in the
  // text itself comes out as "%2B".
  const std::string form = wire::form_urlencode(text);
  std::string out;
  out.reserve(form.size());
  for (char c : form) {
    if (c == '+') {
      out.append("%20");
    } else {
      out.push_back(c);
    }
  }
  return out;
}

ProtocolResult<std::string> admin_org_path(std::string_view org_id) {
  if (auto ok = check_identifier_path_id(org_id); !ok) return std::unexpected(std::move(ok.error()));
  return "/v1/admin/orgs/" + std::string(org_id);
}

ProtocolResult<void> check_identifier_path_id(std::string_view id) {
  if (!format::parse_identifier(id)) return std::unexpected(ProtocolError::invalid_path_id(id));
  return {};
}

std::string redact_url_credentials(std::string_view url) {
  const std::string cleaned = cleaned_url_text(url);
  const auto scheme = scheme_length(cleaned);
  if (!scheme) return std::string(url);
  std::size_t authority = *scheme + 1;
  while (authority < cleaned.size() && (cleaned[authority] == '/' || cleaned[authority] == '\\')) ++authority;
  const UrlHandle parsed = parse_url(cleaned);
  std::size_t at = std::string::npos;
  if (parsed) {
    // A URL that parses: its user information, if any, lies before the host.
    if (!has_user_information(parsed.get())) return cleaned;
    const std::size_t end = std::min(cleaned.find_first_of("/\\?#", authority), cleaned.size());
    at = cleaned.substr(0, end).rfind('@');
  } else {
    // One that does not may hold a password with an unencoded "/", "?" or
    // "#": the credentials end at the first "@" after which the rest reads as
    // a URL without any, or else at the last "@".
    for (std::size_t next = cleaned.find('@', authority); next != std::string::npos;
         next = cleaned.find('@', next + 1)) {
      at = next;
      const UrlHandle rest = parse_url(cleaned.substr(0, authority) + cleaned.substr(next + 1));
      if (rest && !has_user_information(rest.get())) break;
    }
  }
  if (at == std::string::npos || at < authority) return cleaned;
  std::string out = cleaned.substr(0, authority);
  out.append(cleaned.substr(at + 1));
  return out;
}

bool is_absolute_url(std::string_view text) {
  const std::string cleaned = cleaned_url_text(text);
  const auto scheme_size = scheme_length(cleaned);
  if (!scheme_size) return false;
  const std::string scheme = json::to_lower_ascii(std::string_view(cleaned).substr(0, *scheme_size));
  static constexpr std::array<std::string_view, 5> host_schemes{"http", "https", "ws", "wss", "ftp"};
  if (std::ranges::find(host_schemes, scheme) == host_schemes.end()) return true;

  // A special scheme needs a host: after any slashes, up to the path, query or
  // fragment, without credentials, with a numeric port if any.
  std::string_view rest = std::string_view(cleaned).substr(*scheme_size + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  std::string_view authority = rest.substr(0, std::min(rest.find_first_of("/\\?#"), rest.size()));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    const std::string inner(host.substr(1, close - 1));
    in6_addr address{};
    if (inet_pton(AF_INET6, inner.c_str(), &address) != 1) return false;
    authority = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (!authority.empty() && authority.front() != ':') return false;
  } else {
    const auto colon = host.find(':');
    authority = colon == std::string_view::npos ? std::string_view() : host.substr(colon);
    host = host.substr(0, colon == std::string_view::npos ? host.size() : colon);
    static constexpr std::string_view forbidden = " #%/:<>?@[\\]^|";
    if (host.empty() || host.find_first_of(forbidden) != std::string_view::npos) return false;
  }
  if (!authority.empty()) {
    const std::string_view port = authority.substr(1);
    if (port.size() > 5 || !std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; })) return false;
    unsigned value = 0;
    for (char c : port) value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return false;
  }
  return true;
}

}  // namespace tuq::protocol
