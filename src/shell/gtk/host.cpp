#include "shell/gtk/host.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>
#ifdef GDK_WINDOWING_X11
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>
#include <gdk/gdkx.h>
#endif

#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <cstdlib>
#include <thread>
#include <vector>

#include "shell/gtk/bridge_script.hpp"
#include "shell/gtk/ports_gtk.hpp"
#include "platform/paths.hpp"
#include "support/log.hpp"

namespace qv::shell {

namespace {

constexpr std::string_view kTarget = "quorvale::shell";

std::string app_prefix() { return std::string(kAppOrigin) + "/"; }

bool is_app_uri(const char* uri) {
    if (!uri) return false;
    const std::string prefix = app_prefix();
    return std::string_view(uri).substr(0, prefix.size()) == prefix;
}

// The path part of an app-scheme address, without query or fragment.
std::optional<std::string> app_path(std::string_view uri) {
    const std::string prefix = app_prefix();
    if (uri.substr(0, prefix.size()) != prefix) return std::nullopt;
    std::string_view rest = uri.substr(prefix.size() - 1);
    if (auto cut = rest.find_first_of("?#"); cut != std::string_view::npos) rest = rest.substr(0, cut);
    return std::string(rest);
}

// Answers one script message on the main thread through WebKit's reply object.
class WebKitResponder final : public Responder {
public:
    WebKitResponder(GtkApp& app, WebKitScriptMessageReply* reply, JSCContext* js)
        : app_(app), reply_(webkit_script_message_reply_ref(reply)), js_(JSC_CONTEXT(g_object_ref(js))) {}

    ~WebKitResponder() override {
        if (!answered()) reject("Команда завершилась без ответа");
        // The reply and context belong to the main thread; release them there.
        auto* reply = reply_;
        auto* js = js_;
        if (app_.on_main_thread()) {
            webkit_script_message_reply_unref(reply);
            g_object_unref(js);
        } else {
            app_.post_main([reply, js] {
                webkit_script_message_reply_unref(reply);
                g_object_unref(js);
            });
        }
    }

protected:
    void deliver(bool ok, std::string payload_json) override {
        std::string envelope = ok ? "{\"ok\":true,\"value\":" + payload_json + "}"
                                  : "{\"ok\":false,\"error\":" + payload_json + "}";
        auto* reply = webkit_script_message_reply_ref(reply_);
        auto* js = JSC_CONTEXT(g_object_ref(js_));
        auto send = [reply, js, envelope = std::move(envelope)] {
            JSCValue* value = jsc_value_new_string(js, envelope.c_str());
            webkit_script_message_reply_return_value(reply, value);
            g_object_unref(value);
            webkit_script_message_reply_unref(reply);
            g_object_unref(js);
        };
        if (app_.on_main_thread()) send();
        else app_.post_main(std::move(send));
    }

private:
    GtkApp& app_;
    WebKitScriptMessageReply* reply_;
    JSCContext* js_;
};

gboolean run_posted(gpointer data) {
    auto* fn = static_cast<std::function<void()>*>(data);
    try {
        (*fn)();
    } catch (const std::exception& e) {
        log::error(kTarget, std::string("main-thread task failed: ") + e.what());
    } catch (...) {
        log::error(kTarget, "main-thread task failed");
    }
    return G_SOURCE_REMOVE;
}

void drop_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

struct GtkApp::Impl {
    std::thread::id main_thread = std::this_thread::get_id();
    ShellContext context;
    ShellHooks hooks;
    std::optional<AssetSource> assets;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    std::unique_ptr<GtkWindowPort> window_port;
    std::unique_ptr<WebKitViewPort> view_port;
    BrowserGuards guards;
    std::map<std::string, std::unique_ptr<GtkTrayPort>, std::less<>> trays;
    int last_width = 0;
    int last_height = 0;
    std::atomic<int> exit_code{0};
    bool loop_running = false;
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

GtkApp::GtkApp() : impl_(std::make_unique<Impl>()) {}
GtkApp::~GtkApp() = default;

bool GtkApp::on_main_thread() const { return std::this_thread::get_id() == impl_->main_thread; }

void GtkApp::post_main(std::function<void()> fn) {
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)), drop_posted);
}

