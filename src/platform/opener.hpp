#pragma once
// Opens a folder or an address with the desktop's handler (xdg-open), the way
// Explorer does on Windows: started, never waited for.
#include <string>

#include "support/result.hpp"

namespace qv::platform {

// Starts `xdg-open target` as a detached process. The error is the system's
// text when the program cannot be started.
Result<void> open_with_desktop(const std::string& target);

}  // namespace qv::platform
