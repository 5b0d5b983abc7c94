/*
 * Pins down how the account records are read from JSON and how a profile is written back. Sample
 * builders provide one valid record of each kind, and most tests change a single thing in a copy
 * and check whether the whole read still succeeds. Tables of cases share small reader functions
 * that reduce a read to success or failure. The last tests cover writing: exact text, member
 * order, escaping and a round trip through the reader.
 */
#include "auth/records.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using Json = nlohmann::json;
using qv::auth::Playtime;
using qv::auth::Profile;
using qv::auth::Release;
using qv::auth::Session;

// Values always come from parsing, as replies do: the parser is what tells
// "-0", "1.0" and 2^64 apart from plain unsigned integers.
Json parse(const std::string& text) { return Json::parse(text); }

// Fills every optional field with something other than its default, so a field the reader dropped
// would show in a comparison. full_profile() is the same record in C++ form, and the two must be
// changed together.
const char* const kProfileText = R"({
    "registeredAt": 1717200000000,
    "playtime": [{"serverId": "quorvale-embercrest", "serverName": "Quorvale", "milliseconds": 5400000}],
    "uuid": "1f0c6d8e-4b7a-4c1e-9d2f-3a5b6c7d8e9f",
    "nickname": "Ember_Tester",
    "login": "Tester",
    "needsNickname": false,
    "model": "slim",
    "skinUrl": "https://textures.quorvale.test/skin.png",
    "capeUrl": "https://textures.quorvale.test/cape.png",
    "passwordChangeAvailableAt": 1717300000000,
    "nicknameChangeAvailableAt": 1717400000000
})";

// The expected result of reading kProfileText. Several tests compare whole profiles with it, so a
// difference in one field is enough to fail them.
Profile full_profile() {
    Profile p;
    p.registeredAt = 1717200000000;
    p.playtime = {{"quorvale-embercrest", "Quorvale", 5400000}};
    p.uuid = "1f0c6d8e-4b7a-4c1e-9d2f-3a5b6c7d8e9f";
    p.nickname = "Ember_Tester";
    p.login = "Tester";
    p.needsNickname = false;
    p.model = "slim";
    p.skinUrl = "https://textures.quorvale.test/skin.png";
    p.capeUrl = "https://textures.quorvale.test/cape.png";
    p.passwordChangeAvailableAt = 1717300000000;
    p.nicknameChangeAvailableAt = 1717400000000;
    return p;
}

// Returns a new value on each call, so a test may erase or overwrite members without affecting
// another. The nested profile is the full sample.
Json session_json() {
    Json s = parse(R"({"accessToken": "access-1", "refreshToken": "refresh-1", "expiresAt": 1717500000000})");
    s["profile"] = parse(kProfileText);
    return s;
}

// The members stand in the order of the array form: version, url, sha256, size, signature. These
// tests cover reading alone, so the signature is just some text and nothing is verified with it.
Json release_json() {
    return parse(R"({"version": "1.2.0", "url": "https://cdn.quorvale.test/Quorvale-1.2.0.bin",
        "sha256": "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff", "size": 1048576,
        "signature": "c2lnbmF0dXJl"})");
}

// Whether the record reads, with the key set to the value written as JSON.
using Reader = std::function<bool(const Json&)>;
// The readers return different record types; wrapping them as a yes or no lets one table hold
// cases for all of them. The error text is lost on the way, so failures are identified by the
// labels in the tables.
const Reader kSession = [](const Json& v) { return qv::auth::read_session(v).ok(); };
const Reader kProfile = [](const Json& v) { return qv::auth::read_profile(v).ok(); };
const Reader kPlaytime = [](const Json& v) { return qv::auth::read_playtime(v).ok(); };
const Reader kRelease = [](const Json& v) { return qv::auth::read_release(v).ok(); };

