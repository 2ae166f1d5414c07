// Requests per second of one service client shared by 1, 4 and 8 threads
// against a loopback HTTP server that keeps connections open, and how many
// connections they opened ("connections", counted by client port).

#include <benchmark/benchmark.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "tuq/protocol/http_client.hpp"

namespace {

// A loopback server on its own thread answers each ping and records the client's port in a set
// under a mutex, as handlers run on several pool threads at once. All benchmark threads share one
// server and one client, built on first use. The set is never cleared, so its size counts ports
// over the whole process, not one row.
struct LoopbackPing {
  httplib::Server server;
  std::thread thread;
  std::mutex mutex;
  std::set<int> client_ports;
  int port = 0;

  LoopbackPing() {
    server.set_keep_alive_max_count(100000);
    // A worker stays with a connection while it is kept alive, so the pool must outnumber the 8
    // client threads.
    server.new_task_queue = [] { return new httplib::ThreadPool(16); };
    server.Get("/v1/ping", [this](const httplib::Request& request, httplib::Response& response) {
      {
        std::lock_guard lock(mutex);
        client_ports.insert(request.remote_port);
      }
      response.set_content("{}", "application/json");
    });
    port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) std::abort();
    // listen_after_bind blocks until stop, hence the thread; the port is already known from the
    // bind.
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LoopbackPing() {
    server.stop();
    // Joining works only after stop has made the listen call return.
    thread.join();
  }
  std::size_t connections() {
    std::lock_guard lock(mutex);
    return client_ports.size();
  }
};

void ServiceRequests(benchmark::State& state) {
  static LoopbackPing server;
  static const tuq::protocol::HttpClient client = *tuq::protocol::build_http_client(true);
  const tuq::protocol::HttpRequest request{
      tuq::protocol::HttpMethod::Get, "http://127.0.0.1:" + std::to_string(server.port) + "/v1/ping", {}, {}};
  for (auto _ : state) {
    auto reply = client.send(request);
    if (!reply || reply->status != 200) state.SkipWithError("request failed");
  }
  state.SetItemsProcessed(state.iterations());
  // Counters are summed over threads, so 8 threads each setting 5 would show 40.
  if (state.thread_index() == 0) state.counters["connections"] = static_cast<double>(server.connections());
}
BENCHMARK(ServiceRequests)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
