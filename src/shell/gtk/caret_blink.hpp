#pragma once
// The caret of the page's focused field stops blinking after the desktop's
// gtk-cursor-blink-timeout without input and stays drawn, as in GTK's own
// fields; after the next input it blinks again once WebKit starts the caret
// anew (a key, or a click that moves it), and stays drawn until then. A field
// the page focuses on its own blinks again at once. The web view takes the
// blink itself from GtkSettings but has no time-out, so an idle window would
// repaint twice a second for ever.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace qv::shell {

// Watches the window's input until the window is destroyed. Leaves the
// blink alone when the desktop has it switched off.
void watch_caret_blink(GtkWidget* window, WebKitWebView* view);

}  // namespace qv::shell