GtkWindow* GtkApp::main_window() const { return impl_->window ? GTK_WINDOW(impl_->window) : nullptr; }
WebKitWebView* GtkApp::web_view() const { return impl_->view; }
const ShellContext& GtkApp::context() const { return impl_->context; }

void GtkApp::emit(std::string_view event, const nlohmann::json& payload) {
    std::string name(event);
    std::string body = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    post_main([this, name = std::move(name), body = std::move(body)] {
        WebKitWebView* view = impl_->view;
        if (!view || !is_app_uri(webkit_web_view_get_uri(view))) return;
        // The name and payload travel as arguments, never as script text.
        static constexpr char kDeliver[] =
            "const b = window.__quorvale; if (b) b.__deliver(name, JSON.parse(payload));";
        GVariantBuilder args;
        g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&args, "{sv}", "name", g_variant_new_string(name.c_str()));
        g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(body.c_str()));
        webkit_web_view_call_async_javascript_function(view, kDeliver, -1, g_variant_builder_end(&args), nullptr,
                                                       nullptr, nullptr, nullptr, nullptr);
    });
}

WindowPort* GtkApp::window(std::string_view label) {
    if (label != impl_->context.window.label || !impl_->window) return nullptr;
    return impl_->window_port.get();
}

TrayPort* GtkApp::tray(std::string_view id) {
    auto it = impl_->trays.find(id);
    return it == impl_->trays.end() ? nullptr : it->second.get();
}

Result<TrayPort*> GtkApp::create_tray(TraySpec spec) {
    std::string id = spec.id;
    if (impl_->trays.count(id)) return fail("tray icon " + id + " exists already");
    auto tray = TRY(GtkTrayPort::create(std::move(spec)));
    TrayPort* port = tray.get();
    impl_->trays.emplace(std::move(id), std::move(tray));
    return port;
}

Result<void> GtkApp::with_webview(std::string_view label, std::function<void(WebViewPort&)> fn) {
    if (label != impl_->context.window.label) return fail("no web view in window " + std::string(label));
    post_main([this, fn = std::move(fn)] {
        if (impl_->view_port) fn(*impl_->view_port);
    });
    return {};
}

const std::optional<std::string>& GtkApp::default_window_icon() const { return impl_->context.default_icon_png; }

void GtkApp::request_exit(int code) {
    impl_->exit_code.store(code);
    post_main([this] {
        if (impl_->window) gtk_widget_destroy(impl_->window);
        if (impl_->loop_running) gtk_main_quit();
    });
}


namespace {

// Switches on one of the engine's optional features by its identifier; an
// engine without it is left as it is.
void enable_feature(WebKitSettings* settings, const char* identifier) {
    WebKitFeatureList* features = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
        WebKitFeature* feature = webkit_feature_list_get(features, i);
        if (g_strcmp0(webkit_feature_get_identifier(feature), identifier) == 0) {
            webkit_settings_set_feature_enabled(settings, feature, TRUE);
        }
    }
    webkit_feature_list_unref(features);
}

void serve_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* app = static_cast<GtkApp::Impl*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    auto path = app_path(uri ? uri : "");
    if (!path || !app->assets) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not an application address");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    AssetSource::Reply reply = app->assets->serve(*path, kIpcOrigin);
    auto* bytes = g_bytes_new(reply.body.data(), reply.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(reply.body.size()));
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response, reply.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // Once headers are given WebKit reads the type from them as well.
    soup_message_headers_append(headers, "Content-Type", reply.content_type.c_str());
    if (reply.csp) soup_message_headers_append(headers, "Content-Security-Policy", reply.csp->c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            auto* action = webkit_navigation_policy_decision_get_navigation_action(
                WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            if (is_app_uri(uri)) {
                webkit_policy_decision_use(decision);
            } else {
                log::warn(kTarget, "navigation away from the application refused");
                webkit_policy_decision_ignore(decision);
            }
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
            webkit_policy_decision_ignore(decision);
            return TRUE;
        default:
            return FALSE;
    }
}

