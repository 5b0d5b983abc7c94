/*
 * Carries out window, tray and web-view requests on GTK, GDK and WebKitGTK objects, answering
 * through Result values. Window state changes finish asynchronously, so the window port remembers
 * what it last asked for and answers queries from that until note_state brings the window
 * manager's reply; a requested size is likewise kept so that centring can use it before it takes
 * effect. The tray builds its icon and menu once and forwards their signals to the callbacks in
 * its spec. Web-view features are switched off either in WebKit's settings or through shared guard
 * flags, which the static signal handlers read on each event.
 */
#include "shell/gtk/ports_gtk.hpp"

#include <cmath>

// GtkStatusIcon is the one tray interface with exact click semantics here.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace qv::shell {

// Feeds the whole buffer to a loader that accepts PNG only, so other image formats fail here as
// well.
GdkPixbuf* load_png(const std::string& png) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) return nullptr;
    GdkPixbuf* result = nullptr;
    // Both calls must succeed: the close marks the end of the data, which is where a truncated
    // picture is reported.
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
        // The loader owns this pixbuf and only lends it. The extra reference keeps the picture
        // alive once the loader is released below, and it is the one the caller must drop.
        result = gdk_pixbuf_loader_get_pixbuf(loader);
        if (result) g_object_ref(result);
    } else {
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
    return result;
}

namespace {

// Borrows a menu item that belongs to the tray's menu. It takes no reference, so it is usable only
// as long as that menu keeps the item.
class GtkMenuItemPort final : public MenuItemPort {
public:
    explicit GtkMenuItemPort(GtkWidget* item) : item_(item) {}
    Result<void> set_enabled(bool enabled) override {
        gtk_widget_set_sensitive(item_, enabled);
        return {};
    }

private:
    GtkWidget* item_;
};

}  // namespace

// --- window ---------------------------------------------------------------

Result<bool> GtkWindowPort::is_visible() { return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(window_))); }

// Keeps the latest state and drops a pending answer as soon as its own bit changes, whichever way
// it went, so the window manager has the last word. For example, a pending minimize is cleared by
// an ICONIFIED change, while a change of focus alone clears it only if the state already agrees
// with it.
void GtkWindowPort::note_state(GdkWindowState state, GdkWindowState changed) {
    state_ = state;
    if (changed & GDK_WINDOW_STATE_ICONIFIED) going_iconified_.reset();
    if (changed & GDK_WINDOW_STATE_MAXIMIZED) going_maximized_.reset();
    // A request that the state already matches will bring no change to confirm it.
    if (going_iconified_ && *going_iconified_ == ((state & GDK_WINDOW_STATE_ICONIFIED) != 0)) going_iconified_.reset();
    if (going_maximized_ && *going_maximized_ == ((state & GDK_WINDOW_STATE_MAXIMIZED) != 0)) going_maximized_.reset();
}

