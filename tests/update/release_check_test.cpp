/*
 * Checks how an announced release is judged before it is downloaded, and the small functions
 * around that. Each release is signed with a test publisher's key and may be changed before or
 * after signing, then goes to validate_release with a key and an allowed origin. A change before
 * signing leaves the signature good, so only the rule for that field can refuse it; a change after
 * signing tests the signature itself. The remaining tests cover decoding the publisher key,
 * hashing a launcher file, progress events and the path of the running program.
 */
#include "update/release_check.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "fake_app.hpp"
#include "pack/manifest.hpp"
#include "fake_content.hpp"
#include "fake_release.hpp"
#include "scratch.hpp"
#include "support/base64.hpp"
#include "support/settings.hpp"

namespace qv::update {
namespace {

// Passed explicitly to validate_release, so these cases do not depend on the built-in origin.
const ReleaseOrigin kOrigin{"https", "cdn.quorvale.test", 443};
const std::string kDigest(64, 'a');

// Dereferences the decoded result without a check, so the publisher's key must be strict base64.
std::vector<std::uint8_t> key_of(const test::TestPublisher& publisher) {
    return *base64_decode_strict(publisher.public_key_base64());
}

// A correctly signed record, changed by `edit` before or after signing.
struct Case {
    std::string name;
    // An empty function means no change. Edits made here are covered by the signature; edits in
    // after_signing are not.
    std::function<void(auth::Release&)> before_signing;
    std::function<void(auth::Release&)> after_signing;
    std::string expected;  // empty: accepted
};

// Starts from a release that passes every rule, so a refusal comes from the edit alone. Signing
// sits between the two edits and uses the fields as they are at that moment.
auth::Release make(const Case& c, const test::TestPublisher& publisher) {
    auth::Release r{"1.3.0", "https://cdn.quorvale.test/downloads/launcher/quorvale-linux", kDigest, 4096, ""};
    if (c.before_signing) c.before_signing(r);
    r.signature = test::signed_release(publisher, r.version, r.url, r.sha256, r.size)["signature"];
    if (c.after_signing) c.after_signing(r);
    return r;
}

TEST(ValidateRelease, RefusesEachRuleWithItsTextInOrder) {
    const auto publisher = test::TestPublisher::primary();
    const auto key = key_of(publisher);
    // Each setter returns a function that holds its own copy of the value, so the table can keep
    // it after the setter's argument is gone.
    auto set_url = [](std::string url) { return [url](auth::Release& r) { r.url = url; }; };
    auto set_size = [](std::uint64_t size) { return [size](auth::Release& r) { r.size = size; }; };
    auto set_digest = [](std::string digest) { return [digest](auth::Release& r) { r.sha256 = digest; }; };
    auto set_version = [](std::string version) { return [version](auth::Release& r) { r.version = version; }; };
    auto set_signature = [](std::string sig) { return [sig](auth::Release& r) { r.signature = sig; }; };

    const std::string kVersion = "Некорректная версия обновления";
    const std::string kParams = "Некорректные параметры обновления";
    const std::string kAddress = "Некорректный адрес обновления";
    const std::string kOriginText = "Источник обновления не разрешён";
    const std::string kSignature = "Некорректная подпись обновления";
    const std::string kUnconfirmed = "Подпись обновления не подтверждена";

    // Sizes from 1024 to 209715200 bytes (200 MiB) pass, both ends included. The address with a
    // NUL needs its length of 43 spelled out, since the literal alone would end after "/q" and be
    // valid. The C1 characters take two bytes in UTF-8, so a test for single bytes below 0x20
    // would miss them. "AB==" has unused bits that are not zero, while "AAAA" is good base64 of
    // only three bytes, so it fails as unconfirmed and not as malformed. Adding ":443" keeps the
    // origin but breaks the signature, which covers the address as written.
    const std::vector<Case> cases = {
        {"valid", nullptr, nullptr, ""},
        {"v prefix", set_version("v1.3.0"), nullptr, kVersion},
        {"two numbers", set_version("1.3"), nullptr, kVersion},
        {"version first although all is wrong",
         [](auth::Release& r) {
             // Version, size, address and signature are all bad here, and each would give its own
             // text. Getting the version text shows that this rule is checked first.
             r.version = "1.3";
             r.size = 1;
             r.url = "ftp://x";
         },
         set_signature("%%"), kVersion},
        {"size 1023", set_size(1023), nullptr, kParams},
        {"size 1024", set_size(1024), nullptr, ""},
        {"size 209715200", set_size(209715200), nullptr, ""},
        {"size 209715201", set_size(209715201), nullptr, kParams},
        {"upper-case digest", set_digest(std::string(64, 'A')), nullptr, kParams},
        {"63 digits", set_digest(std::string(63, 'a')), nullptr, kParams},
        {"65 digits", set_digest(std::string(65, 'a')), nullptr, kParams},
        {"non-hex digest", set_digest(std::string(63, 'a') + "g"), nullptr, kParams},
        {"not a URL", set_url("cdn.quorvale.test/quorvale"), nullptr, kAddress},
        {"bad port", set_url("https://cdn.quorvale.test:99999/q"), nullptr, kAddress},
        {"http", set_url("http://cdn.quorvale.test/q"), nullptr, kOriginText},
        {"other scheme", set_url("ftp://cdn.quorvale.test/q"), nullptr, kOriginText},
        {"other host", set_url("https://cdn.quorvale.test.evil.example/q"), nullptr, kOriginText},
        {"port 8443", set_url("https://cdn.quorvale.test:8443/q"), nullptr, kOriginText},
        {"user", set_url("https://me@cdn.quorvale.test/q"), nullptr, kOriginText},
        {"password", set_url("https://me:pw@cdn.quorvale.test/q"), nullptr, kOriginText},
        {"password only", set_url("https://:pw@cdn.quorvale.test/q"), nullptr, kOriginText},
        {"NUL in the address", set_url(std::string("https://cdn.quorvale.test/q\0@evil.example/x", 43)), nullptr,
         kAddress},
        {"tab in the address", set_url("https://cdn.quorvale.test/q\tx"), nullptr, kAddress},
        {"DEL in the address", set_url("https://cdn.quorvale.test/q\x7f"), nullptr, kAddress},
        {"C1 NEL in the address", set_url("https://cdn.quorvale.test/q\u0085x"), nullptr, kAddress},
        {"C1 CSI in the address", set_url("https://cdn.quorvale.test/q\u009b"), nullptr, kAddress},
        {"C1 first in the address", set_url("https://cdn.quorvale.test/q\u0080"), nullptr, kAddress},
        {"explicit 443", set_url("https://cdn.quorvale.test:443/q"), nullptr, ""},
        {"upper-case host", set_url("https://CDN.Quorvale.TEST/q?x=1#f"), nullptr, ""},
        {"signature not base64", nullptr, set_signature("not base64!"), kSignature},
        {"signature with white space", nullptr,
         [](auth::Release& r) { r.signature = r.signature.substr(0, 40) + "\n" + r.signature.substr(40); }, kSignature},
        {"non-canonical padding", nullptr, set_signature("AB=="), kSignature},
        {"signature too short", nullptr, set_signature("AAAA"), kUnconfirmed},
        {"signed over the URL without :443", set_url("https://cdn.quorvale.test/q"),
         set_url("https://cdn.quorvale.test:443/q"), kUnconfirmed},
        {"tampered version", nullptr, set_version("1.3.1"), kUnconfirmed},
        {"tampered size", nullptr, set_size(4097), kUnconfirmed},
        {"tampered digest", nullptr, set_digest(std::string(64, 'b')), kUnconfirmed},
        {"tampered url", nullptr, set_url("https://cdn.quorvale.test/other"), kUnconfirmed},
    };
    for (const auto& c : cases) {
        // The release is made anew for each case, so edits do not carry over from one to the next.
        const auto result = validate_release(make(c, publisher), key, kOrigin);
        if (c.expected.empty()) {
            ASSERT_TRUE(result.ok()) << c.name << ": " << result.error();
            // The accepted cases all keep version 1.3.0, so the parsed result must have 1 as its
            // major number.
            EXPECT_EQ(result->major, 1u) << c.name;
        } else {
            ASSERT_FALSE(result.ok()) << c.name;
            EXPECT_EQ(result.error(), c.expected) << c.name;
        }
    }
}

TEST(ValidateRelease, OtherKeysAndKeyLengthsAreNotConfirmed) {
    const auto publisher = test::TestPublisher::primary();
    const auto release = make({"valid", nullptr, nullptr, ""}, publisher);
    // A well-formed key of another publisher, then keys of 0, 31 and 33 bytes. A key of the wrong
    // length must give the same refusal as a wrong key, not a different error or a crash.
    const std::vector<std::vector<std::uint8_t>> keys = {key_of(test::TestPublisher::stranger()),
                                                         {},
                                                         std::vector<std::uint8_t>(31, 1),
                                                         std::vector<std::uint8_t>(33, 1)};
    for (const auto& key : keys) {
        const auto result = validate_release(release, key, kOrigin);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), "Подпись обновления не подтверждена");
    }
}

