// The start-up failure message on Linux: a GTK error dialog, when GTK can open a display.
#include <gtk/gtk.h>

#include "korvane_agent/app/desktop/gtk_session.h"
#include "korvane_agent/app/desktop/pieces.h"

namespace korvane_agent::desktop {

void show_failure_dialog(const std::string& message, const std::filesystem::path& log_file) {
    if (!gtk_ready()) {
        return;  // no display: the launcher has logged the failure, which is all that can be done
    }
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), launcher::WINDOW_TITLE);
    const std::string where = "Подробности в журнале: " + log_file.string();
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", where.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    // Let GTK unmap the dialog before the process goes on to exit.
    while (gtk_events_pending() != FALSE) {
        gtk_main_iteration();
    }
}

}  // namespace korvane_agent::desktop
