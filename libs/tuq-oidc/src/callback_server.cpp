/*
 * Waits on a loopback TCP port for the browser's redirect that ends a sign-in, and answers it with
 * a small page. A caller binds a listener, then runs serve_sign_in_callback, a poll loop that
 * collects request heads from several connections side by side. A finished head goes through
 * answer_request and judge_callback, which turn it into an Answer: a status, a page, and possibly
 * an ending or a problem to report. Only an ending, cancellation, the deadline or a failed poll or
 * accept leaves the loop; any other request leaves the wait running.
 */
#include "tuq/oidc/callback_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>
#include <optional>
#include <utility>
#include <system_error>
#include <vector>

#include "tuq/crypto/secret.hpp"
#include "tuq/json/utf8.hpp"
#include "tuq/oidc/url.hpp"
#include "tuq/protocol/wire/text.hpp"

namespace tuq::oidc {
namespace {

using client::ClientError;

constexpr std::string_view status_ok = "200 OK";
constexpr std::string_view status_bad_request = "400 Bad Request";
constexpr std::string_view status_not_found = "404 Not Found";

ClientError last_io_error() { return ClientError::io(std::error_code(errno, std::system_category())); }

using Clock = std::chrono::steady_clock;

using Connection = format::FileHandle;

// A connection whose request head is still arriving.
struct OpenConnection {
  Connection connection;
  std::vector<char> head;
  // Fixed when the connection is accepted and not extended by later bytes, so a slow sender cannot
  // hold its place.
  Clock::time_point head_deadline;
};

bool is_loopback_peer(const sockaddr_storage& peer) {
  if (peer.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&peer);
    // The whole 127/8 block counts: after ntohl the first octet is the top byte.
    return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  }
  if (peer.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&peer);
    return IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
  }
  return false;
}

bool has_head_end(const std::vector<char>& buffer) {
  constexpr std::string_view end = "\r\n\r\n";
  return std::string_view(buffer.data(), buffer.size()).find(end) != std::string_view::npos;
}

enum class HeadRead : std::uint8_t { more, complete, refused };

// One read of at most one step, on a connection poll found readable. The head
// ends at its blank line or at the peer's end of stream; the body is never read.
HeadRead read_head_step(int fd, std::vector<char>& buffer) {
  char step[callback_read_step];
  const ssize_t got = ::recv(fd, step, sizeof step, 0);
  if (got < 0) {
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return HeadRead::more;
    return HeadRead::refused;
  }
  // The peer has closed its sending side, so what has arrived is judged as it is; an empty head
  // becomes a bad request in answer_request.
  if (got == 0) return HeadRead::complete;
  buffer.insert(buffer.end(), step, step + got);
  if (buffer.size() < 4) return HeadRead::more;
  if (has_head_end(buffer)) return HeadRead::complete;
  // Tested after the blank line, so a head whose last step crosses the limit is still accepted if
  // it is complete.
  if (buffer.size() >= callback_head_limit) return HeadRead::refused;
  return HeadRead::more;
}

std::optional<Clock::time_point> earliest(std::optional<Clock::time_point> a, Clock::time_point b) {
  return a ? std::min(*a, b) : b;
}

// Milliseconds until the next deadline (the sign-in's or a head's), for poll().
int poll_timeout(const std::vector<OpenConnection>& open, const StopCondition& stop, Clock::time_point now) {
  std::optional<Clock::time_point> next = stop.deadline;
  for (const OpenConnection& connection : open) next = earliest(next, connection.head_deadline);
  // A negative timeout makes poll wait without limit, which is right when neither kind of deadline
  // is set.
  if (!next) return -1;
  // Rounded up, as 0.4 ms cut to 0 would make the loop spin until the deadline. The clamp turns a
  // deadline already past into 0, since a negative value would wait forever.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, std::numeric_limits<int>::max()));
}

// The verdict on one request. With ending set, the wait is over; with problem set, the caller is
// told and the wait continues; with neither, the peer just gets its reply.
struct Answer {
  std::string_view status;
  std::string_view body;
  std::optional<CallbackResult> ending;
  std::optional<std::string> problem = std::nullopt;  // said, ending nothing
};

// The provider's error codes (OAuth's short list), each in this program's
// own words: the request is anyone's who read the sign-in's address, so
// neither its `error_description` nor an unknown code is ever shown.
struct ProviderErrorWords {
  std::string_view code;
  std::string_view words;
};
constexpr ProviderErrorWords provider_error_table[] = {
    {.code = "access_denied", .words = "access denied"},
    {.code = "login_required", .words = "you need to sign in to the provider"},
    {.code = "consent_required", .words = "your consent is needed"},
    {.code = "interaction_required", .words = "the provider needs you in the browser"},
    {.code = "temporarily_unavailable", .words = "the provider is busy for now"},
    {.code = "server_error", .words = "the provider had an error of its own"},
};

}  // namespace

