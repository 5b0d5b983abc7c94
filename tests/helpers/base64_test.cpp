/*
 * Holds the encoder and the strict decoder to one spelling per byte string. Known vectors run both
 * ways, prefixes of a 256-byte table make the round trip, and a list of near misses must be
 * refused. Refusal is an empty optional, so the tests check has_value() before reading the result.
 */
#include "support/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, Rfc4648VectorsEncodeAndDecode) {
    const std::pair<std::string_view, std::string_view> vectors[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(qv::base64_encode(plain), encoded) << plain;
        const auto decoded = qv::base64_decode_strict(encoded);
        ASSERT_TRUE(decoded.has_value()) << encoded;
        EXPECT_EQ(*decoded, bytes(plain)) << encoded;
    }
}

TEST(Base64, RoundTripsEveryByteValueAtEveryTailLength) {
    // Prefixes of 0 to 256 bytes meet all three tail shapes: no padding, "=" and "==". Length 1 is
    // the byte 255, encoded as "/w==".
    std::vector<std::uint8_t> all(256);
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(255 - i);
    for (std::size_t len = 0; len <= all.size(); len += 1) {
        const std::span<const std::uint8_t> part(all.data(), len);
        const std::string text = qv::base64_encode(part);
        ASSERT_EQ(text.size() % 4, 0u);
        const auto back = qv::base64_decode_strict(text);
        ASSERT_TRUE(back.has_value()) << text;
        ASSERT_EQ(*back, std::vector<std::uint8_t>(part.begin(), part.end()));
    }
}

TEST(Base64, StrictDecodingRefusesEveryOtherSpelling) {
    using namespace std::string_literals;
    // "Zh==" shows why unused bits matter: h is 33 (100001) and g is 32 (100000), so a lenient
    // decoder would drop the low four bits and read both as "f". Likewise 9 is 61 where "Zm8=" has
    // 8, which is 60.
    const std::pair<std::string, const char*> refused[] = {
        {"Zg", "padding missing"},
        {"Zg=", "length not a multiple of 4"},
        {"Zm9vY", "length not a multiple of 4"},
        {"Zh==", "unused bits set before =="},
        {"Zm9=", "unused bits set before ="},
        {"Z===", "three padding characters"},
        {"====", "padding only"},
        {"=Zm9", "padding first"},
        {"Zg==Zg==", "padding inside"},
        {"Zm=v", "padding inside a group"},
        {"Zm9 ", "trailing space"},
        {"Zm9v\nYmFy", "line break"},
        {"Zm9v\r\nYg==", "CR LF"},
        {" Zm9vYmFy   ", "surrounding spaces"},
        {"Zm9-", "URL-safe alphabet"},
        {"Zm9_", "URL-safe alphabet"},
        {"Zm\0v"s, "NUL byte"},
        {"Zm9\xC3", "non-ASCII byte"},
    };
    for (const auto& [text, why] : refused) {
        EXPECT_FALSE(qv::base64_decode_strict(text).has_value()) << why;
    }
}

}  // namespace
