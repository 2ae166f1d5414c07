// The frame of every command: the gate by window, the arguments by each
// command's row, the missing configuration and the interface error as the
// page receives them.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "common/memory_scan.hpp"
#include "shell_fixture.hpp"
#include "tuq/crypto/random.hpp"
#include "tuq/protocol/input_checks.hpp"

namespace tuq::shell {
namespace {

using testing::not_configured;

using testing::ShellFixture;

bool main_may_call(const AppCommand& c) { return c.windows != CommandWindows::viewer; }
bool viewer_may_call(const AppCommand& c) { return c.windows != CommandWindows::main; }

// A value of the wrong type for each argument type, with the reader's reason.
struct WrongValue {
  Arg type;
  std::string_view json;
  std::string_view reason;
};
constexpr WrongValue wrong_values[] = {
    {Arg::text, "5", "invalid type: integer `5`, expected a string"},
    {Arg::secret, "[]", "invalid type: sequence, expected a string"},
    {Arg::path, "true", "invalid type: boolean `true`, expected a string"},
    {Arg::flag, "\"yes\"", "invalid type: string \"yes\", expected a boolean"},
    {Arg::u32, "4294967296", "invalid value: integer `4294967296`, expected u32"},
    {Arg::u64, "-1", "invalid value: integer `-1`, expected u64"},
    {Arg::i64, "1.5", "invalid type: floating point `1.5`, expected i64"},
    {Arg::texts, "[\"a\",1]", "invalid type: integer `1`, expected a string"},
    {Arg::optional_text, "[]", "invalid type: sequence, expected a string"},
    {Arg::optional_path, "{}", "invalid type: map, expected a string"},
    {Arg::optional_i64, "\"7\"", "invalid type: string \"7\", expected i64"},
    {Arg::setup_form, "7", "invalid type: integer `7`, expected struct SetupForm"},
    {Arg::send_request, "7", "invalid type: integer `7`, expected struct SendRequest"},
    {Arg::onboard_request, "7", "invalid type: integer `7`, expected struct OnboardRequest"},
    {Arg::org_settings_form, "7", "invalid type: integer `7`, expected struct OrgSettingsForm"},
    {Arg::policy, "7", "invalid type: integer `7`, expected struct Policy"},
    {Arg::email_form, "7", "invalid type: integer `7`, expected struct EmailForm"},
    {Arg::personal_send_request, "7", "invalid type: integer `7`, expected struct PersonalSendRequest"},
    {Arg::update_file_request, "7", "invalid type: integer `7`, expected struct UpdateFileRequest"},
    {Arg::key_status, "\"lost\"", "unknown variant `lost`, expected one of `active`, `retired`, `revoked`"},
    {Arg::pick, "\"photo\"",
     "unknown variant `photo`, expected one of `send_file`, `send_folder`, `artifact`, `signing_key`, `config`, "
     "`output_dir`, `send_output_dir`"},
};

const WrongValue& wrong_value_for(Arg type) {
  for (const auto& w : wrong_values)
    if (w.type == type) return w;
  ADD_FAILURE() << "no wrong value for an argument type";
  return wrong_values[0];
}

bool is_optional(Arg type) {
  return type == Arg::optional_text || type == Arg::optional_path || type == Arg::optional_i64;
}

// A valid value of each type, to fill the arguments before the one under test.
std::string valid_value_for(Arg type) {
  switch (type) {
    case Arg::flag: return "false";
    case Arg::u32:
    case Arg::u64:
    case Arg::i64:
    case Arg::optional_i64: return "1";
    case Arg::texts: return "[]";
    case Arg::key_status: return "\"active\"";
    case Arg::pick: return "\"config\"";
    case Arg::text:
    case Arg::secret:
    case Arg::path:
    case Arg::optional_text:
    case Arg::optional_path: return "\"x\"";
    default: return "";  // records: never needed before a later argument in the list
  }
}

// Every command's arguments by its row: each argument missing, each of the
// wrong type (after valid ones before it), a bytes payload, and optional
// ones absent or null.
TEST(CommandFrame, EveryRowReadsItsArgumentsWithTheExactTexts) {
  for (const AppCommand& command : app_commands) {
    const std::string name(command.name);
    std::string before;  // the valid members so far
    for (const ArgSpec& spec : command.args) {
      if (spec.key.empty()) break;
      const std::string key(spec.key);
      const std::string prefix = before.empty() ? "{" : "{" + before + ",";
      // Absent.
      const auto absent = read_command_args(command, JsonText{before.empty() ? "{}" : "{" + before + "}"});
      if (is_optional(spec.type)) {
        // Only a later required argument may be what is missing.
        const auto null_given = read_command_args(command, JsonText{prefix + "\"" + key + "\":null}"});
        for (const auto* read : {&absent, &null_given}) {
          EXPECT_TRUE(read->has_value() || read->error().find(" " + key) == std::string::npos)
              << name << " " << key << ": " << read->error();
        }
      } else {
        ASSERT_FALSE(absent) << name << " " << key;
        EXPECT_EQ(absent.error(), "command " + name + " missing required key " + key);
      }
      // Of the wrong type.
      const WrongValue& wrong = wrong_value_for(spec.type);
      auto refused = read_command_args(command, JsonText{prefix + "\"" + key + "\":" + std::string(wrong.json) + "}"});
      ASSERT_FALSE(refused) << name << " " << key;
      EXPECT_EQ(refused.error(), "invalid args `" + key + "` for command `" + name + "`: " + std::string(wrong.reason));
      const std::string valid = valid_value_for(spec.type);
      if (valid.empty()) break;
      before += (before.empty() ? "" : ",") + ("\"" + key + "\":" + valid);
    }
    auto bytes = read_command_args(command, BridgeBytes{1, 2});
    if (command.args[0].key.empty()) {
      EXPECT_TRUE(bytes) << name;
    } else {
      ASSERT_FALSE(bytes) << name;
      EXPECT_EQ(bytes.error(), "command " + name + " expected a value for key " + std::string(command.args[0].key) +
                                   " but the IPC call used a bytes payload");
    }
    // Keys outside the row are ignored.
    if (command.args[0].key.empty()) {
      const auto unknown = read_command_args(command, JsonText{R"({"unknown":1})"});
      EXPECT_TRUE(unknown) << name;
    }
  }
}

// Every command from the main window, a viewer window and a window of no
// such kind, configured or not: the gate's refusal for windows its row does
// not allow, "not found" for a command without a body in this build.
TEST(CommandFrame, EveryCommandByWindowAndConfiguration) {
  for (const bool configured : {false, true}) {
    ShellFixture f(configured ? std::optional(testing::company_config()) : std::nullopt);
    for (const AppCommand& command : app_commands) {
      const std::string name(command.name);
      for (const std::string_view window : {"main", "view-1", "view-x", "settings"}) {
        // The capability list names viewer windows by the label's beginning.
        const bool allowed = window == "main"              ? main_may_call(command)
                             : window.starts_with("view-") ? viewer_may_call(command)
                                                           : false;
        if (!allowed) {
          EXPECT_EQ(f.call(name, window), "err \"Command " + name + " not allowed by ACL\"") << window;
        } else if (command.body == nullptr) {
          EXPECT_EQ(f.call(name, window), "err \"Command " + name + " not found\"") << window;
        }
      }
    }
  }
}

// The commands with bodies, one row each: window, configured or not, the
// argument object, and the answer as the page receives it.
TEST(CommandFrame, BodiesAnswerAsThePageReceivesThem) {
  struct Row {
    std::string_view command;
    std::string_view window;
    bool configured;
    std::string_view args;
    std::string answer;  // "ok ..." or "err ..."; a trailing "*" matches a prefix
  };
  const Row rows[] = {
      {"State", "main", false, "{}", "err \"Command State not found\""},
      {"state ", "main", false, "{}", "err \"Command state  not found\""},
      {"state", "main", false, "{}", "ok {\"configured\":false,*"},
      {"logout", "main", false, "{}", std::string(not_configured)},
      {"logout", "main", true, "{}", "ok false"},
      {"sign_out", "main", false, "{}", std::string(not_configured)},
      {"sign_out", "main", true, "{}",
       R"(err {"deny_reason":null,"exit_code":2,"kind":"config","message":"configuration error: this is a company setup, not a personal account","path":null})"},
      {"take_pending", "main", false, "{}", "ok []"},
      {"cancel_open", "main", false, "{}", "err \"command cancel_open missing required key work\""},
      {"cancel_open", "main", false, R"({"work":"open-1"})", "ok null"},
      {"work_shown", "main", false, R"({"work":"open-1"})", "ok null"},
      {"lock_now", "main", true, "{}", "ok null"},
      {"onboard_cancel", "main", false, "{}", "ok null"},
      {"discard_pending_encryption_key", "main", false, "{}", "ok null"},
      {"password_strength", "main", false, R"({"password":"x"})",
       "err \"command password_strength missing required key inputs\""},
      {"password_strength", "main", false, R"({"password":"plum-orbit-canyon-47","inputs":["ana"]})",
       "ok {\"score\":*"},
      {"read_config_file", "main", false, R"({"path":"/nonexistent/config.toml"})",
       "err {\"deny_reason\":null,\"exit_code\":2,\"kind\":\"config\",*"},
      {"reveal", "main", false, R"({"path":"/etc/hostname"})",
       R"(err {"deny_reason":null,"exit_code":2,"kind":"other","message":"not a file produced by this app","path":null})"},
      {"reveal", "view-2", false, R"({"path":"/etc/hostname"})",
       R"(err {"deny_reason":null,"exit_code":2,"kind":"other","message":"not a file produced by this app","path":null})"},
      {"open_document", "main", false, R"({"path":"/etc/hostname"})",
       R"(err {"deny_reason":null,"exit_code":2,"kind":"other","message":"not a file produced by this app","path":null})"},
      {"view_check", "main", false, R"({"path":"/nonexistent/x.pdf"})", "ok {\"ok\":false,*"},
      {"input_check", "main", false, R"({"path":"/nonexistent/x.pdf"})",
       R"(ok {"ok":true,"office":false,"reason":null})"},
      {"input_check", "main", false, R"({"path":"/"})",
       R"(ok {"ok":false,"office":false,"reason":"input has no usable file name"})"},
      {"view_info", "view-4", false, R"({"id":5})",
       R"(err {"deny_reason":null,"exit_code":2,"kind":"other","message":"not your view","path":null})"},
      {"view_info", "view-5", false, R"({"id":5})",
       R"(err {"deny_reason":null,"exit_code":2,"kind":"other","message":"this view has been closed","path":null})"},
      {"view_info", "view-5", false, R"({"id":-5})",
       "err \"invalid args `id` for command `view_info`: invalid value: integer `-5`, expected u64\""},
      {"view_close", "view-9", false, "{}", "ok null"},
  };
  for (const bool configured : {false, true}) {
    ShellFixture f(configured ? std::optional(testing::company_config()) : std::nullopt);
    for (const Row& row : rows) {
      if (row.configured != configured) continue;
      const std::string got = f.call(row.command, row.window, row.args);
      if (row.answer.ends_with('*')) {
        EXPECT_TRUE(got.starts_with(row.answer.substr(0, row.answer.size() - 1)))
            << row.command << " " << row.args << ": " << got;
      } else {
        EXPECT_EQ(got, row.answer) << row.command << " " << row.args;
      }
    }
  }
}

// sign_out waits for the user's confirmation on the pool: while the prompt
// is up, the main thread still answers other commands; the first answer to
// arrive is theirs.
TEST(CommandFrame, TheSignOutConfirmationWaitsOffTheMainThread) {
  ShellFixture f(testing::company_config());
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<std::thread::id> prompted_on;
  f.prompt->while_prompting([&, released] {
    prompted_on.set_value(std::this_thread::get_id());
    released.wait();
  });
  CommandCall call;
  call.name = "sign_out";
  call.payload = JsonText{"{}"};
  call.window_label = call.webview_label = "main";
  call.origin = LocalOrigin{};
  call.responder = Responder(f.answers, "sign_out");
  f.router.route(std::move(call));  // returns at once
  EXPECT_NE(prompted_on.get_future().get(), std::this_thread::get_id());
  EXPECT_EQ(f.call("cancel_open", "main", R"({"work":"open-1"})"), "ok null");
  release.set_value();
  auto second = f.answers->wait_for(1);
  ASSERT_TRUE(second);
  EXPECT_TRUE(
      testing::answer_line(*second).starts_with("err {\"deny_reason\":null,\"exit_code\":2,\"kind\":\"config\""));
  EXPECT_EQ(f.prompt->reasons(), std::vector<std::string>{"remove your keys from this computer"});
}

// ---- secrets at the command boundary ----

// Every text left anywhere in a value, keys included.
void collect_texts(const json::Value& value, std::vector<std::string>& out) {
  if (const std::string* text = value.as_string()) {
    if (!text->empty()) out.push_back(*text);
  } else if (const json::Array* items = value.as_array()) {
    for (const json::Value& item : *items) collect_texts(item, out);
  } else if (const json::Object* members = value.as_object()) {
    for (const json::Member& member : *members) {
      if (!member.key.empty()) out.push_back(member.key);
      collect_texts(member.value, out);
    }
  }
}

std::vector<std::string> texts_left(const json::Value& value) {
  std::vector<std::string> out;
  collect_texts(value, out);
  return out;
}

std::string secret_for(std::string_view key) { return "secret-" + std::string(key); }

// An e-mail form whose challenge is refused before any request is made.
json::Value email_form_value() {
  return json::Object{
      {"email", "ann@example.com"}, {"password", "form-password"}, {"challenge", "x"}, {"code", "form-code"}};
}

// The argument object of a row: each secret a text of its own, every other
// argument of a plain type with a valid value (records but the e-mail form
// left out: they carry no secret).
json::Value arguments_with_secrets(const AppCommand& command) {
  json::Object members;
  for (const ArgSpec& spec : command.args) {
    if (spec.key.empty()) break;
    if (spec.type == Arg::secret) {
      members.push_back({std::string(spec.key), secret_for(spec.key)});
    } else if (spec.type == Arg::email_form) {
      members.push_back({std::string(spec.key), email_form_value()});
    } else if (const std::string valid = valid_value_for(spec.type); !valid.empty()) {
      members.push_back({std::string(spec.key), json::parse_value(valid).value()});
    }
  }
  return members;
}

std::vector<std::string> probe_findings;

// A body that returns at once, as one that fails early does.
Answer takes_nothing(Invocation&) { return null_answer(); }

// A body that takes each secret as its row says. (A plain reader stops on a
// secret: see CommandFrameDeathTest.ABodyThatReadsWhatItsRowDoesNotNameStops.)
Answer reads_every_secret(Invocation& call) {
  for (const ArgSpec& spec : *call.row) {
    if (spec.type != Arg::secret) continue;
    const crypto::SecretBytes secret = call.secret(spec.key);
    if (std::string_view(reinterpret_cast<const char*>(secret.data()), secret.size()) != secret_for(spec.key))
      probe_findings.push_back(std::string(spec.key) + " not given as a secret");
  }
  return null_answer();
}

// Over every row: whatever the body does, no argument text is left once it
// returns, and a secret reaches a body only through Invocation::secret.
TEST(CommandFrame, EverySecretArgumentIsWipedWhenTheBodyReturns) {
  ShellFixture f;
  std::set<std::string_view> take_secrets;
  for (const AppCommand& row : app_commands) {
    SCOPED_TRACE(row.name);
    for (const ArgSpec& spec : row.args)
      if (spec.type == Arg::secret || spec.type == Arg::email_form) take_secrets.insert(row.name);
    const json::Value args = arguments_with_secrets(row);
    for (const CommandBody body : {&takes_nothing, &reads_every_secret}) {
      probe_findings.clear();
      AppCommand probe = row;
      probe.body = body;
      probe.needs = Needs::nothing;  // the probes never call the client
      Invocation call{row.name, "main", args, *f.command_env, &row.args};
      EXPECT_EQ(testing::answer_line(run_body(probe, call)), "ok null");
      EXPECT_EQ(probe_findings, std::vector<std::string>{});
      EXPECT_EQ(texts_left(call.args), std::vector<std::string>{});
    }
  }
  // Every command that takes a password or code says so in its row.
  EXPECT_EQ(take_secrets,
            (std::set<std::string_view>{"change_password", "email_restore", "email_sign_up", "password_strength",
                                        "reset_password", "restore", "save_backup"}));
}

// The reader of each argument type, with a value of that type and what the
// body gets from it.
struct TypedRead {
  Arg type;
  std::string json;
  std::string read;  // as the probe below writes it
};

template <class T>
std::string encoded_default() {
  return json::encode(T{}).value();
}

const std::vector<TypedRead>& typed_reads() {
  static const std::vector<TypedRead> reads = {
      {Arg::text, R"("a text")", "a text"},
      {Arg::secret, R"("a secret")", "a secret"},
      {Arg::path, R"("/tmp/a file")", "/tmp/a file"},
      {Arg::flag, "true", "true"},
      {Arg::u32, "4294967295", "4294967295"},
      {Arg::u64, "18446744073709551615", "18446744073709551615"},
      {Arg::texts, R"(["a","b"])", "a|b"},
      {Arg::optional_text, R"("maybe")", "maybe"},
      {Arg::optional_path, R"("/tmp/maybe")", "/tmp/maybe"},
      {Arg::optional_i64, "-9", "-9"},
      {Arg::setup_form, encoded_default<app::SetupForm>(), "record"},
      {Arg::send_request, encoded_default<app::SendRequest>(), "record"},
      {Arg::onboard_request, encoded_default<app::OnboardRequest>(), "record"},
      {Arg::org_settings_form, encoded_default<app::OrgSettingsForm>(), "record"},
      {Arg::policy, encoded_default<app::Policy>(), "record"},
      {Arg::email_form, encoded_default<app::EmailForm>(), "record"},
      {Arg::personal_send_request, encoded_default<app::PersonalSendRequest>(), "record"},
      {Arg::update_file_request, encoded_default<app::UpdateFileRequest>(), "record"},
      {Arg::key_status, R"("retired")", "retired"},
      {Arg::pick, R"("config")", "record"},
  };
  return reads;
}

const TypedRead* typed_read_for(Arg type) {
  for (const TypedRead& read : typed_reads())
    if (read.type == type) return &read;
  return nullptr;
}

// What a body gets for `spec` when it reads the key by the row's own type.
std::string read_as_the_row_says(Invocation& call, const ArgSpec& spec) {
  const auto key = spec.key;
  switch (spec.type) {
    case Arg::text: return call.text(key);
    case Arg::secret: {
      const crypto::SecretBytes secret = call.secret(key);
      return std::string(reinterpret_cast<const char*>(secret.data()), secret.size());
    }
    case Arg::path: return call.path(key).string();
    case Arg::flag: return call.flag(key) ? "true" : "false";
    case Arg::u32: return std::to_string(call.u32(key));
    case Arg::u64: return std::to_string(call.u64(key));
    case Arg::texts: {
      std::string joined;
      for (const std::string& text : call.texts(key)) joined += (joined.empty() ? "" : "|") + text;
      return joined;
    }
    case Arg::optional_text: return call.optional_text(key).value_or("absent");
    case Arg::optional_path: return call.optional_path(key).value_or("absent").string();
    case Arg::optional_i64: {
      const auto value = call.optional_i64(key);
      return value ? std::to_string(*value) : "absent";
    }
    case Arg::setup_form: return (void)call.record<app::SetupForm>(key), "record";
    case Arg::send_request: return (void)call.record<app::SendRequest>(key), "record";
    case Arg::onboard_request: return (void)call.record<app::OnboardRequest>(key), "record";
    case Arg::org_settings_form: return (void)call.record<app::OrgSettingsForm>(key), "record";
    case Arg::policy: return (void)call.record<app::Policy>(key), "record";
    case Arg::email_form: return (void)call.record<app::EmailForm>(key), "record";
    case Arg::personal_send_request: return (void)call.record<app::PersonalSendRequest>(key), "record";
    case Arg::update_file_request: return (void)call.record<app::UpdateFileRequest>(key), "record";
    case Arg::key_status:
      return call.record<protocol::wire::KeyStatus>(key) == protocol::wire::KeyStatus::retired ? "retired" : "other";
    case Arg::pick: return (void)call.record<app::Pick>(key), "record";
    case Arg::i64: break;  // no reader takes a required i64: no row may use it
  }
  return "no reader";
}

// Over every row: each argument sent reaches the body whole through the
// reader of the type its row gives it, and every type a row uses has one.
TEST(CommandFrame, EveryRowsArgumentsReachTheBodyThroughTheirOwnReaders) {
  ShellFixture f;
  for (const AppCommand& command : app_commands) {
    SCOPED_TRACE(command.name);
    std::string sent;
    std::vector<std::string> expected;
    for (const ArgSpec& spec : command.args) {
      if (spec.key.empty()) break;
      const TypedRead* typed = typed_read_for(spec.type);
      ASSERT_NE(typed, nullptr) << spec.key << ": its type has no reader";
      sent += (sent.empty() ? "" : ",") + json_quote(spec.key) + ":" + typed->json;
      expected.push_back(std::string(spec.key) + "=" + typed->read);
    }
    auto read = read_command_args(command, JsonText{"{" + sent + "}"});
    ASSERT_TRUE(read) << read.error();
    Invocation call{command.name,   "main",        std::move(read->values),
                    *f.command_env, &command.args, std::move(read->records)};
    std::vector<std::string> got;
    for (const ArgSpec& spec : command.args) {
      if (spec.key.empty()) break;
      got.push_back(std::string(spec.key) + "=" + read_as_the_row_says(call, spec));
    }
    EXPECT_EQ(got, expected);
  }
}

// A body that asks for a key its row does not name, or by a reader of
// another type (a secret by a plain reader included), stops the process with
// the command, the key and both types, instead of reading an empty value.
TEST(CommandFrameDeathTest, ABodyThatReadsWhatItsRowDoesNotNameStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const ::tuq::testing::TempFolderAsTmpdir dying_children_folders;
  struct Case {
    std::string_view command;
    std::function<void(Invocation&)> body;
    std::string stop;
  };
  const Case cases[] = {
      {"open", [](Invocation& call) { (void)call.path("pth"); },
       "command open reads `pth` as path, which its row does not name"},
      {"state", [](Invocation& call) { (void)call.flag("configured"); },
       "command state reads `configured` as flag, which its row does not name"},
      {"open", [](Invocation& call) { (void)call.text("path"); },
       "command open reads `path` as text, which its row names as path"},
      {"open", [](Invocation& call) { (void)call.optional_text("outputDir"); },
       "command open reads `outputDir` as optional_text, which its row names as optional_path"},
      {"approve", [](Invocation& call) { (void)call.flag("requestId"); },
       "command approve reads `requestId` as flag, which its row names as text"},
      {"view_page", [](Invocation& call) { (void)call.u64("width"); },
       "command view_page reads `width` as u64, which its row names as u32"},
      {"audit_page", [](Invocation& call) { (void)call.u32("beforeSeq"); },
       "command audit_page reads `beforeSeq` as u32, which its row names as optional_i64"},
      {"password_strength", [](Invocation& call) { (void)call.text("inputs"); },
       "command password_strength reads `inputs` as text, which its row names as texts"},
      {"change_password", [](Invocation& call) { (void)call.text("current"); },
       "command change_password reads `current` as text, which its row names as secret"},
      {"restore", [](Invocation& call) { (void)call.optional_text("password"); },
       "command restore reads `password` as optional_text, which its row names as secret"},
      {"add_admin", [](Invocation& call) { (void)call.secret("subject"); },
       "command add_admin reads `subject` as secret, which its row names as text"},
      {"send_personal", [](Invocation& call) { (void)call.record<app::SendRequest>("req"); },
       "command send_personal reads `req` as send_request, which its row names as personal_send_request"},
      {"set_key_status", [](Invocation& call) { (void)call.record<protocol::wire::KeyStatus>("keyId"); },
       "command set_key_status reads `keyId` as key_status, which its row names as text"},
  };
  ShellFixture f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stop);
    const auto index = find_app_command(c.command);
    ASSERT_TRUE(index);
    const AppCommand& row = app_commands[*index];
    Invocation call{row.name, "main", arguments_with_secrets(row), *f.command_env, &row.args};
    EXPECT_DEATH(c.body(call), "fatal: " + c.stop);
  }
}

