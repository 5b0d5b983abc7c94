// The two redaction rules: whole lines by key word, JSON members by key.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "diagnostics/redact.hpp"
#include "support/base64.hpp"

namespace qv::diagnostics {
namespace {

const std::string kHidden(kHiddenLine);
const std::string kValue = "\"" + std::string(kHiddenValue) + "\"";

TEST(LineRule, ReplacesLinesByKeyWordInAnyCase) {
    struct Case {
        const char* line;
        bool hidden;
    };
    const Case cases[] = {
        {"Password=1", true},
        {"ПАРОЛЬ: qwerty", true},
        {"Authorization: Bearer abc", true},
        {"-----BEGIN PRIVATE KEY-----", true},
        {"-----END PRIVATE KEY-----", true},
        {"privatekey=abc", false},  // the line rule wants the space
        {"refresh_TOKEN abc", true},
        {"QUORVALE_BROKER_URL=http://127.0.0.1", true},
        {"gate.key=1", true},
        {"gate key=1", false},
        {"signature: abc", true},
        {"PublicKey abc", true},
        {"signedJwt abc", true},
        {"x-api-key: 1", true},
        {"API_KEY=1", true},
        {"ApiKey=1", true},
        {"credentials stored", true},
        {"SessionId=5", true},
        {"my secret", true},
        {"[12:00] Loading 214 mods", false},
        {"Привет, мир", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(redact_text(c.line), c.hidden ? kHidden : std::string(c.line)) << c.line;
    }
}

TEST(LineRule, LineEndingsAndEmptyTexts) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"a\r\nb\r\n", "a\nb"},
        {"a\rb\nc", "a\rb\nc"},  // a lone carriage return does not split
        {"", ""},
        {"\n", ""},
        {"\n\n", "\n"},
        {"a\n\nb", "a\n\nb"},
        {"last\r", "last\r"},  // no line feed after it: it stays in the line
    };
    for (const auto& c : cases) EXPECT_EQ(redact_text(c.in), c.out) << c.in;
    EXPECT_EQ(redact_text("ok\ntoken=1\r\nfine"), "ok\n" + kHidden + "\nfine");
    // Twice is the same as once: the replacement carries no key word.
    const std::string once = redact_text("token=1\nok");
    EXPECT_EQ(redact_text(once), once);
}

TEST(JsonRule, RedactsSecretMembersAndRedactsStringsByLine) {
    const std::string in =
        R"({"b": 1, "a": {"accessToken": "abc", "list": ["has token inside", 2]}, "privateKey": "k", "credentials": {"x": [1]},)"
        R"( "signature": "plain", "note": "line one\r\npassword=2", "big": 12345678901234567890, "f": 0.1})";
    auto out = redact_secrets(in);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, "{\n"
                    "  \"a\": {\n"
                    "    \"accessToken\": " + kValue + ",\n"
                    "    \"list\": [\n"
                    "      \"" + kHidden + "\",\n"
                    "      2\n"
                    "    ]\n"
                    "  },\n"
                    "  \"b\": 1,\n"
                    "  \"big\": 12345678901234567890,\n"
                    "  \"credentials\": " + kValue + ",\n"
                    "  \"f\": 0.1,\n"
                    "  \"note\": \"line one\\n" + kHidden + "\",\n"
                    "  \"privateKey\": " + kValue + ",\n"
                    "  \"signature\": \"plain\"\n"
                    "}");
}

TEST(JsonRule, PrintsEmptyContainersAndKeepsTheLastOfARepeatedKey) {
    EXPECT_EQ(*redact_secrets(" {\"e\": {}, \"l\": [], \"k\": 1, \"k\": 2} "), "{\n  \"e\": {},\n  \"k\": 2,\n  \"l\": []\n}");
    EXPECT_EQ(*redact_secrets("\"token=5\""), "\"" + kHidden + "\"");
    EXPECT_EQ(*redact_secrets("null"), "null");
}

TEST(JsonRule, RefusesWhatIsNotExactlyOneDocument) {
    for (const char* text : {"", "   ", "{\"a\": 1", "{\"a\": 1} x", "[1,]", "{'a': 1}", "\"\xff\""}) {
        auto out = redact_secrets(text);
        ASSERT_FALSE(out) << text;
        EXPECT_EQ(out.error(), kJsonUnreadableText) << text;
    }
}

TEST(JsonRule, DeepNestingIsUnreadable) {
    auto nested = [](int depth) {
        return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
    };
    EXPECT_TRUE(redact_secrets(nested(kMaxJsonDepth)));
    auto deep = redact_secrets(nested(kMaxJsonDepth + 1));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error(), kJsonUnreadableText);
    // Far deeper than any stack would take: refused before parsing.
    EXPECT_FALSE(redact_secrets(nested(1000000)));
    // Brackets inside strings are text, not nesting.
    EXPECT_TRUE(redact_secrets("[\"" + std::string(5000, '[') + "\"]"));
}

