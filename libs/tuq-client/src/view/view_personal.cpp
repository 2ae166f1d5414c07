/*
 * Shows a personal file without saving it: the person confirms presence, the service releases the
 * file and its key shares, and the contents are decrypted and put together as a view. The account
 * is looked up before the release, so a missing one stops the work early. A failed step returns
 * its error at once, and later steps do not run.
 */
#include "tuq/client/service/wall_clock.hpp"
#include "tuq/client/open/opened_receipt.hpp"
#include "tuq/client/keys/presence.hpp"
#include "tuq/client/view/view_open.hpp"

namespace tuq::client {

std::expected<OpenedView, ClientError> view_personal_file(const ServiceClient& client,
                                                          const std::filesystem::path& path,
                                                          const CheckedArtifactId& checked_id,
                                                          const ProgressReporter& progress, const CancelSignal& cancel,
                                                          const ReleasePolling& polling) {
  if (auto confirmed = require_presence(client.presence_lock, presence_reasons::view_file).get(); !confirmed)
    return std::unexpected(std::move(confirmed.error()));
  auto account = personal_account_config(client);
  if (!account) return std::unexpected(std::move(account.error()));
  std::string email = account->get().email;
  auto release = release_personal_file(client, path, checked_id, progress, cancel, true, polling);
  if (!release) return std::unexpected(std::move(release.error()));
  if (progress) progress(stage::Decrypting{});
  auto contents = open_view_only_file(release->file, release->artifact, release->service_share.view(),
                                      release->recipient_share.view());
  if (!contents) return std::unexpected(std::move(contents.error()));
  // The decrypted package and the email are moved into the view, so neither may be used after this
  // line.
  OpenedView view = assemble_opened_view(release->artifact, release->sender, contents->manifest.files,
                                         std::move(contents->package), std::move(email), unix_now());
  // Comes after decryption, so a file that failed to open is not reported as opened.
  report_opened(client, *release);
  return view;
}

}  // namespace tuq::client
