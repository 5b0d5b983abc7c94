#include "shell/gtk/first_paint.hpp"

#ifdef GDK_WINDOWING_X11
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>
#include <gdk/gdkx.h>
#endif

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

#include "shell/gtk/host.hpp"
#include "support/log.hpp"

namespace qv::shell {
namespace {

constexpr std::string_view kTarget = "quorvale::shell";

// The colour the web view's picture is told apart from: one step off the
// page's background, on a single pixel, so nobody sees it.
constexpr double kMarkRed = 0x15 / 255.0, kMarkGreen = 0x18 / 255.0, kMarkBlue = 0x23 / 255.0;
constexpr std::uint32_t kMarkPixel = 0x151823;

#ifdef GDK_WINDOWING_X11
Display* x_display(GdkWindow* gdk) {
    return gdk && GDK_IS_X11_WINDOW(gdk) ? GDK_WINDOW_XDISPLAY(gdk) : nullptr;
}

// The page's background as a pixel of the window's visual, for the X server
// to fill newly exposed parts with.
std::optional<unsigned long> background_pixel(GdkWindow* gdk) {
    GdkVisual* visual = gdk_window_get_visual(gdk);
    if (!visual || gdk_visual_get_visual_type(visual) != GDK_VISUAL_TRUE_COLOR) return std::nullopt;
    GdkRGBA colour{};
    gdk_rgba_parse(&colour, kPageBackground);
    guint32 masks[3];
    gdk_visual_get_red_pixel_details(visual, &masks[0], nullptr, nullptr);
    gdk_visual_get_green_pixel_details(visual, &masks[1], nullptr, nullptr);
    gdk_visual_get_blue_pixel_details(visual, &masks[2], nullptr, nullptr);
    const double parts[3] = {colour.red, colour.green, colour.blue};
    unsigned long pixel = 0;
    for (int i = 0; i < 3; ++i) {
        if (masks[i] == 0) return std::nullopt;
        const guint32 shift = static_cast<guint32>(__builtin_ctz(masks[i]));
        const guint32 top = masks[i] >> shift;
        pixel |= (static_cast<unsigned long>(parts[i] * top + 0.5) << shift) & masks[i];
    }
    return pixel;
}
#endif

#ifdef GDK_WINDOWING_X11
// Redirects an X window to a picture that nothing puts on the screen. A
// compositor that redirects the window already refuses this.
bool redirect_off_screen(GdkWindow* gdk, Window xid) {
    Display* display = x_display(gdk);
    int event_base = 0, error_base = 0;
    if (!display || !XCompositeQueryExtension(display, &event_base, &error_base)) return false;
    GdkDisplay* gdk_display = gdk_window_get_display(gdk);
    gdk_x11_display_error_trap_push(gdk_display);
    XCompositeRedirectWindow(display, xid, CompositeRedirectManual);
    return gdk_x11_display_error_trap_pop(gdk_display) == 0;
}

// The window manager's frame around the window, if it has one.
std::optional<Window> frame_of(GdkWindow* gdk) {
    Display* display = x_display(gdk);
    if (!display) return std::nullopt;
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    GdkDisplay* gdk_display = gdk_window_get_display(gdk);
    gdk_x11_display_error_trap_push(gdk_display);
    const Status found = XQueryTree(display, GDK_WINDOW_XID(gdk), &root, &parent, &children, &count);
    gdk_x11_display_error_trap_pop_ignored(gdk_display);
    if (children) XFree(children);
    if (!found || parent == 0 || parent == root) return std::nullopt;
    return parent;
}
#endif

// Keeps a mapped window off the screen: a compositor leaves out a window of
// no opacity; without one, the window is redirected to a picture of its own
// that nothing puts on the screen. Either way it stays mapped, so the web
// view goes on drawing (an unmapped or covered view stops).
void conceal(FirstPaint* paint) {
    gtk_widget_set_opacity(paint->window, 0);
    paint->concealed = true;
#ifdef GDK_WINDOWING_X11
    GdkWindow* gdk = gtk_widget_get_window(paint->window);
    if (gdk && GDK_IS_X11_WINDOW(gdk) && redirect_off_screen(gdk, GDK_WINDOW_XID(gdk)))
        paint->redirected.push_back(GDK_WINDOW_XID(gdk));
#endif
}

// A window manager without a compositor paints the frame it put around a
// concealed window when the window changes size: the frame is kept off the
// screen as well.
void conceal_frame(FirstPaint* paint) {
#ifdef GDK_WINDOWING_X11
    if (!paint->concealed || paint->redirected.size() != 1) return;
    GdkWindow* gdk = gtk_widget_get_window(paint->window);
    if (auto frame = frame_of(gdk); frame && redirect_off_screen(gdk, *frame)) paint->redirected.push_back(*frame);
#else
    (void)paint;
#endif
}

void reveal(FirstPaint* paint) {
    paint->concealed = false;
#ifdef GDK_WINDOWING_X11
    GdkWindow* gdk = gtk_widget_get_window(paint->window);
    if (Display* display = x_display(gdk)) {
        // The window first, so that the frame brings it along onto the screen.
        GdkDisplay* gdk_display = gdk_window_get_display(gdk);
        gdk_x11_display_error_trap_push(gdk_display);
        for (Window xid : paint->redirected) XCompositeUnredirectWindow(display, xid, CompositeRedirectManual);
        gdk_x11_display_error_trap_pop_ignored(gdk_display);
    }
    paint->redirected.clear();
#endif
    gtk_widget_set_opacity(paint->window, 1);
}

// While the page repaints at a new size, the X server keeps the old picture
// centred, where the grown window's page draws it too, and fills the rest
// with the page's background; GTK then draws the held picture the same way.
void hold_gravity(GtkWidget* window, bool held) {
#ifdef GDK_WINDOWING_X11
    GdkWindow* gdk = gtk_widget_get_window(window);
    Display* display = x_display(gdk);
    if (!display) return;
    XSetWindowAttributes attributes{};
    unsigned long mask = CWBitGravity | CWBackPixmap;
    attributes.bit_gravity = held ? CenterGravity : NorthWestGravity;
    attributes.background_pixmap = None;
    if (auto pixel = held ? background_pixel(gdk) : std::nullopt) {
        mask = CWBitGravity | CWBackPixel;
        attributes.background_pixel = *pixel;
    }
    GdkDisplay* gdk_display = gdk_window_get_display(gdk);
    gdk_x11_display_error_trap_push(gdk_display);
    XChangeWindowAttributes(display, GDK_WINDOW_XID(gdk), mask, &attributes);
    gdk_x11_display_error_trap_pop_ignored(gdk_display);
#else
    (void)window;
    (void)held;
#endif
}

void release_hold(FirstPaint* paint) {
    if (!paint->held) return;
    cairo_surface_destroy(paint->held);
    paint->held = nullptr;
    if (paint->window) {
        hold_gravity(paint->window, false);
        gtk_widget_queue_draw(paint->window);
    }
}

// Ends a wait: the window comes onto the screen, or drops the picture it held.
void finish_wait(FirstPaint* paint) {
    paint->waiting = false;
    if (!paint->window) return;
    if (paint->concealed) reveal(paint);
    release_hold(paint);
}

bool painted(const FirstPaint* paint) {
    return paint->waiting && paint->page_painted && paint->view_covers && paint->drawn_width == paint->painted_width &&
           paint->drawn_height == paint->painted_height;
}

void finish_if_painted(FirstPaint* paint) {
    if (painted(paint)) finish_wait(paint);
}

struct WaitRequest {
    FirstPaint* paint;
    unsigned ticket;
};

// From within a paint: its picture reaches the window only once the paint
// is done, so the wait ends after it.
void finish_after_paint(FirstPaint* paint) {
    if (!painted(paint)) return;
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, [](gpointer data) -> gboolean {
        std::unique_ptr<WaitRequest> request(static_cast<WaitRequest*>(data));
        if (request->ticket == request->paint->wait_ticket) finish_if_painted(request->paint);
        return G_SOURCE_REMOVE;
    }, new WaitRequest{paint, paint->wait_ticket}, nullptr);
}

// Marks the window's last pixel before the web view draws: a view whose
// picture is still of an older, smaller size leaves it.
gboolean on_view_draw(GtkWidget* view, cairo_t* cr, gpointer data) {
    auto* paint = static_cast<FirstPaint*>(data);
    if (!paint->waiting) return FALSE;
    const int x = gtk_widget_get_allocated_width(view) - 1;
    const int y = gtk_widget_get_allocated_height(view) - 1;
    cairo_save(cr);
    cairo_rectangle(cr, x, y, 1, 1);
    cairo_set_source_rgb(cr, kMarkRed, kMarkGreen, kMarkBlue);
    cairo_fill(cr);
    cairo_restore(cr);
    return FALSE;
}

// Reads the marked pixel back once the web view has drawn.
gboolean on_view_drawn(GtkWidget* view, cairo_t* cr, gpointer data) {
    auto* paint = static_cast<FirstPaint*>(data);
    if (!paint->waiting) return FALSE;
    double x = gtk_widget_get_allocated_width(view) - 0.5;
    double y = gtk_widget_get_allocated_height(view) - 0.5;
    if (!cairo_in_clip(cr, x, y)) return FALSE;
    cairo_user_to_device(cr, &x, &y);
    cairo_surface_t* target = cairo_get_target(cr);
    double offset_x = 0, offset_y = 0;
    cairo_surface_get_device_offset(target, &offset_x, &offset_y);
    cairo_surface_flush(target);
    const cairo_rectangle_int_t corner{static_cast<int>(x - offset_x), static_cast<int>(y - offset_y), 1, 1};
    cairo_surface_t* image = cairo_surface_map_to_image(target, &corner);
    if (cairo_surface_status(image) == CAIRO_STATUS_SUCCESS && cairo_image_surface_get_data(image)) {
        std::uint32_t pixel = 0;
        std::memcpy(&pixel, cairo_image_surface_get_data(image), sizeof pixel);
        paint->view_covers = (pixel & 0xffffffu) != kMarkPixel;
        paint->drawn_width = gtk_widget_get_allocated_width(view);
        paint->drawn_height = gtk_widget_get_allocated_height(view);
    }
    cairo_surface_unmap_image(target, image);
    finish_after_paint(paint);
    return FALSE;
}

// Over the web view while it repaints at a new size: the page's background
// with the last picture centred, as the page itself draws its first screen.
gboolean on_window_drawn(GtkWidget* window, cairo_t* cr, gpointer data) {
    auto* paint = static_cast<FirstPaint*>(data);
    if (!paint->held) return FALSE;
    const int width = gtk_widget_get_allocated_width(window);
    const int height = gtk_widget_get_allocated_height(window);
    GdkRGBA background{};
    gdk_rgba_parse(&background, kPageBackground);
    cairo_save(cr);
    gdk_cairo_set_source_rgba(cr, &background);
    cairo_paint(cr);
    cairo_set_source_surface(cr, paint->held, (width - cairo_image_surface_get_width(paint->held)) / 2,
                             (height - cairo_image_surface_get_height(paint->held)) / 2);
    cairo_paint(cr);
    cairo_restore(cr);
    return FALSE;
}

// The window as it stands on the screen.
cairo_surface_t* window_picture(GtkWidget* window) {
    GdkWindow* gdk = gtk_widget_get_window(window);
    if (!gdk) return nullptr;
    const int width = gdk_window_get_width(gdk);
    const int height = gdk_window_get_height(gdk);
    GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(gdk, 0, 0, width, height);
    if (!pixbuf) return nullptr;
    cairo_surface_t* picture = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    cairo_t* cr = cairo_create(picture);
    gdk_cairo_set_source_pixbuf(cr, pixbuf, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    g_object_unref(pixbuf);
    return picture;
}

// Waits in a world of its own until the page has the given size and has
// painted two frames at it. A size the window manager did not grant ends the
// wait after some frames: counted in frames, not time, so that a slow machine
// still shows a picture of the right size.
constexpr char kPaintedProbe[] = R"(
const frame = () => new Promise((done) => requestAnimationFrame(done));
for (let i = 0; i < 60 && (innerWidth !== width || innerHeight !== height); i++) await frame();
await frame();
await frame();
return [innerWidth, innerHeight];
)";

// The longest a window stays unseen, or holds its old picture, when its
// page does not paint (a web process that hangs or has gone, a machine too
// busy to draw).
constexpr guint kRevealAtLatestMs = 15000;

void on_painted(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<WaitRequest> request(static_cast<WaitRequest*>(data));
    GError* error = nullptr;
    int width = 0;
    int height = 0;
    if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result,
                                                                               &error)) {
        if (jsc_value_is_array(value)) {
            JSCValue* first = jsc_value_object_get_property_at_index(value, 0);
            JSCValue* second = jsc_value_object_get_property_at_index(value, 1);
            width = jsc_value_to_int32(first);
            height = jsc_value_to_int32(second);
            g_object_unref(first);
            g_object_unref(second);
        }
        g_object_unref(value);
    }
    if (error) g_error_free(error);
    // A newer wait (another resize) decides when it ends; a page that did
    // not answer leaves it to the time limit.
    FirstPaint* paint = request->paint;
    if (request->ticket != paint->wait_ticket || !paint->waiting || width <= 0 || height <= 0) return;
    paint->page_painted = true;
    paint->painted_width = width;
    paint->painted_height = height;
    finish_if_painted(paint);
}

