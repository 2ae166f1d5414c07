// The commands built around a native file dialog: choosing a path for the
// page, the output folder, the account backup and the key files. Each shows
// its dialog first (one that needs the loaded client only once there is one);
// a cancelled one answers null with nothing asked, read or written, and only a
// chosen path goes on to the application layer. A chosen path is used exactly
// as the dialog gave it.

#include "tuq/app/answer_records.hpp"
#include "tuq/app/backup_name.hpp"
#include "tuq/app/org_state.hpp"
#include "tuq/app/path_text.hpp"
#include "tuq/app/personal_account.hpp"
#include "tuq/app/state.hpp"
#include "tuq/crypto/secret.hpp"
#include "tuq/shell/bodies.hpp"
#include "tuq/shell/dialogs.hpp"
#include "tuq/shell/frame.hpp"

namespace tuq::shell::bodies {

namespace {

Answer path_answer(const std::filesystem::path& path) {
  return json_answer(json::encode<std::filesystem::path, app::PathText>(path));
}

}  // namespace

Answer pick(Invocation& call) {
  const auto chosen = run_dialog(call, pick_dialog(call.record<app::Pick>("kind")));
  if (!chosen) return null_answer();
  return path_answer(*chosen);
}

Answer set_output_dir(Invocation& call) {
  const auto chosen = run_dialog(call, dialog::output_folder);
  if (!chosen) return null_answer();
  if (auto refused = load_client(call)) return std::move(*refused);
  if (auto stored = app::set_output_dir_pref(call.env.app, call.client(), *chosen); !stored)
    return error_answer(stored.error());
  return path_answer(*chosen);
}

Answer save_backup(Invocation& call) {
  const crypto::SecretBytes password = call.secret("password");
  const std::string name = app::default_backup_file_name(app::app_state(call.env.app).email);
  const auto chosen = run_dialog(call, dialog::backup_to_save, {.default_name = name, .start_folder = std::nullopt});
  if (!chosen) return null_answer();
  if (auto refused = load_client(call)) return std::move(*refused);
  if (auto saved = app::save_backup_file(call.env.app, call.client(), *chosen, password); !saved)
    return error_answer(saved.error());
  return path_answer(*chosen);
}

Answer import_signing_key(Invocation& call) {
  const auto chosen = run_dialog(call, dialog::signing_key_to_import);
  if (!chosen) return null_answer();
  if (auto refused = load_client(call)) return std::move(*refused);
  auto stored = app::import_signing_key_to_keychain(call.env.app, call.client(), *chosen);
  if (!stored) return error_answer(stored.error());
  return json_answer(app::write_answer(*stored));
}

Answer export_encryption_key(Invocation& call) {
  const auto chosen = run_dialog(call, dialog::agent_key_folder);
  if (!chosen) return null_answer();
  if (auto refused = load_client(call)) return std::move(*refused);
  auto exported = app::create_agent_encryption_key(call.env.app, call.client(), *chosen);
  if (!exported) return error_answer(exported.error());
  return json_answer(app::write_answer(*exported));
}

}  // namespace tuq::shell::bodies
