#pragma once
// GTK and WebKit implementations of the window, tray and web-view ports.
#include <functional>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "shell/ports.hpp"

namespace qv::shell {

// A picture from PNG bytes; null when they are not a PNG. The caller owns it.
GdkPixbuf* load_png(const std::string& png);

class GtkWindowPort final : public WindowPort {
public:
    explicit GtkWindowPort(GtkWindow* window) : window_(window) {}
    // The window manager's word on the window's state; it settles what was asked for.
    void note_state(GdkWindowState state, GdkWindowState changed);

    Result<bool> is_visible() override;
    Result<bool> is_minimized() override;
    Result<bool> is_maximized() override;
    Result<void> unminimize() override;
    Result<void> show() override;
    Result<void> hide() override;
    Result<void> focus() override;
    Result<void> minimize() override;
    Result<void> maximize() override;
    Result<void> unmaximize() override;
    Result<void> start_drag() override;
    Result<void> request_close() override;
    std::optional<MonitorInfo> current_monitor() override;
    Result<void> set_logical_size(double width, double height) override;
    Result<void> center() override;
    // Called before a shown window takes another size, with that size.
    std::function<void(int width, int height)> resizing;

private:
    GdkMonitor* monitor() const;
    GtkWindow* window_;
    int requested_width_ = 0;  // the size last asked for; the window manager may not have applied it yet
    int requested_height_ = 0;
    GdkWindowState state_ = static_cast<GdkWindowState>(0);
    // What was last asked of the window manager and not yet confirmed: the
    // window is going there, so queries answer with it.
    std::optional<bool> going_iconified_;
    std::optional<bool> going_maximized_;
};

class GtkTrayPort final : public TrayPort {
public:
    static Result<std::unique_ptr<GtkTrayPort>> create(TraySpec spec);
    ~GtkTrayPort() override;

    Result<void> set_tooltip(std::string_view text) override;
    std::shared_ptr<MenuItemPort> menu_item(std::string_view id) override;

private:
    GtkTrayPort() = default;
    static void on_item(GtkMenuItem* item, gpointer self);
    static gboolean on_button(GtkStatusIcon* icon, GdkEventButton* event, gpointer self);
    static void on_popup(GtkStatusIcon* icon, guint button, guint time, gpointer self);

    TraySpec spec_;
    GObject* icon_ = nullptr;  // GtkStatusIcon
    GtkWidget* menu_ = nullptr;
    std::map<std::string, std::shared_ptr<MenuItemPort>, std::less<>> items_;
};

// What the launcher switched off beyond WebKit's own settings.
struct BrowserGuards {
    bool context_menu_blocked = false;
    bool accelerators_blocked = false;
    bool zoom_blocked = false;
};

class WebKitViewPort final : public WebViewPort {
public:
    WebKitViewPort(WebKitWebView* view, BrowserGuards& guards) : view_(view), guards_(guards) {}
    Result<void> disable(BrowserFeature feature) override;
    Result<bool> enabled(BrowserFeature feature) override;

    // Signal handlers that enforce the guards.
    static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer guards);
    static gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer guards);
    static gboolean on_scroll(GtkWidget*, GdkEventScroll* event, gpointer guards);

private:
    WebKitWebView* view_;
    BrowserGuards& guards_;
};

}  // namespace qv::shell
