#pragma once
// Opens a folder or an address with the desktop's handler (xdg-open), the way
// Explorer does on Windows: started, never waited for.
#include <filesystem>
#include <string>

#include "support/result.hpp"

namespace qv::platform {

// Starts `xdg-open target` as a detached process. The error is the system's
// text when the program cannot be started.
Result<void> open_with_desktop(const std::string& target);

// Shows a file selected in the file manager: the session bus's
// org.freedesktop.FileManager1 ShowItems when a file manager owns or can be
// started under that name, else its folder through open_with_desktop.
// Nothing is waited for; the error is the fallback's.
Result<void> show_in_file_manager(const std::filesystem::path& file);

}  // namespace qv::platform
