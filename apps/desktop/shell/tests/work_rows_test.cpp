// The rows of the opens and sends the shell runs, which a page loaded again,
// or one that drew another screen over the work, asks for: each under the id
// the page gave it, with an open's steps so far and, once it has ended, its
// answer; each step and each end is also an event that names the work. Two
// opens waiting for their senders' approval at once are stopped one by one.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "shell_fixture.hpp"
#include "tuq/json/value.hpp"
#include "tuq/shell/running_work.hpp"
#include "view_sender.hpp"

namespace tuq::shell {
namespace {

namespace fs = std::filesystem;

app::OpenProgress step(std::string step, std::uint8_t index, std::string work) {
  return {.step = std::move(step), .index = index, .sender = std::nullopt, .work = std::move(work)};
}

TEST(WorkRows, EachOpenAndSendHasARowUntilAPageHasShownItsEnd) {
  RunningWork running;
  RunningWork::Held open = running.begin(Writes::opened_file, {.work = "open-1", .path = "/in/a.tuq"});
  std::optional<RunningWork::Held> send = running.begin(Writes::sent_file, {.work = "send-1", .path = "/in/r.txt"});
  // A save is short and has no screen of its own; an id already running is
  // another work's, whose steps must stay on their own screen.
  const RunningWork::Held save = running.begin(Writes::saved_file, {.work = "save-1", .path = "/in/x"});
  RunningWork::Held twice = running.begin(Writes::opened_file, {.work = "open-1", .path = "/in/b.tuq"});
  const RunningWork::Held unnamed = running.begin(Writes::opened_file, {});
  EXPECT_EQ(running.counts(), (RunningWork::Counts{.opens = 3, .sends = 1, .saves = 1}));

  running.add_step("open-1", step("verifying", 1, "open-1"));
  running.add_step("nobody", step("verifying", 1, "nobody"));
  EXPECT_EQ(write_work_rows(running.rows()),
            R"([{"work":"open-1","kind":"open","path":"/in/a.tuq","steps":[{"step":"verifying","index":1,)"
            R"("sender":null,"work":"open-1"}],"outcome":null},)"
            R"({"work":"send-1","kind":"send","path":"/in/r.txt","steps":[],"outcome":null}])");

  // The end is kept and the count given back in one step.
  const auto ended = running.finish(std::move(open), AnswerError{R"({"kind":"cancelled"})"});
  ASSERT_TRUE(ended);
  EXPECT_EQ(write_work_row(*ended),
            R"({"work":"open-1","kind":"open","path":"/in/a.tuq","steps":[{"step":"verifying","index":1,)"
            R"("sender":null,"work":"open-1"}],"outcome":{"err":{"kind":"cancelled"}}})");
  EXPECT_EQ(running.counts(), (RunningWork::Counts{.opens = 2, .sends = 1, .saves = 1}));
  EXPECT_FALSE(running.finish(std::move(twice), AnswerValue{"null"})) << "the second open of one id has no row";
  EXPECT_EQ(running.counts().opens, 1U);

  // The ended open is listed until a page says it showed it, however often
  // pages ask; a running work's row stays whatever a page says of it.
  for (int asked = 0; asked < 2; ++asked) {
    const std::vector<WorkRow> rows = running.rows();
    ASSERT_EQ(rows.size(), 2U);
    EXPECT_EQ(rows[0].work, "open-1");
    EXPECT_TRUE(rows[0].outcome);
  }
  running.shown("send-1");
  running.shown("open-1");
  std::vector<WorkRow> rows = running.rows();
  ASSERT_EQ(rows.size(), 1U);
  EXPECT_EQ(rows[0].work, "send-1");
  // A send whose call never answered leaves nothing to show.
  send.reset();
  EXPECT_TRUE(running.rows().empty());

  // An id may be given again once its work has ended.
  (void)running.finish(running.begin(Writes::opened_file, {.work = "open-1", .path = "/in/c.tuq"}), AnswerValue{"{}"});
  const RunningWork::Held third = running.begin(Writes::opened_file, {.work = "open-1", .path = "/in/d.tuq"});
  rows = running.rows();
  ASSERT_EQ(rows.size(), 1U);
  EXPECT_EQ(rows[0].path, "/in/d.tuq");
  EXPECT_FALSE(rows[0].outcome);
}

// While no page says it showed them, the sixteen newest ended rows are kept
// and older ones go; a row still running is never dropped for them.
TEST(WorkRows, TheSixteenNewestEndedRowsAreKept) {
  RunningWork running;
  const RunningWork::Held still_running = running.begin(Writes::opened_file, {.work = "running", .path = "/in/r"});
  for (int n = 1; n <= 18; ++n) {
    const std::string id = "open-" + std::to_string(n);
    RunningWork::Held held = running.begin(Writes::opened_file, {.work = id, .path = "/in/" + id});
    ASSERT_TRUE(running.finish(std::move(held), AnswerValue{"null"}));
  }
  std::vector<std::string> kept;
  for (const WorkRow& row : running.rows()) kept.push_back(row.work);
  std::vector<std::string> expected = {"running"};
  for (int n = 3; n <= 18; ++n) expected.push_back("open-" + std::to_string(n));
  EXPECT_EQ(kept, expected);
}

// A page loaded again during an open reads the rows while the open's steps
// arrive: reads go on beside the steps until the open's end, and one of them
// begins only after the first step was added, whatever the threads' pace.
// Each must find the steps so far, whole and in their order.
TEST(WorkRows, RowsReadWhileStepsArriveHoldTheStepsSoFar) {
  constexpr std::size_t step_count = 1000;
  RunningWork running;
  RunningWork::Held held = running.begin(Writes::opened_file, {.work = "open-1", .path = "/in/a.tuq"});
  std::atomic<std::size_t> reads{0};
  const auto wait_for_reads = [&](std::size_t count) {
    for (std::size_t now = reads.load(); now < count; now = reads.load()) reads.wait(now);
  };
  std::thread writer([&] {
    for (std::size_t index = 0; index < step_count; ++index) {
      running.add_step("open-1", step("verifying", static_cast<std::uint8_t>(index % 7), "open-1"));
      // The read after the one under way, if any, begins after this step.
      if (index == 0) wait_for_reads(reads.load() + 2);
    }
    (void)running.finish(std::move(held), AnswerValue{"null"});
  });
  std::size_t seen = 0;
  bool in_order = true;
  for (bool ended = false; !ended && in_order;) {
    const std::vector<WorkRow> rows = running.rows();
    reads.fetch_add(1);
    reads.notify_all();
    in_order = rows.size() == 1 && rows[0].steps.size() >= seen;
    if (!in_order) break;
    const std::vector<app::OpenProgress>& steps = rows[0].steps;
    for (std::size_t index = 0; in_order && index < steps.size(); ++index) in_order = steps[index].index == index % 7;
    seen = steps.size();
    ended = rows[0].outcome.has_value();
  }
  // A reader that stopped early leaves the writer waiting for its next read.
  reads.store(std::numeric_limits<std::size_t>::max());
  reads.notify_all();
  writer.join();
  EXPECT_TRUE(in_order) << "a read found the rows or their steps cut, or out of their order";
  EXPECT_EQ(seen, step_count);
}

TEST(WorkRows, TheWorkOfACallIsReadFromItsArguments) {
  struct Case {
    const char* name;
    CallPayload payload;
    WorkLabel label;
  };
  const Case cases[] = {
      {"an open", JsonText{R"({"path":"/in/a.tuq","outputDir":null,"work":"open-7"})"}, {"open-7", "/in/a.tuq"}},
      {"a send", JsonText{R"({"req":{"input":"/in/r.txt","to":[]},"work":"send-2"})"}, {"send-2", "/in/r.txt"}},
      {"no id", JsonText{R"({"path":"/in/a.tuq"})"}, {"", "/in/a.tuq"}},
      {"an id that is no text", JsonText{R"({"path":"/in/a.tuq","work":7})"}, {"", "/in/a.tuq"}},
      {"no object", JsonText{"[1]"}, {}},
      {"bytes", BridgeBytes{1, 2}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const WorkLabel label = work_label(c.payload);
    EXPECT_EQ(label.work, c.label.work);
    EXPECT_EQ(label.path, c.label.path);
  }
}

std::string row_text(const json::Value& object, std::string_view key) {
  const json::Value* value = object.find(key);
  const std::string* text = value != nullptr ? value->as_string() : nullptr;
  return text != nullptr ? *text : std::string("(none)");
}

class WorkThroughTheDispatcher : public ::testing::Test {
 protected:
  // Routes a call with an answer channel of its own: its answer comes when
  // the work ends, whatever the calls made meanwhile answer.
  std::future<std::string> start(std::string name, std::string args) {
    auto answers = std::make_shared<testing::AnswerLog>();
    CommandCall call;
    call.name = std::move(name);
    call.payload = JsonText{std::move(args)};
    call.window_label = "main";
    call.webview_label = "main";
    call.origin = LocalOrigin{};
    call.responder = Responder(answers, call.name);
    f.router.route(std::move(call));
    return std::async(std::launch::async, [answers] {
      auto answer = answers->wait_for(0);
      return answer ? testing::answer_line(*answer) : std::string("no answer");
    });
  }

  // Waits for an event that holds every text given, keeping every event seen.
  bool wait_for_event(std::initializer_list<std::string_view> parts) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      for (std::string& event : f.events.taken()) seen.push_back(std::move(event));
      for (const std::string& event : seen) {
        bool all = true;
        for (std::string_view part : parts) all = all && event.find(part) != std::string::npos;
        if (all) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  test::TestService service;
  testing::ShellFixture f;
  testing::TempFolder sender_folder;
  client::testing::MemoryKeychain sender_keychain;
  std::vector<std::string> seen;
};

TEST_F(WorkThroughTheDispatcher, TwoOpensWaitingForApprovalEachHaveTheirStepsAndTheirStop) {
  auto sender = testing::sign_up_by_email(service, {sender_folder / "config.toml", sender_folder / "session.json"},
                                          sender_keychain.keychain, "ana@example.org");
  ASSERT_TRUE(sender) << sender.error();
  auto account = testing::sign_up_by_email(service, f.app->paths, f.keychain.keychain, "bob@example.org");
  ASSERT_TRUE(account) << account.error();
  app::reload_client(*f.app);
  std::vector<fs::path> files;
  for (const char* name : {"notes2.tuq", "notes3.tuq"}) {
    files.push_back(f.folder / name);
    auto sent = testing::send_file(sender->client, "bob@example.org", false, "for bob", files.back(), false, true);
    ASSERT_TRUE(sent) << sent.error();
  }
  const std::string out = json_quote((f.folder / "out").string());
  auto first =
      start("open", R"({"path":)" + json_quote(files[0].string()) + R"(,"artifactId":")" +
                        testing::checked_artifact_hex(files[0]) + R"(","outputDir":)" + out + R"(,"work":"open-a"})");
  ASSERT_TRUE(wait_for_event({"open-progress", R"("step":"awaiting_approval")", R"("work":"open-a")"}));
  auto second =
      start("open", R"({"path":)" + json_quote(files[1].string()) + R"(,"artifactId":")" +
                        testing::checked_artifact_hex(files[1]) + R"(","outputDir":)" + out + R"(,"work":"open-b"})");
  ASSERT_TRUE(wait_for_event({"open-progress", R"("step":"awaiting_approval")", R"("work":"open-b")"}));
  for (const std::string& event : seen) {
    EXPECT_TRUE(event.find(R"("work":"open-a")") != std::string::npos ||
                event.find(R"("work":"open-b")") != std::string::npos)
        << "every step names its open: " << event;
  }

