/*
 * Parses strict semantic versions and puts them in a total order. Parsing cuts the text from the
 * right, build first and then pre-release, and validates each part before three plain numbers must
 * remain. Comparison goes through the numbers, then the pre-release, then the build, and the last
 * two share one identifier comparison. That comparison relies on the parser having refused empty
 * identifiers, so an empty part means an absent one.
 */
#include "update/semver.hpp"

#include <algorithm>
#include <vector>

namespace qv::update {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_digits(std::string_view text) { return !text.empty() && std::all_of(text.begin(), text.end(), is_digit); }

bool is_ident_char(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }

std::optional<std::uint64_t> parse_number(std::string_view text) {
    if (!all_digits(text)) return std::nullopt;
    if (text.size() > 1 && text.front() == '0') return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying. With 1844674407370955161 read so far, a next
        // digit 5 gives exactly the 64-bit maximum and passes; a 6 lowers the limit to
        // 1844674407370955160 and is refused.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Keeps empty pieces: "a..b" gives "a", "" and "b", and an empty text gives one empty piece. The
// callers rely on this to refuse stray dots. The views point into the argument, which must outlive
// them.
std::vector<std::string_view> split_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const auto dot = text.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, dot - start));
        start = dot + 1;
    }
}

bool valid_identifiers(std::string_view text, bool numeric_without_leading_zero) {
    for (auto ident : split_dots(text)) {
        // Also refuses an empty list, so "1.0.0+" and "1.0.0-" don't parse.
        if (ident.empty() || !std::all_of(ident.begin(), ident.end(), is_ident_char)) return false;
        if (numeric_without_leading_zero && all_digits(ident) && ident.size() > 1 && ident.front() == '0') return false;
    }
    return true;
}

// Negative, zero or positive like a three-way comparison.
int compare_bytes(std::string_view a, std::string_view b) {
    const int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Dot-separated identifiers: numeric ones by value (fewer leading zeros lower on a
// tie), numeric below alphanumeric, the rest by bytes, a shorter list lower. A
// pre-release never has leading zeros, so one rule serves both parts.
int compare_identifiers(std::string_view a, std::string_view b) {
    const auto left = split_dots(a);
    const auto right = split_dots(b);
    for (std::size_t i = 0; i < std::min(left.size(), right.size()); ++i) {
        const bool ln = all_digits(left[i]);
        const bool rn = all_digits(right[i]);
        int c = 0;
        if (ln && rn) {
            // Comparing stripped digits by length and then by bytes orders numbers of any length
            // without converting them, so nothing overflows: "010" becomes "10" and beats "9" by
            // length.
            auto strip = [](std::string_view s) {
                const auto first = s.find_first_not_of('0');
                return first == std::string_view::npos ? std::string_view() : s.substr(first);
            };
            const auto ls = strip(left[i]);
            const auto rs = strip(right[i]);
            if (ls.size() != rs.size())
                c = ls.size() < rs.size() ? -1 : 1;
            else
                c = compare_bytes(ls, rs);
            // Equal values fall back to the written length, so "1" ranks below "01". All-zero
            // texts strip to nothing and are told apart here too.
            if (c == 0 && left[i].size() != right[i].size()) c = left[i].size() < right[i].size() ? -1 : 1;
        } else if (ln != rn) {
            c = ln ? -1 : 1;
        } else {
            c = compare_bytes(left[i], right[i]);
        }
        if (c != 0) return c;
    }
    return left.size() == right.size() ? 0 : (left.size() < right.size() ? -1 : 1);
}

int compare_pre(std::string_view a, std::string_view b) {
    if (a.empty() != b.empty()) return a.empty() ? 1 : -1;  // no pre-release ranks higher
    return compare_identifiers(a, b);
}

int compare_build(std::string_view a, std::string_view b) {
    if (a.empty() != b.empty()) return a.empty() ? -1 : 1;  // no build ranks lower
    return compare_identifiers(a, b);
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
    SemVer version;
    std::string_view core = text;
    // The build is cut off first because it may contain dashes: in "1.0.0+a-b" the dash belongs to
    // the build. The first dash then starts the pre-release, so "1.0.0-a-b" has the pre-release
    // "a-b".
    const auto plus = text.find('+');
    if (plus != std::string_view::npos) {
        version.build = std::string(text.substr(plus + 1));
        if (!valid_identifiers(version.build, false)) return std::nullopt;
        core = text.substr(0, plus);
    }
    const auto dash = core.find('-');
    if (dash != std::string_view::npos) {
        version.pre = std::string(core.substr(dash + 1));
        if (!valid_identifiers(version.pre, true)) return std::nullopt;
        core = core.substr(0, dash);
    }
    const auto numbers = split_dots(core);
    if (numbers.size() != 3) return std::nullopt;
    const auto major = parse_number(numbers[0]);
    const auto minor = parse_number(numbers[1]);
    const auto patch = parse_number(numbers[2]);
    if (!major || !minor || !patch) return std::nullopt;
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    return version;
}

bool compare_versions(const SemVer& a, const SemVer& b) {
    if (a.major != b.major) return a.major < b.major;
    if (a.minor != b.minor) return a.minor < b.minor;
    if (a.patch != b.patch) return a.patch < b.patch;
    // With equal numbers, 1.0.0-rc.1 ranks below 1.0.0, which ranks below 1.0.0+1.
    if (const int c = compare_pre(a.pre, b.pre); c != 0) return c < 0;
    return compare_build(a.build, b.build) < 0;
}

}  // namespace qv::update
