// The view commands: whether a file can be sent view-only, and the views of
// received view-only files with their windows.

#include <chrono>
#include <functional>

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

// The send screen says how far the check of a file's pages has come once it
// has run for a second, so that a long file is seen to be checked rather
// than stuck; a few times a second is enough for the count to move.
constexpr std::chrono::milliseconds quiet_check = std::chrono::seconds(1);
constexpr std::chrono::milliseconds between_counts = std::chrono::milliseconds(250);

std::function<void(std::uint32_t, std::uint32_t)> page_check_progress(EventSink& events, std::string work) {
  using clock = std::chrono::steady_clock;
  return [&events, work = std::move(work), next = clock::now() + quiet_check](std::uint32_t checked,
                                                                              std::uint32_t pages) mutable {
    const auto now = clock::now();
    if (now < next) return;
    next = now + between_counts;
    json::Object told;
    told.push_back(json::Member{.key = "work", .value = json::Value(work)});
    told.push_back(json::Member{.key = "checked", .value = json::Value(std::uint64_t{checked})});
    told.push_back(json::Member{.key = "pages", .value = json::Value(std::uint64_t{pages})});
    if (const auto text = json::encode(json::Value(std::move(told)))) events.emit(event_view_check_progress, *text);
  };
}

}  // namespace

// Leaving the send screen stops the check by the work's name.
Answer view_check(Invocation& call) {
  std::string work = call.optional_text("work").value_or("");
  const app::HeldOpenCancel cancel(call.env.app, work);
  const client::PageCheckWatch watch{.checked = page_check_progress(call.env.events, std::move(work)),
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
