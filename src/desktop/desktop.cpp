/*
 * Sets up the tray and the web view, then moves the main window between normal use and game mode.
 * setup_desktop runs first, since it registers the DesktopState that the game mode later reads for
 * the quit item. Window and tray events arrive at the three handlers, which pass window work to
 * the main thread through on_main. The helpers ending in _here expect to run on that thread
 * already, so they can be combined inside one task.
 */
#include "desktop/desktop.hpp"

#include <array>
#include <string>
#include <utility>

#include "auth/auth_state.hpp"
#include "support/log.hpp"

namespace qv::desktop {
namespace {

using shell::BrowserFeature;

// Without a managed AuthState the answer is false, so closing and quitting then behave as if no
// game runs.
bool game_running(shell::App& app) {
    auto auth = app.states().try_get<auth::AuthState>();
    return auth && auth->game_running->load();
}

// The window and tray belong to the main thread: run there, waiting for it.
template <class F>
void on_main(shell::App& app, F&& fn) {
    app.run_on_main(std::forward<F>(fn));
}

// The page is told true only when the window is known to be shown and known not to be minimized; a
// failed query counts as not visible. Without a window nothing is emitted.
void apply_visibility_here(shell::App& app) {
    shell::WindowPort* window = app.window(kMainWindow);
    if (!window) return;
    bool visible = false;
    if (auto shown = window->is_visible(); shown && *shown) {
        auto minimized = window->is_minimized();
        visible = minimized && !*minimized;
    }
    app.emit(kVisibilityEvent, visible);
}

void show_here(shell::App& app) {
    if (shell::WindowPort* window = app.window(kMainWindow)) {
        (void)window->unminimize();
        (void)window->show();
        (void)window->focus();
    }
    // The window calls above may fail unnoticed, so the event is built from the state the window
    // reports afterwards.
    apply_visibility_here(app);
}

// The quit item and the tray are looked up separately, so one being absent does not stop the other
// from being updated.
void set_game_mode_here(shell::App& app, bool on) {
    if (auto desktop = app.states().try_get<DesktopState>(); desktop && desktop->quit_item)
        (void)desktop->quit_item->set_enabled(!on);
    if (shell::TrayPort* tray = app.tray(kTrayId)) (void)tray->set_tooltip(on ? kGameTooltip : kTooltip);
}

}  // namespace

Result<void> setup_desktop(shell::App& app) {
    shell::TraySpec spec;
    spec.id = std::string(kTrayId);
    spec.menu = {{"open", "Открыть Quorvale", true}, {"quit", "Выйти", true}};
    const auto& icon = app.default_window_icon();
    if (!icon) return fail("Launcher icon missing");
    spec.icon_png = *icon;
    spec.tooltip = std::string(kTooltip);
    spec.menu_on_left_click = false;
    spec.on_menu = [&app](std::string_view id) { handle_tray_menu_event(app, id); };
    spec.on_event = [&app](const shell::TrayEvent& event) { handle_tray_icon_event(app, event); };
    auto tray = app.create_tray(std::move(spec));
    if (!tray) return std::move(tray).take_error();

    // The flag is shared by DesktopState and the web view callback. The callback captures its own
    // shared_ptr, so the flag exists whenever the callback runs.
    auto applied = std::make_shared<std::atomic<bool>>(false);
    app.manage(std::make_shared<DesktopState>(DesktopState{(*tray)->menu_item("quit"), applied}));

    if (!app.window(kMainWindow)) return fail("Launcher window missing");
    return app.with_webview(kMainWindow,
                            [applied](shell::WebViewPort& view) { configure_webview_privacy(view, applied); });
}

void configure_webview_privacy(shell::WebViewPort& view, const std::shared_ptr<std::atomic<bool>>& applied) {
    // The two autofill settings must stay at positions 0 and 1: they are read back by name below,
    // and the loop over the rest starts at index 2.
    static constexpr std::array kOrder = {
        BrowserFeature::PasswordAutosave,       BrowserFeature::GeneralAutofill, BrowserFeature::DevTools,
        BrowserFeature::DefaultContextMenus,    BrowserFeature::BrowserAcceleratorKeys,
        BrowserFeature::ZoomControl,            BrowserFeature::StatusBar,       BrowserFeature::SwipeNavigation,
    };
    auto failed = [](const std::string& cause) {
        log::error(kLogTarget, "Cannot configure launcher input privacy: " + cause);
    };
    for (BrowserFeature feature : kOrder) {
        if (auto off = view.disable(feature); !off) return failed(off.error());
    }
    // Read back: the two autofill settings together first, then each in turn.
    auto password = view.enabled(BrowserFeature::PasswordAutosave);
    if (!password) return failed(password.error());
    auto autofill = view.enabled(BrowserFeature::GeneralAutofill);
    if (!autofill) return failed(autofill.error());
    // A disable call that succeeded is not taken as proof; a setting that still reads as on ends
    // here with the flag left false.
    if (*password || *autofill) return failed("Unspecified error");
    for (std::size_t i = 2; i < kOrder.size(); ++i) {
        auto on = view.enabled(kOrder[i]);
        if (!on) return failed(on.error());
        if (*on) return failed("Unspecified error");
    }
    // Reached only after each feature was switched off and read back as off.
    applied->store(true);
    log::info(kLogTarget, "WebView2 browser controls, password autosave and general autofill disabled");
}

void show_main_window(shell::App& app) {
    on_main(app, [&app] { show_here(app); });
}

void apply_window_visibility(shell::App& app) {
    on_main(app, [&app] { apply_visibility_here(app); });
}

void enter_game_mode(shell::App& app) {
    // One task does all three steps, so the quit item is disabled before the window hides and the
    // page hears of the final state.
    on_main(app, [&app] {
        set_game_mode_here(app, true);
        if (shell::WindowPort* window = app.window(kMainWindow)) (void)window->hide();
        apply_visibility_here(app);
    });
}

void leave_game_mode(shell::App& app) {
    on_main(app, [&app] {
        set_game_mode_here(app, false);
        show_here(app);
    });
}

bool handle_window_event(shell::App& app, shell::WindowEvent event) {
    using shell::WindowEvent;
    switch (event) {
        case WindowEvent::Resized:
        case WindowEvent::Minimized:
        case WindowEvent::Restored:
        case WindowEvent::Maximized:
        case WindowEvent::Unmaximized:
        case WindowEvent::Focused:
        case WindowEvent::Unfocused:
            apply_window_visibility(app);
            return false;
        case WindowEvent::CloseRequested:
            // While the game runs, closing only hides the window, and the true returned below
            // stops the default close. Otherwise false lets it proceed.
            if (!game_running(app)) return false;
            on_main(app, [&app] {
                if (shell::WindowPort* window = app.window(kMainWindow)) (void)window->hide();
                apply_visibility_here(app);
            });
            return true;
        default:
            return false;
    }
}

void handle_tray_menu_event(shell::App& app, std::string_view item_id) {
    if (item_id == "open") {
        show_main_window(app);
    } else if (item_id == "quit") {
        // Tested here as well because the result of disabling the quit item is ignored, so a click
        // may still arrive during a game.
        if (!game_running(app)) app.request_exit(0);
    }
}

void handle_tray_icon_event(shell::App& app, const shell::TrayEvent& event) {
    // Acting on the button's release alone opens the window once per click, not once for the press
    // and again for the release.
    if (event.kind == shell::TrayEventKind::Click && event.button == shell::TrayButton::Left &&
        event.state == shell::ButtonState::Up)
        show_main_window(app);
}

}  // namespace qv::desktop
