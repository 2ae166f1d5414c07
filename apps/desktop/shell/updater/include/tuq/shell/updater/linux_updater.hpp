#pragma once

// The updater of the Linux build.
//
// Check: a GET of the endpoint with "{{target}}", "{{arch}}" and
// "{{current_version}}" replaced ("linux", the architecture, the running
// version). 204 means nothing is offered; 200 carries the description, a
// JSON object with the texts "version", "url" (the package download) and
// "signature" (the package's minisign signature file, base64); other
// members are ignored. A version that is not above the running one is
// nothing offered too.
// Download: a GET of the URL, aborted beyond the size the caller allows,
// when it stalls (download_stall), or when it outlasts a bound that grows with
// the size the caller allows (download_time_limit), so that a slow but live
// link still completes;
// the package must verify under the built-in minisign key, and with
// "requireSignedVersion" its trusted comment must state the version
// ("version:<text>" as one of its words).
// Install: see install_tree.hpp.
//
// Plain http is used only when the endpoint itself is http on a loopback
// host (a development update server); the download URL must then be one too.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "tuq/json/value.hpp"
#include "tuq/protocol/http_client.hpp"
#include "tuq/shell/updater/install_tree.hpp"
#include "tuq/shell/updater/install_update.hpp"
#include "tuq/shell/updater/updater.hpp"

namespace tuq::shell::updater {

struct UpdaterSettings {
  std::string endpoint;
  std::string public_key;  // the minisign public key file, as text or base64
  bool require_signed_version = true;
  std::string current_version;
  std::string target = "linux";
  std::string arch;
  InstallLocation location;
  std::chrono::milliseconds check_timeout{30'000};
  // A download is abandoned when it moves less than download_stall.bytes in each
  // second for download_stall.time, and when it takes longer than
  // download_time_limit gives.
  struct Stall {
    std::size_t bytes = 1024;
    std::chrono::seconds time{60};
  } download_stall;
  std::chrono::milliseconds download_base_time{600'000};
  std::uint64_t download_floor_rate = 8 * 1024;  // bytes per second
  std::uint64_t max_package_bytes = std::uint64_t{1} << 30;
  UnpackLimits unpack_limits;
};

// The longest a download of `bytes` may take: the base time, plus the time the
// bytes take at the floor rate (a 32 MB package: 10 minutes plus about 65).
std::chrono::milliseconds download_time_limit(const UpdaterSettings& settings, std::uint64_t bytes);

// The check's reading of the update server's answer to a copy of
// `running_version`: nothing, when it offers nothing newer.
UpdaterResult<std::optional<UpdateDescription>> read_update_answer(const protocol::HttpReply& reply,
                                                                   std::string_view running_version, bool dev);

// "x86_64" or "aarch64".
std::string_view build_arch();

// Fails when the endpoint or the key is unusable, or when this copy may not
// replace itself (check_replaceable), before anything is fetched.
UpdaterResult<std::unique_ptr<Updater>> make_linux_updater(UpdaterSettings settings);

// What the program's install_update uses: an updater with the key and the
// signed-version switch of the updater's settings in the built-in
// configuration ({"pubkey": text, "requireSignedVersion": flag}), the running
// version and the running program's install location (found once, here:
// after the switch the running file no longer has its installed name), and
// the restart into the installed program.
UpdaterServices program_updater_services(json::Value updater_settings, std::string current_version);

}  // namespace tuq::shell::updater
