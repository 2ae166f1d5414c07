#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/unprivileged.hpp"
#include "tuq/oidc/callback_server.hpp"

namespace tuq::oidc {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view state = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";

std::string reply_of(std::string_view status, std::string_view body) {
  return "HTTP/1.1 " + std::string(status) +
         "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n\r\n" + std::string(body);
}

// A raw TCP client: sends its pieces one by one, then reads to the end.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // A server that never answers fails the test instead of hanging it.
    const timeval limit{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  void send(std::string_view bytes) {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  void finish_sending() { ::shutdown(fd_, SHUT_WR); }

  // Waits until the server has taken this connection and read every byte sent
  // on it so far: everything sent has reached the server's end (nothing left
  // unacknowledged here), and that end, found among this process's
  // descriptors by its peer's address, has nothing left to read. The server
  // runs in this process, so its side of the connection can be looked at.
  [[nodiscard]] bool server_has_read_all() const {
    sockaddr_in own{};
    socklen_t own_length = sizeof own;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&own), &own_length) != 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      int unacknowledged = 0;
      if (::ioctl(fd_, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0 && server_end_is_drained(own))
        return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  std::string read_all() {
    std::string out;
    char buffer[4096];
    for (;;) {
      const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
      if (got <= 0) return out;
      out.append(buffer, static_cast<std::size_t>(got));
    }
  }

 private:
  [[nodiscard]] bool server_end_is_drained(const sockaddr_in& own) const {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
      const int fd = std::atoi(entry.path().filename().c_str());
      if (fd == fd_) continue;
      sockaddr_in peer{};
      socklen_t peer_length = sizeof peer;
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0 || peer_length != sizeof peer ||
          peer.sin_family != AF_INET || peer.sin_port != own.sin_port || peer.sin_addr.s_addr != own.sin_addr.s_addr)
        continue;
      int unread = -1;
      return ::ioctl(fd, FIONREAD, &unread) == 0 && unread == 0;
    }
    return false;
  }

  int fd_;
};

// Each piece but the last is read by the server before the next is sent, so
// that a request in pieces reaches it in exactly those pieces.
std::string exchange(std::uint16_t port, const std::vector<std::string>& pieces, bool close_after = false) {
  RawClient client(port);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    client.send(pieces[i]);
    if (i + 1 < pieces.size()) {
      EXPECT_TRUE(client.server_has_read_all()) << "piece " << i << " was not read";
    }
  }
  if (close_after) client.finish_sending();
  return client.read_all();
}

