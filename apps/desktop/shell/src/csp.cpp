/*
 * Composes the Content-Security-Policy that goes with a page. The configured policy is parsed into
 * directives, the nonce placeholders in the page are replaced by fresh numbers, and those numbers
 * and the given digests are added to script-src and style-src before the directives are written
 * back as text. compose_page_policy edits the page in place, so the policy it returns fits just
 * the page text from the same call.
 */
#include "tuq/shell/csp.hpp"

#include <algorithm>

namespace tuq::shell {

namespace {

std::string_view trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Runs of spaces give no empty words, so a text of spaces gives an empty list.
std::vector<std::string> split_blanks(std::string_view s) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < s.size() && s[i] != ' ') ++i;
    if (i > start) words.emplace_back(s.substr(start, i - start));
  }
  return words;
}

std::string fresh_nonce(crypto::RandomSource& random) {
  std::uint8_t bytes[8];
  random.fill(bytes);
  std::uint64_t value = 0;
  // The first byte ends up highest: seven zero bytes and then 5 give 5, while 1 in the second last
  // place and 2 in the last give 258.
  for (auto b : bytes) value = (value << 8) | b;
  return std::to_string(value);
}

// Replaces each placeholder in `page` by a fresh number; returns the numbers.
std::vector<std::string> replace_placeholders(std::string& page, std::string_view placeholder,
                                              crypto::RandomSource& random) {
  std::vector<std::string> nonces;
  std::size_t at = 0;
  while ((at = page.find(placeholder, at)) != std::string::npos) {
    nonces.push_back(fresh_nonce(random));
    page.replace(at, placeholder.size(), nonces.back());
    // The search goes on behind the inserted number, so what was just written is not scanned
    // again.
    at += nonces.back().size();
  }
  return nonces;
}

void extend_directive(std::vector<CspDirective>& directives, std::string_view name,
                      const std::vector<std::string>& nonces, const std::vector<std::string>& digests) {
  // With nothing to add the policy stays as configured: creating the directive here would stop the
  // browser from falling back to default-src for this kind of content.
  if (nonces.empty() && digests.empty()) return;
  auto it = std::find_if(directives.begin(), directives.end(), [&](const CspDirective& d) { return d.name == name; });
  if (it == directives.end()) {
    directives.push_back({std::string(name), {}});
    it = directives.end() - 1;
  }
  auto& sources = it->sources;
  // A directive made above replaces default-src for its kind, so without 'self' the page's own
  // files would be refused.
  if (std::find(sources.begin(), sources.end(), "'self'") == sources.end()) sources.emplace_back("'self'");
  for (const auto& n : nonces) sources.push_back("'nonce-" + n + "'");
  sources.insert(sources.end(), digests.begin(), digests.end());
}

}  // namespace

std::vector<CspDirective> parse_policy(std::string_view text) {
  std::vector<CspDirective> directives;
  while (!text.empty()) {
    const auto semicolon = text.find(';');
    const auto item = trim(text.substr(0, semicolon));
    // The last item has no semicolon behind it; the rest then becomes empty and ends the loop.
    text = semicolon == std::string_view::npos ? std::string_view{} : text.substr(semicolon + 1);
    if (item.empty()) continue;
    // The item is trimmed and not empty, so there is at least one word and front() is valid.
    auto words = split_blanks(item);
    CspDirective d{.name = std::move(words.front()), .sources = {}};
    d.sources.assign(std::make_move_iterator(words.begin() + 1), std::make_move_iterator(words.end()));
    directives.push_back(std::move(d));
  }
  return directives;
}

std::string write_policy(const std::vector<CspDirective>& directives) {
  std::string text;
  for (const auto& d : directives) {
    if (!text.empty()) text += "; ";
    text += d.name;
    for (const auto& s : d.sources) {
      text += ' ';
      text += s;
    }
  }
  return text;
}

std::string compose_page_policy(std::string_view configured_policy, const std::vector<CspDigest>& digests,
                                std::string& page, crypto::RandomSource& random) {
  auto directives = parse_policy(configured_policy);
  std::vector<std::string> script_digests;
  std::vector<std::string> style_digests;
  for (const auto& d : digests) {
    (d.kind == DigestKind::script ? script_digests : style_digests).push_back(d.source);
  }
  // This call changes the page and must come before the policy is written, which has to list the
  // very numbers put into the page.
  const auto script_nonces = replace_placeholders(page, script_nonce_placeholder, random);
  extend_directive(directives, "script-src", script_nonces, script_digests);
  const auto style_nonces = replace_placeholders(page, style_nonce_placeholder, random);
  extend_directive(directives, "style-src", style_nonces, style_digests);
  return write_policy(directives);
}

}  // namespace tuq::shell