// Checks the values themselves, where the table tests below mostly check success or failure.
TEST(Records, ReadTheObjectForm) {
    auto session = qv::auth::read_session(session_json());
    ASSERT_TRUE(session.ok()) << session.error();
    EXPECT_EQ(session->accessToken, "access-1");
    EXPECT_EQ(session->refreshToken, "refresh-1");
    EXPECT_EQ(session->expiresAt, 1717500000000u);
    EXPECT_EQ(session->profile, full_profile());

    auto release = qv::auth::read_release(release_json());
    ASSERT_TRUE(release.ok()) << release.error();
    // Compares all members at once. The braces follow the member order of Release, so swapping two
    // text members there would make this fail.
    EXPECT_EQ(*release,
              (Release{"1.2.0", "https://cdn.quorvale.test/Quorvale-1.2.0.bin",
                       "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff", 1048576, "c2lnbmF0dXJl"}));
}

// Replaces one member at a time with values of a wrong JSON type and expects the record to be
// refused, with no conversion such as "5" to 5 or 1 to true.
TEST(Records, EveryFieldRefusesValuesOfAnotherType) {
    struct Case {
        const char* record;
        Reader read;
        Json base;
        const char* key;
        std::vector<const char*> bad;
    };
    const Json session = session_json();
    const Json profile = parse(kProfileText);
    // The first entry of the sample profile doubles as the valid base for the playtime cases.
    const Json playtime = profile["playtime"][0];
    const Json release = release_json();
    // One value of each JSON type other than text. null is included, so a required text member
    // can't be given as null.
    const std::vector<const char*> not_text = {"1", "true", "null", "[]", "{}"};
    // Covers a number in quotes as well as negative and fractional numbers, next to the plainly
    // different types.
    const std::vector<const char*> not_u64 = {"\"5\"", "true", "null", "-1", "1.5", "[]"};
    // The lists for registeredAt, skinUrl and capeUrl leave out null because null is valid there.
    // The two availability times may be missing, but an explicit null is refused, and the same
    // goes for playtime. needsNickname takes neither 0 nor 1 for a boolean.
    const std::vector<Case> cases = {
        {"session", kSession, session, "accessToken", not_text},
        {"session", kSession, session, "refreshToken", not_text},
        {"session", kSession, session, "expiresAt", not_u64},
        {"session", kSession, session, "profile", {"null", "\"profile\"", "1", "true", "[]"}},
        {"profile", kProfile, profile, "registeredAt", {"\"1\"", "true", "-5", "2.5", "{}"}},
        {"profile", kProfile, profile, "playtime", {"null", "{}", "\"\"", "1", "[1]", "[null]"}},
        {"profile", kProfile, profile, "uuid", not_text},
        {"profile", kProfile, profile, "nickname", not_text},
        {"profile", kProfile, profile, "login", not_text},
        {"profile", kProfile, profile, "needsNickname", {"\"true\"", "1", "0", "null"}},
        {"profile", kProfile, profile, "model", not_text},
        {"profile", kProfile, profile, "skinUrl", {"1", "true", "[]", "{}"}},
        {"profile", kProfile, profile, "capeUrl", {"1", "false", "[]", "{}"}},
        {"profile", kProfile, profile, "passwordChangeAvailableAt", not_u64},
        {"profile", kProfile, profile, "nicknameChangeAvailableAt", not_u64},
        {"playtime", kPlaytime, playtime, "serverId", not_text},
        {"playtime", kPlaytime, playtime, "serverName", not_text},
        {"playtime", kPlaytime, playtime, "milliseconds", not_u64},
        {"release", kRelease, release, "version", not_text},
        {"release", kRelease, release, "url", not_text},
        {"release", kRelease, release, "sha256", not_text},
        {"release", kRelease, release, "size", not_u64},
        {"release", kRelease, release, "signature", not_text},
    };
    for (const auto& c : cases) {
        // The unchanged base must read first. Otherwise a broken sample would make every refusal
        // below pass for the wrong reason.
        ASSERT_TRUE(c.read(c.base)) << c.record;
        for (const char* bad : c.bad) {
            // A fresh copy for each value keeps the faults apart, so each refusal has exactly one
            // cause.
            Json value = c.base;
            value[c.key] = parse(bad);
            EXPECT_FALSE(c.read(value)) << c.record << "." << c.key << " = " << bad;
        }
    }
}