// Starts waiting for the page to paint at the given size; `resized` when
// the web view's picture is of an older size until it draws again.
void wait_for_paint(FirstPaint* paint, int width, int height, bool resized) {
    if (!paint->view || !paint->window) return;
    paint->waiting = true;
    paint->page_painted = false;
    paint->wait_width = width;
    paint->wait_height = height;
    if (resized) paint->view_covers = false;
    auto* request = new WaitRequest{paint, ++paint->wait_ticket};
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&args, "{sv}", "width", g_variant_new_int32(width));
    g_variant_builder_add(&args, "{sv}", "height", g_variant_new_int32(height));
    webkit_web_view_call_async_javascript_function(paint->view, kPaintedProbe, -1, g_variant_builder_end(&args),
                                                   "quorvale-shell", nullptr, nullptr, on_painted, request);
    g_timeout_add_full(G_PRIORITY_DEFAULT, kRevealAtLatestMs, [](gpointer data) -> gboolean {
        std::unique_ptr<WaitRequest> late(static_cast<WaitRequest*>(data));
        if (late->ticket == late->paint->wait_ticket && late->paint->waiting) {
            log::warn(kTarget, "the page did not paint in time; the window is shown as it stands");
            finish_wait(late->paint);
        }
        return G_SOURCE_REMOVE;
    }, new WaitRequest{paint, paint->wait_ticket}, nullptr);
    gtk_widget_queue_draw(paint->window);
}

