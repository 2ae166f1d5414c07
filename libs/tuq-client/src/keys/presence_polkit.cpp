#include <polkit/polkit.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "tuq/client/glib_handles.hpp"
#include "tuq/client/keys/presence.hpp"

namespace tuq::client {
namespace {

struct GObjectUnref {
  void operator()(gpointer object) const noexcept { g_object_unref(object); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Failure kinds shown after "can't ask to confirm it's you: ".
constexpr std::string_view kind_unavailable = "unavailable";
constexpr std::string_view kind_not_configured = "not configured";
constexpr std::string_view kind_no_agent = "no authentication agent";

bool action_is_unknown(const GError& error) {
  // polkitd answers a check for an action without a policy file this way.
  return std::string_view(error.message).find("is not registered") != std::string_view::npos;
}

// Cancels the polkit check (and so takes down the agent's dialog) once the
// waiting side has given up.
class CancelOnStop {
 public:
  explicit CancelOnStop(std::stop_token stop)
      : cancellable_(g_cancellable_new()),
        callback_(std::move(stop), [cancellable = cancellable_.get()] { g_cancellable_cancel(cancellable); }) {}
  [[nodiscard]] GCancellable* get() const noexcept { return cancellable_.get(); }

 private:
  GObjectPtr<GCancellable> cancellable_;
  std::stop_callback<std::function<void()>> callback_;
};

class PolkitUserVerifier final : public UserVerifier {
 public:
  // polkit shows the message of our action's policy: it passes details from a
  // caller only when that caller is privileged, so the title and the reason are
  // not handed on.
  std::expected<Answer, std::string> verify(const std::string&, const std::string&, std::stop_token stop) override {
    CancelOnStop cancel(std::move(stop));
    GError* raw_error = nullptr;
    GObjectPtr<PolkitAuthority> authority(polkit_authority_get_sync(cancel.get(), &raw_error));
    GErrorPtr error(raw_error);
    // Without a system bus this fails at once; polkitd itself may still be
    // started on demand by the check below.
    if (!authority) return std::unexpected(std::string(kind_unavailable));

    GObjectPtr<PolkitSubject> subject(polkit_unix_process_new_for_owner(getpid(), 0, static_cast<gint>(getuid())));
    raw_error = nullptr;
    GObjectPtr<PolkitAuthorizationResult> result(polkit_authority_check_authorization_sync(
        authority.get(), subject.get(), std::string(presence_polkit_action).c_str(), nullptr,
        POLKIT_CHECK_AUTHORIZATION_FLAGS_ALLOW_USER_INTERACTION, cancel.get(), &raw_error));
    error.reset(raw_error);
    if (!result) {
      if (g_cancellable_is_cancelled(cancel.get())) return Answer::Refused;
      if (error && action_is_unknown(*error)) return std::unexpected(std::string(kind_not_configured));
      return std::unexpected(std::string(kind_unavailable));
    }
    if (polkit_authorization_result_get_is_authorized(result.get())) return Answer::Verified;
    // Still a challenge after an interactive check: no agent was there to ask.
    if (polkit_authorization_result_get_is_challenge(result.get()) &&
        !polkit_authorization_result_get_dismissed(result.get())) {
      return std::unexpected(std::string(kind_no_agent));
    }
    return Answer::Refused;
  }
};

}  // namespace

std::shared_ptr<UserVerifier> polkit_user_verifier() { return std::make_shared<PolkitUserVerifier>(); }

}  // namespace tuq::client
