#pragma once
// What the report holds: the page's nine section switches, the generated
// entries handed to the archive writer, and the containment test of game files.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/result.hpp"

namespace qv::diagnostics {

struct Selection {
    bool system = false;
    bool network = false;
    bool hardware = false;
    bool java = false;
    bool minecraft = false;
    bool configs = false;
    bool pack = false;
    bool logs = false;
    bool crashes = false;

    bool operator==(const Selection&) const = default;
};

// The switch names in field order (also the order of the array form).
inline constexpr std::array<std::string_view, 9> kSelectionKeys = {
    "system", "network", "hardware", "java", "minecraft", "configs", "pack", "logs", "crashes",
};

// The field a key names (exact, case-sensitive), or nothing.
std::optional<std::size_t> selection_field_index(std::string_view key);
bool& selection_field(Selection& selection, std::size_t index);

// The request's `selection`: an object or an array of booleans. Errors are
// the shell's argument text for `command`.
Result<Selection> parse_diagnostics_selection(const nlohmann::json& value, std::string_view command = "qv_diagnostics");
Result<Selection> read_selection_map(const nlohmann::json& object, std::string_view command = "qv_diagnostics");
Result<Selection> read_selection_array(const nlohmann::json& array, std::string_view command = "qv_diagnostics");

struct ReportItem {
    std::string name;     // entry name with "/" separators
    std::string content;  // not yet redacted
};

// Whether `path` resolves (links followed) to a regular file under `base`,
// which must already be resolved. Every doubt answers false.
bool is_file_inside(const std::filesystem::path& base, const std::filesystem::path& path);

}  // namespace qv::diagnostics
