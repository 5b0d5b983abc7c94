#pragma once
// Sizing and centring of the window once the page is up, then the health
// confirmation of a freshly installed update.
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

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

// "Quorvale-update-" at the start and ".ready" at the end, byte for byte; the
// middle is not checked.
bool is_health_marker_name(std::string_view name);

using ExecutablePath = std::function<Result<std::filesystem::path>()>;

// Sizes and centres the window; when the update helper started this launcher
// (QUORVALE_UPDATE_HEALTH names a marker beside the executable) writes the
// marker that confirms the update.
Result<void> confirm_window_ready(shell::WindowPort& window);
Result<void> confirm_window_ready(shell::WindowPort& window, const ExecutablePath& executable_path);

}  // namespace qv::update
