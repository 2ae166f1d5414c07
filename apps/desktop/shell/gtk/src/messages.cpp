#include <string>

#include "native_dialogs.hpp"
#include "tuq/shell/running_work.hpp"

namespace tuq::shell::gtk {

namespace {

GtkWidget* new_message(GtkWindow* parent, GtkMessageType type, const std::string& text) {
  return gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                type, GTK_BUTTONS_NONE, "%s", text.c_str());
}

}  // namespace

const char* quit_agree_label(std::string_view question, Ending ending) {
  if (ending == Ending::restart) return "_Stop and restart";
  return question == install_quit_question ? "_Finish and quit" : "_Stop and quit";
}

GtkWidget* new_quit_question(GtkWindow* parent, std::string_view question, Ending ending) {
  GtkWidget* dialog = new_message(parent, GTK_MESSAGE_QUESTION, std::string(question));
  // A screen reader names the dialog before it reads the question: by its
  // title, which GTK's message dialog would otherwise name "Question".
  const char* title = ending == Ending::restart ? "Restart Quillora?" : "Quit Quillora?";
  gtk_window_set_title(GTK_WINDOW(dialog), title);
  atk_object_set_name(gtk_widget_get_accessible(dialog), title);
  gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Keep running", GTK_RESPONSE_CANCEL, quit_agree_label(question, ending),
                         GTK_RESPONSE_ACCEPT, nullptr);
  // A stray Enter keeps the work, and the button that keeps it has the focus
  // from the start: the control a screen reader says after the question.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  gtk_widget_grab_focus(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL));
  return dialog;
}

GtkWidget* new_page_stopped_message(GtkWindow* parent, PageEnd end) {
  GtkWidget* dialog = new_message(parent, GTK_MESSAGE_ERROR, "This window stopped again");
  // Titled as the quit question is: a window list and a screen reader name
  // it by its title, which GTK's message dialog leaves empty.
  constexpr const char* title = "Reload Quillora's window?";
  gtk_window_set_title(GTK_WINDOW(dialog), title);
  atk_object_set_name(gtk_widget_get_accessible(dialog), title);
  const char* what_to_do =
      end == PageEnd::out_of_memory
          ? "Its page ran out of memory twice in a row. Choose Reload to try once more, or close the "
            "window and start Quillora again."
          : "Its page stopped unexpectedly twice in a row. Choose Reload to try once more, or close the "
            "window and start Quillora again. If it keeps stopping, the computer's graphics driver may be "
            "at fault: start Quillora with WEBKIT_DISABLE_DMABUF_RENDERER=1 set in its environment.";
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", what_to_do);
  gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Close window", GTK_RESPONSE_CLOSE, "_Reload", GTK_RESPONSE_ACCEPT,
                         nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  return dialog;
}

}  // namespace tuq::shell::gtk
