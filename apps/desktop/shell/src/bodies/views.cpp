// The view commands: whether a file can be sent view-only, and the views of
// received view-only files with their windows.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "tuq/app/app.hpp"
#include "tuq/app/open_progress.hpp"
#include "tuq/app/open_received.hpp"
#include "tuq/app/view.hpp"
#include "tuq/client/send/send_input.hpp"
#include "tuq/client/view/view_prepare.hpp"
#include "tuq/json/value.hpp"
#include "tuq/protocol/wire/text.hpp"
#include "tuq/shell/bodies.hpp"
#include "tuq/shell/frame.hpp"
#include "tuq/shell/viewer_window.hpp"
#include "tuq/viewer/error.hpp"
#include "tuq/viewer/view_document.hpp"

namespace tuq::shell::bodies {

namespace {

app::UiError viewer_ui_error(const viewer::ViewerError& error) {
  return app::make_other_error(viewer::fmt_viewer_error(error));
}

constexpr std::size_t watermark_line_limit = 64;
constexpr std::size_t most_watermark_lines = 4;

// Control characters out, at most 64 characters a line, empty lines
// dropped, at most four lines.
std::vector<std::string> clean_watermark_lines(const std::vector<std::string>& lines) {
  std::vector<std::string> cleaned;
  for (const std::string& line : lines) {
    std::string text = protocol::wire::sanitize_text(line, watermark_line_limit);
    if (text.empty()) continue;
    cleaned.push_back(std::move(text));
    if (cleaned.size() == most_watermark_lines) break;
  }
  return cleaned;
}

}  // namespace

Answer view_open(Invocation& call) {
  CommandEnv& env = call.env;
  const client::ProgressReporter progress = work_progress(call);
  const std::filesystem::path path = call.path("path");
  // The file the person was shown: another one at the path is not viewed.
  auto checked = app::checked_artifact_id(call.text("artifactId"));
  if (!checked) return error_answer(checked.error());
  const std::string work = call.optional_text("work").value_or("");
  auto opened = app::view_file(env.app, call.client(), path, *checked, progress, env.protection.available(), {}, work);
  if (!opened) return error_answer(opened.error());

  const auto kind = viewer::document_kind_for_name(opened->display_entry);
  if (!kind) return error_answer(app::make_other_error("this kind of file can't be shown"));
  std::vector<std::string> lines = clean_watermark_lines(client::watermark_lines(*opened));
  crypto::WipingBytes display = std::move(opened->display_bytes);
  std::string file_name = std::move(opened->file_name);
  std::string artifact_id = std::move(opened->artifact_id);
  std::string sender = std::move(opened->sender);
  *opened = client::OpenedView{};
  // This body already runs on a worker of its own, which is where opening
  // the document may take its time.
  auto document = viewer::open_view_document(std::move(display), *kind);
  if (!document) return error_answer(viewer_ui_error(document.error()));
  auto session = viewer::new_view_session(std::move(*document), std::move(lines), std::move(artifact_id), path,
                                          file_name, std::move(sender));
  if (!session) return error_answer(viewer_ui_error(session.error()));
  const std::uint64_t id = env.views.insert(std::move(*session));
  if (auto window = open_view_window(env.windows, env.protection, id, file_name); !window) {
    env.views.remove(id);
    return error_answer(window.error());
  }
  return null_answer();
}

Answer view_page(Invocation& call) {
  auto session = call.env.views.get_for_window(call.u64("id"), call.window_label);
  if (!session) return error_answer(viewer_ui_error(session.error()));
  auto page = (*session)->render_page(call.u64("page"), call.u32("width"));
  if (!page) return error_answer(viewer_ui_error(page.error()));
  BridgeBytes bytes;
  bytes.reserve(8 + page->pixels.size());
  for (const std::uint32_t value : {page->width, page->height})
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>(value >> shift));
  bytes.insert(bytes.end(), page->pixels.begin(), page->pixels.end());
  (*session)->give_back(std::move(*page));
  return AnswerBytes{std::move(bytes)};
}

