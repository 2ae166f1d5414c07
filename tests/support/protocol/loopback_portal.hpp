#pragma once

// What stands between a computer and the service on a network that wants a
// sign-in first (a hotel's Wi-Fi, a proxy): it answers requests in the
// service's place, then, once "signed in to", lets them through.

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace tuq::test {

enum class PortalAnswer : std::uint8_t {
  redirect,        // 302 to the network's sign-in page
  page,            // 200 with the sign-in page's HTML
  garbled_status,  // a status line that is no HTTP status line
  huge_headers,    // a status line, then a header of 10 MiB
  pass_through,    // the request goes on to the service, and its reply comes back
};

// Listens on 127.0.0.1 and answers each request (one per connection) with
// the next of `answers`, the last of which then stays; `pass_through` sends
// it on to `upstream` ("http://127.0.0.1:PORT").
class LoopbackPortal {
 public:
  LoopbackPortal(std::string upstream, std::deque<PortalAnswer> answers);
  ~LoopbackPortal();
  LoopbackPortal(const LoopbackPortal&) = delete;
  LoopbackPortal& operator=(const LoopbackPortal&) = delete;

  [[nodiscard]] std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The answers still to come are these, the last then staying.
  void answer_next(std::deque<PortalAnswer> answers);
  // How many requests it has taken.
  [[nodiscard]] std::size_t requests() const { return requests_.load(); }

 private:
  void serve();
  void answer(int connection);
  PortalAnswer next_answer();

  std::string upstream_;
  std::mutex lock_;
  std::deque<PortalAnswer> answers_;
  std::atomic<std::size_t> requests_{0};
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  int port_ = 0;
  std::thread server_;
};

}  // namespace tuq::test
