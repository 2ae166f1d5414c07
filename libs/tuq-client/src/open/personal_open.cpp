/*
 * Opens a file for a personal account in a fixed order: presence, output folder, release, placing,
 * receipt. The release hands over the open file, its verified artifact and both shares. A failure
 * before the receipt returns its error, so a receipt is sent only for a file that was placed.
 */
#include "tuq/client/open/personal_open.hpp"

#include <utility>

#include "tuq/client/keys/presence.hpp"
#include "tuq/client/open/opened_receipt.hpp"
#include "tuq/client/setup/locations.hpp"
#include "tuq/client/view/view_open.hpp"
#include "tuq/json/codec.hpp"

namespace tuq::client {

std::expected<OpenedFile, ClientError> open_personal_file(const ServiceClient& client,
                                                          const std::filesystem::path& path,
                                                          const CheckedArtifactId& checked_id,
                                                          const std::optional<OpenTarget>& target,
                                                          const ProgressReporter& progress, const CancelSignal& cancel,
                                                          const ReleasePolling& polling) {
  if (auto present = require_presence(client.presence_lock, presence_reasons::open_file).get(); !present)
    return std::unexpected(std::move(present.error()));
  // The caller's target wins, then the configured folder, then the home folder. It is settled
  // before the release, so a failure to find one costs no request for a share.
  OpenTarget folder;
  if (target) {
    folder = *target;
  } else if (client.config.default_output_dir) {
    folder.path = *client.config.default_output_dir;
  } else {
    auto home = home_output_folder();
    if (!home) return std::unexpected(std::move(home.error()));
    folder.path = std::move(*home);
  }

  auto release = release_personal_file(client, path, checked_id, progress, cancel, false, polling);
  if (!release) return std::unexpected(std::move(release.error()));
  if (progress) progress(stage::Decrypting{});
  const format::Header& header = release->artifact.header;
  // The release was asked for with `view` false, which lets files with and without the view-only
  // mark through; here they part.
  auto placed = header.view_only
                    ? save_view_original(*release, folder, header.sender_org.text(), crypto::to_hex(header.artifact_id))
                    : open_to_folder(release->file, release->artifact, release->service_share.view(),
                                     release->recipient_share.view(), folder);
  if (!placed) return std::unexpected(std::move(placed.error()));
  report_opened(client, *release);
  return placed;
}

}  // namespace tuq::client