bool probe_ran = false;
Answer notes_it_ran(Invocation&) {
  probe_ran = true;
  return null_answer();
}

// A row whose body needs the client is answered before the body while none
// is loaded, and its arguments are wiped all the same; with a client the body
// runs holding it. A body that takes its own first step gets it from
// load_client.
TEST(CommandFrame, TheClientARowNeedsComesBeforeItsBody) {
  ShellFixture f;
  std::size_t needing = 0;
  for (const AppCommand& row : app_commands) {
    if (row.needs != Needs::client) continue;
    SCOPED_TRACE(row.name);
    ++needing;
    AppCommand probe = row;
    probe.body = &notes_it_ran;
    probe_ran = false;
    Invocation call{row.name, "main", arguments_with_secrets(row), *f.command_env, &row.args};
    EXPECT_EQ(testing::answer_line(run_body(probe, call)), not_configured);
    EXPECT_FALSE(probe_ran);
    EXPECT_EQ(texts_left(call.args), std::vector<std::string>{});
  }
  EXPECT_GT(needing, 0U);

  Invocation later{"file", "main", json::Object{}, *f.command_env, nullptr};
  EXPECT_EQ(testing::answer_line(*load_client(later)), not_configured);
  EXPECT_FALSE(later.service);

  ASSERT_TRUE(client::save_config(testing::company_config(), f.config_path));
  app::reload_client(*f.app);
  for (const AppCommand& row : app_commands) {
    if (row.needs != Needs::client) continue;
    AppCommand probe = row;
    probe.body = [](Invocation& call) {
      probe_ran = call.service != nullptr && call.client().config.org_id == "acme";
      return null_answer();
    };
    probe_ran = false;
    Invocation call{row.name, "main", arguments_with_secrets(row), *f.command_env, &row.args};
    EXPECT_EQ(testing::answer_line(run_body(probe, call)), "ok null") << row.name;
    EXPECT_TRUE(probe_ran) << row.name;
  }
  EXPECT_FALSE(load_client(later));
  EXPECT_TRUE(later.service);
}

