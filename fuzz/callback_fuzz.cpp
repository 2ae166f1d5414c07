// The sign-in callback server's request reader, through a real loopback
// connection: a browser thread sends the input as the request, reads the
// reply to its end and then stops the server. A reply is one of the server's
// three, and a code is handed on only with the success page.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "fuzz_target.hpp"
#include "tuq/oidc/callback_server.hpp"

namespace {

using namespace tuq::oidc;

constexpr std::string_view state = "fuzz-state_0123";
// Beyond the head limit a request is refused whatever follows.
constexpr std::size_t max_request = 2 * callback_head_limit;

const LoopbackListener& listener() {
  static const LoopbackListener instance = [] {
    auto bound = LoopbackListener::bind();
    tuq_fuzz_require(bound.has_value());
    return std::move(*bound);
  }();
  return instance;
}

// Sends the request, half-closes, and reads the reply until the server ends it.
std::string browse(std::uint16_t port, std::string_view request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  tuq_fuzz_require(fd >= 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    while (!request.empty()) {
      const ssize_t sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      if (sent <= 0) break;
      request.remove_prefix(static_cast<std::size_t>(sent));
    }
    ::shutdown(fd, SHUT_WR);
    char buffer[4096];
    for (;;) {
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      reply.append(buffer, static_cast<std::size_t>(got));
    }
  }
  ::close(fd);
  return reply;
}

std::string reply_for(std::string_view status, std::string_view body) {
  return "HTTP/1.1 " + std::string(status) +
         "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n\r\n" + std::string(body);
}

}  // namespace

int tuq_fuzz_one(const std::uint8_t* data, std::size_t size) {
  if (size > max_request) return 0;
  const std::string_view request(reinterpret_cast<const char*>(data), size);
  const LoopbackListener& server = listener();
  const CancelSignal cancel;
  std::string reply;
  std::thread browser([&] {
    reply = browse(server.port(), request);
    cancel.cancel();
  });
  // A server that neither answers nor gives up is a finding, not a hang.
  const StopCondition stop{&cancel, std::chrono::steady_clock::now() + std::chrono::seconds(20)};
  const auto ended = serve_sign_in_callback(server, state, stop);
  browser.join();

  if (const auto* stopped = std::get_if<CallbackStopped>(&ended)) {
    tuq_fuzz_require(stopped->reason == WaitEnd::cancelled);
  }
  static const std::string replies[] = {reply_for("200 OK", success_page), reply_for("200 OK", failure_page),
                                        reply_for("400 Bad Request", failure_page), reply_for("404 Not Found", "")};
  // A reply cut short by a reset connection is only a prefix.
  bool known = reply.empty();
  for (const std::string& whole : replies) known = known || std::string_view(whole).starts_with(reply);
  tuq_fuzz_require(known);
  if (const auto* result = std::get_if<CallbackResult>(&ended); result != nullptr && result->has_value()) {
    if (const auto* code = std::get_if<CallbackCode>(&**result)) {
      tuq_fuzz_require(!code->code.empty());
      tuq_fuzz_require(reply.empty() || replies[0].starts_with(reply));
    }
  }
  return 0;
}

std::vector<std::vector<std::uint8_t>> tuq_fuzz_seeds() {
  const std::string s(state);
  const std::string requests[] = {
      "GET /callback?code=abc&state=" + s + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
      "GET /callback?state=" + s + "&error=access_denied&error_description=no HTTP/1.1\r\n\r\n",
      "GET /callback?state=wrong&code=abc HTTP/1.1\r\n\r\n",
      "GET /callback?code=a%20b+c&state=" + s + "&code=last HTTP/1.1\r\nUser-Agent: x\r\n\r\nbody",
      "GET /favicon.ico HTTP/1.1\r\n\r\n",
      "POST /callback HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc",
      "GET /callback?state=" + s,
  };
  std::vector<std::vector<std::uint8_t>> seeds;
  for (const std::string& request : requests) seeds.emplace_back(request.begin(), request.end());
  return seeds;
}
