#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "tuq/client/client_error.hpp"
#include "tuq/client/keys/boot_clock.hpp"

namespace tuq::client {

// Asks the person at the computer to confirm it is them. Shared by every
// thread; blocks its caller until the person has answered or the wait ended.
class PresencePrompt {
 public:
  virtual ~PresencePrompt() = default;
  virtual std::expected<void, ClientError> confirm(std::string_view reason) = 0;
};

// Why a confirmation is asked, shown whole as the prompt's message. A forced
// reason always prompts, however recent the last confirmation.
struct PresenceReason {
  std::string_view text;
  bool forced;
};

namespace presence_reasons {
inline constexpr PresenceReason seal_file{.text = "seal a file", .forced = false};
inline constexpr PresenceReason open_file{.text = "open a file", .forced = false};
inline constexpr PresenceReason send_file{.text = "send a file", .forced = false};
inline constexpr PresenceReason view_file{.text = "view a file", .forced = false};
inline constexpr PresenceReason ask_to_keep_file{.text = "ask to keep a file", .forced = false};
inline constexpr PresenceReason revoke_file{.text = "revoke a file", .forced = false};
inline constexpr PresenceReason change_recipients{.text = "change who can open your file", .forced = false};
inline constexpr PresenceReason approve_request{.text = "approve a request about your file", .forced = true};
inline constexpr PresenceReason change_password{.text = "change your password", .forced = true};
inline constexpr PresenceReason create_org_signing_key{.text = "create your organization's signing key",
                                                       .forced = true};
inline constexpr PresenceReason change_org_key_status{.text = "retire or revoke an organization key", .forced = true};
inline constexpr PresenceReason switch_org_encryption_key{.text = "switch your organization's encryption key",
                                                          .forced = true};
inline constexpr PresenceReason change_presence_settings{.text = "change when you're asked to confirm it's you",
                                                         .forced = true};
inline constexpr PresenceReason import_signing_key{.text = "import a signing key", .forced = true};
inline constexpr PresenceReason make_agent_encryption_key{.text = "make a new encryption key for your key agent",
                                                          .forced = true};
inline constexpr PresenceReason save_key_backup{.text = "save a backup of your keys", .forced = true};
inline constexpr PresenceReason remove_keys{.text = "remove your keys from this computer", .forced = true};
}  // namespace presence_reasons

// The presence state of the process: a confirmation stays valid for the relock
// interval, and every protected action inside it moves it forward. Starts locked.
class PresenceLock {
 public:
  PresenceLock(std::shared_ptr<PresencePrompt> prompt, std::chrono::nanoseconds relock_interval,
               const Clock& clock = system_boot_clock());

  PresenceLock(const PresenceLock&) = delete;
  PresenceLock& operator=(const PresenceLock&) = delete;

 private:
  friend bool presence_is_fresh(const PresenceLock& lock) noexcept;
  friend std::expected<void, ClientError> presence_confirm(PresenceLock& lock, bool force, std::string_view reason);
  friend void relock_presence(PresenceLock& lock) noexcept;
  friend void set_relock_interval(PresenceLock& lock, std::chrono::nanoseconds interval) noexcept;
  void mark_confirmed() noexcept;

  std::shared_ptr<PresencePrompt> prompt_;
  const Clock& clock_;
  // Each field has its own mutex; the two are never held together, and
  // neither while the prompt shows.
  mutable std::mutex relock_interval_mutex_;
  std::chrono::nanoseconds relock_interval_;
  mutable std::mutex last_confirmed_mutex_;
  std::optional<BootInstant> last_confirmed_;
};

// True while the last confirmation is younger than the relock interval.
bool presence_is_fresh(const PresenceLock& lock) noexcept;
// Confirms presence, prompting unless `force` is off and the lock is fresh.
// A refused or failed prompt locks the lock. Blocks while the prompt shows.
std::expected<void, ClientError> presence_confirm(PresenceLock& lock, bool force, std::string_view reason);
// Lock now: the next protected action prompts.
void relock_presence(PresenceLock& lock) noexcept;
void set_relock_interval(PresenceLock& lock, std::chrono::nanoseconds interval) noexcept;

using PresenceResult = std::future<std::expected<void, ClientError>>;

// As presence_confirm, but a prompt runs on a thread of its own so that the
// caller's worker stays free; a fresh lock answers at once.
PresenceResult confirm_presence(std::shared_ptr<PresenceLock> lock, std::string_view reason, bool force);
inline PresenceResult confirm_presence(std::shared_ptr<PresenceLock> lock, PresenceReason reason) {
  return confirm_presence(std::move(lock), reason.text, reason.forced);
}

// What every protected operation calls first: without a lock (confirmation
// switched off) it passes at once, otherwise it confirms with that lock.
PresenceResult require_presence(const std::shared_ptr<PresenceLock>& lock, std::string_view reason, bool force);
inline PresenceResult require_presence(const std::shared_ptr<PresenceLock>& lock, PresenceReason reason) {
  return require_presence(lock, reason.text, reason.forced);
}

// The operating system's check that the person at the computer is the user.
class UserVerifier {
 public:
  enum class Answer { Verified, Refused };
  virtual ~UserVerifier() = default;
  // Blocks until the person answers or `stop` is requested; gives the name of
  // the facility's failure kind when the verification cannot start.
  virtual std::expected<Answer, std::string> verify(const std::string& title, const std::string& message,
                                                    std::stop_token stop) = 0;
};

inline constexpr std::string_view presence_prompt_title = "Quillora";
inline constexpr std::size_t presence_title_limit = 128;
inline constexpr std::size_t presence_message_limit = 1024;
inline constexpr std::chrono::seconds presence_wait{120};
inline constexpr std::string_view presence_polkit_action = "org.quillora.tuq.confirm-presence";

// Verification through polkit: the user authenticates for our own action,
// asked by the desktop's authentication agent.
std::shared_ptr<UserVerifier> polkit_user_verifier();

// Shows the system's verification prompt with the reason and waits for the answer.
std::expected<void, ClientError> prompt_user_presence(std::string_view reason);
std::expected<void, ClientError> prompt_user_presence(std::shared_ptr<UserVerifier> verifier, std::string_view reason,
                                                      std::chrono::nanoseconds wait);

// The longest prefix of UTF-8 `text` of at most `max_bytes` that ends on a character boundary.
std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes) noexcept;

}  // namespace tuq::client
