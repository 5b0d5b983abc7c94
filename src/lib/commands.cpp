#include "lib/commands.hpp"

#include <gtk/gtk.h>

namespace qv::app {

bool dispatch_command(shell::GtkApp&, shell::IpcRequest&) { return false; }

bool handle_window_event(shell::GtkApp&, shell::WindowEvent) { return false; }

void on_second_instance(shell::GtkApp& app) {
    if (GtkWindow* window = app.main_window()) {
        gtk_window_deiconify(window);
        gtk_widget_show(GTK_WIDGET(window));
        gtk_window_present(window);
    }
}

}  // namespace qv::app
