#pragma once
// Keeps the window off the screen until its page has painted, and holds the
// last picture centred while the page repaints at a new size: the player
// never sees an empty window or an old picture in a corner of a grown one.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <vector>

namespace qv::shell {

struct FirstPaint {
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    bool reveal_on_load = false;
    // Mapped but kept off the screen until the page has painted.
    bool concealed = false;
    std::vector<unsigned long> redirected;  // X windows kept off the screen
    // The window's last picture, shown centred while the page repaints at a new size.
    cairo_surface_t* held = nullptr;
    // A wait for the page to paint at the window's size: the page has drawn
    // frames at it, and the web view's picture covers the whole window.
    bool waiting = false;
    bool page_painted = false;
    int painted_width = 0;  // the size the page painted at
    int painted_height = 0;
    bool view_covers = false;  // the last picture of the web view covered the window
    int drawn_width = 0;  // the web view's size when it last drew
    int drawn_height = 0;
    int wait_width = 0;
    int wait_height = 0;
    unsigned wait_ticket = 0;
};

// Connects to the window and its view. A visible window is realised and
// mapped at once, so the view starts drawing, but comes onto the screen only
// once the page has loaded and painted its first screen.
void watch_first_paint(FirstPaint& paint, GtkWidget* window, WebKitWebView* view, bool visible);
// The window is about to take a new size.
void wait_while_resizing(FirstPaint& paint, int width, int height);
// The window is gone.
void forget_first_paint(FirstPaint& paint);

}  // namespace qv::shell