TEST(ValidateRelease, BuiltInOriginIsHttpsOnTheContentHost) {
    const auto publisher = test::TestPublisher::primary();
    const std::string host(settings::kContentDeliveryHost);
    // The address is set before signing, so the signature fits in all three calls and only the
    // origin can decide. Leaving out the third argument of validate_release selects the built-in
    // origin.
    auto on = [&](const std::string& url) {
        return make({"", [url](auth::Release& r) { r.url = url; }, nullptr, ""}, publisher);
    };
    EXPECT_TRUE(validate_release(on("https://" + host + "/q"), key_of(publisher)).ok());
    EXPECT_EQ(validate_release(on("http://" + host + "/q"), key_of(publisher)).error(),
              "Источник обновления не разрешён");
    EXPECT_EQ(validate_release(on("https://" + host + ":8443/q"), key_of(publisher)).error(),
              "Источник обновления не разрешён");
}

TEST(PublisherKey, DecodesTrimmedStrictBase64) {
    const auto publisher = test::TestPublisher::primary();
    // A line feed at the end, as in a key read from a text file, is trimmed. White space inside
    // the key is not, as "A B=" below shows.
    const auto key = pack::publisher_key(publisher.public_key_base64() + "\n");
    ASSERT_TRUE(key.ok());
    EXPECT_EQ(key.value(), key_of(publisher));
    // The key built into the settings must itself decode, or no release could be confirmed.
    EXPECT_TRUE(pack::publisher_key(settings::kPublisherKey).ok());
    for (const char* bad : {"not base64", "AB==", "A B="}) {
        const auto refused = pack::publisher_key(bad);
        ASSERT_FALSE(refused.ok()) << bad;
        EXPECT_EQ(refused.error(), "Некорректный ключ издателя");
    }
}

