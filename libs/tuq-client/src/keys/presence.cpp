/*
 * Decides whether the person at the machine has confirmed their presence recently enough and, if
 * not, asks again. A request first checks the age of the last confirmation in the shared lock. A
 * fresh one answers at once through a ready future, while a stale or forced one runs the prompt on
 * an async task. The system prompt runs on a second, detached thread and passes its single answer
 * back through a channel, so a verifier that hangs costs the waiting side no more than its wait
 * limit. Success stamps the lock and failure clears it.
 */
#include "tuq/client/keys/presence.hpp"

#include <condition_variable>
#include <exception>
#include <thread>
#include <utility>

#include "fatal_lock.hpp"

namespace tuq::client {
namespace {

constexpr const char* presence_lock_name = "presence lock";

PresenceResult ready(std::expected<void, ClientError> result) {
  std::promise<std::expected<void, ClientError>> promise;
  promise.set_value(std::move(result));
  return promise.get_future();
}

ClientError cannot_ask(std::string_view failure_kind) {
  return ClientError::other("can't ask to confirm it's you: " + std::string(failure_kind));
}

// One answer travels from the verification thread to the waiting one. The
// verification thread keeps the channel alive, so an answer that comes after
// the wait ended lands here and is never read.
class AnswerChannel {
 public:
  using Outcome = std::expected<UserVerifier::Answer, std::string>;

  void send(Outcome outcome) noexcept {
    detail::under_lock(mutex_, "presence answer", [&] {
      // The first outcome wins. Receiving moves the value out but leaves the optional engaged, so
      // a later send is still dropped.
      if (!outcome_ && !closed_) outcome_ = std::move(outcome);
    });
    ready_.notify_all();
  }

  void close() noexcept {
    detail::under_lock(mutex_, "presence answer", [&] { closed_ = true; });
    ready_.notify_all();
  }