struct MessageContext {
    GtkApp* app;
    GtkApp::Impl* impl;
};

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
    auto* ctx = static_cast<MessageContext*>(data);
    auto responder = std::make_shared<WebKitResponder>(*ctx->app, reply, jsc_value_get_context(value));
    // Only pages of our own origin may reach the core.
    if (!ctx->impl->view || !is_app_uri(webkit_web_view_get_uri(ctx->impl->view)) || !jsc_value_is_string(value)) {
        responder->reject("Запрос отклонён");
        return TRUE;
    }
    char* text = jsc_value_to_string(value);
    auto message = read_ipc_message(text ? text : "");
    g_free(text);
    if (!message) {
        responder->reject("Запрос отклонён");
        return TRUE;
    }
    IpcRequest request{std::move(message->command), std::move(message->args), responder};
    bool handled = false;
    try {
        handled = ctx->impl->hooks.command && ctx->impl->hooks.command(*ctx->app, request);
    } catch (const std::exception& e) {
        log::error(kTarget, std::string("command handler failed: ") + e.what());
        responder->reject("Ошибка команды");
        return TRUE;
    }
    if (!handled) responder->reject(command_not_found_text(request.command));
    return TRUE;
}

bool fire(GtkApp::Impl* impl, GtkApp* app, WindowEvent event) {
    return impl->hooks.window_event && impl->hooks.window_event(*app, event);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* ctx = static_cast<MessageContext*>(data);
    return fire(ctx->impl, ctx->app, WindowEvent::CloseRequested) ? TRUE : FALSE;
}

gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
    auto* ctx = static_cast<MessageContext*>(data);
    if (event->width != ctx->impl->last_width || event->height != ctx->impl->last_height) {
        ctx->impl->last_width = event->width;
        ctx->impl->last_height = event->height;
        fire(ctx->impl, ctx->app, WindowEvent::Resized);
    }
    return FALSE;
}

gboolean on_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* ctx = static_cast<MessageContext*>(data);
    if (ctx->impl->window_port) ctx->impl->window_port->note_state(event->new_window_state, event->changed_mask);
    if (event->changed_mask & GDK_WINDOW_STATE_ICONIFIED)
        fire(ctx->impl, ctx->app,
             (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) ? WindowEvent::Minimized : WindowEvent::Restored);
    if (event->changed_mask & GDK_WINDOW_STATE_MAXIMIZED)
        fire(ctx->impl, ctx->app,
             (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) ? WindowEvent::Maximized
                                                                     : WindowEvent::Unmaximized);
    if (event->changed_mask & GDK_WINDOW_STATE_FOCUSED)
        fire(ctx->impl, ctx->app,
             (event->new_window_state & GDK_WINDOW_STATE_FOCUSED) ? WindowEvent::Focused : WindowEvent::Unfocused);
    return FALSE;
}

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
void conceal(GtkApp::Impl* impl) {
    gtk_widget_set_opacity(impl->window, 0);
    impl->concealed = true;
#ifdef GDK_WINDOWING_X11
    GdkWindow* gdk = gtk_widget_get_window(impl->window);
    if (gdk && GDK_IS_X11_WINDOW(gdk) && redirect_off_screen(gdk, GDK_WINDOW_XID(gdk)))
        impl->redirected.push_back(GDK_WINDOW_XID(gdk));
#endif
}

// A window manager without a compositor paints the frame it put around a
// concealed window when the window changes size: the frame is kept off the
// screen as well.
void conceal_frame(GtkApp::Impl* impl) {
#ifdef GDK_WINDOWING_X11
    if (!impl->concealed || impl->redirected.size() != 1) return;
    GdkWindow* gdk = gtk_widget_get_window(impl->window);
    if (auto frame = frame_of(gdk); frame && redirect_off_screen(gdk, *frame)) impl->redirected.push_back(*frame);
#else
    (void)impl;
#endif
}

