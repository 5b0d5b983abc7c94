/*
 * Checks the strict version parser, the order in which releases rank and equality. The order
 * differs from the SemVer standard in one point: the build part counts, so two versions that
 * differ only there are neither equal nor of the same rank.
 */
#include "update/semver.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::update {
namespace {

// Text that does not parse is recorded as a failure and replaced by a default version, so the test
// goes on without reading an empty optional.
SemVer v(const std::string& text) {
    auto parsed = parse_semver(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    return parsed.value_or(SemVer{});
}

TEST(SemVer, ParsesStrictVersionsOnly) {
    // A leading zero is allowed in the build part, as in build.07, but not in a numeric
    // pre-release part, so beta.03 is refused below.
    const auto full = parse_semver("1.2.0-beta.3+build.07");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->major, 1u);
    EXPECT_EQ(full->minor, 2u);
    EXPECT_EQ(full->patch, 0u);
    EXPECT_EQ(full->pre, "beta.3");
    EXPECT_EQ(full->build, "build.07");
    // This is the largest 64-bit number; one more, in the list below, must fail and not wrap to 0.
    EXPECT_TRUE(parse_semver("18446744073709551615.0.0"));
    // Only the first hyphen starts the pre-release part, and 0a may begin with a zero because it
    // is not a number.
    EXPECT_TRUE(parse_semver("1.0.0-x-y.0a"));

    for (const char* bad : {"v1.2.0",
                            "1.2",
                            "1.2.0.1",
                            "",
                            " 1.2.0",
                            "1.2.0 ",
                            "01.2.0",
                            "1.02.0",
                            "1.2.00",
                            "1.2.0-",
                            "1.2.0+",
                            "1.2.0-beta..1",
                            "1.2.0-beta.03",
                            "1.2.0-bet@",
                            "1.2.0+a+b",
                            "1.2.0+a..b",
                            "18446744073709551616.0.0",
                            "1.-2.0",
                            "a.b.c",
                            "1.2.0-é"}) {
        EXPECT_FALSE(parse_semver(bad)) << bad;
    }
}

TEST(SemVer, RanksInTheReleaseOrder) {
    // Each version ranks strictly below every later one.
    const std::vector<std::string> order = {
        "1.1.9",          "1.2.0-1",          "1.2.0-2",        "1.2.0-10",
        "1.2.0-alpha",    "1.2.0-beta",       "1.2.0-beta.2",   "1.2.0-beta.3",
        "1.2.0-beta.3+0", "1.2.0-beta.3+00",  "1.2.0-beta.3+1", "1.2.0-beta.3+01",
        "1.2.0-beta.3+7", "1.2.0-beta.3+7.a", "1.2.0-beta.3+a", "1.2.0-beta.10",
        "1.2.0-beta.a",   "1.2.0-rc.1",       "1.2.0",          "1.2.0+1",
        "1.2.1",          "1.10.0",           "2.0.0",          "18446744073709551615.0.0",
    };
    for (std::size_t i = 0; i < order.size(); ++i) {
        for (std::size_t j = 0; j < order.size(); ++j) {
            // All 24 by 24 pairs are compared, so both directions are covered and no version ranks
            // below itself.
            const bool below = compare_versions(v(order[i]), v(order[j]));
            EXPECT_EQ(below, i < j) << order[i] << " vs " << order[j];
        }
    }
}

TEST(SemVer, EqualityCoversAllFiveParts) {
    EXPECT_EQ(v("1.2.0-beta.3"), v("1.2.0-beta.3"));
    EXPECT_FALSE(v("1.2.0-beta.3") == v("1.2.0-beta.3+7"));
    EXPECT_FALSE(v("1.2.0+0") == v("1.2.0+00"));
    EXPECT_FALSE(compare_versions(v("1.2.0-beta.3"), v("1.2.0-beta.3")));
}

}  // namespace
}  // namespace qv::update
