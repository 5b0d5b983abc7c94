/*
 * Runs a GTK window holding a single WebKit view whose page is served from embedded assets over a
 * private URI scheme. Page scripts send messages that become commands for the caller's hooks, and
 * each reply or event goes back to the page as JSON. All GTK and WebKit work belongs to the thread
 * that called run; other threads hand it over through post_main, which keeps tasks in order. The
 * window and view pointers double as liveness flags: they become null when the window is
 * destroyed, and posted tasks check them before use.
 */
#include "shell/gtk/host.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <cstdlib>
#include <thread>
#include <vector>

#include "shell/gtk/bridge_script.hpp"
#include "shell/gtk/caret_blink.hpp"
#include "shell/gtk/first_paint.hpp"
#include "shell/gtk/ports_gtk.hpp"
#include "platform/paths.hpp"
#include "support/log.hpp"

namespace qv::shell {

namespace {

constexpr std::string_view kTarget = "quorvale::shell";

// The trailing slash is part of the match in is_app_uri and app_path: without it, an address whose
// host merely begins with the application's origin would pass as one of its own.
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
    // Starts one character before the end of the prefix, so the path keeps its leading slash: the
    // origin followed by "/a.html?x=1#y" gives "/a.html", and the origin followed by "/" alone
    // gives "/". An address without that slash has already been turned away above.
    std::string_view rest = uri.substr(prefix.size() - 1);
    if (auto cut = rest.find_first_of("?#"); cut != std::string_view::npos) rest = rest.substr(0, cut);
    return std::string(rest);
}

// Answers one script message on the main thread through WebKit's reply object.
class WebKitResponder final : public Responder {
public:
    // Takes its own references to the reply and the context, because a command may be answered
    // long after the signal handler that received them has returned.
    WebKitResponder(GtkApp& app, WebKitScriptMessageReply* reply, JSCContext* js)
        : app_(app), reply_(webkit_script_message_reply_ref(reply)), js_(JSC_CONTEXT(g_object_ref(js))) {}

    ~WebKitResponder() override {
        // A request dropped without an answer is rejected here, so the page's promise does not
        // stay pending for ever. It has to happen in this destructor: once it has finished, the
        // deliver override no longer exists for a base class to call.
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
    // The payload is spliced into the envelope as it stands, so it must already be valid JSON, for
    // errors as well: the payload 5 with ok set becomes {"ok":true,"value":5}. The page receives
    // the whole envelope as a string.
    void deliver(bool ok, std::string payload_json) override {
        std::string envelope = ok ? "{\"ok\":true,\"value\":" + payload_json + "}"
                                  : "{\"ok\":false,\"error\":" + payload_json + "}";
        // The task holds references of its own, since it may run after this responder is gone.
        // That is the case when the destructor rejects from another thread: the answer is posted
        // first, the release of the members' references second.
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

// Exceptions stop here because they must not unwind through GLib's C frames into the main loop.
// The return value makes the source run once.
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

// GLib calls this when the source is destroyed, whether or not the task ran, so tasks still queued
// when their sources are removed are freed too. run_posted must therefore not delete the function
// itself.
void drop_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

struct GtkApp::Impl {
    // Set on construction and again by run, so the thread that calls run counts as the main one
    // even if the object was built elsewhere.
    std::thread::id main_thread = std::this_thread::get_id();
    ShellContext context;
    ShellHooks hooks;
    std::optional<AssetSource> assets;
    GtkWidget* window = nullptr;
    // Not owned: the window holds the view as its child and takes it along when destroyed.
    // on_destroy clears this and the window pointer together.
    WebKitWebView* view = nullptr;
    std::unique_ptr<GtkWindowPort> window_port;
    std::unique_ptr<WebKitViewPort> view_port;
    // Signal handlers and the view port are handed this object itself, so it has to stay at the
    // same address while the view lives.
    BrowserGuards guards;
    std::map<std::string, std::unique_ptr<GtkTrayPort>, std::less<>> trays;
    // The size last reported to the hook; zero at first, so the first configure event with a real
    // size counts as a resize.
    int last_width = 0;
    int last_height = 0;
    // Atomic because request_exit stores it directly on the calling thread, while run reads it on
    // the main thread after the loop.
    std::atomic<int> exit_code{0};
    // Guards gtk_main_quit, which may only be called while a main loop runs; a window destroyed
    // during a failed setup has none.
    bool loop_running = false;
    FirstPaint first_paint;
    std::string start_uri;
    std::vector<gint64> page_restarts;  // monotonic times, the last minute's
};

GtkApp::GtkApp() : impl_(std::make_unique<Impl>()) {}
GtkApp::~GtkApp() = default;

bool GtkApp::on_main_thread() const { return std::this_thread::get_id() == impl_->main_thread; }

// May be called from any thread. Tasks with equal priority run in the order they were posted, and
// run relies on this to load the page after whatever the setup hook queued. The task runs later
// even when posted from the main thread, so whatever it captures must live until then.
void GtkApp::post_main(std::function<void()> fn) {
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)), drop_posted);
}

GtkWindow* GtkApp::main_window() const { return impl_->window ? GTK_WINDOW(impl_->window) : nullptr; }
WebKitWebView* GtkApp::web_view() const { return impl_->view; }
const ShellContext& GtkApp::context() const { return impl_->context; }

void GtkApp::emit(std::string_view event, const nlohmann::json& payload) {
    std::string name(event);
    // Serialised before posting, so the payload need only live for the duration of the call.
    // Invalid UTF-8 is replaced rather than thrown on, which also gives g_variant_new_string the
    // valid text it requires.
    std::string body = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    post_main([this, name = std::move(name), body = std::move(body)] {
        WebKitWebView* view = impl_->view;
        // Checked when the task runs, not when the event is emitted: the window may have closed in
        // between. An event that finds no application page is dropped, not kept for later.
        if (!view || !is_app_uri(webkit_web_view_get_uri(view))) return;
        // The name and payload travel as arguments, never as script text.
        static constexpr char kDeliver[] =
            "const b = window.__quorvale; if (b) b.__deliver(name, JSON.parse(payload));";
        GVariantBuilder args;
        g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&args, "{sv}", "name", g_variant_new_string(name.c_str()));
        g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(body.c_str()));
        // The null world name runs the code in the page's own script world, where
        // window.__quorvale is looked up. The builder's result is a floating variant, which the
        // call takes over, and without a callback the outcome is not reported.
        webkit_web_view_call_async_javascript_function(view, kDeliver, -1, g_variant_builder_end(&args), nullptr,
                                                       nullptr, nullptr, nullptr, nullptr);
    });
}

