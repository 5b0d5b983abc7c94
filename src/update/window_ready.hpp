#pragma once
// Sizing and centring of the window once the page is up.
#include <optional>

#include "shell/ports.hpp"
#include "support/result.hpp"

namespace qv::update {

struct LogicalSize {
    double width;
    double height;
    bool operator==(const LogicalSize&) const = default;
};

// The monitor's full size in logical units, less 40 by 80, raised to at least
// 850 by 590, then capped at 1248 by 752; 1248 by 752 without a monitor.
LogicalSize window_size_for(const std::optional<shell::MonitorInfo>& monitor);

Result<void> confirm_window_ready(shell::WindowPort& window);

}  // namespace qv::update
