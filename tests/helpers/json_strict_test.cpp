/*
 * Runs the strict JSON parser and its typed readers over tables of input. Each row pairs a text
 * with the value it must give or with a fragment of the expected error. Parser tests look at the
 * result's ok state first and only then read the value or the error text. The reader test parses
 * one document and asks it for the same keys through different typed readers, where a wrong type
 * shows as an empty optional or a null pointer.
 */
#include "support/json_strict.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;
using nlohmann::json;

// Gives depth opening brackets and then as many closing ones, so nested(2) is "[[]]". The tests
// use 64 and 65 to stand on both sides of the default depth limit.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonStrict, AcceptsGoodInput) {
    const std::pair<std::string, json> good[] = {
        {R"({"a":1})", json{{"a", 1}}},
        {" \r\n\t{\"a\":[1,2,{\"b\":null}]}\n ", json{{"a", json::array({1, 2, json{{"b", nullptr}}})}}},
        {R"("x")", json("x")},
        {"[]", json::array()},
        {R"({"a":{"k":1},"b":{"k":2}})", json{{"a", {{"k", 1}}}, {"b", {{"k", 2}}}}},
        {"{\"\xD0\xBA\":\"\xF0\x9F\x98\x80\"}", json{{"\xD0\xBA", "\xF0\x9F\x98\x80"}}},
        {R"(["\ud83d\ude00"])", json::array({"\xF0\x9F\x98\x80"})},
        {nested(64), json::parse(nested(64))},
    };
    for (const auto& [text, expected] : good) {
        const auto parsed = qv::parse_json_strict(text);
        // ASSERT leaves the test here on a failure, so the dereference below never touches a
        // result without a value.
        ASSERT_TRUE(parsed.ok()) << text.substr(0, 80) << ": " << parsed.error();
        EXPECT_EQ(*parsed, expected) << text.substr(0, 80);
    }
}

TEST(JsonStrict, RefusesBadInputWithADiagnostic) {
    // The text is a std::string because some rows carry NUL bytes. Those rows use the s suffix,
    // which keeps the full literal length; a plain literal would end at its first NUL.
    struct Case {
        std::string text;
        std::string_view error_part;
    };
    const Case bad[] = {
        {"\xEF\xBB\xBF{}", "byte order mark"},
        {R"({"a":1,"a":2})", "duplicate key"},
        {R"({"x":{"k":1,"k":1}})", "duplicate key"},
        {R"([{"k":[]},{"k":1,"j":2,"k":3}])", "duplicate key"},
        {nested(65), "deeper than 64"},
        {"{} x", "invalid JSON"},
        {"{}{}", "invalid JSON"},
        {"[1] // note", "invalid JSON"},
        {"", "invalid JSON"},
        {"[1,]", "invalid JSON"},
        {"{\"a\":\"\xC3\x28\"}", "UTF-8"},
        {"\"\xC0\xAF\"", "UTF-8"},          // overlong "/"
        {"\"\xED\xA0\x80\"", "UTF-8"},      // encoded surrogate
        {"\"\xF4\x90\x80\x80\"", "UTF-8"},  // above U+10FFFF
        {"\"\xE2\x82\"", "UTF-8"},          // cut short
        {R"(["\ud800"])", "invalid JSON"},  // escaped lone surrogate
        {"[1e400]", "invalid JSON"},
        {"[\"a\0b\"]"s, "invalid JSON"},
        {"{\"a\":1}\0"s, "NUL"},
        {"{\"a\":1}\0junk"s, "NUL"},
        {"\0"s, "NUL"},
    };
    for (const auto& [text, part] : bad) {
        const auto parsed = qv::parse_json_strict(text);
        ASSERT_FALSE(parsed.ok()) << text.substr(0, 80);
        // Only a fragment is compared, so the rest of the wording may change without breaking the
        // table.
        EXPECT_NE(parsed.error().find(part), std::string::npos) << text.substr(0, 80) << " -> " << parsed.error();
    }
}

TEST(JsonStrict, LimitsAreConfigurable) {
    // "[1,2]" is exactly 5 bytes, so the limit is inclusive: 5 passes and 4 refuses.
    EXPECT_TRUE(qv::parse_json_strict("[1,2]", {.max_bytes = 5}).ok());
    const auto big = qv::parse_json_strict("[1,2]", {.max_bytes = 4});
    ASSERT_FALSE(big.ok());
    EXPECT_NE(big.error().find("larger than 4 bytes"), std::string::npos);

    // Depth counts open containers, objects and arrays alike. The object and its array make 2, the
    // inner {} makes 3, and a bare 7 opens none and so passes even at 0.
    EXPECT_TRUE(qv::parse_json_strict(R"({"a":[1]})", {.max_depth = 2}).ok());
    EXPECT_FALSE(qv::parse_json_strict(R"({"a":[{}]})", {.max_depth = 2}).ok());
    EXPECT_TRUE(qv::parse_json_strict("7", {.max_depth = 0}).ok());

    // With duplicates allowed the later value replaces the earlier one whole: the object {"x":1}
    // gives way to 2 and nothing is merged.
    const auto last_wins = qv::parse_json_strict(R"({"a":{"x":1},"a":2})", {.allow_duplicate_keys = true});
    ASSERT_TRUE(last_wins.ok());
    EXPECT_EQ(*last_wins, (json{{"a", 2}}));
}