// The port object outlives the window, so the window pointer is tested as well: after destruction
// callers get null instead of a port to a dead window.
WindowPort* GtkApp::window(std::string_view label) {
    if (label != impl_->context.window.label || !impl_->window) return nullptr;
    return impl_->window_port.get();
}

TrayPort* GtkApp::tray(std::string_view id) {
    auto it = impl_->trays.find(id);
    return it == impl_->trays.end() ? nullptr : it->second.get();
}

Result<TrayPort*> GtkApp::create_tray(TraySpec spec) {
    // Copied before the spec is moved into create, since the id is still needed as the map key
    // afterwards.
    std::string id = spec.id;
    if (impl_->trays.count(id)) return fail("tray icon " + id + " exists already");
    auto tray = TRY(GtkTrayPort::create(std::move(spec)));
    // Stays valid after the move below, because the map takes over the owning pointer and not the
    // tray object itself.
    TrayPort* port = tray.get();
    impl_->trays.emplace(std::move(id), std::move(tray));
    return port;
}

// Success only means that the label matched and the task was queued. If the view is destroyed
// before the task runs, fn is silently not called.
Result<void> GtkApp::with_webview(std::string_view label, std::function<void(WebViewPort&)> fn) {
    if (label != impl_->context.window.label) return fail("no web view in window " + std::string(label));
    post_main([this, fn = std::move(fn)] {
        if (impl_->view_port) fn(*impl_->view_port);
    });
    return {};
}

const std::optional<std::string>& GtkApp::default_window_icon() const { return impl_->context.default_icon_png; }

// Usable from any thread: the code is stored at once, while the window is destroyed and the loop
// ended in a posted task. The window check covers one that has closed in the meantime.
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
    // The features read in the loop belong to the list, so it is released only after the last of
    // them has been used.
    webkit_feature_list_unref(features);
}