void reveal(GtkApp::Impl* impl) {
    impl->concealed = false;
#ifdef GDK_WINDOWING_X11
    GdkWindow* gdk = gtk_widget_get_window(impl->window);
    if (Display* display = x_display(gdk)) {
        // The window first, so that the frame brings it along onto the screen.
        GdkDisplay* gdk_display = gdk_window_get_display(gdk);
        gdk_x11_display_error_trap_push(gdk_display);
        for (Window xid : impl->redirected) XCompositeUnredirectWindow(display, xid, CompositeRedirectManual);
        gdk_x11_display_error_trap_pop_ignored(gdk_display);
    }
    impl->redirected.clear();
#endif
    gtk_widget_set_opacity(impl->window, 1);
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

void release_hold(GtkApp::Impl* impl) {
    if (!impl->held) return;
    cairo_surface_destroy(impl->held);
    impl->held = nullptr;
    if (impl->window) {
        hold_gravity(impl->window, false);
        gtk_widget_queue_draw(impl->window);
    }
}

// Ends a wait: the window comes onto the screen, or drops the picture it held.
void finish_wait(GtkApp::Impl* impl) {
    impl->waiting = false;
    if (!impl->window) return;
    if (impl->concealed) reveal(impl);
    release_hold(impl);
}

bool painted(const GtkApp::Impl* impl) {
    return impl->waiting && impl->page_painted && impl->view_covers && impl->drawn_width == impl->painted_width &&
           impl->drawn_height == impl->painted_height;
}

void finish_if_painted(GtkApp::Impl* impl) {
    if (painted(impl)) finish_wait(impl);
}

struct WaitRequest {
    GtkApp::Impl* impl;
    unsigned ticket;
};

// From within a paint: its picture reaches the window only once the paint
// is done, so the wait ends after it.
void finish_after_paint(GtkApp::Impl* impl) {
    if (!painted(impl)) return;
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, [](gpointer data) -> gboolean {
        std::unique_ptr<WaitRequest> request(static_cast<WaitRequest*>(data));
        if (request->ticket == request->impl->wait_ticket) finish_if_painted(request->impl);
        return G_SOURCE_REMOVE;
    }, new WaitRequest{impl, impl->wait_ticket}, nullptr);
}

// Marks the window's last pixel before the web view draws: a view whose
// picture is still of an older, smaller size leaves it.
gboolean on_view_draw(GtkWidget* view, cairo_t* cr, gpointer data) {
    auto* impl = static_cast<GtkApp::Impl*>(data);
    if (!impl->waiting) return FALSE;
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
    auto* impl = static_cast<GtkApp::Impl*>(data);
    if (!impl->waiting) return FALSE;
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
        impl->view_covers = (pixel & 0xffffffu) != kMarkPixel;
        impl->drawn_width = gtk_widget_get_allocated_width(view);
        impl->drawn_height = gtk_widget_get_allocated_height(view);
    }
    cairo_surface_unmap_image(target, image);
    finish_after_paint(impl);
    return FALSE;
}

// Over the web view while it repaints at a new size: the page's background
// with the last picture centred, as the page itself draws its first screen.
gboolean on_window_drawn(GtkWidget* window, cairo_t* cr, gpointer data) {
    auto* impl = static_cast<GtkApp::Impl*>(data);
    if (!impl->held) return FALSE;
    const int width = gtk_widget_get_allocated_width(window);
    const int height = gtk_widget_get_allocated_height(window);
    GdkRGBA background{};
    gdk_rgba_parse(&background, kPageBackground);
    cairo_save(cr);
    gdk_cairo_set_source_rgba(cr, &background);
    cairo_paint(cr);
    cairo_set_source_surface(cr, impl->held, (width - cairo_image_surface_get_width(impl->held)) / 2,
                             (height - cairo_image_surface_get_height(impl->held)) / 2);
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
    GtkApp::Impl* impl = request->impl;
    if (request->ticket != impl->wait_ticket || !impl->waiting || width <= 0 || height <= 0) return;
    impl->page_painted = true;
    impl->painted_width = width;
    impl->painted_height = height;
    finish_if_painted(impl);
}

// Starts waiting for the page to paint at the given size; `resized` when
// the web view's picture is of an older size until it draws again.
void wait_for_paint(GtkApp::Impl* impl, int width, int height, bool resized) {
    if (!impl->view || !impl->window) return;
    impl->waiting = true;
    impl->page_painted = false;
    impl->wait_width = width;
    impl->wait_height = height;
    if (resized) impl->view_covers = false;
    auto* request = new WaitRequest{impl, ++impl->wait_ticket};
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&args, "{sv}", "width", g_variant_new_int32(width));
    g_variant_builder_add(&args, "{sv}", "height", g_variant_new_int32(height));
    webkit_web_view_call_async_javascript_function(impl->view, kPaintedProbe, -1, g_variant_builder_end(&args),
                                                   "quorvale-shell", nullptr, nullptr, on_painted, request);
    g_timeout_add_full(G_PRIORITY_DEFAULT, kRevealAtLatestMs, [](gpointer data) -> gboolean {
        std::unique_ptr<WaitRequest> late(static_cast<WaitRequest*>(data));
        if (late->ticket == late->impl->wait_ticket && late->impl->waiting) {
            log::warn(kTarget, "the page did not paint in time; the window is shown as it stands");
            finish_wait(late->impl);
        }
        return G_SOURCE_REMOVE;
    }, new WaitRequest{impl, impl->wait_ticket}, nullptr);
    gtk_widget_queue_draw(impl->window);
}