// Runs the same number texts through the unsigned fields of all four records, including one nested
// two levels deep in a session.
TEST(Records, UnsignedFieldsTakeOnlyPlainNonNegativeIntegers) {
    struct Field {
        const char* name;
        Reader read;
        // Builds a complete record with the given value in the field under test; everything else
        // stays valid.
        std::function<Json(const Json&)> place;
    };
    const std::vector<Field> fields = {
        {"expiresAt", kSession,
         [](const Json& v) {
             Json s = session_json();
             s["expiresAt"] = v;
             return s;
         }},
        {"milliseconds", kPlaytime,
         [](const Json& v) {
             Json p = parse(kProfileText)["playtime"][0];
             p["milliseconds"] = v;
             return p;
         }},
        {"size", kRelease,
         [](const Json& v) {
             Json r = release_json();
             r["size"] = v;
             return r;
         }},
        {"registeredAt", kProfile,
         [](const Json& v) {
             Json p = parse(kProfileText);
             p["registeredAt"] = v;
             return p;
         }},
        {"passwordChangeAvailableAt", kProfile,
         [](const Json& v) {
             Json p = parse(kProfileText);
             p["passwordChangeAvailableAt"] = v;
             return p;
         }},
        {"nicknameChangeAvailableAt", kProfile,
         [](const Json& v) {
             Json p = parse(kProfileText);
             p["nicknameChangeAvailableAt"] = v;
             return p;
         }},
        {"playtime entry inside a session", kSession,
         [](const Json& v) {
             Json s = session_json();
             s["profile"]["playtime"][0]["milliseconds"] = v;
             return s;
         }},
    };
    // The largest accepted number is 2^64 - 1, the top of the 64-bit range.
    const std::vector<const char*> accepted = {"0", "1", "18446744073709551615"};
    // The way a number is written counts, not just its value: 1.0, 1E0 and 10e-1 all equal 1 and
    // are still refused, because the parser stores them as floating point. "-0" becomes a signed
    // integer, and 2^64 no longer fits an unsigned one.
    const std::vector<const char*> refused = {"-0",   "-1", "1.0", "0.0", "1e3", "1E0", "10e-1", "18446744073709551616",
                                              "\"5\""};
    for (const auto& f : fields) {
        for (const char* text : accepted) EXPECT_TRUE(f.read(f.place(parse(text)))) << f.name << " = " << text;
        for (const char* text : refused) EXPECT_FALSE(f.read(f.place(parse(text)))) << f.name << " = " << text;
    }

    // Acceptance alone wouldn't show a loss of precision. A detour through double would round this
    // value up to 2^64, so the exact result is checked as well.
    Json top = session_json();
    top["expiresAt"] = parse("18446744073709551615");
    EXPECT_EQ(qv::auth::read_session(top)->expiresAt, UINT64_MAX);
}

// Starts from a profile with just the five required members and checks the defaults, how they are
// written, and that none of the five can be left out. An empty nickname counts as present.
TEST(Records, ProfileWithoutOptionalKeysTakesItsDefaults) {
    const Json minimal = parse(R"({"uuid": "u", "nickname": "", "login": "l", "needsNickname": true,
                                   "model": "classic"})");
    auto profile = qv::auth::read_profile(minimal);
    ASSERT_TRUE(profile.ok()) << profile.error();
    EXPECT_EQ(profile->registeredAt, std::nullopt);
    EXPECT_TRUE(profile->playtime.empty());
    EXPECT_EQ(profile->skinUrl, std::nullopt);
    EXPECT_EQ(profile->capeUrl, std::nullopt);
    EXPECT_EQ(profile->passwordChangeAvailableAt, 0u);
    EXPECT_EQ(profile->nicknameChangeAvailableAt, 0u);
    // Defaults are written out, not omitted: absent optionals as null, the empty list as [] and
    // the times as 0.
    EXPECT_EQ(qv::auth::serialize_profile(*profile),
              R"({"registeredAt":null,"playtime":[],"uuid":"u","nickname":"","login":"l","needsNickname":true,)"
              R"("model":"classic","skinUrl":null,"capeUrl":null,"passwordChangeAvailableAt":0,)"
              R"("nicknameChangeAvailableAt":0})");

    // null reads as absent for the optional fields only.
    Json nulls = minimal;
    nulls["registeredAt"] = nullptr;
    nulls["skinUrl"] = nullptr;
    nulls["capeUrl"] = nullptr;
    // Compares with the profile read from the minimal text, so null and a missing key must give
    // the same record.
    EXPECT_EQ(qv::auth::read_profile(nulls).value(), profile.value());

    for (const char* required : {"uuid", "nickname", "login", "needsNickname", "model"}) {
        // Erases one key from a fresh copy each time, so every required member is shown to be
        // needed by itself.
        Json missing = minimal;
        missing.erase(required);
        EXPECT_FALSE(qv::auth::read_profile(missing).ok()) << "without " << required;
    }
}