  // What a page loaded now is told: both opens, each with its own steps.
  const auto rows = json::parse_value(f.call("running_work", "main").substr(3));
  ASSERT_TRUE(rows && rows->as_array() != nullptr);
  const json::Array& listed = *rows->as_array();
  ASSERT_EQ(listed.size(), 2U);
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const std::string work = row_text(listed[i], "work");
    EXPECT_EQ(work, i == 0 ? "open-a" : "open-b");
    EXPECT_EQ(row_text(listed[i], "path"), files[i].string());
    const json::Value* outcome = listed[i].find("outcome");
    EXPECT_TRUE(outcome != nullptr && outcome->is_null());
    const json::Value* steps = listed[i].find("steps");
    const json::Array* reached = steps != nullptr ? steps->as_array() : nullptr;
    ASSERT_TRUE(reached != nullptr && !reached->empty());
    EXPECT_EQ(row_text(reached->back(), "step"), "awaiting_approval");
    for (std::size_t at = 0; at < reached->size(); ++at) EXPECT_EQ(row_text((*reached)[at], "work"), work);
  }

  // Stopping the second leaves the first waiting.
  EXPECT_EQ(f.call("cancel_open", "main", R"({"work":"open-b"})"), "ok null");
  const std::string stopped = second.get();
  EXPECT_TRUE(stopped.starts_with(R"(err {)") && stopped.find(R"("kind":"cancelled")") != std::string::npos) << stopped;
  ASSERT_TRUE(wait_for_event({"work-ended", R"("work":"open-b")", R"("outcome":{"err":)"}));
  EXPECT_EQ(first.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_EQ(f.dispatcher.running_work().counts().opens, 1U);

  EXPECT_EQ(f.call("cancel_open", "main", R"({"work":"open-a"})"), "ok null");
  EXPECT_TRUE(first.get().find(R"("kind":"cancelled")") != std::string::npos);
  ASSERT_TRUE(wait_for_event({"work-ended", R"("work":"open-a")"}));
  // Each end is listed until a page says it showed it.
  const std::string ended = f.call("running_work", "main");
  EXPECT_TRUE(ended.find(R"("work":"open-a")") != std::string::npos) << ended;
  EXPECT_TRUE(ended.find(R"("work":"open-b")") != std::string::npos) << ended;
  EXPECT_EQ(f.call("work_shown", "main", R"({"work":"open-a"})"), "ok null");
  EXPECT_EQ(f.call("work_shown", "main", R"({"work":"open-b"})"), "ok null");
  EXPECT_EQ(f.call("running_work", "main"), "ok []");
  EXPECT_FALSE(fs::exists(f.folder / "out" / "plan.txt"));
}

// Whoever hears that a work ended, the page or a restart asking what runs,
// finds it no longer counted: the count is read as the event goes out. An
// open of a file that isn't there ends at once.
TEST_F(WorkThroughTheDispatcher, AWorkIsNoLongerCountedOnceItsEndIsTold) {
  std::mutex mutex;
  std::vector<RunningWork::Counts> heard;
  f.events.heard = [&](std::string_view event) {
    if (event != work_ended_event) return;
    const RunningWork::Counts counts = f.dispatcher.running_work().counts();
    const std::lock_guard lock(mutex);
    heard.push_back(counts);
  };
  for (int run = 0; run < 200; ++run) {
    const std::string work = "open-" + std::to_string(run);
    auto answer = start("open", R"({"path":"/nonexistent/a.tuq","artifactId":")" + std::string(64, 'a') +
                                    R"(","outputDir":null,"work":")" + work + R"("})");
    EXPECT_NE(answer.get(), "no answer") << run;
  }
  const std::lock_guard lock(mutex);
  ASSERT_EQ(heard.size(), 200U);
  for (std::size_t run = 0; run < heard.size(); ++run) EXPECT_EQ(heard[run], RunningWork::Counts{}) << "run " << run;
}

}  // namespace
}  // namespace tuq::shell
