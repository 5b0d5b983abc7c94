#pragma once
// What the desktop logic needs of the window, the tray and the web view. The
// GTK host implements these on the main thread; tests use fakes. Every call is
// made on the main thread.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace qv::shell {

enum class WindowEvent { CloseRequested, Destroyed, Resized, Minimized, Restored, Maximized, Unmaximized, Focused, Unfocused, Moved };

struct MonitorInfo {
    // Full size in physical pixels, position in logical units, scale > 0.
    double physical_width = 0;
    double physical_height = 0;
    double scale = 1;
};

class WindowPort {
public:
    virtual ~WindowPort() = default;
    virtual Result<bool> is_visible() = 0;
    virtual Result<bool> is_minimized() = 0;
    virtual Result<bool> is_maximized() = 0;
    virtual Result<void> unminimize() = 0;
    virtual Result<void> show() = 0;
    virtual Result<void> hide() = 0;
    virtual Result<void> focus() = 0;
    virtual Result<void> minimize() = 0;
    virtual Result<void> maximize() = 0;
    virtual Result<void> unmaximize() = 0;
    // Begins moving the window with the pointer; the error is the window system's text.
    virtual Result<void> start_drag() = 0;
    // Asks for a close through the system's close path (the close-request event).
    virtual Result<void> request_close() = 0;
    virtual std::optional<MonitorInfo> current_monitor() = 0;
    virtual Result<void> set_logical_size(double width, double height) = 0;
    virtual Result<void> center() = 0;
};

class MenuItemPort {
public:
    virtual ~MenuItemPort() = default;
    virtual Result<void> set_enabled(bool enabled) = 0;
};

enum class TrayButton { Left, Right, Middle, Other };
enum class TrayEventKind { Click, DoubleClick, Enter, Move, Leave };
enum class ButtonState { Down, Up };

struct TrayEvent {
    TrayEventKind kind = TrayEventKind::Click;
    TrayButton button = TrayButton::Left;
    ButtonState state = ButtonState::Up;
};

struct TrayMenuItemSpec {
    std::string id;
    std::string text;
    bool enabled = true;
};

struct TraySpec {
    std::string id;
    std::string icon_png;  // picture
    std::string tooltip;
    std::vector<TrayMenuItemSpec> menu;
    bool menu_on_left_click = false;
    std::function<void(std::string_view item_id)> on_menu;
    std::function<void(const TrayEvent&)> on_event;
};

class TrayPort {
public:
    virtual ~TrayPort() = default;
    virtual Result<void> set_tooltip(std::string_view text) = 0;
    // The menu item with this id, as created from the spec.
    virtual std::shared_ptr<MenuItemPort> menu_item(std::string_view id) = 0;
};

// The web view's browser features that the launcher switches off.
enum class BrowserFeature {
    PasswordAutosave,
    GeneralAutofill,
    DevTools,
    DefaultContextMenus,
    BrowserAcceleratorKeys,
    ZoomControl,
    StatusBar,
    SwipeNavigation,
};

class WebViewPort {
public:
    virtual ~WebViewPort() = default;
    virtual Result<void> disable(BrowserFeature feature) = 0;
    virtual Result<bool> enabled(BrowserFeature feature) = 0;
};

}  // namespace qv::shell