// Asks three sources in order of freshness: the unconfirmed request, then GDK's live state, then
// the state last noted, which serves when the window has no GdkWindow.
Result<bool> GtkWindowPort::is_minimized() {
    if (going_iconified_) return *going_iconified_;
    if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_)))
        return (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
    return (state_ & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

Result<bool> GtkWindowPort::is_maximized() {
    if (going_maximized_) return *going_maximized_;
    return static_cast<bool>(gtk_window_is_maximized(window_));
}

// Reads the starting state before asking for the change, with an unconfirmed request counting as
// the current state. After a minimize() still in flight, going_iconified_ is true, so this call
// sees a minimized window and turns the pending answer to false.
Result<void> GtkWindowPort::unminimize() {
    const bool iconified = going_iconified_.value_or((state_ & GDK_WINDOW_STATE_ICONIFIED) != 0);
    gtk_window_deiconify(window_);
    // A pending answer is recorded only for a real change on a mapped window. Without a change
    // there may be no state event to clear it, and it would go on hiding the real state.
    if (iconified && gtk_widget_get_mapped(GTK_WIDGET(window_))) going_iconified_ = false;
    return {};
}

Result<void> GtkWindowPort::show() {
    gtk_widget_show(GTK_WIDGET(window_));
    return {};
}

Result<void> GtkWindowPort::hide() {
    gtk_widget_hide(GTK_WIDGET(window_));
    return {};
}

// Presenting also shows a hidden window and brings it back from the minimized state, besides
// raising it.
Result<void> GtkWindowPort::focus() {
    gtk_window_present(window_);
    return {};
}

// Mirror of unminimize(): is_minimized() answers true right after this call, before the window
// manager has acted.
Result<void> GtkWindowPort::minimize() {
    const bool iconified = going_iconified_.value_or((state_ & GDK_WINDOW_STATE_ICONIFIED) != 0);
    gtk_window_iconify(window_);
    if (!iconified && gtk_widget_get_mapped(GTK_WIDGET(window_))) going_iconified_ = true;
    return {};
}

// Follows the same pending scheme as minimize(), but takes the confirmed state from GTK instead of
// state_.
Result<void> GtkWindowPort::maximize() {
    const bool maximized = going_maximized_.value_or(gtk_window_is_maximized(window_) != 0);
    gtk_window_maximize(window_);
    if (!maximized && gtk_widget_get_mapped(GTK_WIDGET(window_))) going_maximized_ = true;
    return {};
}

Result<void> GtkWindowPort::unmaximize() {
    const bool maximized = going_maximized_.value_or(gtk_window_is_maximized(window_) != 0);
    gtk_window_unmaximize(window_);
    if (maximized && gtk_widget_get_mapped(GTK_WIDGET(window_))) going_maximized_ = false;
    return {};
}

// Hands the move over to the window manager. Only a missing pointer device is an error; a window
// not yet realized or a button already released gives success without a move.
Result<void> GtkWindowPort::start_drag() {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return fail("no pointer device");
    // A press and release in quick succession may both be over before the
    // page asks: a move begun then would follow the pointer with no button
    // down to end it.
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    if (!gdk) return {};
    GdkModifierType buttons = static_cast<GdkModifierType>(0);
    // Asks for the button state at this moment instead of relying on an earlier event.
    gdk_device_get_state(pointer, gdk, nullptr, &buttons);
    if ((buttons & GDK_BUTTON1_MASK) == 0) return {};
    int x = 0;
    int y = 0;
    // The position is read in root coordinates, which the move request expects. Button 1 is the
    // one checked above and is the button whose release ends the drag.
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(window_, 1, x, y, GDK_CURRENT_TIME);
    return {};
}

// Takes the same route as the title bar's close button: the window gets a delete-event, whose
// handler may still keep it open.
Result<void> GtkWindowPort::request_close() {
    gtk_window_close(window_);
    return {};
}

// Uses the monitor the window is on once it has a GdkWindow, and the primary monitor before that.
// The result may be null, for instance when no monitor is marked primary, so callers must check
// it.
GdkMonitor* GtkWindowPort::monitor() const {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
    if (!display) return nullptr;
    if (gdk) return gdk_display_get_monitor_at_window(display, gdk);
    return gdk_display_get_primary_monitor(display);
}

std::optional<MonitorInfo> GtkWindowPort::current_monitor() {
    GdkMonitor* m = monitor();
    if (!m) return std::nullopt;
    GdkRectangle geometry{};
    gdk_monitor_get_geometry(m, &geometry);
    const int scale = gdk_monitor_get_scale_factor(m);
    // Guards against a monitor without usable geometry. A 1280x720 area at scale 2 passes and is
    // reported as 2560x1440 device pixels with scale 2.
    if (scale <= 0 || geometry.width <= 0 || geometry.height <= 0) return std::nullopt;
    // GDK reports application pixels; the rule works from device pixels.
    return MonitorInfo{static_cast<double>(geometry.width) * scale, static_cast<double>(geometry.height) * scale,
                       static_cast<double>(scale)};
}

// Takes application pixels, rounded to the nearest integer. The size is stored before the resize
// because GTK applies it later and center() may be called in between.
Result<void> GtkWindowPort::set_logical_size(double width, double height) {
    // Written as a negated test so that NaN is refused too: each comparison with NaN is false,
    // while a plain "width < 1" would let it through.
    if (!(width >= 1 && height >= 1)) return fail("invalid size");
    requested_width_ = static_cast<int>(std::lround(width));
    requested_height_ = static_cast<int>(std::lround(height));
    int current_width = 0;
    int current_height = 0;
    gtk_window_get_size(window_, &current_width, &current_height);
    // The callback has to run before the resize request, while the old size is still on screen. It
    // is skipped for an unmapped window or when the size stays the same.
    if (resizing && gtk_widget_get_mapped(GTK_WIDGET(window_)) &&
        (current_width != requested_width_ || current_height != requested_height_)) {
        resizing(requested_width_, requested_height_);
    }
    gtk_window_resize(window_, requested_width_, requested_height_);
    return {};
}

// Centres on the whole monitor geometry, in application pixels, and counts with the size last
// asked for, even if the window has not reached it yet.
Result<void> GtkWindowPort::center() {
    GdkMonitor* m = monitor();
    if (!m) return fail("no monitor");
    GdkRectangle geometry{};
    gdk_monitor_get_geometry(m, &geometry);
    int width = 0;
    int height = 0;
    gtk_window_get_size(window_, &width, &height);
    // Width and height are always stored together and are at least 1, so a positive width shows
    // that both are set.
    if (requested_width_ > 0) {
        width = requested_width_;
        height = requested_height_;
    }
    // The monitor's origin matters with several screens: on one starting at x = 1920 and 1920
    // wide, an 800-wide window goes to 1920 + 1120 / 2 = 2480. A window larger than the monitor
    // gets a negative offset and overhangs both sides equally.
    const int x = geometry.x + (geometry.width - width) / 2;
    const int y = geometry.y + (geometry.height - height) / 2;
    int current_width = 0;
    int current_height = 0;
    gtk_window_get_size(window_, &current_width, &current_height);
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    if (gdk && gtk_widget_get_mapped(GTK_WIDGET(window_)) && (current_width != width || current_height != height)) {
        // A new size still to come goes with the new place in one request: a
        // move alone would show the window at its new place with its old size.
        gdk_window_move_resize(gdk, x, y, width, height);
        return {};
    }
    gtk_window_move(window_, x, y);
    return {};
}

// --- tray -----------------------------------------------------------------

Result<std::unique_ptr<GtkTrayPort>> GtkTrayPort::create(TraySpec spec) {
    // The icon is decoded first, so a bad picture ends the call before any tray object exists.
    GdkPixbuf* picture = load_png(spec.icon_png);
    if (!picture) return fail("Launcher icon missing");
    std::unique_ptr<GtkTrayPort> tray(new GtkTrayPort());
    // The spec moves into the tray before any signal is connected, since the handlers reach their
    // callbacks through spec_. The signals carry the raw tray pointer, which stays the same when
    // the unique_ptr is handed to the caller.
    tray->spec_ = std::move(spec);
    GtkStatusIcon* icon = gtk_status_icon_new_from_pixbuf(picture);
    g_object_unref(picture);
    tray->icon_ = G_OBJECT(icon);
    gtk_status_icon_set_name(icon, tray->spec_.id.c_str());
    gtk_status_icon_set_title(icon, tray->spec_.tooltip.c_str());
    gtk_status_icon_set_tooltip_text(icon, tray->spec_.tooltip.c_str());

    tray->menu_ = gtk_menu_new();
    // A new menu has a floating reference and no parent to claim it. Sinking makes the tray its
    // owner, and the destructor gives that reference back.
    g_object_ref_sink(tray->menu_);
    for (const auto& item_spec : tray->spec_.menu) {
        GtkWidget* item = gtk_menu_item_new_with_label(item_spec.text.c_str());
        gtk_widget_set_sensitive(item, item_spec.enabled);
        // The item owns this copy of the id and frees it with itself; on_item reads it back to
        // tell which entry was chosen.
        g_object_set_data_full(G_OBJECT(item), "qv-id", g_strdup(item_spec.id.c_str()), g_free);
        g_signal_connect(item, "activate", G_CALLBACK(on_item), tray.get());
        gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu_), item);
        // The map keeps the first entry for an id. A later item with the same id still appears and
        // reports clicks, but menu_item() finds only the first.
        tray->items_.emplace(item_spec.id, std::make_shared<GtkMenuItemPort>(item));
    }
    // On a GtkMenu this shows the items but does not pop up the menu itself.
    gtk_widget_show_all(tray->menu_);
    // Press and release share one handler, which tells them apart by event type.
    g_signal_connect(icon, "button-press-event", G_CALLBACK(on_button), tray.get());
    g_signal_connect(icon, "button-release-event", G_CALLBACK(on_button), tray.get());
    g_signal_connect(icon, "popup-menu", G_CALLBACK(on_popup), tray.get());
    gtk_status_icon_set_visible(icon, TRUE);
    return tray;
}

