/*
 * Watches a view for the end of its web process and decides between loading the page again and
 * asking first. An end sets restoring_, the finished load turns that into a timestamp, and the
 * next end is judged by both. The message's answer leads back into restore() with the last reason,
 * or closes the window.
 */
#include "page_restore.hpp"

#include <cstdio>
#include <string_view>
#include <utility>

#include "tuq/shell/origin.hpp"

namespace tuq::shell::gtk {

namespace {

PageEnd page_end_of(WebKitWebProcessTerminationReason reason) {
  return reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? PageEnd::out_of_memory : PageEnd::crashed;
}

// The page loaded again after its web process ended, told why.
std::string restored_page(std::string_view page, PageEnd end) {
  const std::string_view why = end == PageEnd::out_of_memory ? "out-of-memory" : "crashed";
  // "index.html" becomes "index.html?restored=crashed", and "index.html?a=1" becomes
  // "index.html?a=1&restored=crashed".
  return std::string(page) + (page.find('?') == std::string_view::npos ? "?" : "&") + "restored=" + std::string(why);
}

}  // namespace

PageRestore::PageRestore(std::string label, GtkWindow* window, WebKitWebView* view, std::string page,
                         std::chrono::seconds again_at_once)
    : label_(std::move(label)), window_(window), view_(view), page_(std::move(page)), again_at_once_(again_at_once) {
  handlers_.connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  handlers_.connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
}

PageRestore::~PageRestore() { disconnect(); }

void PageRestore::disconnect() noexcept {
  handlers_.disconnect();
  close_stopped_message();
}

void PageRestore::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* self = static_cast<PageRestore*>(data);
  const PageEnd end = page_end_of(reason);
  self->last_end_ = end;
  const auto now = std::chrono::steady_clock::now();
  // True when the page died while being restored or too soon after. With a limit of 10 seconds, an
  // end 4 seconds after the restored load finished asks, and one after 11 seconds reloads. The
  // first end finds no timestamp and reloads.
  const bool ended_at_once =
      self->restoring_ || (self->restored_at_ && now - *self->restored_at_ < self->again_at_once_);
  std::fprintf(stderr, "warning: the %s window's page ended (%s)\n", self->label_.c_str(),
               end == PageEnd::out_of_memory ? "out of memory" : "crashed");
  if (!ended_at_once) {
    self->restore(end);
    return;
  }
  self->restoring_ = false;
  self->show_stopped_message(end);
}

void PageRestore::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<PageRestore*>(data);
  // Only a load begun by restore() sets the time; the first load and later navigation do not.
  if (event != WEBKIT_LOAD_FINISHED || !self->restoring_) return;
  self->restoring_ = false;
  self->restored_at_ = std::chrono::steady_clock::now();
}

// A message put away without an answer (Escape) loads the page too: the
// window never stays blank.
void PageRestore::on_stopped_message_answer(GtkDialog*, gint response, gpointer data) {
  auto* self = static_cast<PageRestore*>(data);
  // Put away before acting, so the reload or the closing starts with no message left up.
  self->close_stopped_message();
  if (response == GTK_RESPONSE_CLOSE) {
    gtk_window_close(self->window_);
  } else {
    self->restore(self->last_end_);
  }
}

// Builds on the page as first given, not on the view's present address, so repeated restores do
// not pile up "restored" parameters.
void PageRestore::restore(PageEnd end) {
  restoring_ = true;
  webkit_web_view_load_uri(view_, page_url(restored_page(page_, end)).c_str());
}

void PageRestore::show_stopped_message(PageEnd end) {
  close_stopped_message();
  stopped_message_ = GTK_WIDGET(g_object_ref(new_page_stopped_message(window_, end)));
  g_signal_connect(stopped_message_, "response", G_CALLBACK(on_stopped_message_answer), this);
  gtk_widget_show(stopped_message_);
}

void PageRestore::close_stopped_message() noexcept {
  if (stopped_message_ == nullptr) return;
  g_signal_handlers_disconnect_by_data(stopped_message_, this);
  gtk_widget_destroy(stopped_message_);
  g_object_unref(stopped_message_);
  stopped_message_ = nullptr;
}

}  // namespace tuq::shell::gtk
