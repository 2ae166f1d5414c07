/*
 * Follows an application command from the interface's scripts to the text that carries its answer
 * back. The names in the scripts, in the command table and in the permission manifest have to be
 * one and the same set. A routed call passes the permission gate first and reaches a bound body
 * after that; its responder then hands one answer to the channel, which the tests replace by a
 * recording one. The last tests cover how answers and events are quoted into script text, which
 * call ids are taken and which addresses count as own pages.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <set>
#include <sstream>

#include "tuq/shell/dispatcher.hpp"
#include "tuq/shell/origin.hpp"
#include "tuq/shell/permissions.hpp"

namespace tuq::shell {
namespace {

// Every application command the interface's scripts call, by the name they
// pass to the command wrapper.
std::set<std::string> commands_called_by_interface() {
  std::set<std::string> names;
  // The iterator is kept by hand because skipping a folder is a call on the iterator itself, which
  // a range-for loop does not expose.
  for (auto it = std::filesystem::recursive_directory_iterator(TUQ_UI_DIR); it != std::filesystem::end(it); ++it) {
    const auto& entry = *it;
    // The page tests' own packages are not the interface.
    if (entry.is_directory() && entry.path().filename() == "node_modules") {
      it.disable_recursion_pending();
      continue;
    }
    if (entry.path().extension() != ".js") continue;
    std::ifstream in(entry.path());
    std::ostringstream buffer;
    buffer << in.rdbuf();
    const std::string text = buffer.str();
    // This is a text search and not a parse, so a name is found where it is a single-quoted
    // literal directly after the parenthesis. For call('state') the opener is 6 characters long,
    // so the name starts at the "s" and ends before the next quote.
    for (const std::string_view opener : {"call('", "callNativeCommand('"}) {
      for (auto at = text.find(opener); at != std::string::npos; at = text.find(opener, at + 1)) {
        const auto start = at + opener.size();
        const auto end = text.find('\'', start);
        const std::string name = text.substr(start, end - start);
        // Only application commands: the shell's own are "plugin:" keys.
        if (!name.starts_with("plugin:")) names.insert(name);
      }
    }
  }
  return names;
}

// Set equality works in both directions: a script that calls an unknown command fails, and so does
// a row that no script calls. The size check comes first because a set would hide two rows with
// one name.
TEST(CommandNames, MatchTheInterfaceAndTheAppManifest) {
  std::set<std::string> list;
  for (const auto& c : app_commands) list.emplace(c.name);
  EXPECT_EQ(list.size(), app_commands.size()) << "two rows have one name";
  EXPECT_EQ(commands_called_by_interface(), list);

  std::set<std::string> manifest;
  const auto catalogue = build_permission_catalogue();
  // A command counts as known to the manifest whether a permission allows or denies it, so both
  // lists are collected.
  for (const auto& [id, entry] : catalogue.at("__app-acl__").permissions) {
    for (const auto& c : entry.commands_allowed) manifest.insert(c);
    for (const auto& c : entry.commands_denied) manifest.insert(c);
  }
  EXPECT_EQ(manifest, list);
}

// A hit gives the row's index in the table. The misses include the empty name, other case and a
// trailing blank, none of which may be tidied into a match.
TEST(CommandNames, LookupIsExact) {
  // Every row by its own name, whatever its length: the table alone decides.
  for (std::size_t row = 0; row < app_commands.size(); ++row) {
    EXPECT_EQ(find_app_command(app_commands[row].name), row) << app_commands[row].name;
  }
  for (const char* miss : {"", "pic", "State", "state ", "open_documents", "discard_pending_encryption_keys"}) {
    EXPECT_FALSE(find_app_command(miss)) << miss;
  }
}

// Keeps the answers in the order of delivery, so a test can look at the latest one and also count
// them.
class RecordingChannel final : public ReplyChannel {
 public:
  void deliver(Answer answer) override { answers.push_back(std::move(answer)); }
  std::vector<Answer> answers;
};

// Joins the real permission catalogue and access list with an empty dispatcher; each test binds
// the bodies it needs.
struct Harness {
  std::shared_ptr<RecordingChannel> channel = std::make_shared<RecordingChannel>();
  AccessAuthority authority{build_permission_catalogue(), *build_access_list()};
  Dispatcher dispatcher;

  CommandCall call(std::string name, std::string window) {
    CommandCall c;
    c.name = name;
    c.payload = JsonText{"{}"};
    c.window_label = window;
    c.webview_label = window;
    c.origin = LocalOrigin{};
    // The responder gets the command's name as well, because it words its own error when a call is
    // dropped without an answer.
    c.responder = Responder(channel, name);
    return c;
  }
  // Needs at least one answer, and the latest must be an error; std::get throws if it is of
  // another kind.
  std::string last_error() const { return std::get<AnswerError>(channel->answers.back()).json; }
};

// The two bodies are first called from the window that lacks the permission, and `ran` has to stay
// 0. With the windows exchanged both run, which shows that the refusals came from the gate and not
// from a missing body.
TEST(CommandRouter, GateRunsBeforeTheDispatcher) {
  Harness h;
  int ran = 0;
  ASSERT_TRUE(h.dispatcher.bind("view_page", [&](CommandCall c) {
    ++ran;
    c.responder.bytes({1, 2, 3});
  }));
  ASSERT_TRUE(h.dispatcher.bind("state", [&](CommandCall c) {
    ++ran;
    // The gate passes on the grants that matched, so a body can see under which ones it runs.
    EXPECT_EQ(c.grants.size(), 1u);
    c.responder.value("{\"ok\":true}");
  }));
  // A body can be bound only to a name in the command table.
  EXPECT_FALSE(h.dispatcher.bind("no_such", [](CommandCall) {}));
  ShellCommands shell;
  shell["plugin:app|version"] = [](CommandCall c) { c.responder.value("\"0.1.8\""); };
  const CommandRouter router(h.authority, h.dispatcher, std::move(shell));

  router.route(h.call("view_page", "main"));
  EXPECT_EQ(h.last_error(), "\"Command view_page not allowed by ACL\"");
  router.route(h.call("state", "view-1"));
  EXPECT_EQ(h.last_error(), "\"Command state not allowed by ACL\"");
  EXPECT_EQ(ran, 0);

  router.route(h.call("view_page", "view-1"));
  EXPECT_EQ(std::get<AnswerBytes>(h.channel->answers.back()).bytes, (BridgeBytes{1, 2, 3}));
  router.route(h.call("state", "main"));
  EXPECT_EQ(std::get<AnswerValue>(h.channel->answers.back()).json, "{\"ok\":true}");
  EXPECT_EQ(ran, 2);

  router.route(h.call("whoami", "main"));  // granted, but no body in this build
  EXPECT_EQ(h.last_error(), "\"Command whoami not found\"");
  router.route(h.call("plugin:app|version", "main"));
  EXPECT_EQ(std::get<AnswerValue>(h.channel->answers.back()).json, "\"0.1.8\"");
  // The main window may call this one, but the shell map has no body for it, hence "not found".
  // The next call is the reverse: a body exists, but the viewer window may not call it, so the
  // gate answers.
  router.route(h.call("plugin:app|name", "main"));
  EXPECT_EQ(h.last_error(), "\"Command plugin:app|name not found\"");
  router.route(h.call("plugin:app|version", "view-1"));
  EXPECT_EQ(h.last_error(), "\"Command plugin:app|version not allowed by ACL\"");
  // Eight calls were routed and eight answers arrived, so no call was answered twice or left open.
  EXPECT_EQ(h.channel->answers.size(), 8u);
}

// The inner scopes matter, because the destructor is what answers for an unanswered call. The
// second value is discarded, so the first responder adds one answer and the dropped one adds its
// error.
TEST(Responder, AnswersOnceAndNeverLeavesACallHanging) {
  auto channel = std::make_shared<RecordingChannel>();
  {
    Responder r(channel, "state");
    r.value("1");
    r.value("2");
    EXPECT_TRUE(r.answered());
  }
  { Responder dropped(channel, "send"); }
  ASSERT_EQ(channel->answers.size(), 2u);
  EXPECT_EQ(std::get<AnswerValue>(channel->answers[0]).json, "1");
  EXPECT_EQ(std::get<AnswerError>(channel->answers[1]).json, "\"Command send gave no answer\"");
}

// Bytes travel as base64: 0, 1, 2 become "AAEC" and 255 becomes "/w==". The function name in front
// of && makes the script do nothing on a page where the function is not defined.
TEST(Bridge, ReplyEnvelopeAndQuoting) {
  EXPECT_EQ(reply_envelope(AnswerValue{"null"}), "{\"ok\":null}");
  EXPECT_EQ(reply_envelope(AnswerError{"{\"kind\":\"io\"}"}), "{\"err\":{\"kind\":\"io\"}}");
  EXPECT_EQ(reply_envelope(AnswerBytes{{0, 1, 2, 255}}), "{\"bytes\":\"AAEC/w==\"}");
  EXPECT_EQ(reply_envelope(AnswerBytes{{}}), "{\"bytes\":\"\"}");
  EXPECT_EQ(json_quote("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\u0001\"");
  EXPECT_EQ(event_script("open-file", "null"),
            "window.__TUQ_DELIVER__ && window.__TUQ_DELIVER__(\"open-file\", \"null\");");
  // A payload that is not JSON stays inside the string literal: the bridge's
  // parse refuses it, nothing of it runs.
  EXPECT_EQ(event_script("open-progress", "0); fetch('https://evil.example/'); ("),
            "window.__TUQ_DELIVER__ && window.__TUQ_DELIVER__(\"open-progress\", "
            "\"0); fetch('https://evil.example/'); (\");");
  EXPECT_EQ(event_script("e", R"({"s":"\"});alert(1);//"})"),
            R"(window.__TUQ_DELIVER__ && window.__TUQ_DELIVER__("e", "{\"s\":\"\\\"});alert(1);//\"}");)");
  // An answer is quoted the same way, whatever a command put in it.
  EXPECT_EQ(answer_script(7, reply_envelope(AnswerError{json_quote("\"));alert(1);//")})),
            R"(window.__TUQ_ANSWER__ && window.__TUQ_ANSWER__(7, "{\"err\":\"\\\"));alert(1);//\"}");)");
  EXPECT_EQ(answer_script(9007199254740991, reply_envelope(AnswerBytes{{255}})),
            R"(window.__TUQ_ANSWER__ && window.__TUQ_ANSWER__(9007199254740991, "{\"bytes\":\"/w==\"}");)");
}

// Ids arrive as doubles, and whole numbers from 0 to 2^53 - 1 are taken. 2^53 itself is refused
// because 2^53 + 1 rounds to it, so two calls could share an id. 1099511627776 is 2^40, which
// shows that ids are not cut to 32 bits.
TEST(Bridge, OnlyTheBridgeScriptsCallIdsAreTaken) {
  const struct {
    double given;
    std::optional<std::uint64_t> id;
  } cases[] = {
      {0, 0},
      {1099511627776.0, 1099511627776},
      {9007199254740991.0, 9007199254740991},
      {9007199254740992.0, std::nullopt},  // past the doubles that count one by one
      {-1, std::nullopt},
      {1.5, std::nullopt},
      {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
      {std::numeric_limits<double>::infinity(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(call_id_of(c.given), c.id) << c.given;
}

TEST(PageOrigin, OnlyTheOwnSchemeAndHostAreOwnPages) {
  EXPECT_EQ(page_url("viewer.html?id=3"), "tuq://localhost/viewer.html?id=3");
  const struct {
    const char* url;
    bool own;
  } cases[] = {
      {"tuq://localhost/index.html", true}, {"tuq://localhost", true},         {"tuq://localhost?x", true},
      {"tuq://localhost#top", true},        {"tuq://localhost.evil/", false},  {"tuq://localhost@evil/", false},
      {"tuq://localhost:8080/", false},     {"tuq://other/index.html", false}, {"TUQ://localhost/", false},
      {"http://localhost/", false},         {"file:///etc/hostname", false},   {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_own_page(c.url), c.own) << c.url;
}

}  // namespace
}  // namespace tuq::shell