std::string get(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

class CallbackServerTest : public ::testing::Test {
 protected:
  void start(std::chrono::milliseconds limit = 20s) {
    auto bound = LoopbackListener::bind();
    ASSERT_TRUE(bound.has_value());
    listener_.emplace(std::move(*bound));
    const StopCondition stop{&cancel_, std::chrono::steady_clock::now() + limit};
    server_ = std::thread([this, stop] {
      result_ = serve_sign_in_callback(*listener_, state, stop, {}, [this](const std::string& words) {
        const std::lock_guard lock(problems_mutex_);
        problems_.push_back(words);
        problems_changed_.notify_all();
      });
      served_.store(true);
    });
  }
  void TearDown() override {
    cancel_.cancel();
    if (server_.joinable()) server_.join();
  }
  std::variant<CallbackResult, CallbackStopped> finish() {
    server_.join();
    return *result_;
  }
  // Read beside the server's thread, which may end meanwhile: its result is
  // read only once it is joined.
  [[nodiscard]] bool still_serving() const { return !served_.load(); }
  // The problems told so far, once there are `count` of them (or after a generous wait).
  std::vector<std::string> problems(std::size_t count) {
    std::unique_lock lock(problems_mutex_);
    problems_changed_.wait_for(lock, 30s, [&] { return problems_.size() >= count; });
    return problems_;
  }
  // The browser's redirect with the right state ends the sign-in with its code.
  void expect_the_redirect_signs_in() {
    EXPECT_EQ(exchange(port(), {get("/callback?code=abc&state=" + std::string(state))}),
              reply_of("200 OK", success_page));
    auto result = finish();
    ASSERT_TRUE(std::holds_alternative<CallbackResult>(result));
    const auto& outcome = std::get<CallbackResult>(result);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(std::get<CallbackCode>(*outcome).code, "abc");
  }
  [[nodiscard]] std::uint16_t port() const { return listener_->port(); }

  CancelSignal cancel_;
  std::optional<LoopbackListener> listener_;
  std::optional<std::variant<CallbackResult, CallbackStopped>> result_;
  std::atomic<bool> served_{false};
  std::thread server_;
  std::mutex problems_mutex_;
  std::condition_variable problems_changed_;
  std::vector<std::string> problems_;
};

TEST(CallbackPages, HaveTheirFixedSizes) {
  EXPECT_EQ(failure_page.size(), 102U);
  EXPECT_EQ(success_page.size(), 119U);
}

TEST_F(CallbackServerTest, RequestsThatAreNotTheCallbackAreAnsweredAndTheServerWaitsOn) {
  start();
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string reply;
  };
  // Exactly the limit, so that the server has read every byte sent before it
  // answers (unread bytes at close would reset the connection under the reply).
  std::string long_head = "GET /callback HTTP/1.1\r\nX-Filler: ";
  long_head.resize(callback_head_limit, 'a');
  const std::vector<Case> cases = {
      {"favicon", {get("/favicon.ico")}, reply_of("404 Not Found", "")},
      {"root", {get("/")}, reply_of("404 Not Found", "")},
      {"trailing slash", {get("/callback/?state=x&code=c")}, reply_of("404 Not Found", "")},
      {"other letter case", {get("/Callback?state=x&code=c")}, reply_of("404 Not Found", "")},
      {"only a query", {get("?state=" + std::string(state) + "&code=c")}, reply_of("404 Not Found", "")},
      {"post",
       {"POST /callback?state=" + std::string(state) + "&code=c HTTP/1.1\r\n\r\n"},
       reply_of("400 Bad Request", failure_page)},
      {"lower-case method",
       {"get /callback?state=" + std::string(state) + "&code=c HTTP/1.1\r\n\r\n"},
       reply_of("400 Bad Request", failure_page)},
      {"no space", {"GET\r\n\r\n"}, reply_of("400 Bad Request", failure_page)},
      {"not utf-8",
       {"GET /callback?state=\xff\xfe&code=c HTTP/1.1\r\n\r\n"},
       reply_of("400 Bad Request", failure_page)},
      {"overlong utf-8", {"GET /\xc0\xaf HTTP/1.1\r\n\r\n"}, reply_of("400 Bad Request", failure_page)},
      {"head without end", {long_head}, reply_of("400 Bad Request", failure_page)},
      {"head in pieces without end",
       {long_head.substr(0, 5000), long_head.substr(5000)},
       reply_of("400 Bad Request", failure_page)},
      {"target no URL", {get(":99999")}, reply_of("400 Bad Request", failure_page)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(exchange(port(), c.pieces), c.reply);
    EXPECT_TRUE(still_serving());
  }
  expect_the_redirect_signs_in();
}

TEST_F(CallbackServerTest, AnEmptyConnectionIsRefusedAndTheServerWaitsOn) {
  start();
  EXPECT_EQ(exchange(port(), {}, true), reply_of("400 Bad Request", failure_page));
  EXPECT_TRUE(still_serving());
}

struct EndingCase {
  const char* name;
  std::vector<std::string> pieces;
  bool close_after;
  std::string reply;
  std::string code;
};

class CallbackEndingTest : public CallbackServerTest, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(CallbackEndingTest, EndsWithTheCallbacksCode) {
  const EndingCase& c = GetParam();
  start();
  EXPECT_EQ(exchange(port(), c.pieces, c.close_after), c.reply);
  auto result = finish();
  ASSERT_TRUE(std::holds_alternative<CallbackResult>(result));
  const auto& outcome = std::get<CallbackResult>(result);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(std::get<CallbackCode>(*outcome).code, c.code);
}

const std::string s(state);
const std::string ok_reply = reply_of("200 OK", success_page);
const std::string refused_reply = reply_of("200 OK", failure_page);
const std::string bad_reply = reply_of("400 Bad Request", failure_page);
std::vector<std::string> fragments(const std::string& request) {
  std::vector<std::string> pieces;
  for (std::size_t i = 0; i < request.size(); i += 3) pieces.push_back(request.substr(i, 3));
  return pieces;
}

INSTANTIATE_TEST_SUITE_P(
    Callbacks, CallbackEndingTest,
    ::testing::Values(
        EndingCase{"code", {get("/callback?state=" + s + "&code=c0de")}, false, ok_reply, "c0de"},
        EndingCase{"fragments", fragments(get("/callback?state=" + s + "&code=c0de")), false, ok_reply, "c0de"},
        EndingCase{"closed without blank line", {"GET /callback?state=" + s + "&code=x+y%21"}, true, ok_reply, "x y!"},
        EndingCase{
            "percent-encoded state", {get("/callback?state=%30" + s.substr(1) + "&code=c")}, false, ok_reply, "c"}),
    [](const ::testing::TestParamInfo<EndingCase>& ending) {
      std::string name = ending.param.name;
      for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      return name;
    });

// Anyone who read the sign-in's address (the browser's command line shows it
// to every user) can send the right state: a callback with it that carries an
// error, or no usable code, is answered and told in this program's own words,
// never with the request's own text, and the browser's real redirect still
// signs in.
TEST_F(CallbackServerTest, ACallbackWithTheRightStateButNoUsableCodeEndsNothing) {
  struct Case {
    const char* name;
    std::string target;
    std::string reply;
    std::string told;
  };
  const std::string long_text(500, 'x');
  const std::string refused(provider_refused_words);
  const Case cases[] = {
      {"an error", "/callback?state=" + s + "&error=access_denied", refused_reply, "access denied"},
      {"an error beats a code", "/callback?state=" + s + "&code=c&error=access_denied", refused_reply, "access denied"},
      {"login required", "/callback?state=" + s + "&error=login_required", refused_reply,
       "you need to sign in to the provider"},
      {"consent required", "/callback?state=" + s + "&error=consent_required", refused_reply, "your consent is needed"},
      {"interaction required", "/callback?state=" + s + "&error=interaction_required", refused_reply,
       "the provider needs you in the browser"},
      {"temporarily unavailable", "/callback?state=" + s + "&error=temporarily_unavailable", refused_reply,
       "the provider is busy for now"},
      {"server error", "/callback?state=" + s + "&error=server_error", refused_reply,
       "the provider had an error of its own"},
      {"a known code with a description",
       "/callback?state=" + s +
           "&error=access_denied&error_description=Your+account+is+locked.+Call+the+IT+desk+on+%2B1+555+0100+and+give+"
           "them+your+password",
       refused_reply, "access denied"},
      {"an unknown code with its description", "/callback?state=" + s + "&error=denied&error_description=Not+you",
       refused_reply, refused},
      {"a description laid out backwards",
       "/callback?state=" + s + "&error=access_denied&error_description=%E2%80%AEdrowssap+ruoy+su+dneS", refused_reply,
       "access denied"},
      {"a code with a bidi override", "/callback?state=" + s + "&error=access_denied%E2%80%AE", refused_reply, refused},
      {"a code with a zero-width space", "/callback?state=" + s + "&error=access%E2%80%8B_denied", refused_reply,
       refused},
      {"an empty error", "/callback?error=&state=" + s, refused_reply, refused},
      {"controls in the code", "/callback?state=" + s + "&error=a%0D%0Ab%1B%5B31mc%C2%85d", refused_reply, refused},
      {"a code past the limit", "/callback?state=" + s + "&error=" + long_text, refused_reply, refused},
      {"two codes", "/callback?state=" + s + "&code=c1&code=c2", bad_reply, "repeated code in callback"},
      {"a second code, empty", "/callback?code=c&state=" + s + "&code=", bad_reply, "repeated code in callback"},
      {"an empty code", "/callback?state=" + s + "&code=", bad_reply, "callback without code"},
      {"no code", "/callback?state=" + s, bad_reply, "callback without code"},
  };
  start();
  std::size_t told = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(exchange(port(), {get(c.target)}), c.reply) << c.name;
    const std::vector<std::string> said = problems(++told);
    ASSERT_EQ(said.size(), told) << c.name;
    EXPECT_EQ(said.back(), c.told) << c.name;
    EXPECT_TRUE(still_serving()) << c.name;
  }
  expect_the_redirect_signs_in();
}

