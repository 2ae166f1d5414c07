#pragma once

#include <chrono>
#include <mutex>

namespace tuq::viewer {

// The most processor time one page may have to draw, counted from when its
// drawing starts; a page that needs more is shown as one that can't be
// drawn. Only the drawing thread's own time counts, not time it waits while
// other work on the computer has the processor, so a page draws or not
// whatever else runs beside it. Nothing in a draw waits (the document is in
// memory), so a draw that has no processor is one that waits its turn, and
// no clock on the wall ends it; a view closed, or a newer request, stops it.
inline constexpr std::chrono::milliseconds draw_budget{20'000};

// Stops a page's draw from another thread (its view closed, or a newer
// request replaced it); the draw then ends with "this page can't be drawn".
// A stop made before the draw starts stops it at once.
class DrawStop {
 public:
  void stop() noexcept;
  [[nodiscard]] bool stopped() const noexcept;
  // The running draw's abort flag, or nothing between draws.
  void attach(int* abort) noexcept;

 private:
  mutable std::mutex lock_;
  bool stopped_ = false;
  int* abort_ = nullptr;
};

}  // namespace tuq::viewer
