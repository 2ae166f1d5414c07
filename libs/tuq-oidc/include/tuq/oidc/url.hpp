#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tuq/crypto/secret.hpp"

namespace tuq::oidc {

// An absolute URL as libcurl's parser reads it (dot segments removed, scheme
// and host in normal form). Parts are kept as written, percent escapes and all.
struct Url {
  std::string scheme;
  std::string host;  // an IPv6 address keeps its brackets
  std::optional<std::string> port;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

// Nothing for a text that is no absolute URL (relative references included).
std::optional<Url> parse_url(std::string_view text);
// The URL written out again.
std::string url_text(const Url& url);

// application/x-www-form-urlencoded pairs in order: pieces split at `&`, empty
// pieces dropped, name and value split at the first `=`, `+` read as a blank,
// percent escapes decoded (a malformed escape stays as written), and bytes that
// are not UTF-8 replaced by U+FFFD.
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view text);
// The same pairs by name; of a name given twice the last value counts.
std::map<std::string, std::string> parse_form_last_wins(std::string_view text);

// name=value pairs, each side form-encoded, joined with `&`, in wiped storage:
// a form carries a code or a secret.
crypto::SecretBytes encode_secret_form(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace tuq::oidc
