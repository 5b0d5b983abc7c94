/*
 * Fits and centres the window, then writes the health marker if the environment names an
 * acceptable one. The order matters: a failure to size or place the window returns before the
 * marker exists, so the update isn't confirmed. A marker path has to lie beside the executable and
 * carry the expected kind of name; otherwise nothing is written and the call still succeeds.
 */
#include "update/window_ready.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/paths.hpp"
#include "support/atomic_file.hpp"
#include "support/json_strict.hpp"
#include "update/release_check.hpp"
#include "update/update_paths.hpp"

namespace qv::update {
namespace {


// A path's components as path comparison sees them: "." inside the path and
// empty names (repeated or trailing separators) do not count.
std::vector<std::string> components(const std::filesystem::path& path) {
    std::vector<std::string> parts;
    for (const auto& part : path) {
        const std::string text = part.string();
        // A leading "." is kept, so "./a" and "a" differ, while "a/./b/" and "a/b" give the same
        // list.
        if (text.empty() || (text == "." && !parts.empty())) continue;
        parts.push_back(text);
    }
    return parts;
}

// Both parents present and equal component by component, or both absent.
bool same_parent(const std::filesystem::path& a, const std::filesystem::path& b) {
    // The root is its own parent in std::filesystem, so has_parent_path() alone would be true for
    // "/"; the relative part rules it out.
    const bool has_a = a.has_relative_path() && a.has_parent_path();
    const bool has_b = b.has_relative_path() && b.has_parent_path();
    if (has_a != has_b) return false;
    return !has_a || components(a.parent_path()) == components(b.parent_path());
}

}  // namespace

LogicalSize window_size_for(const std::optional<shell::MonitorInfo>& monitor) {
    constexpr LogicalSize kLargest{1248, 752};
    // Written as a negated comparison so that a NaN scale is caught as well as zero and negative
    // ones.
    if (!monitor || !(monitor->scale > 0)) return kLargest;
    double width = monitor->physical_width / monitor->scale - 40;
    double height = monitor->physical_height / monitor->scale - 80;
    // A 1920 by 1080 monitor at scale 1.5 gives 1280 - 40 = 1240 by 720 - 80 = 640, inside both
    // limits. On a small monitor the minimum wins, even if the window is then larger than the
    // screen.
    width = std::min(std::max(width, 850.0), kLargest.width);
    height = std::min(std::max(height, 590.0), kLargest.height);
    return {width, height};
}

bool is_health_marker_name(std::string_view name) {
    if (name.size() < kMarkerPrefix.size()) return false;
    // The prefix ends in "-" and the suffix starts with ".", so the two can't overlap; a name with
    // nothing between them passes.
    return name.starts_with(kMarkerPrefix) && name.ends_with(kMarkerSuffix);
}

Result<void> confirm_window_ready(shell::WindowPort& window) {
    return confirm_window_ready(window, running_executable_path);
}

Result<void> confirm_window_ready(shell::WindowPort& window, const ExecutablePath& executable_path) {
    const LogicalSize size = window_size_for(window.current_monitor());
    if (!window.set_logical_size(size.width, size.height)) return fail("Не удалось открыть окно лаунчера");
    if (!window.center()) return fail("Не удалось расположить окно");

    const char* value = std::getenv(kHealthEnv);
    // No marker variable is the ordinary start, and therefore a success.
    if (value == nullptr || !is_valid_utf8(value)) return {};
    const std::filesystem::path marker(value);

    auto executable = executable_path();
    if (!executable) return fail("Ошибка подтверждения обновления");
    // A marker anywhere else is not ours to write.
    if (!same_parent(marker, executable.value())) return {};
    const std::string name = marker.filename().string();
    if (name.empty() || !is_valid_utf8(name) || !is_health_marker_name(name)) return {};

    // The self-update check looks for the existence of this file, not its content.
    if (!write_file_direct(marker, "ready").ok()) return fail("Не удалось подтвердить запуск");
    return {};
}

}  // namespace qv::update
