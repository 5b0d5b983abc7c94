/*
 * Supplies the fixed identity of the launcher and assembles the shell's context from it, the
 * embedded asset tables and the user's data and cache folders. build_app_context takes the tables
 * as parameters, so it works with others than the embedded ones. It looks up each icon size in
 * turn and keeps the standard one separately as the default.
 */
#include "lib/app_config.hpp"

#include <cstdlib>
#include <string>

#include "platform/folders.hpp"
#include "support/log.hpp"
#include "support/settings.hpp"

namespace qv::generated {
extern const qv::shell::AssetTable launcher_ui;
extern const qv::shell::AssetTable launcher_icons;
}  // namespace qv::generated

namespace qv::app {

const Identity& identity() {
    // Identity holds views, so its sources must live as long as the program; literals do.
    static const Identity value{settings::kProductName, settings::kVersion, settings::kIdentifier,
                                "Quorvale", "Quorvale", "quorvale"};
    return value;
}

const shell::AssetTable& embedded_page() { return generated::launcher_ui; }
const shell::AssetTable& embedded_icons() { return generated::launcher_icons; }

shell::ShellContext build_app_context(const shell::AssetTable& page, const shell::AssetTable& icons) {
    shell::ShellContext context;
    context.window.label = "main";
    context.window.title = std::string(identity().product_name);
    context.window.page = "index.html";
    context.window.width = kInitialWidth;
    context.window.height = kInitialHeight;
    context.window.centered = true;
    context.window.decorated = false;
    context.window.visible = true;
    context.window.skip_taskbar = false;
    // Only the address is stored, so the page table must outlive the context.
    context.assets = &page;

    // Icons are named app-<size>.png; keep them smallest first.
    shell::AssetSource icon_source(icons);
    const std::string standard = "/app-" + std::to_string(kStandardIconSize) + ".png";
    for (int size : {16, 24, 32, 48, 64, 128, 256}) {
        const std::string key = "/app-" + std::to_string(size) + ".png";
        if (auto png = icon_source.get(key)) {
            // The default icon is copied before the next line moves the bytes away. A missing size
            // is skipped, and only a missing standard size is logged.
            if (key == standard) context.default_icon_png = *png;
            context.icon_pngs.push_back(std::move(*png));
        }
    }
    if (!context.default_icon_png) log::warn("quorvale::shell", "application icon missing");

    context.data_dir = platform::data_home() / "quorvale" / "webview";
    context.cache_dir = platform::cache_home() / "quorvale" / "webview";
    return context;
}

}  // namespace qv::app
