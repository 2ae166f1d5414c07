#pragma once

// The native dialogs the shell shows over its windows: built here, shown and
// answered by the shell on the main thread. Each is transient for and modal
// to the window it belongs to.

#include <gtk/gtk.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tuq/shell/platform.hpp"

namespace tuq::shell::gtk {

// A file chooser for `request`; the caller runs it and drops its reference.
GtkFileChooserNative* new_file_chooser(GtkWindow* parent, const DialogRequest& request, GtkFileChooserAction action);
// The local path an accepted chooser holds; nothing for an entry that is not
// on the local file system.
std::optional<std::string> chosen_path(GtkFileChooser* chooser);

// Asked before quitting, or restarting into an installed update, stops
// running work: GTK_RESPONSE_ACCEPT stops it and goes on, anything else keeps
// the program running.
enum class Ending : std::uint8_t { quit, restart };
GtkWidget* new_quit_question(GtkWindow* parent, std::string_view question, Ending ending = Ending::quit);
// The quit question's button that goes ahead: it stops the open or the send
// asked about, or lets the update install finish first.
const char* quit_agree_label(std::string_view question, Ending ending);

// Why a window's page ended, as the person is told.
enum class PageEnd : std::uint8_t { crashed, out_of_memory };

// Shown when a window's page ends again right after it was loaded again:
// GTK_RESPONSE_CLOSE closes the window, any other answer loads the page once
// more.
GtkWidget* new_page_stopped_message(GtkWindow* parent, PageEnd end);

}  // namespace tuq::shell::gtk