Answer view_share(Invocation& call) {
  auto session = call.env.views.get_for_window(call.u64("id"), call.window_label);
  if (!session) return error_answer(viewer_ui_error(session.error()));
  const std::string& artifact_id = (*session)->artifact_id();
  auto status =
      call.flag("ask") ? app::ask_to_keep(call.client(), artifact_id) : app::share_status(call.client(), artifact_id);
  return result_answer(status, &app::write_share_result);
}

// A chosen file or folder whose name a protected file can't hold is told
// where it is chosen; the answer has the form of view_check's.
Answer input_check(Invocation& call) {
  std::optional<std::string> refusal = client::chosen_input_refusal(call.path("path"));
  return json_answer(
      client::write_view_check(client::ViewCheck{.ok = !refusal, .office = false, .reason = std::move(refusal)}));
}

namespace {

// Tells the send screen how far the check of a file's pages has come, once
// it has run for a second and then a few times a second while the count
// moves, so that a long file, or one page that takes a minute, is seen to
// be checked rather than stuck. The count is told from a thread of its own:
// the checking thread is busy with a page.
class CheckCount {
 public:
  CheckCount(EventSink& events, std::string work) : events_(events), work_(std::move(work)) {
    teller_ = std::jthread([this] { tell(); });
  }
  CheckCount(const CheckCount&) = delete;
  CheckCount& operator=(const CheckCount&) = delete;
  ~CheckCount() {
    {
      std::lock_guard hold(lock_);
      done_ = true;
    }
    changed_.notify_one();
  }

  void set(std::uint32_t checked, std::uint32_t pages) {
    std::lock_guard hold(lock_);
    latest_ = {checked, pages};
  }

 private:
  static constexpr std::chrono::milliseconds quiet = std::chrono::seconds(1);
  static constexpr std::chrono::milliseconds between = std::chrono::milliseconds(250);

  void tell() {
    std::unique_lock hold(lock_);
    std::optional<std::pair<std::uint32_t, std::uint32_t>> told;
    for (auto wait = quiet; !changed_.wait_for(hold, wait, [this] { return done_; }); wait = between) {
      if (!latest_ || latest_ == told) continue;
      told = latest_;
      json::Object count;
      count.push_back(json::Member{.key = "work", .value = json::Value(work_)});
      count.push_back(json::Member{.key = "checked", .value = json::Value(std::uint64_t{told->first})});
      count.push_back(json::Member{.key = "pages", .value = json::Value(std::uint64_t{told->second})});
      hold.unlock();
      if (const auto text = json::encode(json::Value(std::move(count)))) events_.emit(event_view_check_progress, *text);
      hold.lock();
    }
  }

  EventSink& events_;
  const std::string work_;
  std::mutex lock_;
  std::condition_variable changed_;
  bool done_ = false;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> latest_;
  // Last: it goes, and is joined, before what it uses.
  std::jthread teller_;
};

}  // namespace

// Leaving the send screen stops the check by the work's name.
Answer view_check(Invocation& call) {
  std::string work = call.optional_text("work").value_or("");
  const app::HeldOpenCancel cancel(call.env.app, work);
  CheckCount count(call.env.events, std::move(work));
  const client::PageCheckWatch watch{
      .checked = [&count](std::uint32_t checked, std::uint32_t pages) { count.set(checked, pages); },
      .cancel = &cancel.signal()};
  return json_answer(client::write_view_check(client::check_view_only_input(call.path("path"), {}, watch)));
}

Answer view_info(Invocation& call) {
  auto session = call.env.views.get_for_window(call.u64("id"), call.window_label);
  if (!session) return error_answer(viewer_ui_error(session.error()));
  return json_answer(viewer::write_view_info(**session));
}

Answer view_close(Invocation& call) {
  // At once, without a close request the page could refuse; the view goes
  // with the window-destroyed event.
  (void)call.env.windows.destroy(call.window_label);
  return null_answer();
}

}  // namespace tuq::shell::bodies
