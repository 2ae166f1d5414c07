#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace tuq::viewer {

// The renderer's error; its text is what the viewer's user reads.
class ViewerError {
 public:
  enum class Kind : std::uint8_t {
    Message,     // "this file can't be shown: " + detail
    TooLarge,    // "this file is too large to show (" + detail + ")"
    NoSuchPage,  // "no such page"
    Session,     // a view that is not the caller's or no longer open: the detail alone
  };

  static ViewerError message(std::string detail) { return {Kind::Message, std::move(detail)}; }
  static ViewerError too_large(std::string what) { return {Kind::TooLarge, std::move(what)}; }
  static ViewerError no_such_page() { return {Kind::NoSuchPage, {}}; }
  static ViewerError session(std::string text) { return {Kind::Session, std::move(text)}; }
  // A page whose draw ended early: over its budget, stopped, or beyond what
  // the renderer does. A caller that can ask narrower tells it by this.
  static ViewerError cannot_draw() { return message("this page can't be drawn"); }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] const std::string& detail() const noexcept { return detail_; }
  friend bool operator==(const ViewerError&, const ViewerError&) = default;

 private:
  ViewerError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

std::string fmt_viewer_error(const ViewerError& error);

}  // namespace tuq::viewer