// Lets the service add members without breaking launchers already in use. Unknown keys are placed
// in the session, the profile, a playtime entry and the release.
TEST(Records, UnknownKeysAreSkippedAtEveryLevel) {
    Json session = session_json();
    session["future"] = parse(R"({"anything": [1, null]})");
    session["AccessToken"] = 5;  // keys match exactly, case included
    session["profile"]["extra"] = nullptr;
    session["profile"]["playtime"][0]["rank"] = "gold";
    // Differs from serverId in case alone and holds a number. A reader that ignored case would
    // fail on the type or overwrite the real id.
    session["profile"]["playtime"][0]["serverid"] = 7;
    auto read = qv::auth::read_session(session);
    ASSERT_TRUE(read.ok()) << read.error();
    // Success isn't enough here: the equality shows that no unknown member leaked into a known
    // field.
    EXPECT_EQ(read->profile, full_profile());

    Json release = release_json();
    release["notes"] = parse("[1, 2, 3]");
    EXPECT_TRUE(qv::auth::read_release(release).ok());
}

// Every member of a session, a playtime entry and a release is required. The profile is handled in
// its own test because some of its members are optional.
TEST(Records, MissingRequiredKeysFail) {
    for (const char* key : {"accessToken", "refreshToken", "expiresAt", "profile"}) {
        Json s = session_json();
        s.erase(key);
        EXPECT_FALSE(qv::auth::read_session(s).ok()) << key;
    }
    for (const char* key : {"serverId", "serverName", "milliseconds"}) {
        Json p = parse(kProfileText)["playtime"][0];
        p.erase(key);
        EXPECT_FALSE(qv::auth::read_playtime(p).ok()) << key;
    }
    for (const char* key : {"version", "url", "sha256", "size", "signature"}) {
        Json r = release_json();
        r.erase(key);
        EXPECT_FALSE(qv::auth::read_release(r).ok()) << key;
    }
}

