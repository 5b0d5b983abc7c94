/*
 * Checks how a failure travels through functions that return Result and use TRY. Small helper
 * functions succeed or fail on request, and a chain of them records which steps ran, so a test can
 * see both where the chain stopped and what came out. The remaining tests cover copying from a
 * named Result and errors built from text alone.
 */
#include "support/result.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using qv::Error;
using qv::ErrorCode;
using qv::Result;

Result<int> number(bool good) {
    // The non-ASCII text shows that the bytes pass through TRY unchanged.
    if (!good) return qv::fail(ErrorCode::refused, "нет доступа");
    return 7;
}

// The value cannot be copied, so using TRY on this result compiles only if the value is moved out
// of the temporary.
Result<std::unique_ptr<int>> boxed(bool good) {
    if (!good) return qv::fail("box failed");
    return std::make_unique<int>(5);
}

Result<void> step(bool good, std::vector<std::string>& trail, const char* name) {
    // The name is noted before the outcome is decided, so a failing step appears in the trail too.
    trail.emplace_back(name);
    if (!good) return qv::fail(ErrorCode::unreachable, std::string(name) + " failed");
    return qv::ok();
}

// Every step after the first failure is skipped and the failure arrives whole.
Result<std::string> chain(bool first, bool second, bool third, std::vector<std::string>& trail) {
    TRY(step(first, trail, "first"));
    // This call and the next leave no mark in the trail. When either fails, the trail is just
    // "first", because "last" is not reached.
    const int n = TRY(number(second));
    auto box = TRY(boxed(third));
    TRY(step(true, trail, "last"));
    // With all steps good this is 7 + 5, hence "12" in the table.
    return std::to_string(n + *box);
}

TEST(Result, TryStopsAtTheFirstFailureAndKeepsItsTextAndCode) {
    struct Case {
        bool first, second, third;
        std::vector<std::string> trail;
        bool ok;
        std::string text;
        ErrorCode code;
    };
    // The code in the successful row is a filler: the loop compares codes only for failures.
    const std::vector<Case> cases = {
        {true, true, true, {"first", "last"}, true, "12", ErrorCode::failed},
        {false, true, true, {"first"}, false, "first failed", ErrorCode::unreachable},
        {true, false, true, {"first"}, false, "нет доступа", ErrorCode::refused},
        {true, true, false, {"first"}, false, "box failed", ErrorCode::failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<std::string> trail;
        auto result = chain(c.first, c.second, c.third, trail);
        EXPECT_EQ(trail, c.trail);
        ASSERT_EQ(result.ok(), c.ok);
        if (c.ok) {
            EXPECT_EQ(*result, c.text);
        } else {
            EXPECT_EQ(result.error(), c.text);
            EXPECT_EQ(result.code(), c.code);
        }
    }
}

TEST(Result, TryCopiesFromANamedResultAndMovesFromATemporary) {
    const auto twice = [](const Result<std::string>& named) -> Result<std::string> {
        std::string a = TRY(named);
        // A second TRY on the same const result must still find the text. A move in the first one
        // would leave "ab" or less instead of "abab".
        std::string b = TRY(named);
        return a + b;
    };
    const Result<std::string> named = std::string("ab");
    EXPECT_EQ(*twice(named), "abab");
    EXPECT_EQ(*named, "ab");

    const Result<std::string> failed = qv::fail(ErrorCode::rejected, "kept");
    auto passed = twice(failed);
    EXPECT_EQ(passed.failure().text, "kept");
    EXPECT_EQ(passed.code(), ErrorCode::rejected);
    // Passing the failure on copies it, so the source keeps its own text.
    EXPECT_EQ(failed.error(), "kept");
}

TEST(Result, TextOnlyErrorsStillBuildAsBefore) {
    Result<std::string> from_error = Error{"plain"};
    Result<void> from_fail = qv::fail("plain");
    EXPECT_EQ(from_error.error(), "plain");
    // An error given without a code gets ErrorCode::failed.
    EXPECT_EQ(from_error.code(), ErrorCode::failed);
    EXPECT_EQ(from_fail.error(), "plain");
    EXPECT_EQ(from_fail.code(), ErrorCode::failed);
}

}  // namespace