// The commands that take a password or code, by their own bodies: each gets
// what was typed, and none is left in the arguments when the body returns.
TEST(CommandFrame, BodiesTakeTheirSecretsAndLeaveNoneBehind) {
  struct Row {
    std::string_view command;
    std::string answer;  // found in the answer line
  };
  const protocol::PasswordRating typed = protocol::check_password_strength(secret_for("password"), {});
  const std::string rated = app::write_answer(app::PasswordStrength{typed.score, typed.ok, typed.feedback}).value();
  const Row rows[] = {
      {"change_password", std::string(not_configured)},
      {"email_restore", "ok null"},  // the backup dialog cancelled
      {"email_sign_up", "\"message\":\"ask for a new code\""},
      {"password_strength", "ok " + rated},  // the typed password's rating
      {"reset_password", "\"message\":\"ask for a new code\""},
      {"restore", "ok null"},      // the backup dialog cancelled
      {"save_backup", "ok null"},  // the save dialog cancelled
  };
  ShellFixture f;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.command);
    const auto index = find_app_command(r.command);
    ASSERT_TRUE(index);
    const AppCommand& row = app_commands[*index];
    json::Value args = arguments_with_secrets(row);
    if (r.command == "reset_password") {
      // A challenge that is refused before anything is sent.
      json::Object* members = args.as_object();
      ASSERT_NE(members, nullptr);
      for (json::Member& member : *members)
        if (member.key == "challenge") member.value = "not hex";
    }
    auto read = read_command_args(row, JsonText{json::to_json(args).value()});
    ASSERT_TRUE(read) << "the row takes these arguments";
    // A form's password and code live on only in the parsed record.
    const std::vector<std::string> read_texts = texts_left(read->values);
    for (const std::string_view form_secret : {"form-password", "form-code"})
      EXPECT_EQ(std::count(read_texts.begin(), read_texts.end(), form_secret), 0) << form_secret;
    Invocation call{row.name, "main", std::move(read->values), *f.command_env, &row.args, std::move(read->records)};
    const std::string answer = testing::answer_line(run_body(row, call));
    EXPECT_NE(answer.find(r.answer), std::string::npos) << answer;
    EXPECT_EQ(texts_left(call.args), std::vector<std::string>{});
  }
}

