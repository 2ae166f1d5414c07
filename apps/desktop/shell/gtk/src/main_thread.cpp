/*
 * Remembers the main thread and queues closures for GLib's default main context. Each closure is a
 * heap copy that its source owns, deleted by drop_posted when the source goes, whether it ran or
 * not.
 */
#include "main_thread.hpp"

namespace tuq::shell::gtk {

namespace {

std::thread::id main_thread_id;

gboolean run_posted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void drop_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void set_main_thread() { main_thread_id = std::this_thread::get_id(); }

bool on_main_thread() { return std::this_thread::get_id() == main_thread_id; }

void post_to_main(std::function<void()> fn) {
  GSource* source = g_idle_source_new();
  // An idle source's own priority is lower and would wait behind redraws.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_posted, new std::function<void()>(std::move(fn)), drop_posted);
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

}  // namespace tuq::shell::gtk
