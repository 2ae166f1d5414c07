#include "tuq/app/open_received.hpp"

#include <utility>

#include "tuq/app/personal_commands.hpp"
#include "tuq/app/state.hpp"
#include "tuq/client/files/temporary_file.hpp"
#include "tuq/client/open/file_status.hpp"
#include "tuq/client/open/open_folder.hpp"
#include "tuq/client/open/org_open.hpp"
#include "tuq/client/open/personal_open.hpp"
#include "tuq/core/manifest.hpp"
#include "tuq/crypto/bytes.hpp"

namespace tuq::app {
namespace {

OpenedItem item_of_opened(const client::OpenedFile& opened) {
  OpenedItem item;
  item.path = opened.path;
  item.name = client::display_path(opened.path.filename());
  item.is_folder =
      !opened.manifest.files.empty() && opened.manifest.files.front().content_type == core::folder_content_type;
  for (const core::FileEntry& entry : opened.manifest.files) item.size += entry.size;
  item.sender_org = opened.sender;
  item.artifact_id = opened.artifact_id;
  item.classification = opened.manifest.classification;
  item.description = opened.manifest.description;
  item.can_open = !item.is_folder && is_openable_file(opened.path);
  // The sender's names hid text: they are shown with what they held.
  if (!opened.renamed.empty()) {
    item.renamed.emplace();
    for (const client::RenamedEntry& entry : opened.renamed)
      item.renamed->push_back({.sent = core::debug_quoted(entry.sent), .placed = entry.placed});
  }
  return item;
}

// A company open: the sign-in is prepared first (a refused development
// sign-in ends the open before anything is read) and run by the open once,
// with the nonce bound to its release key; the open's flag stops it.
std::expected<client::OpenedFile, client::ClientError> open_as_company(
    const client::ServiceClient& client, const std::filesystem::path& path, const client::CheckedArtifactId& checked,
    const client::OpenTarget& target, oidc::SignInMethod method, const client::ProgressReporter& progress,
    const CancelSignal& cancel) {
  auto http = oidc::build_http_client(client.config.dev);
  if (!http) return std::unexpected(client::client_error_from_service(std::move(http.error())));
  auto starter = oidc::org_sign_in(client.config, *http, std::move(method));
  if (!starter) return std::unexpected(std::move(starter.error()));
  client::ReleaseSignIn sign_in = [start = std::move(*starter), cancel](
                                      std::string nonce) mutable -> std::expected<std::string, client::ClientError> {
    oidc::SignInTask task = start(std::move(nonce));
    return task(cancel);
  };
  // Every request of the open stops with it, a hung one included.
  return client::open_org_file(client.config, client.http.stopped_by(cancel.fd()), path, checked, target,
                               std::move(sign_in), progress);
}

// A file this computer opened before and keeps the name of: when that name
// is taken in the output folder, the open would end there after the service
// had released the key (and the sender approved, or a one-time open was
// spent), so it ends before anything is asked. A file that can't be read is
// left to the open to refuse, and so is another file than the one checked.
std::optional<client::ClientError> earlier_name_taken(App& app, const std::filesystem::path& path,
                                                      const client::CheckedArtifactId& checked,
                                                      const std::filesystem::path& folder) {
  auto header = client::summarize_protected_file(path);
  if (!header || header->artifact_id != crypto::to_hex(checked.bytes)) return std::nullopt;
  const std::optional<std::string> name = local_file_name(app, header->artifact_id);
  if (!name || name->empty()) return std::nullopt;
  const std::filesystem::path earlier = folder / *name;
  std::error_code unknown;
  const std::filesystem::file_type there = std::filesystem::symlink_status(earlier, unknown).type();
  if (there == std::filesystem::file_type::not_found || there == std::filesystem::file_type::none) return std::nullopt;
  return client::ClientError::already_exists(earlier);
}

}  // namespace

AppResult<OpenedItem> open_received_file(App& app, const client::ServiceClient& client,
                                         const std::filesystem::path& path, const client::CheckedArtifactId& checked,
                                         const std::optional<std::filesystem::path>& output, oidc::SignInMethod method,
                                         const client::ProgressReporter& progress, const client::Environment& env,
                                         std::string_view work) {
  std::filesystem::path folder;
  if (output) {
    folder = *output;
  } else {
    auto configured = default_output_dir(client.config, env);
    if (!configured) return std::unexpected(std::move(configured.error()));
    folder = std::move(*configured);
  }
  // Before any service is asked: a one-time file released into a folder
  // that is then refused could not be opened again.
  if (auto safe = client::check_output_folder(folder); !safe)
    return std::unexpected(to_ui_error(std::move(safe.error())));
  const client::OpenTarget target{folder};
  const HeldOpenCancel held_cancel(app, std::string(work));
  const CancelSignal& cancel = held_cancel.signal();
  const bool personal = client.config.account.has_value();
  if (personal) {
    if (auto taken = earlier_name_taken(app, path, checked, folder))
      return std::unexpected(to_ui_error(std::move(*taken)));
  }

  auto opened = personal ? client::open_personal_file(client, path, checked, target, progress, cancel)
                         : open_as_company(client, path, checked, target, std::move(method), progress, cancel);
  if (!opened) return std::unexpected(to_ui_error(std::move(opened.error())));

  record_produced_file(app, opened->path);
  OpenedItem item = item_of_opened(*opened);
  if (personal) remember_file_name(app, opened->artifact_id, item.name);
  return item;
}

AppResult<client::CheckedArtifactId> checked_artifact_id(std::string_view text) {
  auto id = checked_file_id(text);
  if (!id) return std::unexpected(std::move(id.error()));
  return client::CheckedArtifactId{.bytes = id->bytes};
}

client::ProgressReporter silent_progress_reporter() {
  return [](const client::OpenStage&) {};
}

}  // namespace tuq::app