// Secrets as the page types them, known to the test only masked: random
// letters, as long as a short code (kept inside a text object) and as long as
// a password (kept on the heap).
struct TypedSecrets {
  std::string json;  // the page's argument text; wiped once read
  std::vector<::tuq::testing::MaskedSecret> masked;
};

// Appends `length` random letters to `out` and remembers them masked.
void type_secret(std::string& out, std::size_t length, TypedSecrets& typed) {
  crypto::SecretBytes random(length);
  crypto::system_random().fill(random.mutable_view());
  ::tuq::testing::MaskedSecret secret;
  for (std::size_t i = 0; i < length; ++i) {
    const auto letter = static_cast<std::uint8_t>('a' + random[i] % 26);
    out.push_back(static_cast<char>(letter));
    secret.masked.push_back(static_cast<std::uint8_t>(letter ^ secret.mask));
  }
  typed.masked.push_back(std::move(secret));
}

// The row's arguments with a fresh secret for each secret and each of the
// e-mail form's password and code, written into room reserved up front so
// that the test's own text leaves no copy behind.
TypedSecrets typed_arguments(const AppCommand& command, std::size_t length) {
  TypedSecrets typed;
  typed.json.reserve(4096);
  typed.json += '{';
  for (const ArgSpec& spec : command.args) {
    if (spec.key.empty()) break;
    const std::size_t before = typed.json.size();
    if (typed.json.size() > 1) typed.json += ',';
    typed.json += '"' + std::string(spec.key) + "\":";
    if (spec.type == Arg::secret) {
      typed.json += '"';
      type_secret(typed.json, length, typed);
      typed.json += '"';
    } else if (spec.type == Arg::email_form) {
      typed.json += R"({"email":"ann@example.com","password":")";
      type_secret(typed.json, length, typed);
      typed.json += R"(","first_name":"Ann","challenge":"x","code":")";
      type_secret(typed.json, length, typed);
      typed.json += R"("})";
    } else if (const std::string valid = valid_value_for(spec.type); !valid.empty()) {
      typed.json += valid;
    } else {
      typed.json.resize(before);
    }
  }
  typed.json += '}';
  return typed;
}

