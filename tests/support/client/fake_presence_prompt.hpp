#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tuq/client/keys/presence.hpp"

namespace tuq::client::testing {

// A presence prompt that answers as told and counts how often it was asked.
class FakePresencePrompt final : public PresencePrompt {
 public:
  enum class Answer { Yes, No, TimeOut, CannotStart };

  explicit FakePresencePrompt(Answer answer = Answer::Yes) : answer_(answer) {}

  std::expected<void, ClientError> confirm(std::string_view reason) override;

  void answer_with(Answer answer) noexcept { answer_ = answer; }
  // Runs inside every confirm before it answers, with no lock of the caller held.
  void while_prompting(std::function<void()> hook);

  [[nodiscard]] int calls() const noexcept { return calls_.load(); }
  [[nodiscard]] std::vector<std::string> reasons() const;

 private:
  std::atomic<Answer> answer_;
  std::atomic<int> calls_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> reasons_;
  std::function<void()> hook_;
};

}  // namespace tuq::client::testing