TEST(HashLauncherFile, HashesEveryBlockAndNamesFailures) {
    test::TempDir dir;
    std::string bytes;
    // 200000 is not a multiple of usual block sizes such as 4096 or 65536, so the last read is a
    // short one, and its bytes must be hashed as well.
    for (int i = 0; i < 200000; ++i) bytes.push_back(static_cast<char>(i * 7));
    std::ofstream(dir.path() / "launcher", std::ios::binary) << bytes;
    const auto digest = hash_launcher_file(dir.path() / "launcher");
    ASSERT_TRUE(digest.ok());
    EXPECT_EQ(digest.value(), test::sha256_hex(bytes));

    std::ofstream(dir.path() / "empty");
    // An empty file is no error and gives the digest of zero bytes.
    EXPECT_EQ(hash_launcher_file(dir.path() / "empty").value(), test::sha256_hex(""));
    // A file that cannot be opened and one that cannot be read give different texts, so the two
    // failures can be told apart.
    EXPECT_EQ(hash_launcher_file(dir.path() / "missing").error(), "Не удалось проверить лаунчер");
    // Opening a folder works, reading it does not.
    EXPECT_EQ(hash_launcher_file(dir.path()).error(), "Не удалось прочитать лаунчер");
}

TEST(UpdateProgress, SendsMessageThenProgressAsFloatOrNull) {
    test::FakeApp app;
    emit_update_progress(app, "Проверяем версию лаунчера…", std::nullopt);
    emit_update_progress(app, "Лаунчер актуален", 100.0);
    const auto events = app.take_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].first, "qv-update");
    // A missing value is sent as null and not left out. The full value must print as 100.0, which
    // shows it is stored as a floating-point number; an integer would print as 100.
    EXPECT_EQ(events[0].second.dump(), R"({"message":"Проверяем версию лаунчера…","progress":null})");
    EXPECT_EQ(events[1].second.dump(), R"({"message":"Лаунчер актуален","progress":100.0})");
}

TEST(RunningExecutable, IsTheAbsolutePathOfThisProgram) {
    const auto path = running_executable_path();
    ASSERT_TRUE(path.ok());
    EXPECT_TRUE(path->is_absolute());
    // Compares the files themselves and not the path text, so a symbolic link along the way does
    // not matter.
    EXPECT_TRUE(std::filesystem::equivalent(path.value(), "/proc/self/exe"));
}

}  // namespace
}  // namespace qv::update