// A body that takes every secret and the e-mail form as the real bodies do.
Answer takes_every_secret(Invocation& call) {
  for (const ArgSpec& spec : *call.row) {
    if (spec.type == Arg::secret) {
      const crypto::SecretBytes secret = call.secret(spec.key);
    } else if (spec.type == Arg::email_form) {
      const app::EmailForm form = call.record<app::EmailForm>(spec.key);
    }
  }
  return null_answer();
}

// No copy of a typed secret is left in this process's memory once its
// command has returned: not in the page's text, the parsed value, the texts
// the records are read back from, nor the room a growing value leaves.
TEST(CommandFrame, NoTypedSecretIsLeftInMemoryOnceItsCommandReturns) {
  ShellFixture f;
  for (const std::string_view name : {"email_restore", "email_sign_up", "save_backup", "restore", "change_password"}) {
    for (const std::size_t length : {std::size_t{12}, std::size_t{24}}) {
      SCOPED_TRACE(std::string(name) + ", " + std::to_string(length) + " letters");
      const auto index = find_app_command(name);
      ASSERT_TRUE(index);
      const AppCommand& row = app_commands[*index];
      TypedSecrets typed = typed_arguments(row, length);
      ASSERT_FALSE(typed.masked.empty());
      {
        // The page's text moves into the payload, as the bridge hands it over.
        CallPayload payload{JsonText{std::move(typed.json)}};
        auto read = read_command_args(row, payload);
        std::string& text = std::get<JsonText>(payload).text;
        crypto::wipe(crypto::MutableByteView(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
        ASSERT_TRUE(read) << read.error();
        AppCommand probe = row;
        probe.body = &takes_every_secret;
        probe.needs = Needs::nothing;
        Invocation call{row.name, "main", std::move(read->values), *f.command_env, &row.args, std::move(read->records)};
        EXPECT_EQ(testing::answer_line(run_body(probe, call)), "ok null");
      }
      const auto scans = ::tuq::testing::scan_own_memory(typed.masked);
      ASSERT_TRUE(scans);
      for (const ::tuq::testing::MemoryScan& scan : *scans) {
        ASSERT_GT(scan.bytes_read, 0U);
        std::string places;
        for (const std::string& place : scan.places) places += "\n  " + place;
        EXPECT_EQ(scan.copies, 0U) << places;
      }
    }
  }
}

// The typed password rated as the page shows it: too long is refused with
// its advice, and the user's own names and address count against it.
TEST(CommandFrame, PasswordStrengthRatesWhatWasTypedAgainstTheUsersTexts) {
  const std::vector<std::string> own_texts = {"Ana", "Lima", "analima@example.org"};
  const protocol::PasswordRating with_texts = protocol::check_password_strength("analima-example-2024", own_texts);
  struct Case {
    std::string_view what;
    std::string args;
    app::PasswordStrength rated;
  };
  const Case cases[] = {
      {"longer than 128 characters",
       R"({"password":")" + std::string(200, 'x') + R"(","inputs":[]})",
       {0, false, {"Use at most 128 characters."}}},
      {"built from the user's texts",
       R"({"password":"analima-example-2024","inputs":["Ana","Lima","analima@example.org"]})",
       {with_texts.score, with_texts.ok, with_texts.feedback}},
  };
  ShellFixture f;
  for (const Case& c : cases)
    EXPECT_EQ(f.call("password_strength", "main", c.args), "ok " + app::write_answer(c.rated).value()) << c.what;
}

TEST(WorkerPool, SizedForTheMachineAndGrowsWhenEveryWorkerIsBusy) {
  EXPECT_EQ(WorkerPool().core_workers(), std::max<std::size_t>(2, std::thread::hardware_concurrency()));
  WorkerPool pool(2, 6, std::chrono::milliseconds(50));
  // More waiting tasks than workers: each still starts.
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<std::size_t> started{0};
  for (int i = 0; i < 5; ++i)
    pool.submit([&, released] {
      ++started;
      released.wait();
    });
  // Generous deadlines: they only end a wait that would never end.
  const auto until = [](auto done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  until([&] { return started.load() == 5; });
  EXPECT_EQ(started.load(), 5u);
  EXPECT_GE(pool.threads(), 5u);
  EXPECT_LE(pool.threads(), 6u);
  release.set_value();
  // The extra workers end once idle; the two of the machine's share stay.
  until([&] { return pool.threads() <= 2; });
  EXPECT_EQ(pool.threads(), 2u);
}

}  // namespace
}  // namespace tuq::shell
