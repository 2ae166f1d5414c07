#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace tuq::shell {

// Which windows the access list lets call a command.
enum class CommandWindows { main, viewer, main_and_viewer };

struct AppCommand {
  std::string_view name;
  CommandWindows windows;
};

// The application's native commands in ascending byte order. This one list is
// the source of the dispatcher's table, of the "__app-acl__" permissions and of
// the application rows of the access list, so the three cannot drift apart.
inline constexpr std::array<AppCommand, 72> app_commands{{
    {"account", CommandWindows::main},
    {"account_name", CommandWindows::main},
    {"activate_encryption_key", CommandWindows::main},
    {"add_admin", CommandWindows::main},
    {"admin_overview", CommandWindows::main},
    {"approve", CommandWindows::main},
    {"audit", CommandWindows::main},
    {"audit_page", CommandWindows::main},
    {"cancel_open", CommandWindows::main},
    {"change_password", CommandWindows::main},
    {"check_update", CommandWindows::main},
    {"create_signing_key", CommandWindows::main},
    {"decline", CommandWindows::main},
    {"delete_policy", CommandWindows::main},
    {"discard_pending_encryption_key", CommandWindows::main},
    {"email_restore", CommandWindows::main},
    {"email_sign_up", CommandWindows::main},
    {"export_audit", CommandWindows::main},
    {"export_encryption_key", CommandWindows::main},
    {"file", CommandWindows::main},
    {"history", CommandWindows::main},
    {"import_signing_key", CommandWindows::main},
    {"install_update", CommandWindows::main},
    {"lock_now", CommandWindows::main},
    {"login", CommandWindows::main},
    {"logout", CommandWindows::main},
    {"lookup", CommandWindows::main},
    {"onboard_cancel", CommandWindows::main},
    {"onboard_complete", CommandWindows::main},
    {"onboard_register", CommandWindows::main},
    {"open", CommandWindows::main},
    {"open_document", CommandWindows::main},
    {"password_strength", CommandWindows::main},
    {"pick", CommandWindows::main},
    {"policies", CommandWindows::main},
    {"providers", CommandWindows::main},
    {"read_config_file", CommandWindows::main},
    {"recipient", CommandWindows::main},
    {"register_signing_public", CommandWindows::main},
    {"remove_admin", CommandWindows::main},
    {"request_email_code", CommandWindows::main},
    {"requests", CommandWindows::main},
    {"reset_password", CommandWindows::main},
    {"restore", CommandWindows::main},
    {"reveal", CommandWindows::main_and_viewer},
    {"revoke", CommandWindows::main},
    {"save_backup", CommandWindows::main},
    {"send", CommandWindows::main},
    {"send_personal", CommandWindows::main},
    {"set_account_name", CommandWindows::main},
    {"set_check_updates", CommandWindows::main},
    {"set_key_status", CommandWindows::main},
    {"set_output_dir", CommandWindows::main},
    {"set_policy", CommandWindows::main},
    {"set_presence", CommandWindows::main},
    {"setup_save", CommandWindows::main},
    {"setup_verify", CommandWindows::main},
    {"sign_out", CommandWindows::main},
    {"sign_up", CommandWindows::main},
    {"state", CommandWindows::main},
    {"status", CommandWindows::main},
    {"take_pending", CommandWindows::main},
    {"update_file", CommandWindows::main},
    {"update_org", CommandWindows::main},
    {"view_check", CommandWindows::main},
    {"view_close", CommandWindows::viewer},
    {"view_info", CommandWindows::viewer},
    {"view_open", CommandWindows::main},
    {"view_page", CommandWindows::viewer},
    {"view_save", CommandWindows::viewer},
    {"view_share", CommandWindows::viewer},
    {"whoami", CommandWindows::main},
}};

// Index of a command in `app_commands`, by exact, case-sensitive name.
std::optional<std::size_t> find_app_command(std::string_view name);

}  // namespace tuq::shell
