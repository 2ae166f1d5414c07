/*
 * Decides whether a command call may run, from the command's key, the window and webview labels
 * and the call's origin. Label patterns are compiled to tokens once and then matched against
 * labels. find_call_grants looks at the denials for the key first, then gathers the allowing
 * grants whose context and labels fit. AccessAuthority::check runs that search under its mutex and
 * turns the outcome into grants or a refusal text.
 */
#include "tuq/shell/access.hpp"

namespace tuq::shell {

// Gives nothing for an empty pattern, a trailing backslash or an unescaped bracket or brace. A
// backslash makes the next character a literal, so an escaped star matches just a star.
std::optional<LabelPattern> LabelPattern::compile(std::string_view text) {
  if (text.empty()) return std::nullopt;
  LabelPattern p;
  p.text_ = std::string(text);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      if (i + 1 == text.size()) return std::nullopt;  // nothing left to escape
      p.tokens_.push_back({Token::Kind::literal, text[++i]});
    } else if (c == '*') {
      // A run of stars collapses into one token: "a**b" compiles to the same three tokens as
      // "a*b".
      if (p.tokens_.empty() || p.tokens_.back().kind != Token::Kind::any_run) {
        p.tokens_.push_back({Token::Kind::any_run, 0});
      }
    } else if (c == '?') {
      p.tokens_.push_back({Token::Kind::any_one, 0});
    } else if (c == '[' || c == ']' || c == '{' || c == '}') {
      return std::nullopt;  // character sets and alternatives are not part of the grammar
    } else {
      p.tokens_.push_back({Token::Kind::literal, c});
    }
  }
  return p;
}

bool LabelPattern::matches(std::string_view label) const {
  // Greedy matching with one backtrack point: the last "*" seen.
  std::size_t t = 0;
  std::size_t l = 0;
  std::size_t star_token = std::string_view::npos;
  std::size_t star_label = 0;
  while (l < label.size()) {
    if (t < tokens_.size() && tokens_[t].kind == Token::Kind::any_run) {
      star_token = t++;
      star_label = l;
    } else if (t < tokens_.size() && (tokens_[t].kind == Token::Kind::any_one || tokens_[t].ch == label[l])) {
      ++t;
      // The whole label must be consumed, not a part of it.
      ++l;
    } else if (star_token != std::string_view::npos) {
      // On a mismatch the last star takes one more character and matching resumes behind it. With
      // "a*b" on "acbb" the star first takes nothing, then "c", then "cb", and the final "b" ends
      // the match.
      t = star_token + 1;
      l = ++star_label;
    } else {
      return false;
    }
  }
  while (t < tokens_.size() && tokens_[t].kind == Token::Kind::any_run) ++t;
  return t == tokens_.size();
}

namespace {

bool context_matches(const GrantContext& context, const CallOrigin& origin) {
  if (std::holds_alternative<LocalContext>(context)) return std::holds_alternative<LocalOrigin>(origin);
  const auto* remote = std::get_if<RemoteOrigin>(&origin);
  return remote != nullptr && std::get<RemoteContext>(context).url.matches(remote->url);
}

bool any_matches(const std::vector<LabelPattern>& patterns, std::string_view label) {
  for (const auto& p : patterns) {
    if (p.matches(label)) return true;
  }
  return false;
}

}  // namespace

std::vector<CommandGrant> find_call_grants(const AccessList& list, std::string_view key, std::string_view window_label,
                                           std::string_view webview_label, const CallOrigin& origin) {
  // A denial refuses from every window: its labels are not consulted.
  if (const auto denied = list.denied.find(key); denied != list.denied.end()) {
    for (const auto& grant : denied->second) {
      if (context_matches(grant.context, origin)) return {};
    }
  }
  const auto allowed = list.allowed.find(key);
  if (allowed == list.allowed.end()) return {};
  std::vector<CommandGrant> collected;
  for (const auto& grant : allowed->second) {
    if (!context_matches(grant.context, origin)) continue;
    // Either label is enough: a grant naming the webview applies whatever the window is called,
    // and the other way round.
    if (any_matches(grant.webview_labels, webview_label) || any_matches(grant.window_labels, window_label)) {
      collected.push_back(grant);
    }
  }
  return collected;
}

std::string acl_refusal_text(std::string_view key) { return "Command " + std::string(key) + " not allowed by ACL"; }

AccessAuthority::AccessAuthority(PermissionCatalogue catalogue, AccessList list)
    : catalogue_(std::move(catalogue)), list_(std::move(list)) {}

std::expected<std::vector<CommandGrant>, std::string> AccessAuthority::check(std::string_view key,
                                                                             std::string_view window_label,
                                                                             std::string_view webview_label,
                                                                             const CallOrigin& origin) const {
  std::vector<CommandGrant> grants;
  bool app_manifest = false;
  {
    std::lock_guard lock(mutex_);
    // The grants are copies, so they stay valid once the lock is released.
    grants = find_call_grants(list_, key, window_label, webview_label, origin);
    app_manifest = list_.app_manifest;
  }
  const bool app_command = !key.starts_with("plugin:");
  // Without an app manifest, a local call to a command outside "plugin:" succeeds even with an
  // empty list, so callers must not read empty grants as a refusal.
  if (app_command && std::holds_alternative<LocalOrigin>(origin) && !app_manifest) return grants;
  if (!grants.empty()) return grants;
  return std::unexpected(acl_refusal_text(key));
}

}  // namespace tuq::shell