// A size asked for before the page loaded is the one to wait for.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* paint = static_cast<FirstPaint*>(data);
    if (event != WEBKIT_LOAD_FINISHED || !paint->reveal_on_load || !paint->window) return;
    paint->reveal_on_load = false;
    int width = paint->wait_width;
    int height = paint->wait_height;
    if (!paint->waiting) gtk_window_get_size(GTK_WINDOW(paint->window), &width, &height);
    wait_for_paint(paint, width, height, false);
}

}  // namespace

void watch_first_paint(FirstPaint& paint, GtkWidget* window, WebKitWebView* view, bool visible) {
    paint.window = window;
    paint.view = view;
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &paint);
    g_signal_connect(view, "draw", G_CALLBACK(on_view_draw), &paint);
    g_signal_connect_after(view, "draw", G_CALLBACK(on_view_drawn), &paint);
    g_signal_connect_after(window, "draw", G_CALLBACK(on_window_drawn), &paint);
    if (!visible) return;
    gtk_widget_realize(window);
    conceal(&paint);
    paint.reveal_on_load = true;
    gtk_widget_show_all(window);
    // A page that never loads still gets its window onto the screen.
    g_timeout_add(kRevealAtLatestMs, [](gpointer data) -> gboolean {
        auto* late = static_cast<FirstPaint*>(data);
        if (late->window && late->concealed && !late->waiting) {
            log::warn(kTarget, "the page did not load in time; the window is shown as it stands");
            reveal(late);
        }
        return G_SOURCE_REMOVE;
    }, &paint);
}

void wait_while_resizing(FirstPaint& paint, int width, int height) {
    if (!paint.window) return;
    conceal_frame(&paint);
    if (!paint.concealed && !paint.held) {
        paint.held = window_picture(paint.window);
        if (paint.held) hold_gravity(paint.window, true);
    }
    wait_for_paint(&paint, width, height, true);
}

void forget_first_paint(FirstPaint& paint) {
    paint.window = nullptr;
    paint.view = nullptr;
    paint.waiting = false;
    if (paint.held) cairo_surface_destroy(paint.held);
    paint.held = nullptr;
}

}  // namespace qv::shell
