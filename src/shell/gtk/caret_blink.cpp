#include "shell/gtk/caret_blink.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

namespace qv::shell {

namespace {

constexpr char kBlink[] = "gtk-cursor-blink";
constexpr char kBlinkTime[] = "gtk-cursor-blink-time";
constexpr char kBlinkTimeout[] = "gtk-cursor-blink-timeout";
// GTK's own fields never stop blinking at or beyond this time-out.
constexpr int kEndlessTimeout = G_MAXINT / 1000;

// Runs in a script world of its own, out of the page's reach, in every
// document the view loads.
//
// WebKit reads the blink time when the caret's animation starts or toggles; a
// running one may take its last step to the hidden caret. restartCaret starts
// it again without moving the caret: the field's caret is taken away for one
// frame and put back where it was. Only when the blink stops, after a whole
// time-out without input, or when the page itself focuses a field then, so it
// never meets a player's click or key; should one come in that frame all the
// same, the caret is put back before the page or WebKit handles it.
//
// A field the page focuses on its own (a new screen, a dialog, the page
// loading) gets a caret no input started: the launcher hears of it, so that
// caret blinks and stops like one after input.
constexpr char kCaretScript[] = R"js(
(() => {
  addEventListener("focusin", () => {
    try {
      webkit.messageHandlers.quorvaleCaret.postMessage("");
    } catch {}
  }, true);
  const input = ["keydown", "keypress", "beforeinput", "compositionstart", "mousedown", "pointerdown", "touchstart",
                 "focusin", "focusout", "paste", "drop"];
  globalThis.restartCaret = () => requestAnimationFrame(() => {
    const field = document.activeElement;
    if (!(field instanceof HTMLInputElement || field instanceof HTMLTextAreaElement)) return;
    let start, end, direction;
    try {
      start = field.selectionStart;
      end = field.selectionEnd;
      direction = field.selectionDirection;
    } catch {
      return;
    }
    // Only a caret blinks; a text selection does not.
    if (typeof start !== "number" || start !== end) return;
    const selection = getSelection();
    if (selection.rangeCount !== 1) return;
    let pending = true;
    const putBack = () => {
      if (!pending) return;
      pending = false;
      for (const type of input) removeEventListener(type, putBack, true);
      if (document.activeElement === field && selection.rangeCount === 0) field.setSelectionRange(start, end, direction);
    };
    for (const type of input) addEventListener(type, putBack, true);
    selection.removeAllRanges();
    requestAnimationFrame(putBack);
  });
})();
)js";
constexpr char kMessage[] = "quorvaleCaret";
constexpr char kScriptWorld[] = "quorvale-caret";

struct CaretBlink {
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    GtkSettings* settings = nullptr;
    std::int64_t last_input_us = 0;
    guint timer = 0;
    // Our own endless gtk-cursor-blink-time is in force.
    bool stopped = false;
};

bool desktop_blinks(const CaretBlink& caret) {
    gboolean blink = FALSE;
    g_object_get(caret.settings, kBlink, &blink, nullptr);
    return blink;
}

int blink_timeout(const CaretBlink& caret) {
    int seconds = 0;
    g_object_get(caret.settings, kBlinkTimeout, &seconds, nullptr);
    return seconds;
}

void restart_caret(CaretBlink& caret) {
    webkit_web_view_evaluate_javascript(caret.view, "restartCaret()", -1, kScriptWorld, nullptr, nullptr, nullptr,
                                        nullptr);
}

gboolean on_timeout(gpointer data);

// Arms the timer for the rest of the time-out since the last input.
void schedule(CaretBlink& caret) {
    if (caret.timer || caret.stopped || !desktop_blinks(caret)) return;
    const int timeout = blink_timeout(caret);
    if (timeout >= kEndlessTimeout) return;
    const std::int64_t due_us = caret.last_input_us + std::int64_t{std::max(timeout, 0)} * G_USEC_PER_SEC;
    const std::int64_t left_ms = std::max<std::int64_t>(0, (due_us - g_get_monotonic_time() + 999) / 1000);
    caret.timer = g_timeout_add(static_cast<guint>(left_ms), on_timeout, &caret);
}

gboolean on_timeout(gpointer data) {
    auto& caret = *static_cast<CaretBlink*>(data);
    caret.timer = 0;
    if (caret.stopped || !desktop_blinks(caret)) return G_SOURCE_REMOVE;
    const int timeout = blink_timeout(caret);
    if (timeout >= kEndlessTimeout) return G_SOURCE_REMOVE;
    if (g_get_monotonic_time() - caret.last_input_us < std::int64_t{std::max(timeout, 0)} * G_USEC_PER_SEC) {
        // Input came meanwhile.
        schedule(caret);
        return G_SOURCE_REMOVE;
    }
    // A blink so slow it never comes, rather than no blink: WebKit's caret
    // with blinking off wakes up again and again once anything repaints.
    g_object_set(caret.settings, kBlinkTime, G_MAXINT, nullptr);
    caret.stopped = true;
    restart_caret(caret);
    return G_SOURCE_REMOVE;
}

// Input or a field the page focused: the blink runs again for a whole time-out.
void wake(CaretBlink& caret, bool page_focus) {
    caret.last_input_us = g_get_monotonic_time();
    if (caret.stopped) {
        caret.stopped = false;
        // Back to the desktop's own value, which may have changed meanwhile.
        // It reaches the web process ahead of the event, and the key, the
        // click or the focus starts the caret again with it.
        gtk_settings_reset_property(caret.settings, kBlinkTime);
        // The page's own focus came first, under the endless blink time, and
        // may have left its new caret in the hidden step.
        if (page_focus) restart_caret(caret);
    }
    schedule(caret);
}

gboolean on_input(GtkWidget*, GdkEvent*, gpointer data) {
    wake(*static_cast<CaretBlink*>(data), false);
    return FALSE;
}

void on_page_focus(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer data) {
    wake(*static_cast<CaretBlink*>(data), true);
}

void on_destroy(GtkWidget*, gpointer data) {
    auto* caret = static_cast<CaretBlink*>(data);
    if (caret->timer) g_source_remove(caret->timer);
    if (caret->stopped) gtk_settings_reset_property(caret->settings, kBlinkTime);
    g_signal_handlers_disconnect_by_data(caret->content, caret);
    g_object_unref(caret->content);
    g_object_unref(caret->settings);
    delete caret;
}

}  // namespace