GtkTrayPort::~GtkTrayPort() {
    if (icon_) g_object_unref(icon_);
    // Destroying the menu takes its items down with it; the unref then drops the reference taken
    // by g_object_ref_sink. The comma keeps both calls under the null check.
    if (menu_) gtk_widget_destroy(menu_), g_object_unref(menu_);
}

// GTK needs a terminated string, which a string_view does not promise, hence the copy. The icon's
// title keeps the text given at creation.
Result<void> GtkTrayPort::set_tooltip(std::string_view text) {
    const std::string tip(text);
    gtk_status_icon_set_tooltip_text(GTK_STATUS_ICON(icon_), tip.c_str());
    return {};
}

// Returns null for an unknown id. The map's transparent comparison allows the lookup without
// building a std::string.
std::shared_ptr<MenuItemPort> GtkTrayPort::menu_item(std::string_view id) {
    auto it = items_.find(id);
    return it == items_.end() ? nullptr : it->second;
}

void GtkTrayPort::on_item(GtkMenuItem* item, gpointer self) {
    auto* tray = static_cast<GtkTrayPort*>(self);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "qv-id"));
    if (id && tray->spec_.on_menu) tray->spec_.on_menu(id);
}

// Turns one GDK event into one TrayEvent. GDK sends a double click as press, release, press,
// double press, release, so the callback sees Click down, Click up, Click down, DoubleClick down,
// Click up; a listener must expect the single clicks as well.
gboolean GtkTrayPort::on_button(GtkStatusIcon*, GdkEventButton* event, gpointer self) {
    auto* tray = static_cast<GtkTrayPort*>(self);
    TrayEvent e;
    e.kind = event->type == GDK_2BUTTON_PRESS ? TrayEventKind::DoubleClick : TrayEventKind::Click;
    e.button = event->button == 1 ? TrayButton::Left
               : event->button == 3 ? TrayButton::Right
               : event->button == 2 ? TrayButton::Middle
                                    : TrayButton::Other;
    e.state = event->type == GDK_BUTTON_RELEASE ? ButtonState::Up : ButtonState::Down;
    if (tray->spec_.on_event) tray->spec_.on_event(e);
    // Let GTK go on, so the right button still opens the menu.
    return FALSE;
}

