/*
 * Opens a file for viewing and handles the request to keep it, turning client errors into UiError
 * on the way out. view_file checks its preconditions, runs the client's view under a cancel signal
 * tied to the app, and remembers the file's name. share_status and ask_to_keep share one helper,
 * where a flag chooses between reading with GET and asking with POST.
 */
#include "tuq/app/view.hpp"

#include "tuq/app/helpers.hpp"
#include "tuq/client/keys/presence.hpp"
#include "tuq/client/view/share_request.hpp"
#include "tuq/json/codec.hpp"

namespace tuq::app {

namespace {

AppResult<protocol::wire::ShareStatus> share_request(const client::ServiceClient& client, std::string_view artifact_id,
                                                     bool ask) {
  // Only asking needs the user's confirmation, and it must succeed before anything is sent;
  // reading the status goes ahead without a prompt.
  if (ask) {
    auto confirmed = client::require_presence(client.presence_lock, client::presence_reasons::ask_to_keep_file).get();
    if (!confirmed) return std::unexpected(to_ui_error(std::move(confirmed.error())));
  }
  auto id_text = parse_file_id(artifact_id);
  if (!id_text) return std::unexpected(std::move(id_text.error()));
  std::array<std::uint8_t, 16> id{};
  // The request path is built from these 16 bytes, not from the caller's text, so the id must be
  // 32 hex digits.
  if (!json::hex_decode_into(*id_text, id)) return std::unexpected(make_other_error(std::string(invalid_file_id_text)));
  auto status = client::send_share_request(client, ask ? client::HttpMethod::Post : client::HttpMethod::Get,
                                           client::share_request_path(id));
  if (!status) return std::unexpected(to_ui_error(std::move(status.error())));
  return std::move(*status);
}

}  // namespace

AppResult<client::OpenedView> view_file(App& app, const client::ServiceClient& client,
                                        const std::filesystem::path& path, const client::CheckedArtifactId& checked,
                                        const client::ProgressReporter& progress, bool can_protect,
                                        const client::ReleasePolling& polling, std::string_view work) {
  if (!client.config.account) return std::unexpected(make_other_error(std::string(view_needs_personal_text)));
  if (!can_protect) return std::unexpected(to_ui_error(client::ClientError::ViewOnlyUnsupported{}));
  // Must outlive the view call below, because cancel is a reference to the signal it hands out.
  const HeldOpenCancel held_cancel(app, std::string(work));
  const CancelSignal& cancel = held_cancel.signal();
  auto view = client::view_personal_file(client, path, checked, progress, cancel, polling);
  if (!view) return std::unexpected(to_ui_error(std::move(view.error())));
  // Reached only on success, since both the id and the name come from the opened view.
  remember_file_name(app, view->artifact_id, view->file_name);
  return std::move(*view);
}

AppResult<protocol::wire::ShareStatus> share_status(const client::ServiceClient& client, std::string_view artifact_id) {
  return share_request(client, artifact_id, false);
}

AppResult<protocol::wire::ShareStatus> ask_to_keep(const client::ServiceClient& client, std::string_view artifact_id) {
  return share_request(client, artifact_id, true);
}

json::Result<std::string> write_share_result(const protocol::wire::ShareStatus& status) { return json::encode(status); }

}  // namespace tuq::app
