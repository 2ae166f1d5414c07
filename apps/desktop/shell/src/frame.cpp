#include "tuq/shell/frame.hpp"

#include "tuq/app/argument_records.hpp"
#include "tuq/app/path_text.hpp"
#include "tuq/protocol/wire/audit.hpp"
#include "tuq/protocol/wire/enums.hpp"
#include "tuq/protocol/wire/files.hpp"
#include "tuq/protocol/wire/org.hpp"

namespace tuq::shell {

namespace {

const json::Value null_value;

template <class T>
std::expected<void, std::string> check_as(const json::Value& value) {
  auto read = json::from_value<T>(value);
  if (!read) return std::unexpected(read.error().message());
  return {};
}

// Whether the value reads as the argument's type; the reader's reason when not.
std::expected<void, std::string> check_argument(Arg type, const json::Value& value) {
  switch (type) {
    case Arg::text:
    case Arg::secret:
    case Arg::path:
    case Arg::optional_text:
    case Arg::optional_path:
      return check_as<std::string>(value);
    case Arg::flag:
      return check_as<bool>(value);
    case Arg::u32:
      return check_as<std::uint32_t>(value);
    case Arg::u64:
      return check_as<std::uint64_t>(value);
    case Arg::i64:
    case Arg::optional_i64:
      return check_as<std::int64_t>(value);
    case Arg::texts:
      return check_as<std::vector<std::string>>(value);
    case Arg::setup_form:
      return check_as<app::SetupForm>(value);
    case Arg::send_request:
      return check_as<app::SendRequest>(value);
    case Arg::onboard_request:
      return check_as<app::OnboardRequest>(value);
    case Arg::org_settings_form:
      return check_as<app::OrgSettingsForm>(value);
    case Arg::policy:
      return check_as<app::Policy>(value);
    case Arg::email_form:
      return check_as<app::EmailForm>(value);
    case Arg::personal_send_request:
      return check_as<app::PersonalSendRequest>(value);
    case Arg::update_file_request:
      return check_as<app::UpdateFileRequest>(value);
    case Arg::key_status:
      return check_as<protocol::wire::KeyStatus>(value);
    case Arg::pick:
      return check_as<app::Pick>(value);
  }
  return {};
}

bool is_optional(Arg type) {
  return type == Arg::optional_text || type == Arg::optional_path || type == Arg::optional_i64;
}

void wipe_text(std::string& text) noexcept {
  crypto::wipe(crypto::MutableByteView(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
  text.clear();
}

// Every text of the value, keys included, wiped in place.
void wipe_value(json::Value& value) noexcept {
  if (const std::string* text = value.as_string()) {
    wipe_text(*const_cast<std::string*>(text));  // NOLINT(cppcoreguidelines-pro-type-const-cast)
  } else if (json::Array* items = value.as_array()) {
    for (json::Value& item : *items) wipe_value(item);
  } else if (json::Object* members = value.as_object()) {
    for (json::Member& member : *members) {
      wipe_text(member.key);
      wipe_value(member.value);
    }
  }
}

template <class T>
T read_or(const json::Value& value, T fallback) {
  auto read = json::from_value<T>(value);
  return read ? std::move(*read) : std::move(fallback);
}

}  // namespace

void Pending::append(std::vector<std::filesystem::path> paths) {
  paths_.with([&](std::vector<std::filesystem::path>& queued) {
    for (auto& path : paths) queued.push_back(std::move(path));
  });
}

std::vector<std::filesystem::path> Pending::take() {
  return paths_.with([](std::vector<std::filesystem::path>& queued) { return std::exchange(queued, {}); });
}

bool Invocation::is_secret(std::string_view key) const noexcept {
  if (row == nullptr) return false;
  for (const ArgSpec& spec : *row)
    if (spec.key == key) return spec.type == Arg::secret;
  return false;
}

const json::Value& Invocation::member(std::string_view key) const {
  if (is_secret(key)) return null_value;
  const json::Value* found = args.find(key);
  return found != nullptr ? *found : null_value;
}

std::string Invocation::text(std::string_view key) const { return read_or<std::string>(member(key), {}); }

std::filesystem::path Invocation::path(std::string_view key) const { return std::filesystem::path(text(key)); }

bool Invocation::flag(std::string_view key) const { return read_or(member(key), false); }

std::uint32_t Invocation::u32(std::string_view key) const { return read_or<std::uint32_t>(member(key), 0); }

std::uint64_t Invocation::u64(std::string_view key) const { return read_or<std::uint64_t>(member(key), 0); }

std::optional<std::int64_t> Invocation::optional_i64(std::string_view key) const {
  return read_or<std::optional<std::int64_t>>(member(key), std::nullopt);
}

std::optional<std::string> Invocation::optional_text(std::string_view key) const {
  return read_or<std::optional<std::string>>(member(key), std::nullopt);
}

std::optional<std::filesystem::path> Invocation::optional_path(std::string_view key) const {
  auto text = optional_text(key);
  if (!text) return std::nullopt;
  return std::filesystem::path(std::move(*text));
}

std::vector<std::string> Invocation::texts(std::string_view key) const {
  return read_or<std::vector<std::string>>(member(key), {});
}

crypto::SecretBytes Invocation::secret(std::string_view key) {
  const json::Value* found = args.find(key);
  const std::string* text = found != nullptr ? found->as_string() : nullptr;
  if (text == nullptr) return {};
  // The argument object is this invocation's own, so its text may be wiped in place.
  auto* held = const_cast<std::string*>(text);  // NOLINT(cppcoreguidelines-pro-type-const-cast)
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

Answer error_answer(const app::UiError& error) {
  auto written = json::encode(error);
  if (!written) return AnswerError{json_quote(written.error().message())};
  return AnswerError{std::move(*written)};
}

std::expected<json::Value, std::string> read_command_args(const AppCommand& command, const CallPayload& payload) {
  const std::string name(command.name);
  json::Value args = json::Object{};
  if (const auto* text = std::get_if<JsonText>(&payload)) {
    // The shell writes the page's argument value as JSON itself; anything
    // but an object carries no keys.
    if (auto parsed = json::parse_value(text->text); parsed && parsed->as_object() != nullptr)
      args = std::move(*parsed);
  } else {
    for (const ArgSpec& spec : command.args) {
      if (spec.key.empty()) break;
      return std::unexpected("command " + name + " expected a value for key " + std::string(spec.key) +
                             " but the IPC call used a bytes payload");
    }
    return json::Value{};
  }
  for (const ArgSpec& spec : command.args) {
    if (spec.key.empty()) break;
    const json::Value* value = args.find(spec.key);
    if (value == nullptr || (value->is_null() && is_optional(spec.type))) {
      if (is_optional(spec.type)) continue;
      return std::unexpected("command " + name + " missing required key " + std::string(spec.key));
    }
    if (auto checked = check_argument(spec.type, *value); !checked)
      return std::unexpected(app::invalid_args_text(spec.key, command.name, checked.error()));
  }
  return args;
}

Answer run_body(const AppCommand& command, Invocation& call) {
  Answer answer = command.body(call);
  call.wipe_arguments();
  return answer;
}

void run_command(const AppCommand& command, CommandEnv& env, CommandCall call) {
  auto args = read_command_args(command, call.payload);
  // The page's text may hold a password or an e-mailed code: once read, it is
  // wiped, and the arguments live on only in the parsed object.
  if (auto* text = std::get_if<JsonText>(&call.payload)) wipe_text(text->text);
  if (!args) {
    call.responder.error_text(args.error());
    return;
  }
  Invocation invocation{command.name, std::move(call.window_label), std::move(*args), env, &command.args};
  call.responder.answer(run_body(command, invocation));
}

}  // namespace tuq::shell
