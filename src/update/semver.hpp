#pragma once
// Strict semantic versions (MAJOR.MINOR.PATCH[-pre][+build]) and the order the
// self-update ranks releases by.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::update {

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre;    // dot-separated identifiers, empty when absent
    std::string build;  // dot-separated identifiers, empty when absent

    // Equal in all five parts (build metadata included).
    bool operator==(const SemVer&) const = default;
};

// Refuses leading zeros in numbers and numeric pre-release identifiers, empty
// identifiers, characters outside [0-9A-Za-z-], numbers beyond 64 bits, and
// anything around the version (a "v" prefix, white space).
std::optional<SemVer> parse_semver(std::string_view text);

// True when a ranks strictly below b. Build metadata breaks a tie: none ranks
// below some; numeric build identifiers compare by value, then the one with
// fewer leading zeros ranks lower (0 < 00 < 1 < 01).
bool compare_versions(const SemVer& a, const SemVer& b);

}  // namespace qv::update
