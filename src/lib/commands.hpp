#pragma once
// The page's command table and the window and second-start handlers.
#include "shell/gtk/host.hpp"

namespace qv::app {

// Handles one request; false when no command carries the name.
bool dispatch_command(shell::GtkApp& app, shell::IpcRequest& request);

bool handle_window_event(shell::GtkApp& app, shell::WindowEvent event);

// A second start shows and focuses the window.
void on_second_instance(shell::GtkApp& app);

}  // namespace qv::app