// The data pointer is the Impl, registered without a destroy notification, so it must outlive the
// web context's requests. Each path through here finishes the request exactly once, with either an
// error or a response.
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
    // g_bytes_new copies the body, so the stream does not depend on the local reply, which is gone
    // before WebKit has necessarily read it all.
    auto* bytes = g_bytes_new(reply.body.data(), reply.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(reply.body.size()));
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response, reply.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // Once headers are given WebKit reads the type from them as well.
    soup_message_headers_append(headers, "Content-Type", reply.content_type.c_str());
    if (reply.csp) soup_message_headers_append(headers, "Content-Security-Policy", reply.csp->c_str());
    // Makes the engine keep to the declared content type instead of guessing one from the bytes.
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// Returning TRUE tells WebKit that the decision has been made here. Navigation stays within the
// application's own addresses, and a missing address counts as foreign; requests for new windows
// are ignored, and other decisions, such as those on responses, are left to WebKit's default.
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
    // Shared so that the command handler can keep it and answer later, possibly from another
    // thread. If the last holder lets go without answering, the destructor rejects the call.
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
        // True means the hook has taken the command on, not that an answer was already sent. A
        // missing hook counts as not handled, so the page is told that the command was not found.
        handled = ctx->impl->hooks.command && ctx->impl->hooks.command(*ctx->app, request);
    } catch (const std::exception& e) {
        log::error(kTarget, std::string("command handler failed: ") + e.what());
        responder->reject("Ошибка команды");
        return TRUE;
    }
    if (!handled) responder->reject(command_not_found_text(request.command));
    return TRUE;
}

// The result is false without a hook. Only on_delete acts on it; the other handlers fire and
// ignore what comes back.
bool fire(GtkApp::Impl* impl, GtkApp* app, WindowEvent event) {
    return impl->hooks.window_event && impl->hooks.window_event(*app, event);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* ctx = static_cast<MessageContext*>(data);
    // TRUE stops GTK from going on to destroy the window, so a hook that returns true for
    // CloseRequested keeps it open. Without a hook the window closes.
    return fire(ctx->impl, ctx->app, WindowEvent::CloseRequested) ? TRUE : FALSE;
}

gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
    auto* ctx = static_cast<MessageContext*>(data);
    // Configure events also arrive when the window merely moves. Dragging an 800x600 window
    // elsewhere fires nothing, while growing it to 1280x720 fires Resized once.
    if (event->width != ctx->impl->last_width || event->height != ctx->impl->last_height) {
        ctx->impl->last_width = event->width;
        ctx->impl->last_height = event->height;
        fire(ctx->impl, ctx->app, WindowEvent::Resized);
    }
    return FALSE;
}

gboolean on_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* ctx = static_cast<MessageContext*>(data);
    // The port hears of the change before any hook runs. One event can change several states, so
    // the tests below are independent: a window that becomes maximised and focused at once fires
    // Maximized and then Focused.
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

// The page's process ended on its own (the engine crashed or ran out of
// memory): the window would keep its last picture and answer nothing, so
// the page starts again as on a fresh start. A page that keeps ending is
// left as it stands rather than restarted in a loop.
constexpr std::size_t kPageRestartsPerMinute = 3;

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* impl = static_cast<GtkApp::Impl*>(data);
    // A process ended through WebKit's own API was ended on purpose and is not restarted. After
    // on_destroy the stored view is null, so a late signal is ignored as well.
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || view != impl->view) return;
    const gint64 now = g_get_monotonic_time();
    // Forgets restarts a minute old or older. With restarts at 0, 10 and 20 seconds, a crash at 50
    // finds three and is refused; had it come at 61, the first would have expired and the page
    // would start again.
    std::erase_if(impl->page_restarts, [now](gint64 at) { return now - at >= 60 * G_USEC_PER_SEC; });
    const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "ran out of memory" : "crashed";
    if (impl->page_restarts.size() >= kPageRestartsPerMinute) {
        log::error(kTarget, std::string("the page's process ") + why + " again; the page is not started again");
        return;
    }
    impl->page_restarts.push_back(now);
    log::warn(kTarget, std::string("the page's process ") + why + "; the page starts again");
    webkit_web_view_load_uri(view, impl->start_uri.c_str());
}

void on_destroy(GtkWidget*, gpointer data) {
    auto* ctx = static_cast<MessageContext*>(data);
    // The pointers are cleared before the hook fires, so a Destroyed handler that asks for the
    // window gets null. The first-paint state is cleared too, since its timers and script
    // callbacks can still arrive and check it.
    ctx->impl->window = nullptr;
    ctx->impl->view = nullptr;
    forget_first_paint(ctx->impl->first_paint);
    ctx->impl->view_port.reset();
    fire(ctx->impl, ctx->app, WindowEvent::Destroyed);
    // The loop ends when no window is left.
    if (ctx->impl->loop_running) gtk_main_quit();
}

