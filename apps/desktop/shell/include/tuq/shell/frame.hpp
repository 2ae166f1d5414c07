#pragma once

// The frame every application command runs in: its arguments read by its row
// of the command list, the state and shell services it may use, and the
// helpers that turn a body's outcome into the call's one answer.
//
// A body in short:
//
//   Answer bodies::read_config_file(Invocation& call) {
//     auto form = app::read_config_form(call.path("path"));   // the row says "path": path
//     if (!form) return error_answer(form.error());            // a UiError, as the page receives it
//     return json_answer(app::write_answer(*form));            // the record's JSON, or the writer's text
//   }
//
// A row that says its body needs the service client (Needs::client) is
// answered "TUQ is not set up yet" while none is loaded, before its body runs;
// the body then has it as call.client(), held until the body returns, and may
// answer a client's result as it stands (client_answer: its ClientError
// becomes the page's UiError here, once). A body that shows a dialog or makes
// its own check first takes the client after it:
//
//   if (auto refused = load_client(call)) return std::move(*refused);

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "tuq/app/answer_records.hpp"
#include "tuq/app/app.hpp"
#include "tuq/app/argument_records.hpp"
#include "tuq/app/guarded.hpp"
#include "tuq/app/state.hpp"
#include "tuq/app/ui_error.hpp"
#include "tuq/app/update.hpp"
#include "tuq/crypto/secret.hpp"
#include "tuq/json/record.hpp"
#include "tuq/json/value.hpp"
#include "tuq/protocol/wire/enums.hpp"
#include "tuq/shell/bridge.hpp"
#include "tuq/shell/commands.hpp"
#include "tuq/shell/platform.hpp"
#include "tuq/shell/running_work.hpp"
#include "tuq/shell/updater/install_update.hpp"
#include "tuq/viewer/views.hpp"

namespace tuq::shell {

// Paths forwarded at start-up or by a later start, oldest first, until the
// interface takes them all.
class Pending {
 public:
  void append(std::vector<std::filesystem::path> paths);
  std::vector<std::filesystem::path> take();

 private:
  app::Guarded<std::vector<std::filesystem::path>> paths_{"pending files"};
};

// The update offered by the last check, for the install that follows it, and
// what this process installed.
struct PendingUpdate {
  // The program's own updater: the built-in settings and the running tree.
  PendingUpdate();
  explicit PendingUpdate(std::function<updater::UpdaterServices()> services) : install(std::move(services)) {}

  app::Guarded<std::optional<app::UpdateOffer>> offer{"pending update"};
  updater::UpdateInstall install;
  // Where updates are checked for and installed from: the endpoint and
  // release key built into the program. Only a test program that puts the
  // program together itself names another; nothing the program reads does.
  std::optional<app::UpdateSource> source = app::update_source();
  // What the last run's "Finish and quit" could not finish
  // (take_quit_outcome), for this start to say.
  std::optional<std::string> not_installed_at_quit;
};

// What commands run against: the managed state and the shell's services.
// Everything here outlives every command.
struct CommandEnv {
  app::App& app;
  Pending& pending;
  PendingUpdate& pending_update;
  viewer::Views& views;
  WindowHost& windows;
  EventSink& events;
  Opener& opener;
  FileDialogs& dialogs;
  ContentProtection& protection;
};

// A record or enumeration argument as the frame read it, once, for its body
// to take (monostate: the slot holds a plain value, or nothing).
using RecordArg = std::variant<std::monostate, app::SetupForm, app::SendRequest, app::OnboardRequest,
                               app::OrgSettingsForm, app::Policy, app::EmailForm, app::PersonalSendRequest,
                               app::UpdateFileRequest, protocol::wire::KeyStatus, app::Pick>;
using RecordArgs = std::array<RecordArg, max_command_args>;

// The argument type each record of RecordArg is read as; any other type is no
// record argument.
template <class T>
inline constexpr std::optional<Arg> record_arg_type = std::nullopt;
template <>
inline constexpr std::optional<Arg> record_arg_type<app::SetupForm> = Arg::setup_form;
template <>
inline constexpr std::optional<Arg> record_arg_type<app::SendRequest> = Arg::send_request;
template <>
inline constexpr std::optional<Arg> record_arg_type<app::OnboardRequest> = Arg::onboard_request;
template <>
inline constexpr std::optional<Arg> record_arg_type<app::OrgSettingsForm> = Arg::org_settings_form;
template <>
inline constexpr std::optional<Arg> record_arg_type<app::Policy> = Arg::policy;
template <>
inline constexpr std::optional<Arg> record_arg_type<app::EmailForm> = Arg::email_form;
template <>
inline constexpr std::optional<Arg> record_arg_type<app::PersonalSendRequest> = Arg::personal_send_request;
template <>
inline constexpr std::optional<Arg> record_arg_type<app::UpdateFileRequest> = Arg::update_file_request;
template <>
inline constexpr std::optional<Arg> record_arg_type<protocol::wire::KeyStatus> = Arg::key_status;
template <>
inline constexpr std::optional<Arg> record_arg_type<app::Pick> = Arg::pick;

// A call's arguments as its row read them: the plain values as the page sent
// them, and each record already parsed, by its slot in the row. The page's
// text of a record is wiped once it is read, so a password in a form lives on
// only in the record's wiped storage.
struct CommandArgs {
  json::Value values;
  RecordArgs records;
};

// One call as its body sees it. The arguments were checked against the
// command's row before the body runs, so the readers below cannot fail for a
// key of that row: an optional one that was absent or null reads as nothing.
// Each reader takes only a key its row names with the reader's own type; a
// key the row marks secret reads only through secret(), so that no body
// copies a password into a text that is never wiped. A body that asks for
// anything else has a fault no call can mend (a misspelt key would read as
// an empty request): the process stops there, naming the command, the key
// and both types.
struct Invocation {
  Invocation(std::string_view command, std::string window, json::Value arguments, CommandEnv& command_env,
             const ArgSpecs* command_row = nullptr, RecordArgs parsed = {})
      : name(command),
        window_label(std::move(window)),
        args(std::move(arguments)),
        env(command_env),
        row(command_row),
        records(std::move(parsed)) {}

