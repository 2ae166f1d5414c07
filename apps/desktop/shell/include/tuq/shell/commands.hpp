#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "tuq/shell/bodies.hpp"

namespace tuq::shell {

// Which windows the access list lets call a command.
enum class CommandWindows { main, viewer, main_and_viewer };

// How a command runs: at once on the main thread (short local work only), or
// on the worker pool, answering when its body ends. A body that may wait for
// the user (a presence confirmation of up to two minutes, as signing out does)
// is async however quick it usually is, so that no window freezes.
enum class CommandKind : std::uint8_t { sync, async };

// What a body needs beyond its arguments. A body that calls the service or
// reads the configuration needs the loaded client: for `client` the frame
// fetches it, and answers "TUQ is not set up yet" without running the body
// while none is loaded. A body whose own first step must come before that
// refusal (its dialog, a check of its arguments or of this computer's state)
// is `client_after_first_step`, and loads the client with load_client once
// that step is done.
enum class Needs : std::uint8_t { nothing, client, client_after_first_step };

// The type an interface argument is read as. The `optional_` ones may be
// absent or null; every other one must be present. A `secret` is a text that
// is a password or an e-mailed code: its body takes it only with
// Invocation::secret, and the frame wipes the arguments when the body returns.
enum class Arg : std::uint8_t {
  text,
  secret,
  path,
  flag,
  u32,
  u64,
  i64,
  texts,
  optional_text,
  optional_path,
  optional_i64,
  setup_form,
  send_request,
  onboard_request,
  org_settings_form,
  policy,
  email_form,
  personal_send_request,
  update_file_request,
  key_status,
  pick,
};

// One interface argument: its key in the call's argument object (lower camel
// case) and its type. An unused slot has an empty key.
struct ArgSpec {
  std::string_view key;
  Arg type = Arg::text;
};

inline constexpr std::size_t max_command_args = 4;
using ArgSpecs = std::array<ArgSpec, max_command_args>;

// Which of the person's files a command writes. Quitting waits for every
// command that writes one, so that the process never ends in the middle of a
// write, and asks first while an open or a send runs; any other command may
// be dropped, since every state file is written whole.
enum class Writes : std::uint8_t { nothing, opened_file, sent_file, saved_file };

struct AppCommand {
  std::string_view name;
  CommandWindows windows;
  CommandKind kind;
  ArgSpecs args;     // read in this order; the first failure is the answer
  CommandBody body;  // nullptr: no body in this build, answered "not found"
  Needs needs = Needs::nothing;
  Writes writes = Writes::nothing;
};

// The application's native commands in ascending byte order. This one list is
// the source of the dispatcher's table, of the "__app-acl__" permissions and of
// the application rows of the access list, so the three cannot drift apart.
//
// Giving a command its body: declare `Answer name(Invocation&)` in
// bodies.hpp, write it under src/bodies/ (see frame.hpp for what it
// receives and how it answers) and put `&bodies::name` in its row below. The
// frame reads the row's arguments before the body runs, so a body only takes
// the values it was promised (Invocation::text, ::flag, ::record, ...).
inline constexpr std::array<AppCommand, 72> app_commands{{
    {"account", CommandWindows::main, CommandKind::async, {}, &bodies::account, Needs::client},
    {"account_name", CommandWindows::main, CommandKind::async, {}, &bodies::account_name, Needs::client},
    {"activate_encryption_key",
     CommandWindows::main,
     CommandKind::async,
     {},
     &bodies::activate_encryption_key,
     Needs::client_after_first_step},
    {"add_admin",
     CommandWindows::main,
     CommandKind::async,
     {{{"subject", Arg::text}}},
     &bodies::add_admin,
     Needs::client},
    {"admin_overview", CommandWindows::main, CommandKind::async, {}, &bodies::admin_overview, Needs::client},
    {"approve",
     CommandWindows::main,
     CommandKind::async,
     {{{"requestId", Arg::text}}},
     &bodies::approve,
     Needs::client},
    {"audit", CommandWindows::main, CommandKind::async, {{{"limit", Arg::u32}}}, &bodies::audit, Needs::client},
    {"audit_page",
     CommandWindows::main,
     CommandKind::async,
     {{{"limit", Arg::u32}, {"beforeSeq", Arg::optional_i64}, {"event", Arg::optional_text}}},
     &bodies::audit_page,
     Needs::client},
    {"cancel_open", CommandWindows::main, CommandKind::sync, {}, &bodies::cancel_open},
    {"change_password",
     CommandWindows::main,
     CommandKind::async,
     {{{"current", Arg::secret}, {"new", Arg::secret}}},
     &bodies::change_password,
     Needs::client},
    {"check_update", CommandWindows::main, CommandKind::async, {}, &bodies::check_update},
    {"create_signing_key", CommandWindows::main, CommandKind::async, {}, &bodies::create_signing_key, Needs::client},
    {"decline",
     CommandWindows::main,
     CommandKind::async,
     {{{"requestId", Arg::text}}},
     &bodies::decline,
     Needs::client},
    {"delete_policy",
     CommandWindows::main,
     CommandKind::async,
     {{{"name", Arg::text}}},
     &bodies::delete_policy,
     Needs::client},
    {"discard_pending_encryption_key",
     CommandWindows::main,
     CommandKind::sync,
     {},
     &bodies::discard_pending_encryption_key},
    {"email_restore",
     CommandWindows::main,
     CommandKind::async,
     {{{"form", Arg::email_form}, {"recoveryPassword", Arg::secret}, {"replace", Arg::flag}}},
     &bodies::email_restore},
    {"email_sign_up",
     CommandWindows::main,
     CommandKind::async,
     {{{"form", Arg::email_form}, {"reset", Arg::flag}, {"replace", Arg::flag}}},
     &bodies::email_sign_up},
    {"export_audit",
     CommandWindows::main,
     CommandKind::async,
     {{{"event", Arg::optional_text}}},
     &bodies::export_audit,
     Needs::client_after_first_step,
     Writes::saved_file},
    {"export_encryption_key",
     CommandWindows::main,
     CommandKind::async,
     {},
     &bodies::export_encryption_key,
     Needs::client_after_first_step,
     Writes::saved_file},
    {"file",
     CommandWindows::main,
     CommandKind::async,
     {{{"artifactId", Arg::text}}},
     &bodies::file,
     Needs::client_after_first_step},
    {"history", CommandWindows::main, CommandKind::async, {}, &bodies::history, Needs::client},
    {"import_signing_key",
     CommandWindows::main,
     CommandKind::async,
     {},
     &bodies::import_signing_key,
     Needs::client_after_first_step},
    {"install_update",
     CommandWindows::main,
     CommandKind::async,
     {},
     &bodies::install_update,
     Needs::nothing,
     Writes::saved_file},
    {"lock_now", CommandWindows::main, CommandKind::sync, {}, &bodies::lock_now},
    {"login",
     CommandWindows::main,
     CommandKind::async,
     {{{"devUser", Arg::optional_text}}},
     &bodies::login,
     Needs::client},
    {"logout", CommandWindows::main, CommandKind::sync, {}, &bodies::logout, Needs::client},
    {"lookup", CommandWindows::main, CommandKind::async, {{{"email", Arg::text}}}, &bodies::lookup, Needs::client},
    {"onboard_cancel", CommandWindows::main, CommandKind::sync, {}, &bodies::onboard_cancel},
    {"onboard_complete",
     CommandWindows::main,
     CommandKind::async,
     {{{"devUser", Arg::optional_text}, {"replace", Arg::flag}}},
     &bodies::onboard_complete},
    {"onboard_register",
     CommandWindows::main,
     CommandKind::async,
     {{{"req", Arg::onboard_request}}},
     &bodies::onboard_register},
    {"open",
     CommandWindows::main,
     CommandKind::async,
     {{{"path", Arg::path}, {"outputDir", Arg::optional_path}, {"devUser", Arg::optional_text}}},
     &bodies::open,
     Needs::client,
     Writes::opened_file},
    {"open_document", CommandWindows::main, CommandKind::sync, {{{"path", Arg::path}}}, &bodies::open_document},
    {"password_strength",
     CommandWindows::main,
     CommandKind::sync,
     {{{"password", Arg::secret}, {"inputs", Arg::texts}}},
     &bodies::password_strength},
    {"pick", CommandWindows::main, CommandKind::async, {{{"kind", Arg::pick}}}, &bodies::pick},
    {"policies", CommandWindows::main, CommandKind::async, {}, &bodies::policies, Needs::client},
    {"providers", CommandWindows::main, CommandKind::async, {}, &bodies::providers},
    {"read_config_file", CommandWindows::main, CommandKind::sync, {{{"path", Arg::path}}}, &bodies::read_config_file},
    {"recipient", CommandWindows::main, CommandKind::async, {{{"org", Arg::text}}}, &bodies::recipient, Needs::client},
    {"register_signing_public",
     CommandWindows::main,
     CommandKind::async,
     {},
     &bodies::register_signing_public,
     Needs::client_after_first_step},
    {"remove_admin",
     CommandWindows::main,
     CommandKind::async,
     {{{"subject", Arg::text}}},
     &bodies::remove_admin,
     Needs::client},
    {"request_email_code",
     CommandWindows::main,
     CommandKind::async,
     {{{"email", Arg::text}, {"purpose", Arg::text}}},
     &bodies::request_email_code},
    {"requests", CommandWindows::main, CommandKind::async, {}, &bodies::requests, Needs::client},
    {"reset_password",
     CommandWindows::main,
     CommandKind::async,
     {{{"email", Arg::text}, {"challenge", Arg::text}, {"code", Arg::secret}, {"newPassword", Arg::secret}}},
     &bodies::reset_password},
    {"restore",
     CommandWindows::main,
     CommandKind::async,
     {{{"issuer", Arg::optional_text},
       {"password", Arg::secret},
       {"devUser", Arg::optional_text},
       {"replace", Arg::flag}}},
     &bodies::restore},
    {"reveal", CommandWindows::main_and_viewer, CommandKind::sync, {{{"path", Arg::path}}}, &bodies::reveal},
    {"revoke", CommandWindows::main, CommandKind::async, {{{"target", Arg::text}}}, &bodies::revoke, Needs::client},
    {"save_backup",
     CommandWindows::main,
     CommandKind::async,
     {{{"password", Arg::secret}}},
     &bodies::save_backup,
     Needs::client_after_first_step,
     Writes::saved_file},
    {"send",
     CommandWindows::main,
     CommandKind::async,
     {{{"req", Arg::send_request}}},
     &bodies::send,
     Needs::client,
     Writes::sent_file},
    {"send_personal",
     CommandWindows::main,
     CommandKind::async,
     {{{"req", Arg::personal_send_request}}},
     &bodies::send_personal,
     Needs::client,
     Writes::sent_file},
    {"set_account_name",
     CommandWindows::main,
     CommandKind::async,
     {{{"first", Arg::text}, {"last", Arg::text}}},
     &bodies::set_account_name,
     Needs::client},
    {"set_check_updates", CommandWindows::main, CommandKind::sync, {{{"on", Arg::flag}}}, &bodies::set_check_updates},
    {"set_key_status",
     CommandWindows::main,
     CommandKind::async,
     {{{"keyId", Arg::text}, {"status", Arg::key_status}}},
     &bodies::set_key_status,
     Needs::client},
    {"set_output_dir",
     CommandWindows::main,
     CommandKind::async,
     {},
     &bodies::set_output_dir,
     Needs::client_after_first_step},
    {"set_policy",
     CommandWindows::main,
     CommandKind::async,
     {{{"name", Arg::text}, {"policy", Arg::policy}}},
     &bodies::set_policy,
     Needs::client},
    {"set_presence",
     CommandWindows::main,
     CommandKind::async,
     {{{"on", Arg::flag}, {"relockMinutes", Arg::u32}}},
     &bodies::set_presence},
    {"setup_save",
     CommandWindows::main,
     CommandKind::async,
     {{{"form", Arg::setup_form}, {"replace", Arg::flag}}},
     &bodies::setup_save},
    {"setup_verify", CommandWindows::main, CommandKind::async, {{{"form", Arg::setup_form}}}, &bodies::setup_verify},
    {"sign_out", CommandWindows::main, CommandKind::async, {}, &bodies::sign_out, Needs::client},
    {"sign_up",
     CommandWindows::main,
     CommandKind::async,
     {{{"issuer", Arg::optional_text}, {"reset", Arg::flag}, {"devUser", Arg::optional_text}, {"replace", Arg::flag}}},
     &bodies::sign_up},
    {"state", CommandWindows::main, CommandKind::sync, {}, &bodies::state},
    {"status", CommandWindows::main, CommandKind::async, {{{"path", Arg::path}}}, &bodies::status, Needs::client},
    {"take_pending", CommandWindows::main, CommandKind::sync, {}, &bodies::take_pending},
    {"update_file",
     CommandWindows::main,
     CommandKind::async,
     {{{"artifactId", Arg::text}, {"update", Arg::update_file_request}}},
     &bodies::update_file,
     Needs::client_after_first_step},
    {"update_org",
     CommandWindows::main,
     CommandKind::async,
     {{{"form", Arg::org_settings_form}}},
     &bodies::update_org,
     Needs::client},
    {"view_check", CommandWindows::main, CommandKind::async, {{{"path", Arg::path}}}, &bodies::view_check},
    {"view_close", CommandWindows::viewer, CommandKind::sync, {}, &bodies::view_close},
    {"view_info", CommandWindows::viewer, CommandKind::sync, {{{"id", Arg::u64}}}, &bodies::view_info},
    {"view_open", CommandWindows::main, CommandKind::async, {{{"path", Arg::path}}}, &bodies::view_open, Needs::client},
    {"view_page",
     CommandWindows::viewer,
     CommandKind::async,
     {{{"id", Arg::u64}, {"page", Arg::u64}, {"width", Arg::u32}}},
     &bodies::view_page},
    {"view_save",
     CommandWindows::viewer,
     CommandKind::async,
     {{{"id", Arg::u64}}},
     &bodies::view_save,
     Needs::client,
     Writes::opened_file},
    {"view_share",
     CommandWindows::viewer,
     CommandKind::async,
     {{{"id", Arg::u64}, {"ask", Arg::flag}}},
     &bodies::view_share,
     Needs::client},
    {"whoami", CommandWindows::main, CommandKind::async, {}, &bodies::whoami, Needs::client},
}};

// Index of a command in `app_commands`, by exact, case-sensitive name.
std::optional<std::size_t> find_app_command(std::string_view name);

}  // namespace tuq::shell
