#pragma once

#include <glib.h>

#include <functional>
#include <future>
#include <thread>
#include <type_traits>

namespace tuq::shell::gtk {

// The thread that runs GTK; set once when the shell is made.
void set_main_thread();
bool on_main_thread();

// Queues `fn` on the main loop; never runs it in the calling thread.
void post_to_main(std::function<void()> fn);

// Runs `fn` on the main thread and gives its result: at once when already
// there, else by queueing it and waiting.
template <typename F>
auto call_on_main(F fn) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  if (on_main_thread()) return fn();
  std::promise<R> promise;
  auto future = promise.get_future();
  post_to_main([&]() {
    if constexpr (std::is_void_v<R>) {
      fn();
      promise.set_value();
    } else {
      promise.set_value(fn());
    }
  });
  return future.get();
}

}  // namespace tuq::shell::gtk
