/*
 * Hands paths and dialog requests to the desktop's own services: GIO starts default handlers, the
 * session bus reaches a file manager, and GTK supplies the native chooser. Opening a path and the
 * fallback of revealing one both end in launch_default, whose failures become a ShellError through
 * error_of. new_file_chooser only builds a dialog; the caller shows it, reads the accepted choice
 * with chosen_path and releases it. No state is kept between calls.
 */
#include <gio/gio.h>
#include <gtk/gtk.h>

#include "native_dialogs.hpp"
#include "tuq/client/glib_handles.hpp"
#include "tuq/shell/gtk/shell.hpp"

namespace tuq::shell::gtk {

namespace {

// Takes ownership of raw_error, so callers must not free or use it afterwards. A null error still
// gives a full message, such as "opening with the default program: unknown failure".
ShellError error_of(GError* raw_error, std::string_view context) {
  const client::GErrorPtr error(raw_error);
  return ShellError{std::string(context) + ": " + (error ? error->message : "unknown failure")};
}

std::expected<void, ShellError> launch_default(GFile* file) {
  gchar* uri = g_file_get_uri(file);
  GError* error = nullptr;
  // The desktop's default handler is started with the URI as one argument;
  // no shell ever sees the path.
  const gboolean launched = g_app_info_launch_default_for_uri(uri, nullptr, &error);
  g_free(uri);
  if (!launched) return std::unexpected(error_of(error, "opening with the default program"));
  return {};
}

}  // namespace

GtkFileChooserNative* new_file_chooser(GtkWindow* parent, const DialogRequest& request, GtkFileChooserAction action) {
  const bool saving = action == GTK_FILE_CHOOSER_ACTION_SAVE;
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(request.title.c_str(), parent, action, saving ? "_Save" : "_Open", "_Cancel");
  // The window that asked takes no input while its dialog is open.
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  for (const auto& filter : request.filters) {
    GtkFileFilter* f = gtk_file_filter_new();
    gtk_file_filter_set_name(f, filter.name.c_str());
    for (const auto& extension : filter.extensions) {
      // Extensions are given without a dot: "pdf" becomes the pattern "*.pdf".
      gtk_file_filter_add_pattern(f, ("*." + extension).c_str());
    }
    gtk_file_chooser_add_filter(chooser, f);  // takes the filter
  }
  if (request.start_folder) gtk_file_chooser_set_current_folder(chooser, request.start_folder->c_str());
  if (saving) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (request.default_name) gtk_file_chooser_set_current_name(chooser, request.default_name->c_str());
  }
  return dialog;
}

// The GLib string is copied before it is freed; a choice without a local path gives nullopt.
std::optional<std::string> chosen_path(GtkFileChooser* chooser) {
  gchar* path = gtk_file_chooser_get_filename(chooser);
  std::optional<std::string> chosen;
  if (path != nullptr) chosen = path;
  g_free(path);
  return chosen;
}

std::expected<void, ShellError> GioOpener::open_path(const std::string& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  auto result = launch_default(file);
  g_object_unref(file);
  return result;
}

std::expected<void, ShellError> GioOpener::reveal_path(const std::string& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  gchar* uri = g_file_get_uri(file);
  GError* error = nullptr;
  bool shown = false;
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error)) {
    const gchar* uris[] = {uri, nullptr};
    // Blocks the calling thread for up to 5000 ms. An error reply or a timeout returns null and
    // fills error, so shown stays false and the fallback below runs.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply != nullptr) {
      g_variant_unref(reply);
      shown = true;
    }
    g_object_unref(bus);
  }
  // A bus or file manager that did not answer is passed over: the folder opens instead.
  const client::GErrorPtr unanswered(error);
  g_free(uri);
  if (shown) {
    g_object_unref(file);
    return {};
  }
  // No file manager answers on the bus: open the folder that holds the file.
  GFile* parent = g_file_get_parent(file);
  // The parent is an object with its own reference, so file can go before the check. The root
  // folder "/" has no parent and ends in the error.
  g_object_unref(file);
  if (parent == nullptr) return std::unexpected(ShellError{"the path has no folder to show"});
  auto result = launch_default(parent);
  g_object_unref(parent);
  return result;
}

}  // namespace tuq::shell::gtk