  // Nothing when the wait ended or the sender went away without answering.
  std::optional<Outcome> receive(std::chrono::nanoseconds wait) noexcept {
    try {
      std::unique_lock lock(mutex_);
      // The predicate covers spurious wakeups and an answer that arrived before the wait began.
      ready_.wait_for(lock, wait, [&] { return outcome_.has_value() || closed_; });
      if (!outcome_) return std::nullopt;
      return std::move(outcome_);
    } catch (...) {
      detail::fail_under_lock("presence answer");
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<Outcome> outcome_;
  bool closed_ = false;
};

}  // namespace

PresenceLock::PresenceLock(std::shared_ptr<PresencePrompt> prompt, std::chrono::nanoseconds relock_interval,
                           const Clock& clock)
    : prompt_(std::move(prompt)), clock_(clock), relock_interval_(relock_interval) {}

void PresenceLock::mark_confirmed() noexcept {
  const BootInstant now = clock_.now();
  detail::under_lock(last_confirmed_mutex_, presence_lock_name, [&] { last_confirmed_ = now; });
}

bool presence_is_fresh(const PresenceLock& lock) noexcept {
  // The two mutexes are taken one after the other, never nested, so no lock order has to be kept.
  const auto interval =
      detail::under_lock(lock.relock_interval_mutex_, presence_lock_name, [&] { return lock.relock_interval_; });
  const auto last =
      detail::under_lock(lock.last_confirmed_mutex_, presence_lock_name, [&] { return lock.last_confirmed_; });
  if (!last) return false;
  // The bound is exclusive: with a 300 s interval, a confirmation 299 s old is fresh and one 300 s
  // old is not.
  return lock.clock_.now() - *last < interval;
}

std::expected<void, ClientError> presence_confirm(PresenceLock& lock, bool force, std::string_view reason) {
  if (!force && presence_is_fresh(lock)) {
    // Each use of a fresh confirmation restarts the interval, so it runs from the last use, not
    // from the last prompt.
    lock.mark_confirmed();
    return {};
  }
  // No mutex is held while the prompt is up, so other threads can still query or relock.
  auto confirmed = lock.prompt_->confirm(reason);
  if (!confirmed) {
    // A failed forced prompt also discards an earlier confirmation that was still fresh.
    relock_presence(lock);
    return confirmed;
  }
  lock.mark_confirmed();
  return {};
}

void relock_presence(PresenceLock& lock) noexcept {
  detail::under_lock(lock.last_confirmed_mutex_, presence_lock_name, [&] { lock.last_confirmed_.reset(); });
}

void set_relock_interval(PresenceLock& lock, std::chrono::nanoseconds interval) noexcept {
  detail::under_lock(lock.relock_interval_mutex_, presence_lock_name, [&] { lock.relock_interval_ = interval; });
}

PresenceResult confirm_presence(std::shared_ptr<PresenceLock> lock, std::string_view reason, bool force) {
  if (!force && presence_is_fresh(*lock)) return ready(presence_confirm(*lock, false, reason));
  try {
    // The task owns copies of the lock pointer and the reason, since the caller's view may end
    // first. Destroying the returned future blocks until the task finishes.
    return std::async(
        std::launch::async,
        [lock = std::move(lock), reason = std::string(reason), force]() -> std::expected<void, ClientError> {
          try {
            return presence_confirm(*lock, force, reason);
          } catch (const std::exception& failure) {
            return std::unexpected(ClientError::other(failure.what()));
          } catch (...) {
            return std::unexpected(ClientError::other("the confirmation task failed"));
          }
        });
  } catch (const std::exception& failure) {
    return ready(std::unexpected(ClientError::other(failure.what())));
  }
}

PresenceResult require_presence(const std::shared_ptr<PresenceLock>& lock, std::string_view reason, bool force) {
  // Without a lock there is nothing to confirm, so the request succeeds immediately.
  if (!lock) return ready({});
  return confirm_presence(lock, reason, force);
}

std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes) noexcept {
  if (text.size() <= max_bytes) return text;
  // Reading text[end] is in range because the text is longer than the limit. For bytes 61 C3 A9
  // and a limit of 2, end steps from A9 back to C3, leaving just 61.
  std::size_t end = max_bytes;
  // A UTF-8 continuation byte is 10xxxxxx; back off to the start of its character.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::expected<void, ClientError> prompt_user_presence(std::shared_ptr<UserVerifier> verifier, std::string_view reason,
                                                      std::chrono::nanoseconds wait) {
  std::string title(cut_at_char_boundary(presence_prompt_title, presence_title_limit));
  std::string message(cut_at_char_boundary(reason, presence_message_limit));

  auto channel = std::make_shared<AnswerChannel>();
  std::stop_source stop;
  try {
    // Detached because verify may outlast the wait; everything it uses is captured by value.
    std::thread([verifier = std::move(verifier), channel, title = std::move(title), message = std::move(message),
                 stop_token = stop.get_token()] {
      try {
        channel->send(verifier->verify(title, message, stop_token));
      } catch (...) {
        // Wakes the waiter at once when verify throws, and the result is then NotConfirmed.
        channel->close();
      }
    }).detach();
  } catch (const std::exception& failure) {
    return std::unexpected(cannot_ask(failure.what()));
  }

  auto outcome = channel->receive(wait);
  // Whatever comes now is not waited for; let the facility take its prompt down.
  stop.request_stop();
  if (!outcome) return std::unexpected(ClientError::NotConfirmed{});
  if (!*outcome) return std::unexpected(cannot_ask(outcome->error()));
  if (**outcome != UserVerifier::Answer::Verified) return std::unexpected(ClientError::NotConfirmed{});
  return {};
}

std::expected<void, ClientError> prompt_user_presence(std::string_view reason) {
  return prompt_user_presence(polkit_user_verifier(), reason, presence_wait);
}

}  // namespace tuq::client