// Returns the path's native bytes on this platform; no conversion takes place.
std::string to_utf8(const std::filesystem::path& p) { return p.string(); }

}  // namespace

// Builds the web context, view and window, calls the setup hook, then blocks in the GTK loop until
// the window is gone or an exit is requested. Failures before the loop come back as errors;
// otherwise the result is the stored exit code, zero unless request_exit set another.
Result<int> GtkApp::run(ShellContext context, ShellHooks hooks) {
    impl_->main_thread = std::this_thread::get_id();
    impl_->context = std::move(context);
    impl_->hooks = std::move(hooks);
    // Refers to the stored copy, because the parameter has been moved from; later code must read
    // ctx and not context.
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
    // The handler's name must equal the detail after "::" in the signal name below, or messages
    // would never reach on_script_message.
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "qv", nullptr);
    // Static so that its address stays valid for the signal handlers after this function returns.
    // There is one per process, and another call to run would point the old handlers at the new
    // application.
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
        // A script that cannot be read is skipped, but console output still goes to stdout.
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
    // Built through g_object_new because the context and the content manager can only be given at
    // construction. The view takes its own references, so the local ones are dropped right after.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                              "user-content-manager", content, "settings", settings, nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    g_object_unref(web_context);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(view, "context-menu", G_CALLBACK(WebKitViewPort::on_context_menu), &impl_->guards);
    g_signal_connect(view, "key-press-event", G_CALLBACK(WebKitViewPort::on_key), &impl_->guards);
    g_signal_connect(view, "scroll-event", G_CALLBACK(WebKitViewPort::on_scroll), &impl_->guards);
    impl_->start_uri = app_prefix() + ctx.window.page;
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), impl_.get());
    // The page's own background from the first frame: without it the view
    // shows white until the document has painted.
    GdkRGBA background{};
    gdk_rgba_parse(&background, kPageBackground);
    webkit_web_view_set_background_color(view, &background);
    impl_->view_port = std::make_unique<WebKitViewPort>(view, impl_->guards);
    // Stops the view from accepting drops, so files or links dragged onto it are not handed to the
    // page.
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
        // An icon that does not load is left out. GTK keeps its own references to the listed
        // pixbufs, so the list and its references are released after the call.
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
    // From here the window owns the view, whose initial reference is floating, and destroying the
    // window destroys both.
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), &message_context);
    g_signal_connect(window, "window-state-event", G_CALLBACK(on_state), &message_context);
    g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), &message_context);
    impl_->window_port = std::make_unique<GtkWindowPort>(GTK_WINDOW(window));
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), &message_context);

    // For a visible window this is also the call that shows it, so the style and handlers above
    // have to be in place first. A window that starts hidden is not shown here.
    watch_first_paint(impl_->first_paint, window, view, ctx.window.visible);
    watch_caret_blink(window, view);
    // Until the page has painted at a new size, a window not yet on the
    // screen stays off it, and a shown one holds its last picture centred:
    // otherwise the old picture shows in a corner of the grown window.
    impl_->window_port->resizing = [paint = &impl_->first_paint](int width, int height) {
        wait_while_resizing(*paint, width, height);
    };

    if (impl_->hooks.setup) {
        Result<void> setup = impl_->hooks.setup(*this);
        if (!setup) {
            // Destroying the window runs on_destroy while loop_running is still false, so no loop
            // is asked to quit. The check covers a hook that has destroyed the window itself.
            if (impl_->window) gtk_widget_destroy(impl_->window);
            return fail(setup.error());
        }
    }
    // Loaded after what the setup hook posted, so the web view's settings are
    // in place before the page can run.
    post_main([this] {
        if (impl_->view) webkit_web_view_load_uri(impl_->view, impl_->start_uri.c_str());
    });

    impl_->loop_running = true;
    // If the setup hook has already destroyed the window, the loop is skipped: on_destroy has run,
    // so nothing would be left to end it.
    if (impl_->window) gtk_main();
    impl_->loop_running = false;
    return impl_->exit_code.load();
}

}  // namespace qv::shell