void GtkTrayPort::on_popup(GtkStatusIcon*, guint, guint, gpointer self) {
    auto* tray = static_cast<GtkTrayPort*>(self);
    // With no trigger event given, GTK takes the event being handled to place the menu.
    gtk_menu_popup_at_pointer(GTK_MENU(tray->menu_), nullptr);
}

// --- web view -------------------------------------------------------------

Result<void> WebKitViewPort::disable(BrowserFeature feature) {
    // WebKit settings take effect directly, while the guard flags work only through the static
    // handlers below, which must be connected with the same BrowserGuards object.
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    if (!settings) return fail("web view settings unavailable");
    switch (feature) {
        case BrowserFeature::PasswordAutosave:
        case BrowserFeature::GeneralAutofill:
        case BrowserFeature::StatusBar:
            return {};  // WebKitGTK has none of these
        case BrowserFeature::DevTools:
            webkit_settings_set_enable_developer_extras(settings, FALSE);
            return {};
        case BrowserFeature::DefaultContextMenus:
            guards_.context_menu_blocked = true;
            return {};
        case BrowserFeature::BrowserAcceleratorKeys:
            // Caret browsing has a shortcut of its own, F7, so the setting is turned off along
            // with the keys.
            webkit_settings_set_enable_caret_browsing(settings, FALSE);
            guards_.accelerators_blocked = true;
            return {};
        case BrowserFeature::ZoomControl:
            // The guard only stops later zooming, so a zoom already in place is reset first.
            webkit_web_view_set_zoom_level(view_, 1.0);
            guards_.zoom_blocked = true;
            return {};
        case BrowserFeature::SwipeNavigation:
            webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
            return {};
    }
    return fail("unknown setting");
}

