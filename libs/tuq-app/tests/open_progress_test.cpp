/*
 * Pins the JSON that reports how far the opening of a file has come, and the route it takes to the
 * event emitter. A stage is turned into an OpenProgress, which is written as the payload of one
 * event. The first two tests compare that text exactly, and the last sends stages through the
 * whole chain into an emitter that records them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tuq/app/open_progress.hpp"

namespace tuq::app {
namespace {

namespace stage = client::stage;

TEST(OpenProgress, EveryStageHasItsStepIndexAndSender) {
  struct Case {
    OpenStage stage;
    const char* json;
  };
  // The index isn't unique to a step: waiting for approval shares 5 with the authorization check.
  // A stage without a sender writes null, but an empty sender stays "".
  const std::vector<Case> cases = {
      {stage::Verifying{}, R"({"step":"verifying","index":1,"sender":null})"},
      {stage::SignatureValid{"Ann <ann@example.com>"},
       R"({"step":"signature_valid","index":2,"sender":"Ann <ann@example.com>"})"},
      {stage::Connecting{}, R"({"step":"connecting","index":3,"sender":null})"},
      {stage::Authenticating{}, R"({"step":"authenticating","index":4,"sender":null})"},
      {stage::CheckingAuthorization{}, R"({"step":"checking_authorization","index":5,"sender":null})"},
      {stage::AwaitingApproval{"bob@example.com"},
       R"({"step":"awaiting_approval","index":5,"sender":"bob@example.com"})"},
      {stage::AwaitingApproval{""}, R"({"step":"awaiting_approval","index":5,"sender":""})"},
      {stage::AccessApproved{}, R"({"step":"access_approved","index":6,"sender":null})"},
      {stage::Decrypting{}, R"({"step":"decrypting","index":7,"sender":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(write_open_progress(progress_for_stage(c.stage)), c.json);
  }
}

TEST(OpenProgress, TheOpensIdGoesBesideTheStepOnlyWhereThereIsOne) {
  OpenProgress progress = progress_for_stage(stage::Connecting{});
  EXPECT_EQ(write_open_progress(progress), R"({"step":"connecting","index":3,"sender":null})");
  // Until this is set the key is left out altogether, not written as null.
  progress.work = "open-7";
  EXPECT_EQ(write_open_progress(progress), R"({"step":"connecting","index":3,"sender":null,"work":"open-7"})");
}

// Each stage becomes its payload, sent as one event, and an event that could
// not be sent is let go.
TEST(OpenProgress, EachStageIsOneEventAndAFailedSendIsIgnored) {
  std::vector<std::pair<std::string, std::string>> sent;
  bool refuse = false;
  const EventEmitter emit = [&](std::string_view event, std::string payload) {
    // Recorded before the answer is given, so a refused send still counts among the three.
    sent.emplace_back(std::string(event), std::move(payload));
    return !refuse;
  };
  ProgressReporter report =
      forward_open_stage([&](const OpenProgress& progress) { emit_open_progress(emit, progress); });
  report(stage::Verifying{});
  refuse = true;
  report(stage::SignatureValid{"Ann"});
  report(stage::Decrypting{});
  ASSERT_EQ(sent.size(), 3U);
  EXPECT_EQ(sent[0].first, "open-progress");
  EXPECT_EQ(sent[1].second, R"({"step":"signature_valid","index":2,"sender":"Ann"})");
  EXPECT_EQ(sent[2].second, R"({"step":"decrypting","index":7,"sender":null})");

  // Without a receiver the reporter must still be callable and do nothing.
  ProgressReporter silent = forward_open_stage(nullptr);
  silent(stage::Connecting{});
}

}  // namespace
}  // namespace tuq::app