  std::string_view name;
  std::string window_label;  // the shell's own record of the calling window
  json::Value args;          // the argument object (null for a bytes payload)
  CommandEnv& env;
  const ArgSpecs* row = nullptr;   // the command's arguments, for their types
  RecordArgs records;              // the row's record arguments, parsed by the frame
  app::SharedClient service;       // the loaded client, for a row that needs one
  RunningWork* running = nullptr;  // the record of opens and sends, for an open's steps

  // The service client; only for a row that needs it, which the frame
  // answers before its body while none is loaded.
  [[nodiscard]] const client::ServiceClient& client() const { return *service; }

  [[nodiscard]] std::string text(std::string_view key) const;
  [[nodiscard]] std::filesystem::path path(std::string_view key) const;
  [[nodiscard]] bool flag(std::string_view key) const;
  [[nodiscard]] std::uint32_t u32(std::string_view key) const;
  [[nodiscard]] std::uint64_t u64(std::string_view key) const;
  [[nodiscard]] std::optional<std::int64_t> optional_i64(std::string_view key) const;
  [[nodiscard]] std::optional<std::string> optional_text(std::string_view key) const;
  [[nodiscard]] std::optional<std::filesystem::path> optional_path(std::string_view key) const;
  [[nodiscard]] std::vector<std::string> texts(std::string_view key) const;
  // A text argument that is a secret (a password, an e-mailed code): copied
  // into wiped storage, and wiped where the argument object held it.
  [[nodiscard]] crypto::SecretBytes secret(std::string_view key);
  // Wipes every text left in the argument object, once a body has taken a
  // record that carried a secret (the e-mail form's password and code). The
  // frame does so again when the body returns.
  void wipe_arguments() noexcept;
  // A record or enumeration argument (SetupForm, Pick, KeyStatus, ...), as
  // the frame parsed it; taken once.
  template <class T>
  [[nodiscard]] T record(std::string_view key) {
    static_assert(record_arg_type<T>.has_value(), "not a record argument");
    return std::move(std::get<T>(record_slot(key, *record_arg_type<T>)));
  }

 private:
  // The row's entry for `key` when it names the key as `type`; else the stop.
  const ArgSpec& spec_for(std::string_view key, Arg type) const;
  [[nodiscard]] const json::Value& member(std::string_view key, Arg type) const;
  // The parsed record in the key's slot, which holds one of `type`'s record.
  [[nodiscard]] RecordArg& record_slot(std::string_view key, Arg type);
};

// ---- answers ----

Answer null_answer();
// The written JSON, or the writer's text when the value had no JSON form.
Answer json_answer(const json::Result<std::string>& written);
// The UiError object; a path that is not UTF-8 gives the writer's text.
Answer error_answer(const app::UiError& error);
template <class T>
Answer result_answer(const app::AppResult<T>& result, json::Result<std::string> (*write)(const T&)) {
  if (!result) return error_answer(result.error());
  return json_answer(write(*result));
}
// The record's answer by its own JSON form (app::write_answer), or the error.
template <class T>
Answer record_answer(const app::AppResult<T>& result) {
  if (!result) return error_answer(result.error());
  return json_answer(app::write_answer(*result));
}
// null, or the error.
Answer done_answer(const app::AppResult<void>& result);
// The state as this desktop serves it: view-only files need a window the
// desktop keeps out of screen capture, and an update this process installed
// is known here only.
Answer state_answer(CommandEnv& env, app::AppState state);
// A client's result answered as it stands: its error as the page's UiError.
template <class T>
Answer client_answer(std::expected<T, client::ClientError> result) {
  if (!result) return error_answer(app::to_ui_error(std::move(result.error())));
  if constexpr (std::is_void_v<T>) {
    return null_answer();
  } else {
    return json_answer(app::write_answer(*result));
  }
}

// ---- the frame ----

// The arguments of `command` read from the payload by its row; the text the
// call is answered with on the first failure:
//   "command NAME missing required key KEY"
//   "invalid args `KEY` for command `NAME`: REASON"
//   "command NAME expected a value for key KEY but the IPC call used a bytes payload"
// Keys the row does not name are ignored.
std::expected<CommandArgs, std::string> read_command_args(const AppCommand& command, const CallPayload& payload);

// Runs the command's body with the client its row needs (or answers "TUQ is
// not set up yet" without running it), then wipes every text of the
// arguments: whatever the body did with them, no password or code outlives
// the call there.
Answer run_body(const AppCommand& command, Invocation& call);

// For a body whose row needs the client after its first step: nothing once
// the loaded client is the call's, else the answer "TUQ is not set up yet".
std::optional<Answer> load_client(Invocation& call);

// Reads the arguments and runs the body: the call's answer.
Answer command_answer(const AppCommand& command, CommandEnv& env, CommandCall& call, RunningWork* running = nullptr);

// The reporter of an open's steps (the commands open and view_open): each
// step reaches the page as "open-progress", tagged with the id the page gave
// the open (its argument "work"), and is kept in the open's row.
client::ProgressReporter work_progress(Invocation& call);

// Which open or send a call of a command that writes the person's files is,
// read from its arguments as the page sent them: its "work" and the file it
// is about ("path", or the request's "input"). Empty where the page named
// none.
WorkLabel work_label(const CallPayload& payload);

}  // namespace tuq::shell