// Records may also arrive as arrays, with the members in a fixed order and without names. A
// session takes exactly 4 elements, a playtime entry 3 and a release 5, while a profile takes 9 to
// 11 because its last two members may be left off.
TEST(Records, PositionalForms) {
    // The shortest valid array for a profile: it ends with the skin and cape addresses, both null
    // here. In the object form those two could be missing; in an array they have to hold their
    // places.
    const char* profile9 = R"([null, [], "u", "n", "l", false, "classic", null, null])";
    struct Case {
        const char* what;
        Reader read;
        std::string text;
        bool ok;
    };
    // Object and array forms may be mixed between levels, as the session holding an object profile
    // and the mixed playtime list show. Extra elements are refused, unlike unknown keys in an
    // object. The row with 11 elements and a null playtime would be valid but for that null.
    const std::vector<Case> cases = {
        {"session of 4 with a profile of 9", kSession, std::string(R"(["a", "r", 5, )") + profile9 + "]", true},
        {"session of 3", kSession, R"(["a", "r", 5])", false},
        {"session of 5", kSession, std::string(R"(["a", "r", 5, )") + profile9 + ", 1]", false},
        {"session holding an object profile", kSession, std::string(R"(["a", "r", 5, )") + kProfileText + "]", true},
        {"profile of 9", kProfile, profile9, true},
        {"profile of 10", kProfile, R"([null, [], "u", "n", "l", false, "classic", null, null, 7])", true},
        {"profile of 11", kProfile, R"([null, [], "u", "n", "l", false, "classic", null, null, 7, 8])", true},
        {"profile of 12", kProfile, R"([null, [], "u", "n", "l", false, "classic", null, null, 7, 8, 9])", false},
        {"profile of 8 (skin and cape are required here)", kProfile,
         R"([null, [], "u", "n", "l", false, "classic", null])", false},
        {"profile of 11, playtime null", kProfile, R"([null, null, "u", "n", "l", false, "classic", null, null, 0, 0])",
         false},
        {"profile with positional playtime entries", kProfile,
         R"([1, [["s", "S", 3], {"serverId": "t", "serverName": "T", "milliseconds": 4}], "u", "n", "l", true,
             "slim", "k", "c"])",
         true},
        {"playtime of 3", kPlaytime, R"(["s", "S", 3])", true},
        {"playtime of 2", kPlaytime, R"(["s", "S"])", false},
        {"playtime of 4", kPlaytime, R"(["s", "S", 3, 4])", false},
        {"release of 5 (size before signature)", kRelease, R"(["1.2.0", "https://x", "ab", 10, "sig"])", true},
        {"release of 5, signature before size", kRelease, R"(["1.2.0", "https://x", "ab", "sig", 10])", false},
        {"release of 4", kRelease, R"(["1.2.0", "https://x", "ab", 10])", false},
        {"release of 6", kRelease, R"(["1.2.0", "https://x", "ab", 10, "sig", 1])", false},
        {"empty array", kPlaytime, "[]", false},
    };
    // Continues after a mismatch, so one run reports every failing row.
    for (const auto& c : cases) EXPECT_EQ(c.read(parse(c.text)), c.ok) << c.what;

    // Ten elements: the 7 in the last place belongs to passwordChangeAvailableAt, and
    // nicknameChangeAvailableAt falls back to 0. The null skin before the set cape would reveal
    // the two being swapped.
    auto profile = qv::auth::read_profile(parse(R"([null, [], "u", "n", "l", false, "classic", null, "c", 7])"));
    ASSERT_TRUE(profile.ok());
    EXPECT_EQ(profile->registeredAt, std::nullopt);
    EXPECT_EQ(profile->skinUrl, std::nullopt);
    EXPECT_EQ(profile->capeUrl, "c");
    EXPECT_EQ(profile->passwordChangeAvailableAt, 7u);
    EXPECT_EQ(profile->nicknameChangeAvailableAt, 0u);

    // Picks the row with positional playtime entries by its place in the table, the eleventh. Rows
    // inserted before it shift the index; new ones belong after it.
    auto mixed = qv::auth::read_profile(parse(cases[10].text));
    ASSERT_TRUE(mixed.ok());
    // The array entry and the object entry must give the same kind of record, in their original
    // order.
    EXPECT_EQ(mixed->playtime, (std::vector<Playtime>{{"s", "S", 3}, {"t", "T", 4}}));
}

// A record must be an object or an array. The text "{}" in quotes is included to show that a
// string holding JSON isn't parsed a second time.
TEST(Records, NonRecordValuesAndNestedFaultsFailTheWholeRead) {
    for (const char* text : {"null", "true", "0", "\"{}\"", "1.5"}) {
        EXPECT_FALSE(qv::auth::read_session(parse(text)).ok()) << text;
        EXPECT_FALSE(qv::auth::read_profile(parse(text)).ok()) << text;
        EXPECT_FALSE(qv::auth::read_playtime(parse(text)).ok()) << text;
        EXPECT_FALSE(qv::auth::read_release(parse(text)).ok()) << text;
    }
    Json session = session_json();
    // The added entry lacks milliseconds. The entry before it is valid, yet the session must fail
    // as a whole and not come back with a shortened list.
    session["profile"]["playtime"].push_back(parse(R"({"serverId": "x", "serverName": "X"})"));
    EXPECT_FALSE(qv::auth::read_session(session).ok());
}

// The parser resolves the repetition before the reader sees the object: each later value replaces
// the earlier one, so "second" remains.
TEST(Records, RepeatedKeyKeepsTheLaterValue) {
    Json session = Json::parse(R"({"accessToken": "first", "refreshToken": "r", "expiresAt": 1,
        "profile": [null, [], "u", "n", "l", false, "classic", null, null], "accessToken": "second"})");
    auto read = qv::auth::read_session(session);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read->accessToken, "second");
}

