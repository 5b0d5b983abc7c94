#pragma once
#include <string_view>

namespace qv::shell {

// Installed at document start in app-origin pages only: the global bridge with
// `invoke(name, args)` and `listen(name, handler)`.
extern const std::string_view kBridgeScript;

}  // namespace qv::shell
