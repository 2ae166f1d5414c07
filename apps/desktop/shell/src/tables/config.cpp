#include "tuq/shell/config.hpp"

#include <array>
#include <charconv>
#include <string_view>

#include "tuq/app/update.hpp"
#include "tuq/client/setup/environment.hpp"

#ifndef TUQ_UPDATER_PUBKEY
#error "TUQ_UPDATER_PUBKEY must name the release-signing public key"
#endif

namespace tuq::shell {

namespace {

struct Directive {
  const char* name;
  const char* sources;
};

// The pages reach native code only through the web view's script message
// handler, which is no network endpoint, so "connect-src" allows nothing. No
// page holds a frame or starts a worker: a frame would reach the same
// handler, and a worker would run script no digest names.
constexpr Directive policy_directives[] = {
    {.name = "default-src", .sources = "'self'"}, {.name = "script-src", .sources = "'self'"},
    {.name = "style-src", .sources = "'self'"},   {.name = "img-src", .sources = "'self' data:"},
    {.name = "font-src", .sources = "'self'"},    {.name = "connect-src", .sources = "'none'"},
    {.name = "object-src", .sources = "'none'"},  {.name = "base-uri", .sources = "'none'"},
    {.name = "form-action", .sources = "'none'"}, {.name = "frame-ancestors", .sources = "'none'"},
    {.name = "frame-src", .sources = "'none'"},   {.name = "child-src", .sources = "'none'"},
    {.name = "worker-src", .sources = "'none'"},
};

WindowSettings main_window() {
  WindowSettings w;
  w.label = "main";
  w.create_at_start = true;
  w.page = "index.html";
  w.title = "Quillora";
  w.inner_size = {.width = 980, .height = 740};
  w.min_inner_size = Size{.width = 760, .height = 560};
  return w;
}

bool parse_number(std::string_view text, std::uint64_t& out) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return false;
  const auto* end = text.data() + text.size();
  // from_chars reads up to `end`, never to a terminating zero.
  // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage)
  const auto [ptr, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc{} && ptr == end;
}

bool valid_identifiers(std::string_view text) {
  if (text.empty()) return false;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t dot = text.find('.', start);
    const auto part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return false;
    for (char c : part) {
      const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

}  // namespace

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion v;
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    v.build_metadata = std::string(text.substr(plus + 1));
    if (!valid_identifiers(v.build_metadata)) return std::nullopt;
    text = text.substr(0, plus);
  }
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(text.substr(dash + 1));
    if (!valid_identifiers(v.pre_release)) return std::nullopt;
    text = text.substr(0, dash);
  }
  const auto first = text.find('.');
  const auto second = first == std::string_view::npos ? first : text.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  if (!parse_number(text.substr(0, first), v.major) ||
      !parse_number(text.substr(first + 1, second - first - 1), v.minor) ||
      !parse_number(text.substr(second + 1), v.patch)) {
    return std::nullopt;
  }
  return v;
}

std::string configured_content_security_policy() {
  std::string text;
  for (const auto& d : policy_directives) {
    if (!text.empty()) text += "; ";
    text += d.name;
    text += ' ';
    text += d.sources;
  }
  return text;
}

std::string updater_public_key() { return TUQ_UPDATER_PUBKEY; }

namespace {

// The update channel this program was built for, as one line of its file:
// scripts/check-packages reads it back from a package's program, so that a
// package built for another channel (a test key, a test server) is told
// apart from the one asked for.
constexpr std::array<std::string_view, 6> channel_parts = {
    "tuq-update-channel url=", client::builtin_update_url, " fingerprint=", client::builtin_release_fingerprint,
    " updater-key=",           TUQ_UPDATER_PUBKEY};

constexpr std::size_t channel_line_size() {
  std::size_t size = 1;
  for (std::string_view part : channel_parts) size += part.size();
  return size;
}

constexpr std::array<char, channel_line_size()> channel_line_text() {
  std::array<char, channel_line_size()> line{};
  std::size_t at = 0;
  for (std::string_view part : channel_parts)
    for (char c : part) line[at++] = c;
  return line;
}

[[gnu::used, gnu::retain]] constexpr std::array<char, channel_line_size()> update_channel_line = channel_line_text();

}  // namespace

BuiltInConfig built_in_config() {
  BuiltInConfig c;
  c.product_name = "Quillora";
  c.main_program_name = "tuq-desktop";
  // The project's one version (CMakeLists.txt), which the update check, the
  // About text, the packages and the changelog read too.
  c.version = std::string(app::running_version());
  c.identifier = "org.tuq.desktop";
  c.windows.push_back(main_window());
  c.security.content_security_policy = configured_content_security_policy();
  c.security.freeze_prototype = true;
  c.security.forbid_policy_modification = false;
  c.security.asset_protocol = false;
  c.security.isolation_pattern = false;
  c.tray_icon = false;
  c.global_script_object = false;
  c.build.development_server = "http://localhost:1420/";
  c.build.front_end_folder = "../dist";
  c.bundle.active = true;
  c.bundle.targets = "all";
  c.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};
  json::Object updater;
  updater.push_back({"pubkey", json::Value(updater_public_key())});
  updater.push_back({"requireSignedVersion", json::Value(true)});
  c.plugins.by_plugin.emplace("updater", json::Value(std::move(updater)));
  return c;
}

}  // namespace tuq::shell
