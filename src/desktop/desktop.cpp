#include "desktop/desktop.hpp"

namespace qv::desktop {

Result<void> setup_desktop(shell::GtkApp& app) {
    if (!app.default_icon_png()) return fail("Launcher icon missing");
    if (!app.main_window()) return fail("Launcher window missing");
    app.manage(std::make_shared<DesktopState>());
    return {};
}

}  // namespace qv::desktop
