#include "tuq/shell/dialogs.hpp"

namespace tuq::shell {

const DialogRow& pick_dialog(app::Pick kind) {
  switch (kind) {
    case app::Pick::send_file: return dialog::file_to_protect;
    case app::Pick::send_folder: return dialog::folder_to_protect;
    case app::Pick::artifact: return dialog::protected_file;
    case app::Pick::signing_key: return dialog::organisation_signing_key;
    case app::Pick::config: return dialog::configuration_file;
    case app::Pick::output_dir: return dialog::output_folder;
    case app::Pick::send_output_dir: return dialog::sent_file_folder;
  }
  return dialog::file_to_protect;
}

DialogRequest dialog_request(const DialogRow& row, const DialogExtras& extras) {
  DialogRequest request;
  request.title = std::string(row.title);
  if (!row.filter_name.empty()) request.filters.push_back({std::string(row.filter_name), {std::string(row.extension)}});
  if (row.kind == DialogKind::save_file) request.default_name = extras.default_name;
  if (extras.start_folder) request.start_folder = extras.start_folder->string();
  return request;
}

std::optional<std::filesystem::path> run_dialog(const Invocation& call, const DialogRow& row,
                                                const DialogExtras& extras) {
  DialogRequest request = dialog_request(row, extras);
  request.window = call.window_label;
  FileDialogs& dialogs = call.env.dialogs;
  // Said before the dialog is asked for: one already open over the window
  // keeps the next waiting, and that wait is a choice in progress too.
  call.env.events.emit(chooser_event, R"({"open":true})");
  std::optional<std::string> chosen;
  switch (row.kind) {
    case DialogKind::open_file: chosen = dialogs.open_file(request); break;
    case DialogKind::choose_folder: chosen = dialogs.open_folder(request); break;
    case DialogKind::save_file: chosen = dialogs.save_file(request); break;
  }
  // An empty answer names no file; the platform layer gives one for an
  // entry that is not on the local file system.
  const bool named = chosen && !chosen->empty();
  call.env.events.emit(chooser_event, named ? R"({"open":false,"chosen":true})" : R"({"open":false,"chosen":false})");
  if (!named) return std::nullopt;
  return std::filesystem::path(std::move(*chosen));
}

}  // namespace tuq::shell
