/*
 * Answers presence prompts from a script: a confirm records its reason, runs the hook, then turns
 * the stored answer into a result.
 */
#include "client/fake_presence_prompt.hpp"

namespace tuq::client::testing {

std::expected<void, ClientError> FakePresencePrompt::confirm(std::string_view reason) {
  std::function<void()> hook;
  {
    std::lock_guard guard(mutex_);
    reasons_.emplace_back(reason);
    // Copied so it can run unlocked: a hook calling reasons() would otherwise deadlock on mutex_.
    hook = hook_;
  }
  ++calls_;
  if (hook) hook();
  // Loaded after the hook, so answer_with() called there decides this confirm.
  switch (answer_.load()) {
    case Answer::Yes: return {};
    case Answer::No:
    case Answer::TimeOut: return std::unexpected(ClientError::NotConfirmed{});
    case Answer::CannotStart: return std::unexpected(ClientError::other("can't ask to confirm it's you: unavailable"));
  }
  return {};
}

void FakePresencePrompt::while_prompting(std::function<void()> hook) {
  std::lock_guard guard(mutex_);
  hook_ = std::move(hook);
}

std::vector<std::string> FakePresencePrompt::reasons() const {
  std::lock_guard guard(mutex_);
  return reasons_;
}

}  // namespace tuq::client::testing