TEST(JsonStrict, ErrorsNeverQuoteTheInput) {
    // The three texts break in different places: a raw control character inside a string, an
    // unquoted word, and a number too large for a double. Parser messages tend to echo the last
    // token, so each is a way for input to reach the error text.
    for (const std::string text : {"{\"token\":\"hunter2-secret\x01\"}", "{\"token\": hunter2secret}",
                                   "[123456789e99999]"}) {
        const auto parsed = qv::parse_json_strict(text);
        ASSERT_FALSE(parsed.ok());
        EXPECT_EQ(parsed.error().find("hunter2"), std::string::npos) << parsed.error();
        EXPECT_EQ(parsed.error().find("123456789"), std::string::npos) << parsed.error();
    }
}

TEST(JsonStrict, HasBom) {
    EXPECT_TRUE(qv::has_bom("\xEF\xBB\xBF"));
    EXPECT_TRUE(qv::has_bom("\xEF\xBB\xBF{}"));
    // Two of the three bytes are not a mark, and below, neither is a full mark that does not stand
    // at the very start.
    EXPECT_FALSE(qv::has_bom("\xEF\xBB"));
    EXPECT_FALSE(qv::has_bom(" \xEF\xBB\xBF"));
    EXPECT_FALSE(qv::has_bom(""));
}

TEST(JsonReaders, TypedReadersNeverThrow) {
    const auto doc = qv::parse_json_strict(R"({
        "s": "text", "empty": "", "b": false, "u": 5, "zero": 0, "minus_zero": -0, "neg": -1,
        "f": 1.0, "e": 1e2, "frac": 2.5, "max": 18446744073709551615, "over": 18446744073709551616,
        "imin": -9223372036854775808, "imax": 9223372036854775807, "past_imax": 9223372036854775808,
        "n": null, "o": {"k": 1}, "a": [1], "num_text": "1"
    })");
    ASSERT_TRUE(doc.ok()) << doc.error();
    const json& j = *doc;

    using U = std::optional<std::uint64_t>;
    using I = std::optional<std::int64_t>;
    // Both readers are asked for every key. The integer types overlap only from 0 to INT64_MAX, so
    // "max" fits the unsigned reader alone and "imin" the signed one alone. "over" is 2^64, which
    // the parser can hold only as a double, so neither takes it. -0 is stored as a signed integer,
    // which is why only the signed reader gives 0.
    const std::tuple<const char*, U, I> numbers[] = {
        {"u", 5u, 5},
        {"zero", 0u, 0},
        {"minus_zero", std::nullopt, 0},
        {"neg", std::nullopt, -1},
        {"f", std::nullopt, std::nullopt},
        {"e", std::nullopt, std::nullopt},
        {"frac", std::nullopt, std::nullopt},
        {"max", 18446744073709551615u, std::nullopt},
        {"over", std::nullopt, std::nullopt},
        {"imin", std::nullopt, INT64_MIN},
        {"imax", 9223372036854775807u, INT64_MAX},
        {"past_imax", 9223372036854775808u, std::nullopt},
        {"num_text", std::nullopt, std::nullopt},
        {"n", std::nullopt, std::nullopt},
        {"absent", std::nullopt, std::nullopt},
    };
    for (const auto& [key, u, i] : numbers) {
        EXPECT_EQ(qv::get_u64(j, key), u) << key;
        EXPECT_EQ(qv::get_i64(j, key), i) << key;
    }

    EXPECT_EQ(qv::get_string(j, "s"), "text");
    // An empty string is a value and differs from std::nullopt, which stands for a missing key or
    // a wrong type.
    EXPECT_EQ(qv::get_string(j, "empty"), "");
    EXPECT_EQ(qv::get_string(j, "u"), std::nullopt);
    EXPECT_EQ(qv::get_string(j, "n"), std::nullopt);
    // The optional holds false here; comparing with false would fail if it were empty.
    EXPECT_EQ(qv::get_bool(j, "b"), false);
    EXPECT_EQ(qv::get_bool(j, "zero"), std::nullopt);
    EXPECT_EQ(qv::get_bool(j, "s"), std::nullopt);
    ASSERT_NE(qv::get_object(j, "o"), nullptr);
    EXPECT_EQ(qv::get_u64(*qv::get_object(j, "o"), "k"), 1u);
    EXPECT_EQ(qv::get_object(j, "a"), nullptr);
    ASSERT_NE(qv::get_array(j, "a"), nullptr);
    EXPECT_EQ(qv::as_u64(qv::get_array(j, "a")->at(0)), 1u);
    EXPECT_EQ(qv::get_array(j, "o"), nullptr);
    // A key whose value is null still counts as present, although the typed readers above treat it
    // as no value.
    EXPECT_NE(qv::get_member(j, "n"), nullptr);

    // Reading members of something that is not an object.
    for (const json& not_object : {json::array({1}), json("s"), json(nullptr), json(3)}) {
        EXPECT_EQ(qv::get_member(not_object, "s"), nullptr);
        EXPECT_EQ(qv::get_string(not_object, "s"), std::nullopt);
        EXPECT_EQ(qv::get_u64(not_object, "s"), std::nullopt);
    }
}

}  // namespace
