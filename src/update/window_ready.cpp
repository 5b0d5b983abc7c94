#include "update/window_ready.hpp"

#include <algorithm>

namespace qv::update {

LogicalSize window_size_for(const std::optional<shell::MonitorInfo>& monitor) {
    constexpr LogicalSize kLargest{1248, 752};
    if (!monitor || !(monitor->scale > 0)) return kLargest;
    double width = monitor->physical_width / monitor->scale - 40;
    double height = monitor->physical_height / monitor->scale - 80;
    width = std::min(std::max(width, 850.0), kLargest.width);
    height = std::min(std::max(height, 590.0), kLargest.height);
    return {width, height};
}

Result<void> confirm_window_ready(shell::WindowPort& window) {
    const LogicalSize size = window_size_for(window.current_monitor());
    if (!window.set_logical_size(size.width, size.height)) return fail("Не удалось открыть окно лаунчера");
    if (!window.center()) return fail("Не удалось расположить окно");
    return {};
}

}  // namespace qv::update