void watch_caret_blink(GtkWidget* window, WebKitWebView* view) {
    auto* caret = new CaretBlink;
    caret->view = view;
    caret->settings = GTK_SETTINGS(g_object_ref(gtk_widget_get_settings(window)));
    caret->content = WEBKIT_USER_CONTENT_MANAGER(g_object_ref(webkit_web_view_get_user_content_manager(view)));
    caret->last_input_us = g_get_monotonic_time();
    WebKitUserScript* script =
        webkit_user_script_new_for_world(kCaretScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kScriptWorld, nullptr, nullptr);
    webkit_user_content_manager_add_script(caret->content, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler_in_world(caret->content, kMessage, kScriptWorld);
    g_signal_connect(caret->content, (std::string("script-message-received::") + kMessage).c_str(),
                     G_CALLBACK(on_page_focus), caret);
    // Keys reach the window before its view; pointer input goes to the view.
    g_signal_connect(window, "key-press-event", G_CALLBACK(on_input), caret);
    g_signal_connect(window, "focus-in-event", G_CALLBACK(on_input), caret);
    g_signal_connect(view, "button-press-event", G_CALLBACK(on_input), caret);
    g_signal_connect(view, "scroll-event", G_CALLBACK(on_input), caret);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), caret);
    schedule(*caret);
}

}  // namespace qv::shell