std::string_view provider_error_words(std::string_view code) noexcept {
  for (const ProviderErrorWords& known : provider_error_table)
    if (known.code == code) return known.words;
  return provider_refused_words;
}

namespace {

Answer bad_request() { return {.status = status_bad_request, .body = failure_page, .ending = std::nullopt}; }

Answer problem_answer(std::string_view status, std::string words) {
  return {.status = status,
          .body = failure_page,
          .ending = std::nullopt,
          .problem = protocol::wire::sanitize_text(words, callback_words_limit)};
}

std::size_t count_of(const std::vector<std::pair<std::string, std::string>>& pairs, std::string_view name) {
  return static_cast<std::size_t>(
      std::ranges::count_if(pairs, [name](const auto& pair) { return pair.first == name; }));
}

// Any user of this computer can reach the port (every listening port is listed
// to every user), so a callback without the state this sign-in sent is answered
// and forgotten: only the browser's redirect, the time limit or Cancel ends the
// wait. A state named twice was not written by the provider, whichever of the
// two is right.
bool carries_the_state(const std::vector<std::pair<std::string, std::string>>& pairs, std::string_view expected_state) {
  if (count_of(pairs, "state") != 1) return false;
  const auto state = std::ranges::find_if(pairs, [](const auto& pair) { return pair.first == "state"; });
  return crypto::compare_bytes_ct(crypto::as_bytes(state->second), crypto::as_bytes(expected_state));
}

// The order of the tests matters: the state comes first, so that a request without it reports
// nothing; then a repeated code; then error, which wins over a single code sent alongside; then a
// non-empty code, the one case that sets ending.
Answer judge_callback(const std::vector<std::pair<std::string, std::string>>& pairs, std::string_view expected_state) {
  if (!carries_the_state(pairs, expected_state)) return bad_request();
  // Which of two codes a reader takes would decide the sign-in.
  if (count_of(pairs, "code") > 1) return problem_answer(status_bad_request, "repeated code in callback");
  // For names other than state and code a repeat is allowed, and the last value wins.
  std::map<std::string, std::string> query;
  for (const auto& [name, value] : pairs) query.insert_or_assign(name, value);
  if (const auto error = query.find("error"); error != query.end())
    return problem_answer(status_ok, std::string(provider_error_words(error->second)));
  if (const auto code = query.find("code"); code != query.end() && !code->second.empty())
    return {.status = status_ok, .body = success_page, .ending = CallbackResult(CallbackCode{code->second})};
  return problem_answer(status_bad_request, "callback without code");
}

// Takes its answer from the request line; the rest of the head only has to be valid UTF-8. For
// "GET /callback?code=abc&state=xyz HTTP/1.1" the target is what stands between the two spaces,
// and without a second space it is all that follows the method. Another path, such as a browser's
// /favicon.ico, gets a 404 and leaves the wait untouched.
Answer answer_request(std::string_view head, std::string_view expected_state) {
  if (head.empty() || !json::is_valid_utf8(head)) return bad_request();
  std::string_view line = head.substr(0, head.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  const std::size_t first_space = line.find(' ');
  if (first_space == std::string_view::npos || line.substr(0, first_space) != "GET") return bad_request();
  const std::string_view rest = line.substr(first_space + 1);
  const std::string_view target = rest.substr(0, rest.find(' '));
  // The target is expected to hold just a path and query, so an origin is put in front to give
  // parse_url a full URL; the host is not used afterwards.
  const auto url = parse_url("http://127.0.0.1" + std::string(target));
  if (!url) return bad_request();
  if (url->path != "/callback") return {.status = status_not_found, .body = "", .ending = std::nullopt};
  return judge_callback(parse_form(url->query.value_or("")), expected_state);
}

}  // namespace

std::expected<LoopbackListener, ClientError> LoopbackListener::bind() {
  // Non-blocking, so that accept4 returns at once when a connection that poll announced has since
  // gone.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(last_io_error());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Port 0 lets the kernel pick a free port, which getsockname then reads back for the listener.
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // Taken before close, which may overwrite errno.
    auto error = last_io_error();
    ::close(fd);
    return std::unexpected(std::move(error));
  }
  return LoopbackListener(format::FileHandle(fd), ntohs(address.sin_port));
}

