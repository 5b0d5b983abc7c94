#pragma once
// The launcher's built-in configuration: identity, the window `main`, the
// page and the icons. Nothing here is read from a file.
#include <string_view>

#include "shell/gtk/host.hpp"

namespace qv::app {

inline constexpr int kInitialWidth = 520;
inline constexpr int kInitialHeight = 260;
inline constexpr int kStandardIconSize = 32;

struct Identity {
    std::string_view product_name;
    std::string_view version;
    std::string_view identifier;
    std::string_view author;
    std::string_view description;
    std::string_view package_name;
};

const Identity& identity();

// Assembles the shell's context from the embedded tables.
shell::ShellContext build_app_context(const shell::AssetTable& page, const shell::AssetTable& icons);

// The launcher's own tables, compiled in.
const shell::AssetTable& embedded_page();
const shell::AssetTable& embedded_icons();

}  // namespace qv::app
