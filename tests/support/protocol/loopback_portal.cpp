/*
 * Serves one connection at a time on a loopback port, from a thread of its own. The constructor
 * binds the port and starts serve, which hands each accepted connection to answer; that reads one
 * whole request, asks next_answer what to do, and writes a canned reply or relays the request to
 * the upstream service. The queue of answers is shared with the test's thread under lock_, and a
 * pipe wakes the server thread when the destructor wants it to end.
 */
#include "protocol/loopback_portal.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>

namespace tuq::test {
namespace {

// Waits this long for a peer's next bytes; a test that hangs fails on its own deadline.
constexpr int portal_wait_ms = 30000;

// A closed or broken connection also counts as readable, and the recv that follows reports it. A
// timeout or a failed poll gives false.
bool readable(int fd) {
  pollfd watched{.fd = fd, .events = POLLIN, .revents = 0};
  return ::poll(&watched, 1, portal_wait_ms) > 0;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // peer into an error instead of a SIGPIPE that would end the test program.
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// The declared Content-Length of a message head (any letter case), 0 without one.
std::size_t content_length(std::string_view head) {
  // The search starts at the first line break, so the request or status line is never taken for a
  // header.
  for (std::size_t at = head.find("\r\n"); at != std::string_view::npos; at = head.find("\r\n", at + 2)) {
    const std::string_view line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
    constexpr std::string_view name = "content-length:";
    if (line.size() < name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size(); ++i) {
      const char c = line[i] >= 'A' && line[i] <= 'Z' ? static_cast<char>(line[i] - 'A' + 'a') : line[i];
      same = same && c == name[i];
    }
    if (!same) continue;
    std::string_view value = line.substr(name.size());
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    std::size_t length = 0;
    // A value that is not a number leaves `length` at 0.
    std::from_chars(value.data(), value.data() + value.size(), length);
    return length;
  }
  return 0;
}

// One whole message (head and declared body) read from `fd`; nothing when
// the peer closed or went quiet first.
std::optional<std::string> read_message(int fd) {
  std::string received;
  char buffer[16384];
  // The length is unknown until the blank line has arrived. Then it is fixed: a head whose blank
  // line starts at offset 100, with a Content-Length of 20, makes 100 + 4 + 20 = 124 bytes.
  std::size_t wanted = std::string::npos;
  while (wanted == std::string::npos || received.size() < wanted) {
    if (!readable(fd)) return std::nullopt;
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return std::nullopt;
    received.append(buffer, static_cast<std::size_t>(got));
    const std::size_t head_end = received.find("\r\n\r\n");
    // The two extra bytes passed on keep the last header's line break, which content_length needs
    // to find where that line ends.
    if (wanted == std::string::npos && head_end != std::string::npos)
      wanted = head_end + 4 + content_length(std::string_view(received).substr(0, head_end + 2));
  }
  return received;
}

// The caller owns the returned descriptor; on failure nothing stays open and the result is -1.
int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

int port_of(std::string_view url) {
  const std::size_t colon = url.rfind(':');
  int port = 0;
  if (colon != std::string_view::npos) std::from_chars(url.data() + colon + 1, url.data() + url.size(), port);
  return port;
}

constexpr std::string_view sign_in_page =
    "<!doctype html><html><head><title>Welcome to the hotel Wi-Fi</title></head>"
    "<body><form action=\"/login\"><button>Accept and connect</button></form></body></html>";

// Each line in `extra_headers` must bring its own line break, since Content-Length follows it
// directly.
std::string page_reply(std::string_view status, std::string_view extra_headers, std::string_view body) {
  return "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: text/html\r\nConnection: close\r\n" +
         std::string(extra_headers) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

}  // namespace

LoopbackPortal::LoopbackPortal(std::string upstream, std::deque<PortalAnswer> answers)
    : upstream_(std::move(upstream)), answers_(std::move(answers)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Binding to port 0 lets the system choose, and getsockname then tells which port it was. If a
  // step fails, port_ stays 0 and no thread starts; the destructor closes whatever was opened.
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::pipe2(stop_, O_CLOEXEC) != 0)
    return;
  port_ = ntohs(address.sin_port);
  server_ = std::thread([this] { serve(); });
}

LoopbackPortal::~LoopbackPortal() {
  // The server thread wakes on the pipe's byte; a pipe that can't take one has none to wake it with.
  if (stop_[1] >= 0 && ::write(stop_[1], "x", 1) != 1) std::abort();
  // The thread must be gone before the descriptors it polls are closed.
  if (server_.joinable()) server_.join();
  for (const int fd : {listener_, stop_[0], stop_[1]})
    if (fd >= 0) ::close(fd);
}

void LoopbackPortal::answer_next(std::deque<PortalAnswer> answers) {
  std::lock_guard held(lock_);
  answers_ = std::move(answers);
}

PortalAnswer LoopbackPortal::next_answer() {
  std::lock_guard held(lock_);
  if (answers_.empty()) return PortalAnswer::pass_through;
  const PortalAnswer next = answers_.front();
  // The last answer is never removed: {redirect, pass_through} redirects once and then passes
  // every later request through.
  if (answers_.size() > 1) answers_.pop_front();
  return next;
}

void LoopbackPortal::serve() {
  for (;;) {
    pollfd watched[2] = {{.fd = listener_, .events = POLLIN, .revents = 0},
                         {.fd = stop_[0], .events = POLLIN, .revents = 0}};
    if (::poll(watched, 2, -1) < 0) continue;
    // The stop pipe is looked at before the listener, so connections still waiting don't delay the
    // end. A connection already being answered is finished first.
    if (watched[1].revents != 0) return;
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    answer(connection);
    ::close(connection);
  }
}

void LoopbackPortal::answer(int connection) {
  auto request = read_message(connection);
  // A connection that sends no whole request is not counted and uses up no answer.
  if (!request) return;
  requests_.fetch_add(1);
  switch (next_answer()) {
    case PortalAnswer::redirect:
      write_all(connection, page_reply("302 Found", "Location: http://portal.invalid/login?continue=tuq\r\n", ""));
      return;
    case PortalAnswer::page: write_all(connection, page_reply("200 OK", "", sign_in_page)); return;
    case PortalAnswer::garbled_status: write_all(connection, "HTTX/1.1 200 OK\r\nConnection: close\r\n\r\n"); return;
    case PortalAnswer::huge_headers:
      write_all(connection, "HTTP/1.1 200 OK\r\nX-Portal: " + std::string(std::size_t{10} << 20, 'a') + "\r\n\r\n");
      return;
    case PortalAnswer::pass_through: break;
  }
  // The request is forwarded byte for byte. If the upstream can't be reached or gives no whole
  // reply, the client just sees its connection close.
  const int upstream = connect_loopback(port_of(upstream_));
  if (upstream < 0) return;
  if (write_all(upstream, *request)) {
    if (auto reply = read_message(upstream)) write_all(connection, *reply);
  }
  ::close(upstream);
}

}  // namespace tuq::test