// Reads back what disable() sets, from the same settings and flags, so a caller can check the
// outcome.
Result<bool> WebKitViewPort::enabled(BrowserFeature feature) {
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    if (!settings) return fail("web view settings unavailable");
    switch (feature) {
        case BrowserFeature::PasswordAutosave:
        case BrowserFeature::GeneralAutofill:
        case BrowserFeature::StatusBar:
            return false;
        case BrowserFeature::DevTools:
            return static_cast<bool>(webkit_settings_get_enable_developer_extras(settings));
        case BrowserFeature::DefaultContextMenus:
            return !guards_.context_menu_blocked;
        case BrowserFeature::BrowserAcceleratorKeys:
            // Counts as off only when both halves are off: with the keys blocked but caret
            // browsing still on, the answer is true.
            return webkit_settings_get_enable_caret_browsing(settings) || !guards_.accelerators_blocked;
        case BrowserFeature::ZoomControl:
            return !guards_.zoom_blocked;
        case BrowserFeature::SwipeNavigation:
            return static_cast<bool>(webkit_settings_get_enable_back_forward_navigation_gestures(settings));
    }
    return fail("unknown setting");
}

gboolean WebKitViewPort::on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                         gpointer guards) {
    // Returning TRUE tells WebKit that the menu was dealt with, so none is shown.
    return static_cast<BrowserGuards*>(guards)->context_menu_blocked ? TRUE : FALSE;
}

// Swallows browser shortcuts by returning TRUE, which keeps the key from reaching further
// handlers; other keys pass on with FALSE.
gboolean WebKitViewPort::on_key(GtkWidget*, GdkEventKey* event, gpointer guards) {
    if (!static_cast<BrowserGuards*>(guards)->accelerators_blocked) return FALSE;
    const guint mods = event->state & (GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_SHIFT_MASK);
    const bool ctrl = (mods & GDK_CONTROL_MASK) != 0;
    const bool alt = (mods & GDK_MOD1_MASK) != 0;
    // Match the physical key too, so other keyboard layouts are covered.
    guint key = gdk_keyval_to_lower(event->keyval);
    GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_display_get_default());
    // Looks up what the same physical key gives in the first layout without modifiers. With a
    // Latin layout first and a Russian one active, the R key yields a Cyrillic letter in key but r
    // in latin, so Ctrl+R is still caught. If the lookup fails, latin stays 0 and matches nothing.
    guint latin = 0;
    if (keymap &&
        gdk_keymap_translate_keyboard_state(keymap, event->hardware_keycode, static_cast<GdkModifierType>(0), 0,
                                            &latin, nullptr, nullptr, nullptr))
        latin = gdk_keyval_to_lower(latin);
    auto is = [&](guint k) { return key == k || latin == k; };
    // These keys act without a modifier, so they are blocked in any combination.
    if (key == GDK_KEY_F5 || key == GDK_KEY_F7 || key == GDK_KEY_F12 ||
        key == GDK_KEY_Back || key == GDK_KEY_Forward || key == GDK_KEY_Refresh)
        return TRUE;
    if (alt && (key == GDK_KEY_Left || key == GDK_KEY_Right || key == GDK_KEY_Home)) return TRUE;
    // Letters are compared through is() to cover other layouts; the zoom keys by their own symbol
    // only. Shift is not tested, so Ctrl+Shift+R is caught like Ctrl+R. The zoom keys here follow
    // accelerators_blocked, not zoom_blocked.
    if (ctrl && (is(GDK_KEY_r) || is(GDK_KEY_p) || is(GDK_KEY_f) || is(GDK_KEY_g) || is(GDK_KEY_u) ||
                 is(GDK_KEY_s) || is(GDK_KEY_o) || is(GDK_KEY_n) || is(GDK_KEY_t) || is(GDK_KEY_j) ||
                 is(GDK_KEY_i) || key == GDK_KEY_plus || key == GDK_KEY_minus || key == GDK_KEY_equal ||
                 key == GDK_KEY_0 || key == GDK_KEY_KP_Add || key == GDK_KEY_KP_Subtract))
        return TRUE;
    return FALSE;
}

gboolean WebKitViewPort::on_scroll(GtkWidget*, GdkEventScroll* event, gpointer guards) {
    // Only scrolling with Ctrl held is swallowed, as that is the zoom gesture; plain scrolling
    // still reaches the page.
    return static_cast<BrowserGuards*>(guards)->zoom_blocked && (event->state & GDK_CONTROL_MASK) ? TRUE : FALSE;
}

}  // namespace qv::shell