// Sends the whole reply unless stop ends the wait or the peer fails. The outcome is not reported,
// and the descriptor stays the caller's to close.
void write_callback_response(int connection, std::string_view status, std::string_view body,
                             const StopCondition& stop) {
  std::string reply = "HTTP/1.1 ";
  reply += status;
  reply += "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: ";
  reply += std::to_string(body.size());
  reply += "\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n\r\n";
  reply += body;
  std::string_view left = reply;
  while (!left.empty()) {
    if (wait_for(connection, POLLOUT, stop) != WaitEnd::ready) return;
    // Without MSG_NOSIGNAL a peer that has closed would raise SIGPIPE. send may also take just
    // part of the text, so left shrinks by what was sent.
    const ssize_t sent = ::send(connection, left.data(), left.size(), MSG_NOSIGNAL);
    if (sent < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (sent <= 0) break;
    left.remove_prefix(static_cast<std::size_t>(sent));
  }
  ::shutdown(connection, SHUT_WR);
}

// Each round checks cancellation and the deadline, polls, serves the ready connections, then
// accepts at most one new one. Cancellation is tested first, so it wins over a deadline that has
// passed at the same time.
std::variant<CallbackResult, CallbackStopped> serve_sign_in_callback(const LoopbackListener& listener,
                                                                     std::string_view expected_state,
                                                                     const StopCondition& stop,
                                                                     const CallbackConnectionLimits& limits,
                                                                     const CallbackProblem& problem) {
  std::vector<OpenConnection> open;
  std::vector<pollfd> polled;
  for (;;) {
    if (stop.cancel != nullptr && stop.cancel->is_cancelled()) return CallbackStopped{WaitEnd::cancelled};
    const Clock::time_point now = Clock::now();
    if (stop.deadline && now >= *stop.deadline) return CallbackStopped{WaitEnd::timed_out};
    // A head that did not arrive in its time is given up without a reply.
    std::erase_if(open, [now](const OpenConnection& connection) { return connection.head_deadline <= now; });

    // Beyond the limit, new connections wait in the listen queue.
    const bool accepting = open.size() < limits.open_connections;
    polled.clear();
    // Slot 0 is the cancel signal, slot 1 the listener, and open[i] sits in slot i + 2. poll skips
    // negative descriptors and leaves their revents 0, which turns a slot off without shifting the
    // others.
    polled.push_back({stop.cancel != nullptr ? stop.cancel->fd() : -1, POLLIN, 0});
    polled.push_back({accepting ? listener.fd() : -1, POLLIN, 0});
    for (const OpenConnection& connection : open) polled.push_back({connection.connection.fd(), POLLIN, 0});
    if (::poll(polled.data(), polled.size(), poll_timeout(open, stop, now)) < 0) {
      if (errno == EINTR) continue;
      return CallbackResult(std::unexpected(last_io_error()));
    }
    if (polled[0].revents != 0) return CallbackStopped{WaitEnd::cancelled};

    for (std::size_t i = 0; i < open.size(); ++i) {
      // open must keep its size and order throughout this loop because the slots depend on it, so
      // closed connections are erased only afterwards. Hang-ups and errors also set revents and
      // are picked up by the read.
      if (polled[i + 2].revents == 0) continue;
      OpenConnection& connection = open[i];
      const HeadRead read = read_head_step(connection.connection.fd(), connection.head);
      if (read == HeadRead::more) continue;
      const Answer answer =
          read == HeadRead::refused
              ? bad_request()
              : answer_request(std::string_view(connection.head.data(), connection.head.size()), expected_state);
      // The reply is short, but a peer that reads nothing gets no more time than for its head.
      const StopCondition writing{.cancel = stop.cancel,
                                  .deadline = earliest(stop.deadline, Clock::now() + limits.head_time)};
      // The page goes out before an ending is returned, so the browser has been answered by the
      // time the caller goes on. The write runs inside the loop, so the other connections wait
      // meanwhile.
      write_callback_response(connection.connection.fd(), answer.status, answer.body, writing);
      connection.connection.close();
      if (answer.ending) return *answer.ending;
      if (answer.problem && problem) problem(*answer.problem);
      if (stop.cancel != nullptr && stop.cancel->is_cancelled()) return CallbackStopped{WaitEnd::cancelled};
    }
    std::erase_if(open, [](const OpenConnection& connection) { return connection.connection.fd() < 0; });

    if (polled[1].revents == 0) continue;
    sockaddr_storage peer{};
    socklen_t peer_length = sizeof peer;
    const int accepted =
        ::accept4(listener.fd(), reinterpret_cast<sockaddr*>(&peer), &peer_length, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (accepted < 0) {
      // A connection the peer dropped before it was taken is no failure of ours.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) continue;
      return CallbackResult(std::unexpected(last_io_error()));
    }
    Connection connection(accepted);
    if (!is_loopback_peer(peer)) continue;
    // The head's time starts at acceptance, not when the connection entered the listen queue.
    OpenConnection& added = open.emplace_back(OpenConnection{
        .connection = std::move(connection), .head = {}, .head_deadline = Clock::now() + limits.head_time});
    added.head.reserve(callback_read_step);
  }
}

}  // namespace tuq::oidc
