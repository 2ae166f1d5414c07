/*
 * Carries a command from the page's JSON text to its Answer. command_answer first has the
 * arguments checked against the command's row, where records are parsed and kept beside the JSON
 * values, then wipes the payload text and hands an Invocation to run_body, which loads the client
 * if the command needs one, calls the body and wipes the arguments. The body reads its arguments
 * through the Invocation's accessors, which abort the program on a key or type the row does not
 * declare. The answer helpers turn results and errors into JSON for the page.
 */
#include "tuq/shell/frame.hpp"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "tuq/app/argument_records.hpp"
#include "tuq/app/open_progress.hpp"
#include "tuq/app/path_text.hpp"
#include "tuq/protocol/wire/audit.hpp"
#include "tuq/protocol/wire/enums.hpp"
#include "tuq/protocol/wire/files.hpp"
#include "tuq/protocol/wire/org.hpp"

namespace tuq::shell {

namespace {

// Invocation::member returns a reference to this for an absent key, so it has to outlive the call.
const json::Value null_value;

// The decoded value is thrown away and just the error is kept; the body decodes the argument again
// through its accessor.
template <class T>
std::expected<void, std::string> check_as(const json::Value& value) {
  auto read = json::from_value<T>(value);
  if (!read) return std::unexpected(read.error().message());
  return {};
}

template <class T>
std::expected<RecordArg, std::string> parse_as(const json::Value& value) {
  auto read = json::from_value<T>(value);
  if (!read) return std::unexpected(read.error().message());
  return RecordArg(std::in_place_type<T>, std::move(*read));
}

// The value read as the argument's type: a record parsed (kept for the body),
// a plain value only checked; the reader's reason when it does not read.
std::expected<RecordArg, std::string> read_argument(Arg type, const json::Value& value) {
  // Success becomes an empty RecordArg, whose monostate tells read_args that there is no record to
  // store and that the JSON value must stay for the body.
  const auto plain = [](std::expected<void, std::string> checked) -> std::expected<RecordArg, std::string> {
    if (!checked) return std::unexpected(std::move(checked.error()));
    return RecordArg{};
  };
  switch (type) {
    case Arg::secret:
      // Only its kind is checked here: read into a text, it would leave a copy.
      if (value.as_string() != nullptr) return RecordArg{};
      // Reached when the value is not a string, so that the reader supplies the same kind of error
      // text as for other arguments.
      return plain(check_as<std::string>(value));
    case Arg::text:
    case Arg::path:
    case Arg::optional_text:
    // An optional argument that is absent or null has been skipped by read_args before this point,
    // so a plain string is required here.
    case Arg::optional_path: return plain(check_as<std::string>(value));
    case Arg::flag: return plain(check_as<bool>(value));
    case Arg::u32: return plain(check_as<std::uint32_t>(value));
    case Arg::u64: return plain(check_as<std::uint64_t>(value));
    case Arg::i64:
    case Arg::optional_i64: return plain(check_as<std::int64_t>(value));
    case Arg::texts: return plain(check_as<std::vector<std::string>>(value));
    case Arg::setup_form: return parse_as<app::SetupForm>(value);
    case Arg::send_request: return parse_as<app::SendRequest>(value);
    case Arg::onboard_request: return parse_as<app::OnboardRequest>(value);
    case Arg::org_settings_form: return parse_as<app::OrgSettingsForm>(value);
    case Arg::policy: return parse_as<app::Policy>(value);
    case Arg::email_form: return parse_as<app::EmailForm>(value);
    case Arg::personal_send_request: return parse_as<app::PersonalSendRequest>(value);
    case Arg::update_file_request: return parse_as<app::UpdateFileRequest>(value);
    case Arg::key_status: return parse_as<protocol::wire::KeyStatus>(value);
    case Arg::pick: return parse_as<app::Pick>(value);
  }
  return RecordArg{};
}

bool is_optional(Arg type) {
  return type == Arg::optional_text || type == Arg::optional_path || type == Arg::optional_i64;
}

void wipe_text(std::string& text) noexcept {
  // The bytes are overwritten before clear(), which sets the size to 0 and would leave nothing for
  // the wipe to cover.
  crypto::wipe(crypto::MutableByteView(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
  text.clear();
}

// Every text of the value, keys included, wiped in place.
void wipe_value(json::Value& value) noexcept {
  if (const std::string* text = value.as_string()) {
    // as_string gives a const pointer; the cast relies on the caller owning the value and passing
    // it as mutable.
    wipe_text(*const_cast<std::string*>(text));
  } else if (json::Array* items = value.as_array()) {
    for (json::Value& item : *items) wipe_value(item);
  } else if (json::Object* members = value.as_object()) {
    for (json::Member& member : *members) {
      wipe_text(member.key);
      wipe_value(member.value);
    }
  }
}

// A short text read from the page is held inside the objects that carry it
// from call to call while it is parsed, in those calls' frames on this
// thread's stack: once the arguments are read, that stack is written over.
[[gnu::noinline]] void scrub_stack() noexcept {
  // This must stay a call of its own, made after the parsing calls have returned: its 65536 bytes
  // then lie over the stack those calls used.
  std::array<std::uint8_t, 64 * 1024> room;
  crypto::wipe(crypto::MutableByteView(room.data(), room.size()));
}

// The pointer leads into the object itself, so read_args can wipe the value through it. A value
// that is not an object gives null, as a missing key does.
json::Value* member_of(json::Value& object, std::string_view key) noexcept {
  json::Object* members = object.as_object();
  if (members == nullptr) return nullptr;
  for (json::Member& member : *members)
    if (member.key == key) return &member.value;
  return nullptr;
}

std::string_view arg_type_name(Arg type) {
  switch (type) {
    case Arg::text: return "text";
    case Arg::secret: return "secret";
    case Arg::path: return "path";
    case Arg::flag: return "flag";
    case Arg::u32: return "u32";
    case Arg::u64: return "u64";
    case Arg::i64: return "i64";
    case Arg::texts: return "texts";
    case Arg::optional_text: return "optional_text";
    case Arg::optional_path: return "optional_path";
    case Arg::optional_i64: return "optional_i64";
    case Arg::setup_form: return "setup_form";
    case Arg::send_request: return "send_request";
    case Arg::onboard_request: return "onboard_request";
    case Arg::org_settings_form: return "org_settings_form";
    case Arg::policy: return "policy";
    case Arg::email_form: return "email_form";
    case Arg::personal_send_request: return "personal_send_request";
    case Arg::update_file_request: return "update_file_request";
    case Arg::key_status: return "key_status";
    case Arg::pick: return "pick";
  }
  return "?";
}

// A body that reads what its row does not declare is a fault in this
// program, not in the call: it stops here rather than run on with a default.
[[noreturn]] void misread(std::string_view command, std::string_view key, Arg asked, const ArgSpec* named) {
  const std::string what = named == nullptr ? std::string("which its row does not name")
                                            : "which its row names as " + std::string(arg_type_name(named->type));
  std::fprintf(stderr, "fatal: command %.*s reads `%.*s` as %.*s, %s\n", static_cast<int>(command.size()),
               command.data(), static_cast<int>(key.size()), key.data(), static_cast<int>(arg_type_name(asked).size()),
               arg_type_name(asked).data(), what.c_str());
  std::abort();
}

// Every record the frame keeps has the argument type it is read by.
template <class... Records>
constexpr bool every_record_has_its_type(const std::variant<std::monostate, Records...>*) {
  return (record_arg_type<Records>.has_value() && ...);
}
// The null pointer just carries the variant's type into the template and is not dereferenced.
static_assert(every_record_has_its_type(static_cast<const RecordArg*>(nullptr)));

// Arguments that came through read_args have had their type checked, so the fallback mainly serves
// keys that were left out.
template <class T>
T read_or(const json::Value& value, T fallback) {
  auto read = json::from_value<T>(value);
  return read ? std::move(*read) : std::move(fallback);
}

}  // namespace

void Pending::append(std::vector<std::filesystem::path> paths) {
  paths_.with([&](std::vector<std::filesystem::path>& queued) {
    // New paths go behind those still waiting, so two appends before a take come out in the order
    // they were made.
    for (auto& path : paths) queued.push_back(std::move(path));
  });
}

std::vector<std::filesystem::path> Pending::take() {
  // The exchange leaves an empty queue behind, so a path is handed out by one take and not again
  // by the next.
  return paths_.with([](std::vector<std::filesystem::path>& queued) { return std::exchange(queued, {}); });
}

const ArgSpec& Invocation::spec_for(std::string_view key, Arg type) const {
  const ArgSpec* named = nullptr;
  if (row != nullptr) {
    // Unused places in the row have an empty key and are skipped, so asking for an empty key ends
    // in misread. The reference returned points into the row itself, which record_slot needs to
    // work out an index.
    for (const ArgSpec& spec : *row)
      if (!spec.key.empty() && spec.key == key) named = &spec;
  }
  if (named == nullptr || named->type != type) misread(name, key, type, named);
  return *named;
}

RecordArg& Invocation::record_slot(std::string_view key, Arg type) {
  // records runs parallel to the row, as read_args stores a record under its spec's index: the
  // third spec's record is records[2].
  const auto index = static_cast<std::size_t>(&spec_for(key, type) - row->data());
  RecordArg& slot = records[index];
  if (std::holds_alternative<std::monostate>(slot)) {
    std::fprintf(stderr, "fatal: command %.*s takes `%.*s` before the frame has read it\n",
                 static_cast<int>(name.size()), name.data(), static_cast<int>(key.size()), key.data());
    std::abort();
  }
  return slot;
}

// The row is checked even when the page left the key out, so a body that asks for the wrong key or
// type stops on its first call rather than quietly getting a default.
const json::Value& Invocation::member(std::string_view key, Arg type) const {
  (void)spec_for(key, type);
  const json::Value* found = args.find(key);
  return found != nullptr ? *found : null_value;
}

std::string Invocation::text(std::string_view key) const { return read_or<std::string>(member(key, Arg::text), {}); }

std::filesystem::path Invocation::path(std::string_view key) const {
  return std::filesystem::path(read_or<std::string>(member(key, Arg::path), {}));
}

bool Invocation::flag(std::string_view key) const { return read_or(member(key, Arg::flag), false); }

std::uint32_t Invocation::u32(std::string_view key) const { return read_or<std::uint32_t>(member(key, Arg::u32), 0); }

std::uint64_t Invocation::u64(std::string_view key) const { return read_or<std::uint64_t>(member(key, Arg::u64), 0); }

std::optional<std::int64_t> Invocation::optional_i64(std::string_view key) const {
  return read_or<std::optional<std::int64_t>>(member(key, Arg::optional_i64), std::nullopt);
}

std::optional<std::string> Invocation::optional_text(std::string_view key) const {
  return read_or<std::optional<std::string>>(member(key, Arg::optional_text), std::nullopt);
}

std::optional<std::filesystem::path> Invocation::optional_path(std::string_view key) const {
  // Read as text first, so that an absent or null argument stays nullopt instead of turning into
  // an empty path.
  auto text = read_or<std::optional<std::string>>(member(key, Arg::optional_path), std::nullopt);
  if (!text) return std::nullopt;
  return std::filesystem::path(std::move(*text));
}

std::vector<std::string> Invocation::texts(std::string_view key) const {
  return read_or<std::vector<std::string>>(member(key, Arg::texts), {});
}

// A secret can be read once: the text is copied out and then wiped in the arguments, so a second
// call for the same key gives empty bytes. An absent key or a value that is not a string gives
// empty bytes too.
crypto::SecretBytes Invocation::secret(std::string_view key) {
  (void)spec_for(key, Arg::secret);
  const json::Value* found = args.find(key);
  const std::string* text = found != nullptr ? found->as_string() : nullptr;
  if (text == nullptr) return {};
  // The argument object is this invocation's own, so its text may be wiped in place.
  auto* held = const_cast<std::string*>(text);
  crypto::SecretBytes copy(crypto::as_bytes(std::string_view(*held)));
  wipe_text(*held);
  return copy;
}

void Invocation::wipe_arguments() noexcept { wipe_value(args); }

Answer null_answer() { return AnswerValue{"null"}; }

Answer json_answer(const json::Result<std::string>& written) {
  if (!written) return AnswerError{json_quote(written.error().message())};
  return AnswerValue{*written};
}

Answer done_answer(const app::AppResult<void>& result) {
  if (!result) return error_answer(result.error());
  return null_answer();
}

// The state comes by value, and the fields about protection and updates are filled in from env
// here, overwriting whatever the caller had set in them.
Answer state_answer(CommandEnv& env, app::AppState state) {
  state.view_supported = env.protection.available();
  state.update_installed = env.pending_update.install.installed_version();
  state.update_left_behind = env.pending_update.install.left_behind();
  state.update_not_installed = env.pending_update.not_installed_at_quit;
  state.updates_available = env.pending_update.source.has_value();
  return json_answer(app::write_app_state(state));
}

// The page normally gets the error as encoded JSON; if encoding fails, it gets the encoder's
// message as a JSON string instead, so the answer is an error either way.
Answer error_answer(const app::UiError& error) {
  auto written = json::encode(error);
  if (!written) return AnswerError{json_quote(written.error().message())};
  return AnswerError{std::move(*written)};
}

namespace {

std::expected<CommandArgs, std::string> read_args(const AppCommand& command, const CallPayload& payload) {
  const std::string name(command.name);
  CommandArgs read{.values = json::Object{}, .records = {}};
  json::Value& args = read.values;
  if (const auto* text = std::get_if<JsonText>(&payload)) {
    // The shell writes the page's argument value as JSON itself; anything
    // but an object carries no keys.
    if (auto parsed = json::parse_value(text->text); parsed && parsed->as_object() != nullptr)
      args = std::move(*parsed);
  } else {
    // Raw bytes carry no keys, so they suit just a command that declares none: the first declared
    // key refuses the call, and an empty first key ends the loop.
    for (const ArgSpec& spec : command.args) {
      if (spec.key.empty()) break;
      return std::unexpected("command " + name + " expected a value for key " + std::string(spec.key) +
                             " but the IPC call used a bytes payload");
    }
    read.values = json::Value{};
    return read;
  }
  for (std::size_t i = 0; i < command.args.size(); ++i) {
    const ArgSpec& spec = command.args[i];
    // Declared arguments must stand at the front of the row, because reading stops at the first
    // empty key and would miss one placed behind it.
    if (spec.key.empty()) break;
    json::Value* value = member_of(args, spec.key);
    // Null counts as absent for an optional argument. For a required one it goes on to
    // read_argument, so the page is told about a wrong value rather than a missing key.
    if (value == nullptr || (value->is_null() && is_optional(spec.type))) {
      if (is_optional(spec.type)) continue;
      return std::unexpected("command " + name + " missing required key " + std::string(spec.key));
    }
    auto parsed = read_argument(spec.type, *value);
    if (!parsed) return std::unexpected(app::invalid_args_text(spec.key, command.name, parsed.error()));
    if (!std::holds_alternative<std::monostate>(*parsed)) {
      // Stored under the spec's own index, which is where record_slot looks for it.
      read.records[i] = std::move(*parsed);
      wipe_value(*value);  // the record holds what the body needs
    }
  }
  return read;
}

}  // namespace

std::expected<CommandArgs, std::string> read_command_args(const AppCommand& command, const CallPayload& payload) {
  auto read = read_args(command, payload);
  // Runs once read_args has returned and before the result is checked, so a refused call has its
  // stack written over as well.
  scrub_stack();
  return read;
}

// An empty optional means the body may go ahead; a value is the error answer to send in its place.
// A client already set on the call is kept.
std::optional<Answer> load_client(Invocation& call) {
  if (call.service) return std::nullopt;
  // Held until the body returns: a reload meanwhile swaps in a new client for
  // later commands while this one finishes with the one it started with.
  auto loaded = app::app_client(call.env.app);
  if (!loaded) return error_answer(loaded.error());
  call.service = std::move(*loaded);
  return std::nullopt;
}

Answer run_body(const AppCommand& command, Invocation& call) {
  if (command.needs == Needs::client) {
    if (auto refused = load_client(call)) {
      // The body does not run on this path, so the arguments are wiped here as well as after a
      // normal run.
      call.wipe_arguments();
      return std::move(*refused);
    }
  }
  Answer answer = command.body(call);
  // Wiped after the body has returned, since its accessors read from these values. The answer is
  // already a separate object and is not touched.
  call.wipe_arguments();
  return answer;
}

Answer command_answer(const AppCommand& command, CommandEnv& env, CommandCall& call, RunningWork* running) {
  auto args = read_command_args(command, call.payload);
  // The page's text may hold a password or an e-mailed code: once read, it is
  // wiped, and the arguments live on only in the parsed object.
  if (auto* text = std::get_if<JsonText>(&call.payload)) wipe_text(text->text);
  // Checked after the payload has been wiped, so that a refused call does not keep the page's text
  // either.
  if (!args) return AnswerError{json_quote(args.error())};
  // The window label is moved out of the call, which is left with its responder for the caller to
  // answer through. The invocation keeps a pointer to the command's row, so the command must
  // outlive it.
  Invocation invocation{command.name,  std::move(call.window_label), std::move(args->values), env,
                        &command.args, std::move(args->records)};
  invocation.running = running;
  return run_body(command, invocation);
}

client::ProgressReporter work_progress(Invocation& call) {
  std::optional<std::string> work = call.optional_text("work");
  return app::forward_open_stage(
      [work = std::move(work), running = call.running, &events = call.env.events](const app::OpenProgress& step) {
        app::OpenProgress tagged = step;
        tagged.work = work;
        // The step is recorded before its event goes out, so whoever asks on receiving the event
        // finds it there. Without a work name there is no entry to add it to, and just the event
        // is sent.
        if (running != nullptr && work) running->add_step(*work, tagged);
        app::emit_open_progress(
            [&events](std::string_view event, std::string payload) {
              events.emit(event, std::move(payload));
              return true;
            },
            tagged);
      });
}

// The dispatcher calls this before the payload moves into the task, so the text is parsed here
// separately and left as it is for command_answer. Raw bytes or text that does not parse give an
// empty label.
WorkLabel work_label(const CallPayload& payload) {
  const auto* text = std::get_if<JsonText>(&payload);
  if (text == nullptr) return {};
  auto parsed = json::parse_value(text->text);
  if (!parsed) return {};
  const auto text_of = [](const json::Value* value) -> std::string {
    const std::string* found = value != nullptr ? value->as_string() : nullptr;
    return found != nullptr ? *found : std::string();
  };
  // A path at the top level wins over the request's input: {"work":"7","req":{"input":"/a"}} gives
  // work 7 and path /a, but with "path":"/b" beside them the path is /b. The label holds copies,
  // so wiping the parsed value below leaves it whole.
  WorkLabel label{.work = text_of(parsed->find("work")), .path = text_of(parsed->find("path"))};
  if (const json::Value* request = parsed->find("req"); label.path.empty() && request != nullptr)
    label.path = text_of(request->find("input"));
  // The page's text may hold a secret beside the path, as the call's own
  // reading of it knows.
  wipe_value(*parsed);
  return label;
}

}  // namespace tuq::shell
