#include "platform/opener.hpp"

#include "platform/process.hpp"

namespace qv::platform {

Result<void> open_with_desktop(const std::string& target) { return spawn_detached({"xdg-open", target}); }

}  // namespace qv::platform
