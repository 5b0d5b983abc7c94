/*
 * Turns the request's selection, given as an object or an array, into a Selection, and tests
 * whether a game file really lies inside a folder. Both readers go through selection_field, so the
 * key list and the switch there must keep the same order.
 */
#include "diagnostics/selection.hpp"

#include <sys/stat.h>

#include "platform/paths.hpp"
#include "shell/ipc.hpp"

namespace qv::diagnostics {
namespace {

Error argument_error(std::string_view command) { return fail(shell::argument_error_text(command, "selection")); }

}  // namespace

std::optional<std::size_t> selection_field_index(std::string_view key) {
    for (std::size_t i = 0; i < kSelectionKeys.size(); ++i)
        if (kSelectionKeys[i] == key) return i;
    return std::nullopt;
}

// Index 8 and anything above it land on crashes, so callers must keep the index within
// kSelectionKeys.
bool& selection_field(Selection& s, std::size_t index) {
    switch (index) {
        case 0: return s.system;
        case 1: return s.network;
        case 2: return s.hardware;
        case 3: return s.java;
        case 4: return s.minecraft;
        case 5: return s.configs;
        case 6: return s.pack;
        case 7: return s.logs;
        default: return s.crashes;
    }
}

Result<Selection> read_selection_map(const nlohmann::json& object, std::string_view command) {
    Selection selection;
    for (auto it = object.begin(); it != object.end(); ++it) {
        auto index = selection_field_index(it.key());
        // An unknown key is skipped before its type is looked at: {"other": 1} is accepted, while
        // {"logs": 1} is an error.
        if (!index) continue;
        if (!it.value().is_boolean()) return argument_error(command);
        selection_field(selection, *index) = it.value().get<bool>();
    }
    return selection;
}

Result<Selection> read_selection_array(const nlohmann::json& array, std::string_view command) {
    // A shorter array is allowed and leaves the remaining switches off: [true, false, true] turns
    // on system and hardware only.
    if (array.size() > kSelectionKeys.size()) return argument_error(command);
    Selection selection;
    for (std::size_t i = 0; i < array.size(); ++i) {
        if (!array[i].is_boolean()) return argument_error(command);
        selection_field(selection, i) = array[i].get<bool>();
    }
    return selection;
}

Result<Selection> parse_diagnostics_selection(const nlohmann::json& value, std::string_view command) {
    if (value.is_array()) return read_selection_array(value, command);
    if (value.is_object()) return read_selection_map(value, command);
    return argument_error(command);
}

bool is_file_inside(const std::filesystem::path& base, const std::filesystem::path& path) {
    auto resolved = platform::canonical_path(path);
    if (!resolved || !platform::path_within(*resolved, base)) return false;
    struct stat st {};
    if (::stat(resolved->c_str(), &st) != 0) return false;
    // Directories, pipes and devices are refused here even when they lie under the base.
    return S_ISREG(st.st_mode);
}

}  // namespace qv::diagnostics
