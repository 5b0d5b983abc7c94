#pragma once
// The shell's desktop state and the setup hook that creates it.
#include <atomic>
#include <memory>

#include "shell/gtk/host.hpp"
#include "support/result.hpp"

namespace qv::desktop {

struct DesktopState {
    // Set once the web view's browser features have been switched off.
    std::shared_ptr<std::atomic<bool>> webview_privacy_applied = std::make_shared<std::atomic<bool>>(false);
};

// The setup hook: needs the window `main` and the default icon.
Result<void> setup_desktop(shell::GtkApp& app);

}  // namespace qv::desktop