// Random documents made of JSON's own pieces and key words: the rules never
// throw, a redacted document reads back as JSON, and no line keeps a key word.
TEST(Redaction, RandomDocumentsKeepTheInvariants) {
    const std::vector<std::string> pieces = {"{", "}", "[", "]", "\"", ":", ",", "token", "Pass", "word", "a", "1",
                                             "-2.5e3", "\\", "\\n", "\n", "\r", " ", "ж", "ПАРОЛЬ", "null", "true"};
    std::mt19937 random(20261217);
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        const int length = static_cast<int>(random() % 40);
        for (int i = 0; i < length; ++i) text += pieces[random() % pieces.size()];
        std::string lines;
        ASSERT_NO_THROW(lines = redact_text(text)) << text;
        for (const auto& line : collect_redacted_lines(lines)) {
            const std::string lowered = lower_text(line);
            EXPECT_TRUE(line == kHiddenLine || (lowered.find("token") == std::string::npos &&
                                                lowered.find("password") == std::string::npos &&
                                                lowered.find("пароль") == std::string::npos))
                << text;
        }
        Result<std::string> json = fail("");
        ASSERT_NO_THROW(json = redact_secrets(text)) << text;
        if (json) {
            EXPECT_FALSE(nlohmann::json::parse(*json, nullptr, false).is_discarded()) << text;
        }
    }
}

// The forms a token takes in logs, URLs, JSON and dumps, each embedded in
// other text; every one goes, the text around it stays.
TEST(KnownSecrets, RemovesEveryUsualFormOfEachValue) {
    const std::string token = "eyJhbGciOi.J9/x+y=z_w~Q";
    const std::string key(64, 'c');
    const KnownSecrets secrets({token, key, "short7!"});
    auto percent = [](const std::string& s, bool upper) {
        std::string out;
        const char* hex = upper ? "0123456789ABCDEF" : "0123456789abcdef";
        for (unsigned char c : s) {
            if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') out.push_back(static_cast<char>(c));
            else out += std::string("%") + hex[c >> 4] + hex[c & 15];
        }
        return out;
    };
    auto utf16 = [](const std::string& s, bool little) {
        std::string out;
        for (char c : s) out += little ? std::string{c, '\0'} : std::string{'\0', c};
        return out;
    };
    auto escaped = [](const std::string& s) {
        std::string out;
        char unit[8];
        for (unsigned char c : s) {
            std::snprintf(unit, sizeof unit, "\\u%04x", c);
            out += unit;
        }
        return out;
    };
    auto in_base64 = [](const std::string& prefix, const std::string& s, bool url) {
        std::string out = base64_encode(prefix + s + "!tail");
        if (url)
            for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
        return out;
    };
    std::string hex;
    for (unsigned char c : token) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", c);
        hex += pair;
    }
    std::string slashed = token;
    slashed.replace(slashed.find('/'), 1, "\\/");
    const std::vector<std::pair<const char*, std::string>> forms = {
        {"raw", token},
        {"percent upper", percent(token, true)},
        {"percent lower", percent(token, false)},
        {"json slash", slashed},
        {"json unicode", escaped(token)},
        {"utf-16le", utf16(token, true)},
        {"utf-16be", utf16(token, false)},
        {"hex", hex},
        {"key", key},
        {"key upper", std::string(64, 'C')},
    };
    for (const auto& [what, form] : forms) {
        const std::string text = "before " + form + " after";
        EXPECT_EQ(secrets.remove_from(text), "before " + std::string(kHiddenValue) + " after") << what;
    }
    // Inside Base64 at each alignment, either alphabet: nothing of the
    // secret's own characters survives.
    for (const std::string prefix : {"", "u:", "ab:"}) {
        for (const bool url : {false, true}) {
            const std::string blob = in_base64(prefix, token, url);
            const std::string out = secrets.remove_from("Basic " + blob);
            EXPECT_NE(out.find(std::string(kHiddenValue)), std::string::npos) << prefix << url;
            EXPECT_LT(out.size() - std::string(kHiddenValue).size(), blob.size() - 4 * token.size() / 3 + 12)
                << prefix << url;
        }
    }
    // Short values are not taken: they would take ordinary words with them.
    EXPECT_EQ(secrets.remove_from("short7! stays"), "short7! stays");
    EXPECT_EQ(KnownSecrets().remove_from("eyJhbGciOi.J9/x+y=z_w~Q"), "eyJhbGciOi.J9/x+y=z_w~Q");
}

}  // namespace
}  // namespace qv::diagnostics