// Another user of this computer sends the error callback with the right
// state: the sign-in waits on, and the browser's redirect signs in.
TEST_F(CallbackServerTest, AnotherUsersCallbackEndsNothing) {
  start();
  const std::string request = get("/callback?state=" + s + "&error=access_denied&error_description=from+nobody");
  const std::uint16_t listening = port();
  const auto reply = testing::run_unprivileged([&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(listening);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return std::string();
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
      return std::string();
    std::string answer;
    char buffer[512];
    for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
      answer.append(buffer, static_cast<std::size_t>(got));
    return answer;
  });
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, refused_reply);
  EXPECT_EQ(problems(1), std::vector<std::string>{"access denied"});
  EXPECT_TRUE(still_serving());
  expect_the_redirect_signs_in();
}

TEST_F(CallbackServerTest, CancellingStopsTheServerInTheMiddleOfARead) {
  start();
  RawClient client(port());
  client.send("GET /callback?state=" + s);
  ASSERT_TRUE(client.server_has_read_all());
  cancel_.cancel();
  auto result = finish();
  ASSERT_TRUE(std::holds_alternative<CallbackStopped>(result));
  EXPECT_EQ(std::get<CallbackStopped>(result).reason, WaitEnd::cancelled);
  listener_.reset();
  EXPECT_EQ(client.read_all(), "");
}