// The window is mapped at once, so that the web view starts drawing, but it
// comes onto the screen only once the page has loaded and painted its first
// screen: the first frame on the screen is the page's own, never an empty
// window.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    auto* ctx = static_cast<MessageContext*>(data);
    if (!ctx->impl->reveal_on_load || !ctx->impl->window) return;
    ctx->impl->reveal_on_load = false;
    // A size asked for meanwhile is the one to wait for.
    int width = ctx->impl->wait_width;
    int height = ctx->impl->wait_height;
    if (!ctx->impl->waiting) gtk_window_get_size(GTK_WINDOW(ctx->impl->window), &width, &height);
    wait_for_paint(ctx->impl, width, height, false);
}

void on_destroy(GtkWidget*, gpointer data) {
    auto* ctx = static_cast<MessageContext*>(data);
    ctx->impl->window = nullptr;
    ctx->impl->view = nullptr;
    ctx->impl->waiting = false;
    if (ctx->impl->held) cairo_surface_destroy(ctx->impl->held);
    ctx->impl->held = nullptr;
    ctx->impl->view_port.reset();
    fire(ctx->impl, ctx->app, WindowEvent::Destroyed);
    // The loop ends when no window is left.
    if (ctx->impl->loop_running) gtk_main_quit();
}

std::string to_utf8(const std::filesystem::path& p) { return p.string(); }

}  // namespace

Result<int> GtkApp::run(ShellContext context, ShellHooks hooks) {
    impl_->main_thread = std::this_thread::get_id();
    impl_->context = std::move(context);
    impl_->hooks = std::move(hooks);
    const ShellContext& ctx = impl_->context;
    if (!ctx.assets) return fail("no embedded page");
    impl_->assets.emplace(*ctx.assets);

    if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");

    (void)platform::make_private_dirs(ctx.data_dir);
    (void)platform::make_private_dirs(ctx.cache_dir);
    WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
        "base-data-directory", to_utf8(ctx.data_dir).c_str(), "base-cache-directory", to_utf8(ctx.cache_dir).c_str(),
        nullptr);
    WebKitWebContext* web_context = webkit_web_context_new_with_website_data_manager(data_manager);
    g_object_unref(data_manager);
    webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    const std::string scheme(kAppScheme);
    webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), serve_scheme, impl_.get(), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string allow = app_prefix() + "*";
    const char* allow_list[] = {allow.c_str(), nullptr};
    const std::string bridge(kBridgeScript);
    WebKitUserScript* script =
        webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "qv", nullptr);
    static MessageContext message_context;
    message_context = {this, impl_.get()};
    g_signal_connect(content, "script-message-with-reply-received::qv", G_CALLBACK(on_script_message),
                     &message_context);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    // Redraw only what changed on the screen: without it every small change
    // (the caret's blink, a frame of the avatar) recomposites the whole
    // window, which under software rendering costs a good part of a core.
    enable_feature(settings, "UseDamagingInformationForCompositing");
#ifdef QV_LOCAL_PROFILE
    // Headless tests drive the page through a script of their own and read the
    // console; a production build has neither.
    if (const char* probe = std::getenv("QUORVALE_E2E_SCRIPT"); probe && *probe) {
        gchar* source = nullptr;
        if (g_file_get_contents(probe, &source, nullptr, nullptr)) {
            WebKitUserScript* test_script =
                webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, allow_list, nullptr);
            webkit_user_content_manager_add_script(content, test_script);
            webkit_user_script_unref(test_script);
            g_free(source);
        }
        webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    }
