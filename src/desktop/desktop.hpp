#pragma once
// The window, the tray icon and the game mode: what happens to them outside
// the page. Every function may be called from any thread; window and tray
// work is carried out on the main thread.
#include <atomic>
#include <memory>
#include <string_view>

#include "shell/app.hpp"
#include "support/result.hpp"

namespace qv::desktop {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kTrayId = "quorvale";
inline constexpr std::string_view kLogTarget = "quorvale_lib::desktop";
inline constexpr std::string_view kVisibilityEvent = "qv-window-visibility";
inline constexpr std::string_view kTooltip = "Quorvale";
inline constexpr std::string_view kGameTooltip = "Quorvale · Minecraft запущен";

struct DesktopState {
    std::shared_ptr<shell::MenuItemPort> quit_item;
    // Set once, when every browser feature of the web view is off.
    std::shared_ptr<std::atomic<bool>> input_privacy_applied;
};

// The setup hook: tray icon and menu, DesktopState, and the web view's
// privacy settings (applied later on the main thread, before the page loads).
Result<void> setup_desktop(shell::App& app);

void configure_webview_privacy(shell::WebViewPort& view, const std::shared_ptr<std::atomic<bool>>& applied);

void show_main_window(shell::App& app);
void apply_window_visibility(shell::App& app);
void enter_game_mode(shell::App& app);
void leave_game_mode(shell::App& app);

// Returns true when the default handling (closing) must not happen.
bool handle_window_event(shell::App& app, shell::WindowEvent event);
void handle_tray_menu_event(shell::App& app, std::string_view item_id);
void handle_tray_icon_event(shell::App& app, const shell::TrayEvent& event);

}  // namespace qv::desktop