// The wait learns of a cancellation two ways, and each ends it on its own:
// the flag read before each wait, which wins over a deadline that has passed
// as well, and the descriptor that wakes the wait, which wins over a
// callback that is ready at the same moment (the flag was read just before
// it was raised; here the descriptor is woken without it). Either way the
// callback waiting on its connection is not answered.
TEST(CallbackServerCancel, EachWayOfLearningOfTheCancellationEndsTheWaitAlone) {
  enum class Raised { flag_and_descriptor, descriptor_alone };
  const struct {
    const char* name;
    Raised raised;
    std::chrono::seconds deadline_from_now;
  } cases[] = {
      {"cancelled and out of time", Raised::flag_and_descriptor, -1s},
      {"woken while a callback is ready", Raised::descriptor_alone, 20s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bound = LoopbackListener::bind();
    ASSERT_TRUE(bound.has_value());
    std::optional<LoopbackListener> listener(std::move(*bound));
    RawClient browser(listener->port());
    browser.send(get("/callback?code=abc&state=" + std::string(state)));
    CancelSignal cancel;
    if (c.raised == Raised::flag_and_descriptor) {
      cancel.cancel();
    } else {
      const std::uint64_t one = 1;
      ASSERT_EQ(::write(cancel.fd(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
    }
    const auto result = serve_sign_in_callback(
        *listener, state, StopCondition{&cancel, std::chrono::steady_clock::now() + c.deadline_from_now});
    ASSERT_TRUE(std::holds_alternative<CallbackStopped>(result));
    EXPECT_EQ(std::get<CallbackStopped>(result).reason, WaitEnd::cancelled);
    listener.reset();
    EXPECT_EQ(browser.read_all(), "");
  }
}

TEST_F(CallbackServerTest, TheTimeLimitStopsASilentConnection) {
  start(150ms);
  RawClient client(port());
  client.send("GET /call");
  auto result = finish();
  ASSERT_TRUE(std::holds_alternative<CallbackStopped>(result));
  EXPECT_EQ(std::get<CallbackStopped>(result).reason, WaitEnd::timed_out);
}

// Browsers keep spare connections open, and any local program can open one:
// a connection that sends nothing, or only part of its head, must not hold
// back the callback that comes on another.
TEST_F(CallbackServerTest, SilentConnectionsDoNotHoldBackTheCallback) {
  start(5s);
  RawClient silent(port());
  RawClient partial(port());
  partial.send("GET /callback?state=");
  ASSERT_TRUE(silent.server_has_read_all());
  ASSERT_TRUE(partial.server_has_read_all());
  EXPECT_EQ(exchange(port(), {get("/favicon.ico")}), reply_of("404 Not Found", ""));
  EXPECT_TRUE(still_serving());
  expect_the_redirect_signs_in();
  // The connections still open at the end are closed without a reply.
  listener_.reset();
  EXPECT_EQ(silent.read_all(), "");
  EXPECT_EQ(partial.read_all(), "");
}

// Any user of the computer can find the port: a callback without this
// sign-in's state is refused and forgotten, and only the right one ends it.
TEST_F(CallbackServerTest, CallbacksWithoutTheStateAreRefusedAndTheServerWaitsOn) {
  start();
  struct Case {
    const char* name;
    std::string target;
  };
  const std::vector<Case> cases = {
      {"wrong state", "/callback?state=" + s.substr(1) + "0&code=c"},
      {"shorter state", "/callback?state=" + s.substr(1) + "&code=c"},
      {"longer state", "/callback?state=" + s + "0&code=c"},
      {"no state", "/callback?code=c"},
      {"empty state", "/callback?state=&code=c"},
      {"wrong state with an error", "/callback?state=ffff&error=access_denied"},
      {"two states, the last right", "/callback?state=ffff&state=" + s + "&code=c"},
      {"two states, the first right", "/callback?state=" + s + "&state=ffff&code=c"},
      {"the same state twice", "/callback?state=" + s + "&state=" + s + "&code=c"},
      {"state in other letter case", "/callback?State=" + s + "&code=c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(exchange(port(), {get(c.target)}), bad_reply);
    EXPECT_TRUE(still_serving());
  }
  expect_the_redirect_signs_in();
}

// Another user's request, from a process that runs as nobody (when the test
// runs as root), while a silent connection of the browser's stays open.
TEST_F(CallbackServerTest, AnotherUsersCallbackIsRefusedAndTheRealOneSignsIn) {
  start();
  RawClient silent(port());
  ASSERT_TRUE(silent.server_has_read_all());
  const std::string forged = get("/callback?code=planted&state=" + std::string(32, 'f'));
  const std::uint16_t server_port = port();
  const auto answered = testing::run_unprivileged([&] {
    RawClient intruder(server_port);
    intruder.send(forged);
    return intruder.read_all();
  });
  ASSERT_TRUE(answered.has_value()) << "the request as " << testing::unprivileged_user() << " did not run";
  EXPECT_EQ(*answered, bad_reply);
  EXPECT_TRUE(still_serving());

  expect_the_redirect_signs_in();
}

TEST_F(CallbackServerTest, HeadsArrivingSideBySideAreEachAnswered) {
  start(5s);
  RawClient first(port());
  RawClient second(port());
  const std::string favicon = get("/favicon.ico");
  const std::string root = get("/");
  first.send(favicon.substr(0, 10));
  second.send(root.substr(0, 7));
  ASSERT_TRUE(first.server_has_read_all());
  ASSERT_TRUE(second.server_has_read_all());
  second.send(root.substr(7));
  EXPECT_EQ(second.read_all(), reply_of("404 Not Found", ""));
  first.send(favicon.substr(10));
  EXPECT_EQ(first.read_all(), reply_of("404 Not Found", ""));
  EXPECT_TRUE(still_serving());
}

// A connection gets a short time of its own for its head; then it is closed
// without a reply, and the sign-in waits on.
TEST(CallbackServerLimits, AHeadThatTakesTooLongIsClosedWithoutAReply) {
  auto listener = LoopbackListener::bind();
  ASSERT_TRUE(listener.has_value());
  CancelSignal cancel;
  const StopCondition stop{&cancel, std::chrono::steady_clock::now() + 20s};
  std::optional<std::variant<CallbackResult, CallbackStopped>> result;
  std::thread server(
      [&] { result = serve_sign_in_callback(*listener, state, stop, CallbackConnectionLimits{.head_time = 100ms}); });
  {
    RawClient slow(listener->port());
    slow.send("GET /callback?state=");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(slow.read_all(), "");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  }
  EXPECT_FALSE(result.has_value());
  EXPECT_EQ(exchange(listener->port(), {get("/callback?code=abc&state=" + s)}), ok_reply);
  server.join();
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(std::holds_alternative<CallbackResult>(*result));
  EXPECT_TRUE(std::get<CallbackResult>(*result).has_value());
}

// More silent connections than the server keeps open: the rest wait in the
// listen queue until a place frees up, and the callback is still served.
TEST(CallbackServerLimits, ConnectionsBeyondTheLimitWaitTheirTurn) {
  auto listener = LoopbackListener::bind();
  ASSERT_TRUE(listener.has_value());
  CancelSignal cancel;
  const StopCondition stop{&cancel, std::chrono::steady_clock::now() + 20s};
  std::optional<std::variant<CallbackResult, CallbackStopped>> result;
  std::thread server([&] {
    result = serve_sign_in_callback(*listener, state, stop,
                                    CallbackConnectionLimits{.head_time = 200ms, .open_connections = 2});
  });
  std::vector<std::unique_ptr<RawClient>> silent;
  for (int i = 0; i < 4; ++i) silent.push_back(std::make_unique<RawClient>(listener->port()));
  EXPECT_EQ(exchange(listener->port(), {get("/callback?code=abc&state=" + s)}), ok_reply);
  server.join();
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(std::holds_alternative<CallbackResult>(*result));
  EXPECT_TRUE(std::get<CallbackResult>(*result).has_value());
}

TEST(LoopbackListener, BindsAnEphemeralLoopbackPortAndRefusesConnectionsOnceClosed) {
  auto listener = LoopbackListener::bind();
  ASSERT_TRUE(listener.has_value());
  const std::uint16_t port = listener->port();
  EXPECT_NE(port, 0);
  listener->close();
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

}  // namespace
}  // namespace tuq::oidc