// A round trip with awkward content: characters that need escaping, text outside ASCII, an empty
// string, an absent cape and the largest 64-bit number.
TEST(Records, SerializedProfileReadsBackUnchanged) {
    Profile p = full_profile();
    // The space after \x01 also ends the hex escape; without it the C of "Ctl" would be taken as a
    // further hex digit.
    p.nickname = "Quote\" Back\\slash\nLine\tTab\x01 Ctl /solidus \x7f";
    p.login = "Игрок";
    p.model = "";
    p.capeUrl.reset();
    p.playtime.push_back({"id\"2", "Сервер №2", UINT64_MAX});

    const std::string text = qv::auth::serialize_profile(p);
    // Fixes the escaping in detail: quotes, backslashes and control characters are escaped, while
    // the slash and byte 0x7f go out as they are. The expected text changes to an ordinary literal
    // at the end because a raw one can't express \x7f.
    EXPECT_THAT(text, ::testing::HasSubstr(R"("nickname":"Quote\" Back\\slash\nLine\tTab\u0001 Ctl /solidus )"
                                           "\x7f\""));
    EXPECT_THAT(text, ::testing::HasSubstr(R"("login":"Игрок")"));
    EXPECT_THAT(text, ::testing::HasSubstr(R"("milliseconds":18446744073709551615})"));

    auto back = qv::auth::read_profile(Json::parse(text));
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, p);
}

// Compares the text as a whole, so member order, missing spaces and number format are all part of
// the contract. Parsing both sides first would hide a changed order.
TEST(Records, SerializedProfileKeepsDeclarationOrder) {
    EXPECT_EQ(qv::auth::serialize_profile(full_profile()),
              R"({"registeredAt":1717200000000,"playtime":[{"serverId":"quorvale-embercrest",)"
              R"("serverName":"Quorvale","milliseconds":5400000}],"uuid":"1f0c6d8e-4b7a-4c1e-9d2f-3a5b6c7d8e9f",)"
              R"("nickname":"Ember_Tester","login":"Tester","needsNickname":false,"model":"slim",)"
              R"("skinUrl":"https://textures.quorvale.test/skin.png",)"
              R"("capeUrl":"https://textures.quorvale.test/cape.png",)"
              R"("passwordChangeAvailableAt":1717300000000,"nicknameChangeAvailableAt":1717400000000})");
}

// The value form and the text form carry the same data in different orders: a nlohmann::json
// object sorts its keys, while serialize_profile() keeps its own order. Equality of parsed objects
// ignores the order, so the keys are checked separately.
TEST(Records, ProfileValueHoldsTheSameMembersInByteOrder) {
    Profile p = full_profile();
    p.skinUrl.reset();
    const Json value = qv::auth::profile_to_value(p);
    EXPECT_EQ(value, Json::parse(qv::auth::serialize_profile(p)));
    EXPECT_TRUE(value["skinUrl"].is_null());
    // Equality in nlohmann::json treats 5 and 5.0 as the same, so the comparison above wouldn't
    // notice a time stored as floating point, a form the reader refuses.
    EXPECT_TRUE(value["registeredAt"].is_number_unsigned());

    std::vector<std::string> keys;
    for (const auto& [key, member] : value.items()) keys.push_back(key);
    // Byte order puts a name before longer names that start with it, so "nickname" precedes
    // "nicknameChangeAvailableAt".
    EXPECT_EQ(keys, (std::vector<std::string>{"capeUrl", "login", "model", "needsNickname", "nickname",
                                              "nicknameChangeAvailableAt", "passwordChangeAvailableAt", "playtime",
                                              "registeredAt", "skinUrl", "uuid"}));
    EXPECT_EQ(qv::auth::read_profile(value).value(), p);
}

// The library's own dump() throws on invalid UTF-8 by default, so this guards against an exception
// as well as broken output. The text has to be valid JSON; what becomes of the bad bytes is left
// open.
TEST(Records, WritingNeverFailsOnBytesThatAreNotUtf8) {
    Profile p = full_profile();
    p.nickname = "bad\xff\xfe";
    const std::string text = qv::auth::serialize_profile(p);
    EXPECT_TRUE(Json::accept(text));
}

}  // namespace
