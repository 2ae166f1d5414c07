#include "tuq/shell/bridge.hpp"

#include "tuq/json/codec.hpp"
#include "tuq/json/writer.hpp"

namespace tuq::shell {

Responder::Responder(std::shared_ptr<ReplyChannel> channel, std::string command)
    : channel_(std::move(channel)), command_(std::move(command)) {}

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    if (channel_) send(AnswerError{json_quote("Command " + command_ + " gave no answer")});
    channel_ = std::move(other.channel_);
    command_ = std::move(other.command_);
  }
  return *this;
}

Responder::~Responder() {
  if (channel_) send(AnswerError{json_quote("Command " + command_ + " gave no answer")});
}

void Responder::send(Answer answer) {
  auto channel = std::move(channel_);
  channel_ = nullptr;
  if (channel) channel->deliver(std::move(answer));
}

void Responder::value(std::string json) { send(AnswerValue{std::move(json)}); }
void Responder::bytes(BridgeBytes data) { send(AnswerBytes{std::move(data)}); }
void Responder::error_text(std::string_view text) { send(AnswerError{json_quote(text)}); }

std::string json_quote(std::string_view text) {
  // Only shown or parsed by the page: a byte that is not UTF-8 is shown as
  // U+FFFD rather than making the whole literal unreadable.
  json::Writer writer;
  writer.string(text);
  return writer.take();
}

std::string reply_envelope(const Answer& answer) {
  if (const auto* v = std::get_if<AnswerValue>(&answer)) return "{\"ok\":" + v->json + "}";
  if (const auto* e = std::get_if<AnswerError>(&answer)) return "{\"err\":" + e->json + "}";
  return "{\"bytes\":\"" + json::base64_encode(std::get<AnswerBytes>(answer).bytes) + "\"}";
}

std::string bridge_script(std::string_view window_token) {
  // The page reaches native code only through these two functions. Calls are
  // {id, token, cmd, json: [byte values of the arguments' JSON text]} or {id,
  // token, cmd, args: raw bytes}; the shell answers each by a script of its own that
  // hands __TUQ_ANSWER__ the call's id and {"ok":value} or {"err":value}, or
  // {"bytes":base64} for raw bytes, which the call turns into an ArrayBuffer.
  // Answers come back this way rather than as replies to the message: a
  // reply would keep script values of WebKit's own for as long as the command
  // runs, and WebKit lets their context go while it waits.
  static constexpr std::string_view script = R"js(((token) => {
  const handler = window.webkit.messageHandlers.tuq;
  // Taken before any page script runs: answers and events arrive as text and
  // are read here with the engine's own functions, so that a page script
  // that replaces one of them sees none of what the program says.
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const hasOwn = Object.hasOwn;
  const uncurry = (method) => Function.prototype.call.bind(method);
  const mapGet = uncurry(Map.prototype.get);
  const mapSet = uncurry(Map.prototype.set);
  const mapHas = uncurry(Map.prototype.has);
  const mapDelete = uncurry(Map.prototype.delete);
  const setAdd = uncurry(Set.prototype.add);
  const setDelete = uncurry(Set.prototype.delete);
  const setForEach = uncurry(Set.prototype.forEach);
  const NewSet = Set;
  const NewPromise = Promise;
  const listeners = new Map();
  const pending = new Map();
  // Ids start anywhere, so that an answer meant for an earlier document of
  // this window finds no call of this one.
  let nextId = Math.floor(Math.random() * 2 ** 40);
  const decodeBytes = (base64) => {
    if (typeof Uint8Array.fromBase64 === 'function') return Uint8Array.fromBase64(base64).buffer;
    const text = atob(base64);
    const bytes = new Uint8Array(text.length);
    for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
    return bytes.buffer;
  };
  // The arguments cross as the byte values of their JSON text, never as a
  // string of the program's script engine: the program wipes what it read
  // of a password, which it cannot do to a string. Raw bytes go as they are.
  const encoder = new TextEncoder();
  const invoke = async (cmd, args) => {
    const given = args === undefined ? {} : args;
    const id = nextId++;
    const call = given instanceof ArrayBuffer || ArrayBuffer.isView(given)
      ? { id, token, cmd: String(cmd), args: given }
      : { id, token, cmd: String(cmd), json: Array.from(encoder.encode(stringify(given))) };
    const answered = new NewPromise((resolve) => mapSet(pending, id, resolve));
    try {
      handler.postMessage(call);
    } catch (e) {
      mapDelete(pending, id);
      throw e;
    } finally {
      // WebKit has copied the call by now: the page's own list of the bytes
      // goes back to zeros (nothing outside the page may write into it).
      if (call.json) call.json.fill(0);
    }
    const message = await answered;
    if (hasOwn(message, 'bytes')) return decodeBytes(message.bytes);
    if (hasOwn(message, 'err')) throw message.err;
    return message.ok;
  };
  // An id this document has no call waiting for is left alone.
  const answer = (id, text) => {
    const resolve = mapGet(pending, id);
    if (resolve === undefined) return;
    mapDelete(pending, id);
    resolve(parse(text));
  };
  const listen = async (event, callback) => {
    await invoke('plugin:event|listen', { event: String(event) });
    if (!mapHas(listeners, event)) mapSet(listeners, event, new NewSet());
    setAdd(mapGet(listeners, event), callback);
    return () => {
      setDelete(mapGet(listeners, event), callback);
      return invoke('plugin:event|unlisten', { event: String(event) });
    };
  };
  const deliver = (event, text) => {
    const callbacks = mapGet(listeners, event);
    if (callbacks === undefined) return;
    const payload = parse(text);
    const called = [];
    setForEach(callbacks, (callback) => { called[called.length] = callback; });
    for (let i = 0; i < called.length; i++) {
      try { called[i]({ event, payload }); } catch (e) { console.error(e); }
    }
  };
  Object.defineProperty(window, '__TUQ_BRIDGE__', { value: Object.freeze({ invoke, listen }) });
  Object.defineProperty(window, '__TUQ_DELIVER__', { value: deliver });
  Object.defineProperty(window, '__TUQ_ANSWER__', { value: answer });
}))js";
  return std::string(script) + "(" + json_quote(window_token) + ");";
}

std::optional<std::uint64_t> call_id_of(double id) {
  // The page numbers its calls with integers a double holds exactly.
  constexpr double largest = 9007199254740991.0;  // 2^53 - 1
  if (!(id >= 0 && id <= largest) || id != static_cast<double>(static_cast<std::uint64_t>(id))) return std::nullopt;
  return static_cast<std::uint64_t>(id);
}

std::string answer_script(std::uint64_t call_id, std::string_view envelope) {
  // As an event's payload, the envelope is a string literal the bridge
  // parses; the id is the shell's own rendering of a number.
  return "window.__TUQ_ANSWER__ && window.__TUQ_ANSWER__(" + std::to_string(call_id) + ", " + json_quote(envelope) +
         ");";
}

std::string event_script(std::string_view event, std::string_view payload_json) {
  // The payload travels as a string literal that the bridge parses as JSON:
  // text that is not JSON throws there and is never run as script.
  return "window.__TUQ_DELIVER__ && window.__TUQ_DELIVER__(" + json_quote(event) + ", " + json_quote(payload_json) +
         ");";
}

}  // namespace tuq::shell
