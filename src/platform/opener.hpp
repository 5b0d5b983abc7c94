#pragma once
// Opens a folder or an address with the desktop's handler (xdg-open), the way
// Explorer does on Windows: started, never waited for.
#include <chrono>
#include <filesystem>
#include <string>

#include "support/result.hpp"

namespace qv::platform {

// Starts `xdg-open target` as a detached process. The error is the system's
// text when the program cannot be started.
Result<void> open_with_desktop(const std::string& target);

// How long the session bus gets to take a request to show a file.
inline constexpr std::chrono::milliseconds kFileManagerLimit{3000};

// Shows a file selected in the file manager: the session bus's
// org.freedesktop.FileManager1 ShowItems when a file manager owns or can be
// started under that name, else its folder through open_with_desktop. Returns
// at once: the bus is asked on a thread of its own, and a bus that has not
// answered within `limit` is left behind and the folder opened instead. The
// error says that the desktop's opener cannot be found.
Result<void> show_in_file_manager(const std::filesystem::path& file,
                                  std::chrono::milliseconds limit = kFileManagerLimit);

}  // namespace qv::platform
