#pragma once

// The updater of Quillora 0.1.0, as that release reads the update server's
// answer and what it then requires of the package, kept here as it was
// written: copies of 0.1.0 still run it, and whatever the release scripts
// write must be read by it as they mean it. Its check of the description is
// the code of that release with its HTTP call taken out; its install looked
// for the program and the marker at the package's root.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tuq/json/codec.hpp"
#include "tuq/json/record.hpp"
#include "tuq/protocol/release_manifest.hpp"
#include "tuq/protocol/url.hpp"
#include "tuq/shell/updater/error.hpp"
#include "tuq/shell/updater/updater.hpp"

namespace tuq::release::updater_0_1_0 {

inline constexpr std::string_view version = "0.1.0";

struct Wire {
  std::string version;
  std::string url;
  std::string signature;
};

inline constexpr auto wire =
    json::record<Wire>("an update description", json::UnknownKeys::skip, json::field<&Wire::version>("version"),
                       json::field<&Wire::url>("url"), json::field<&Wire::signature>("signature"));
inline json::RecordDescriptor<Wire> describe(json::Tag<Wire>) { return wire; }

inline std::optional<protocol::ReleaseVersion> lenient_version(std::string_view text) {
  if (text.starts_with('v') || text.starts_with('V')) text.remove_prefix(1);
  return protocol::parse_release_version(text);
}

// The check (https only: the channel's own endpoint), from the reply's status
// and body: nothing, when it offers nothing newer than 0.1.0.
inline shell::updater::UpdaterResult<std::optional<shell::updater::UpdateDescription>> check(int status,
                                                                                             std::string_view body) {
  using shell::updater::fail;
  using shell::updater::UpdateDescription;
  if (status == 204) return std::optional<UpdateDescription>();
  if (status != 200) return fail("the update server answered HTTP " + std::to_string(status));
  auto decoded = json::decode<Wire>(body);
  if (!decoded) return fail("the update server's answer is malformed: " + decoded.error().message());
  const auto offered = lenient_version(decoded->version);
  const auto running = lenient_version(version);
  if (!offered || !running) return fail("the update server's answer is malformed: invalid version");
  if (*offered <= *running) return std::optional<UpdateDescription>();
  if (!protocol::check_service_url(decoded->url, false))
    return shell::updater::refuse("the update server names an insecure download URL");
  auto url_text = shell::updater::parsed_url_text(decoded->url);
  if (!url_text) return std::unexpected(std::move(url_text.error()));
  if (decoded->signature.empty()) return fail("the update server's answer is malformed: no signature");
  return std::optional<UpdateDescription>(
      UpdateDescription{.version = decoded->version, .download_url = *url_text, .signature = decoded->signature});
}

// What its install said of a package, given the package's entries as tar
// lists them: nothing when it would have installed it. It unpacked the
// package in place of its own tree, so the program and the marker had to be
// at the package's root.
inline std::optional<std::string> install_refusal(const std::vector<std::string>& entries) {
  const auto holds = [&](std::string_view path) {
    for (std::string entry : entries) {
      if (entry.starts_with("./")) entry.erase(0, 2);
      if (entry == path) return true;
    }
    return false;
  };
  if (!holds("bin/tuq-desktop")) return "the package holds no program to run";
  if (!holds("share/tuq-desktop/self-update")) return "the package is not an update package of this app";
  return std::nullopt;
}

}  // namespace tuq::release::updater_0_1_0
