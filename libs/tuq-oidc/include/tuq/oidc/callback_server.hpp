#pragma once

// The loopback end of a browser sign-in: a minimal HTTP server on 127.0.0.1
// that answers every request with a short fixed page and ends with the first
// well-formed GET of "/callback". Open connections are read side by side, so
// one that sends nothing (a browser's spare connection, or another local
// program) cannot hold back the callback on another.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "tuq/client/client_error.hpp"
#include "tuq/format/file_handle.hpp"
#include "tuq/oidc/cancel.hpp"

namespace tuq::oidc {

inline constexpr std::string_view failure_page =
    "<!doctype html><meta charset=utf-8><title>TUQ</title><p>Sign-in failed. Return to TUQ for details.</p>";
inline constexpr std::string_view success_page =
    "<!doctype html><meta charset=utf-8><title>TUQ</title><p>Sign-in complete. You can close this tab and return to "
    "TUQ.</p>";

inline constexpr std::size_t callback_read_step = 1024;
inline constexpr std::size_t callback_head_limit = 8192;

// A TCP listener on 127.0.0.1 with a port the system picked; closed on drop.
class LoopbackListener {
 public:
  static std::expected<LoopbackListener, client::ClientError> bind();

  [[nodiscard]] std::uint16_t port() const noexcept { return port_; }
  [[nodiscard]] int fd() const noexcept { return socket_.fd(); }
  void close() noexcept { socket_.close(); }

 private:
  LoopbackListener(format::FileHandle socket, std::uint16_t port) : socket_(std::move(socket)), port_(port) {}
  format::FileHandle socket_;
  std::uint16_t port_ = 0;
};

struct CallbackCode {
  std::string code;  // never empty
};
using CallbackOutcome = std::variant<CallbackCode>;

// What ended the wait: the callback (its outcome, or `Io` / `Login`), or the
// caller's stop condition (then nothing was answered on the open connection).
using CallbackResult = std::expected<CallbackOutcome, client::ClientError>;
struct CallbackStopped {
  WaitEnd reason = WaitEnd::cancelled;
};

// Each connection has `head_time` from its accept to send its request head,
// then it is closed without a reply. At most `open_connections` are read at
// once; further ones wait in the listen queue until a place frees up.
struct CallbackConnectionLimits {
  std::chrono::milliseconds head_time = std::chrono::seconds(10);
  std::size_t open_connections = 32;
};

// What a callback with the right state said that ends nothing: the
// provider's error, or a callback this sign-in can't use, always in this
// program's own words (provider_error_words); bounded and cleaned as any text
// shown (sanitize_text) where a failure's own text is among them.
using CallbackProblem = std::function<void(const std::string& words)>;
inline constexpr std::size_t callback_words_limit = 200;

// The words a provider's `error` code is told in: access_denied,
// login_required, consent_required, interaction_required,
// temporarily_unavailable and server_error each its own, any other
// provider_refused_words.
inline constexpr std::string_view provider_refused_words = "the sign-in provider refused";
std::string_view provider_error_words(std::string_view code) noexcept;

// Only a callback with the right state and a code ends the wait: another
// user of this computer can read the sign-in's address, state included, from
// the browser's command line, so an error or a callback without a usable
// code is answered, told to `problem`, and the wait goes on until the
// browser's real redirect, the deadline or Cancel.
std::variant<CallbackResult, CallbackStopped> serve_sign_in_callback(const LoopbackListener& listener,
                                                                     std::string_view expected_state,
                                                                     const StopCondition& stop,
                                                                     const CallbackConnectionLimits& limits = {},
                                                                     const CallbackProblem& problem = {});

// One complete reply, then the sending side shut down. Write failures are
// ignored; a stop condition ends the writing early.
void write_callback_response(int connection, std::string_view status, std::string_view body,
                             const StopCondition& stop = {});

}  // namespace tuq::oidc
