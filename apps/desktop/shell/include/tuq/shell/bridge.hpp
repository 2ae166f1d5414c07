#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tuq/shell/access.hpp"

namespace tuq::shell {

using BridgeBytes = std::vector<std::uint8_t>;

// One JSON value in its written form. The bridge carries JSON as text so that
// only the command bodies need a JSON reader.
struct JsonText {
  std::string text;
};

using CallPayload = std::variant<JsonText, BridgeBytes>;

// The one answer of a call: a JSON value, raw bytes, or an error value (a JSON
// text or a JSON object, such as a `UiError`).
struct AnswerValue {
  std::string json;
};
struct AnswerBytes {
  BridgeBytes bytes;
};
struct AnswerError {
  std::string json;
};
using Answer = std::variant<AnswerValue, AnswerBytes, AnswerError>;

// Where an answer goes; the platform's implementation may be called from any
// thread and hands the answer to the page on its own thread.
class ReplyChannel {
 public:
  virtual ~ReplyChannel() = default;
  virtual void deliver(Answer answer) = 0;
};

// Answers a call exactly once. A responder dropped unanswered answers with an
// error, so that no page call waits for ever.
class Responder {
 public:
  Responder() = default;
  Responder(std::shared_ptr<ReplyChannel> channel, std::string command);
  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&&) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  void value(std::string json);
  void bytes(BridgeBytes data);
  void error_text(std::string_view text);
  void answer(Answer answer) { send(std::move(answer)); }
  bool answered() const { return channel_ == nullptr; }

 private:
  void send(Answer answer);
  std::shared_ptr<ReplyChannel> channel_;
  std::string command_;
};

// One command call from a page. The labels are the shell's own record of the
// calling window and web view, never anything the page said.
struct CommandCall {
  std::string name;
  CallPayload payload;
  std::string window_label;
  std::string webview_label;
  CallOrigin origin;
  std::vector<CommandGrant> grants;  // filled by the gate
  Responder responder;
};

// Writes `text` as a JSON string literal.
std::string json_quote(std::string_view text);

// The answer text a page receives: {"ok":VALUE}, {"err":VALUE}, or for raw
// bytes {"bytes":BASE64}, which the page's bridge turns into an ArrayBuffer.
std::string reply_envelope(const Answer& answer);

// The name of the page's message handler and the script that gives pages
// their bridge object. Every call the script makes carries `window_token`,
// which only the window's top document knows: each frame of a page, of
// whatever origin, reaches the same message handler, and the shell takes
// calls from the window's own document only.
inline constexpr std::string_view bridge_handler_name = "tuq";
std::string bridge_script(std::string_view window_token);

// "Object.freeze(Object.prototype)", injected into every page.
inline constexpr std::string_view freeze_prototype_script = "Object.freeze(Object.prototype);";

// The script that hands one event to a page's listeners. The payload is
// handed over as a string and parsed as JSON by the bridge script, never
// pasted into the script itself nor read with the page's own JSON.parse.
std::string event_script(std::string_view event, std::string_view payload_json);

// The id a page gave its call, if it is one the bridge script makes: a whole
// number from 0 to 2^53 - 1.
std::optional<std::uint64_t> call_id_of(double id);

// The script that hands one answer (a `reply_envelope`) to the call of that
// id, parsed by the bridge script as an event's payload is.
std::string answer_script(std::uint64_t call_id, std::string_view envelope);

}  // namespace tuq::shell