#endif
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                              "user-content-manager", content, "settings", settings, nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    g_object_unref(web_context);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(view, "context-menu", G_CALLBACK(WebKitViewPort::on_context_menu), &impl_->guards);
    g_signal_connect(view, "key-press-event", G_CALLBACK(WebKitViewPort::on_key), &impl_->guards);
    g_signal_connect(view, "scroll-event", G_CALLBACK(WebKitViewPort::on_scroll), &impl_->guards);
    // The page's own background from the first frame: without it the view
    // shows white until the document has painted.
    GdkRGBA background{};
    gdk_rgba_parse(&background, kPageBackground);
    webkit_web_view_set_background_color(view, &background);
    impl_->view_port = std::make_unique<WebKitViewPort>(view, impl_->guards);
    gtk_drag_dest_unset(GTK_WIDGET(view));
    impl_->view = view;

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    impl_->window = window;
    gtk_window_set_title(GTK_WINDOW(window), ctx.window.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), ctx.window.width, ctx.window.height);
    gtk_window_set_decorated(GTK_WINDOW(window), ctx.window.decorated);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), ctx.window.skip_taskbar);
    // Resizable, so the window manager allows maximising; a frameless window
    // has no edges to drag anyway.
    gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
    if (ctx.window.centered) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    GList* icons = nullptr;
    for (const auto& png : ctx.icon_pngs) {
        if (GdkPixbuf* pixbuf = load_png(png)) icons = g_list_append(icons, pixbuf);
    }
    if (icons) {
        gtk_window_set_icon_list(GTK_WINDOW(window), icons);
        g_list_free_full(icons, g_object_unref);
    }
    GtkCssProvider* window_style = gtk_css_provider_new();
    const std::string window_css = std::string("window { background-color: ") + kPageBackground + "; }";
    gtk_css_provider_load_from_data(window_style, window_css.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(window_style),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(window_style);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), &message_context);
    g_signal_connect(window, "window-state-event", G_CALLBACK(on_state), &message_context);
    g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), &message_context);
    impl_->window_port = std::make_unique<GtkWindowPort>(GTK_WINDOW(window));
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), &message_context);

    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &message_context);
    g_signal_connect(view, "draw", G_CALLBACK(on_view_draw), impl_.get());
    g_signal_connect_after(view, "draw", G_CALLBACK(on_view_drawn), impl_.get());
    g_signal_connect_after(window, "draw", G_CALLBACK(on_window_drawn), impl_.get());
    if (ctx.window.visible) {
        gtk_widget_realize(window);
        conceal(impl_.get());
        impl_->reveal_on_load = true;
        gtk_widget_show_all(window);
        // A page that never loads still gets its window onto the screen.
        g_timeout_add(kRevealAtLatestMs, [](gpointer data) -> gboolean {
            auto* impl = static_cast<GtkApp::Impl*>(data);
            if (impl->window && impl->concealed && !impl->waiting) {
                log::warn(kTarget, "the page did not load in time; the window is shown as it stands");
                reveal(impl);
            }
            return G_SOURCE_REMOVE;
        }, impl_.get());
    }
    // Until the page has painted at a new size, a window not yet on the
    // screen stays off it, and a shown one holds its last picture centred:
    // otherwise the old picture shows in a corner of the grown window.
    impl_->window_port->resizing = [impl = impl_.get()](int width, int height) {
        if (!impl->window) return;
        conceal_frame(impl);
        if (!impl->concealed && !impl->held) {
            impl->held = window_picture(impl->window);
            if (impl->held) hold_gravity(impl->window, true);
        }
        wait_for_paint(impl, width, height, true);
    };

    if (impl_->hooks.setup) {
        Result<void> setup = impl_->hooks.setup(*this);
        if (!setup) {
            if (impl_->window) gtk_widget_destroy(impl_->window);
            return fail(setup.error());
        }
    }
    // Loaded after what the setup hook posted, so the web view's settings are
    // in place before the page can run.
    post_main([this, start = app_prefix() + ctx.window.page] {
        if (impl_->view) webkit_web_view_load_uri(impl_->view, start.c_str());
    });

    impl_->loop_running = true;
    if (impl_->window) gtk_main();
    impl_->loop_running = false;
    return impl_->exit_code.load();
}

}  // namespace qv::shell
