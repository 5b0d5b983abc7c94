#pragma once
// The GTK + WebKitGTK application shell: one window showing the embedded page
// from the app scheme, the command bridge and events.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell/app.hpp"
#include "shell/assets.hpp"
#include "shell/ipc.hpp"
#include "support/result.hpp"

// Toolkit types, declared so this header stays free of GTK.
struct _GtkWindow;
struct _WebKitWebView;

namespace qv::shell {

inline constexpr std::string_view kAppScheme = "quorvale";
inline constexpr std::string_view kAppOrigin = "quorvale://localhost";
// The origin named by the page's connect-src; the bridge itself travels over
// WebKit's script messages, so nothing listens here.
inline constexpr std::string_view kIpcOrigin = "quorvale://ipc.localhost";

// The page's background colour (the style sheet's --bg), painted by the window
// and the web view before the page has drawn anything.
inline constexpr const char* kPageBackground = "#151822";

struct WindowConfig {
    std::string label = "main";
    std::string title;
    std::string page = "index.html";
    int width = 800;
    int height = 600;
    bool centered = true;
    bool decorated = false;
    bool visible = true;
    bool skip_taskbar = false;
};

struct ShellContext {
    WindowConfig window;
    const AssetTable* assets = nullptr;
    // PNG pictures of the application icon, smallest first; the default icon is
    // the one at the standard size, when there is one.
    std::vector<std::string> icon_pngs;
    std::optional<std::string> default_icon_png;
    std::filesystem::path data_dir;   // persistent web storage
    std::filesystem::path cache_dir;
};

class GtkApp;

struct ShellHooks {
    // Runs after the window exists and before the loop; an error ends the start.
    std::function<Result<void>(App&)> setup;
    // Returns true to prevent the default handling (a close request then keeps the window).
    std::function<bool(App&, WindowEvent)> window_event;
    // Returns false when the command is unknown; the shell then rejects it.
    std::function<bool(App&, IpcRequest&)> command;
};

class GtkApp final : public App {
public:
    GtkApp();
    ~GtkApp() override;

    void post_main(std::function<void()> fn) override;
    bool on_main_thread() const override;
    void emit(std::string_view event, const nlohmann::json& payload) override;
    void request_exit(int code) override;
    WindowPort* window(std::string_view label) override;
    TrayPort* tray(std::string_view id) override;
    Result<TrayPort*> create_tray(TraySpec spec) override;
    Result<void> with_webview(std::string_view label, std::function<void(WebViewPort&)> fn) override;
    const std::optional<std::string>& default_window_icon() const override;

    // Creates the window and runs the loop. Returns the exit code, or the
    // cause when the shell could not start.
    Result<int> run(ShellContext context, ShellHooks hooks);

    // Main thread only; null before the window exists or after it is gone.
    ::_GtkWindow* main_window() const;
    ::_WebKitWebView* web_view() const;
    const ShellContext& context() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace qv::shell
