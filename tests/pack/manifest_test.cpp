/*
 * Follows a pack manifest from the service to its saved copy. verify_manifest_signature opens the
 * signed envelope and returns the payload, parse_manifest turns that into two lists, and
 * check_manifest judges the entries against limits, path rules and links on disk.
 * fetch_pack_manifest runs these stages in that order around one request and then replaces the
 * saved copy. The tables compare refusal texts, so they also fix which check wins when several
 * would fail.
 */
#include "pack/manifest.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "pack_harness.hpp"
#include "support/base64.hpp"

namespace qv::pack {
namespace {

using qv::test::envelope_of;
using qv::test::sign_envelope;
using testing::FaultPlan;
using testing::PackHarness;
using testing::ManifestBuilder;
using testing::TestPublisher;
namespace faults = qv::test::content_faults;

// Meets the digest rule of check_manifest, 64 lower-case hex digits, so entries that use it fail
// only for the fault under test.
const std::string kDigest(64, 'a');

// The overloads reduce a result to one string, letting a table hold successes and refusals in the
// same column.
std::string text_or_ok(const Result<std::string>& r) { return r ? std::string("ok") : r.error(); }
std::string text_or_ok(const Result<Manifest>& r) { return r ? std::string("ok") : r.error(); }
std::string text_or_ok(const Result<void>& r) { return r ? std::string("ok") : r.error(); }

// The server id has to match the one ManifestBuilder writes by default, or correctly signed
// payloads would be refused as another pack's.
PackEnv env_for(const TestPublisher& publisher) {
    PackEnv env = PackEnv::standard();
    env.publisher_key_text = publisher.public_key_base64() + "\n";
    env.server_id = "quorvale-embercrest";
    return env;
}

std::string minimal_payload() { return ManifestBuilder().entry("assets/a", 1, kDigest).payload(); }

TEST(ManifestSignature, AcceptsTheSignedPayloadAndTheKnownRfcVector) {
    const auto publisher = TestPublisher::primary();
    // RFC 8032 test 2: this seed signs the one byte 0x72 with a known signature.
    EXPECT_EQ(publisher.public_key_base64(), "PUAXw+hDiVqStwqnTRt+vJyYLM8uxJaMwM1V8Sr0Zgw=");
    // The letter r is the byte 0x72. Pinning the helper to a published vector keeps a fault in the
    // test signer from passing as a fault in the verifier.
    EXPECT_EQ(to_hex_lower(base64_decode_strict(publisher.sign_base64("r")).value()),
              "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
              "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");

    const std::string payload = minimal_payload();
    auto verified = verify_manifest_signature(sign_envelope(payload, publisher), env_for(publisher));
    ASSERT_TRUE(verified.ok()) << verified.error();
    // The result is the decoded payload byte for byte, which is what later gets parsed and saved.
    EXPECT_EQ(verified.value(), payload);
}

// Fixes the order of the refusals: envelope shape, payload Base64, signature Base64, the signature
// itself, the payload's JSON, and last the server id and protocol.
TEST(ManifestSignature, RefusalsInTheirOrder) {
    const auto publisher = TestPublisher::primary();
    const std::string payload = minimal_payload();
    const std::string payload64 = base64_encode(payload);
    const std::string signature64 = publisher.sign_base64(payload);
    // Valid on its own, so pairing it with the first payload's signature leaves the signature as
    // the only fault.
    const std::string other_payload = ManifestBuilder().entry("assets/b", 1, kDigest).payload();
    auto signed_payload = [&](const std::string& text) { return sign_envelope(text, publisher); };

    struct Case {
        const char* name;
        std::string envelope;
        std::string expected;
    };
    // Base64 must be canonical: QR== decodes to the byte 0x41 but leaves the spare bits 0001 set,
    // where the proper spelling is QQ==. A 64-byte signature takes 88 characters, so cutting to 86
    // drops just the padding. The 63-byte signature is valid Base64 and therefore fails later, as
    // a signature. The protocol must be the integer 1, so 1.0 and "1" are refused, and the server
    // id is compared with its case.
    const std::vector<Case> cases = {
        {"tampered payload", envelope_of(base64_encode(other_payload), signature64), "Подпись сборки не подтверждена"},
        {"wrong key", sign_envelope(payload, TestPublisher::stranger()), "Подпись сборки не подтверждена"},
        {"63-byte signature", envelope_of(payload64, base64_encode(std::string(63, 'x'))),
         "Подпись сборки не подтверждена"},
        {"extra key", R"({"payload":")" + payload64 + R"(","signature":")" + signature64 + R"(","x":"y"})",
         "Некорректная подпись манифеста"},
        {"repeated key",
         R"({"payload":")" + payload64 + R"(","payload":")" + payload64 + R"(","signature":")" + signature64 + "\"}",
         "Некорректная подпись манифеста"},
        {"missing signature", R"({"payload":")" + payload64 + "\"}", "Некорректная подпись манифеста"},
        {"number signature", R"({"payload":")" + payload64 + R"(","signature":5})", "Некорректная подпись манифеста"},
        {"not json", "payload=" + payload64, "Некорректная подпись манифеста"},
        {"byte order mark", "\xEF\xBB\xBF" + envelope_of(payload64, signature64), "Некорректная подпись манифеста"},
        {"payload cut short", envelope_of(payload64.substr(0, payload64.size() - 1), signature64),
         "Некорректный манифест"},
        {"payload without padding", envelope_of(base64_encode(std::string("ab")).substr(0, 3), signature64),
         "Некорректный манифест"},
        {"payload with a space", envelope_of(" " + payload64.substr(1), signature64), "Некорректный манифест"},
        {"payload with stray bits", envelope_of("QR==", signature64), "Некорректный манифест"},
        {"both Base64 texts bad: payload first", envelope_of("!!!!", "!!!!"), "Некорректный манифест"},
        {"signature without padding", envelope_of(payload64, signature64.substr(0, 86)),
         "Некорректная подпись манифеста"},
        {"signature with a line break", envelope_of(payload64, signature64.substr(0, 40) + "\n" + signature64.substr(40)),
         "Некорректная подпись манифеста"},
        {"signed text that is not JSON", signed_payload("{\"serverId\":"), "Некорректный манифест"},
        {"signed JSON with trailing text", signed_payload(payload + " x"), "Некорректный манифест"},
        {"signed JSON with a BOM", signed_payload("\xEF\xBB\xBF" + payload), "Некорректный манифест"},
        {"other server", signed_payload(ManifestBuilder().server_id("quorvale-other").entry("assets/a", 1, kDigest).payload()),
         "Манифест принадлежит другой сборке"},
        {"server id case", signed_payload(ManifestBuilder().server_id("Quorvale-Embercrest").payload()),
         "Манифест принадлежит другой сборке"},
        {"protocol 1.0", signed_payload(ManifestBuilder().protocol(1.0).payload()), "Манифест принадлежит другой сборке"},
        {"protocol \"1\"", signed_payload(ManifestBuilder().protocol("1").payload()), "Манифест принадлежит другой сборке"},
        {"protocol 2", signed_payload(ManifestBuilder().protocol(2).payload()), "Манифест принадлежит другой сборке"},
        {"no protocol", signed_payload(ManifestBuilder().protocol(std::nullopt).payload()),
         "Манифест принадлежит другой сборке"},
        {"payload is an array", signed_payload("[1]"), "Манифест принадлежит другой сборке"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text_or_ok(verify_manifest_signature(c.envelope, env_for(publisher))), c.expected) << c.name;
    }
}

TEST(ManifestSignature, PublisherKeyText) {
    const auto publisher = TestPublisher::primary();
    const std::string envelope = sign_envelope(minimal_payload(), publisher);
    PackEnv env = env_for(publisher);
    // White space around the key text is ignored, as a key read from a text file may end in a line
    // break.
    for (std::string key : {publisher.public_key_base64(), " \t" + publisher.public_key_base64() + "\r\n\n"}) {
        env.publisher_key_text = key;
        EXPECT_TRUE(verify_manifest_signature(envelope, env).ok());
    }
    // A key text that is not Base64 wins over everything else; a key of the
    // wrong length is a failed signature.
    env.publisher_key_text = "not a key";
    // The envelope is garbage too, so the text shows that the key is decoded before the envelope
    // is looked at.
    EXPECT_EQ(text_or_ok(verify_manifest_signature("garbage", env)), "Некорректный ключ издателя");
    // 31 bytes are valid Base64 input, so the key text passes decoding and the fault appears only
    // when the signature is verified.
    env.publisher_key_text = base64_encode(std::string(31, 'k'));
    EXPECT_EQ(text_or_ok(verify_manifest_signature(envelope, env)), "Подпись сборки не подтверждена");
    EXPECT_EQ(publisher_key("  " + publisher.public_key_base64() + "\n").value().size(), 32u);
}

TEST(ManifestSignature, PayloadSizeLimitAtItsEdge) {
    const auto publisher = TestPublisher::primary();
    const std::string head = minimal_payload();
    // Adds an unknown key, which the verifier ignores, so the payload stays valid at any size. The
    // size must leave room for the unpadded text and the closing quote and brace, because the
    // subtraction below is unsigned and would wrap.
    auto padded = [&](std::size_t size) {
        // {"serverId":...,"files":[...],"pad":"xxxx"} grown to the exact size.
        std::string text = head.substr(0, head.size() - 1) + R"(,"pad":")";
        // The 2 stands for the closing quote and brace: with 80 characters so far and a size of
        // 100, 18 fillers plus 2 give exactly 100.
        text += std::string(size - text.size() - 2, 'x') + "\"}";
        return text;
    };
    const std::string at_limit = padded(kMaxPayloadBytes);
    // 6 * 1024 * 1024 bytes; the limit is inclusive, and one byte more is refused below even
    // though it is correctly signed.
    ASSERT_EQ(at_limit.size(), 6291456u);
    EXPECT_EQ(text_or_ok(verify_manifest_signature(sign_envelope(at_limit, publisher), env_for(publisher))), "ok");
    EXPECT_EQ(text_or_ok(verify_manifest_signature(sign_envelope(padded(kMaxPayloadBytes + 1), publisher),
                                                   env_for(publisher))),
              "Манифест слишком большой");
}

TEST(ManifestParse, ShapesAndRepeatedKeys) {
    // One valid entry, reused so that each case differs from a good payload in a single respect.
    const std::string e = R"({"path":"assets/a","size":1,"sha256":")" + kDigest + "\"}";
    struct Case {
        std::string payload;
        std::string expected;
    };
    // Repeated keys are refused where they could make two readers see different lists or entries.
    // Sizes must be written as plain unsigned integers: 1e3 is refused although its value is
    // whole, and 18446744073709551616 is 2^64, one more than 64 bits can hold. The defaults list
    // may be missing but not null.
    const std::vector<Case> cases = {
        {R"({"files":[)" + e + "]}", "ok"},
        {R"({"files":[)" + e + R"(],"files":[)" + e + "]}", "Манифест повреждён"},
        {R"({"files":[)" + e + R"(],"defaults":[],"defaults":[]})", "Манифест повреждён"},
        {R"({"files":[{"path":"assets/a","path":"assets/b","size":1,"sha256":")" + kDigest + "\"}]}",
         "Манифест повреждён"},
        {R"({"files":[{"path":"assets/a","size":1,"size":1,"sha256":")" + kDigest + "\"}]}", "Манифест повреждён"},
        // Repeats outside the lists and entries are not this rule's business.
        {R"({"serverId":"a","serverId":"b","x":1,"x":2,"files":[)" + e + "]}", "ok"},
        {R"({"files":[{"path":"assets/a","size":1,"sha256":")" + kDigest + R"(","note":{"k":1,"k":2}}]})", "ok"},
        {R"({"defaults":[)" + e + "]}", "Манифест повреждён"},
        {R"({"files":{}})", "Манифест повреждён"},
        {R"({"files":[)" + e + R"(],"defaults":null})", "Манифест повреждён"},
        {R"({"files":[1]})", "Манифест повреждён"},
        {R"({"files":[{"path":"assets/a","size":1}]})", "Манифест повреждён"},
        {R"({"files":[{"path":7,"size":1,"sha256":")" + kDigest + "\"}]}", "Манифест повреждён"},
        {R"({"files":[{"path":"assets/a","size":-1,"sha256":")" + kDigest + "\"}]}", "Манифест повреждён"},
        {R"({"files":[{"path":"assets/a","size":1.5,"sha256":")" + kDigest + "\"}]}", "Манифест повреждён"},
        {R"({"files":[{"path":"assets/a","size":1e3,"sha256":")" + kDigest + "\"}]}", "Манифест повреждён"},
        {R"({"files":[{"path":"assets/a","size":18446744073709551616,"sha256":")" + kDigest + "\"}]}",
         "Манифест повреждён"},
        {R"({"files":[)" + e + "]} x", "Манифест повреждён"},
        {"[]", "Манифест повреждён"},
    };
    for (const auto& c : cases) EXPECT_EQ(text_or_ok(parse_manifest(c.payload)), c.expected) << c.payload;

    // Uses the largest 64-bit size, a digest of one letter and an unknown key. Parsing takes them
    // all, because limits on values belong to check_manifest.
    auto parsed = parse_manifest(R"({"files":[{"path":"assets/a","size":18446744073709551615,"sha256":"x","y":1}]})");
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed.value().files, (std::vector<Entry>{{"assets/a", 18446744073709551615ull, "x"}}));
    EXPECT_TRUE(parsed.value().defaults.empty());
}

// Calls check_manifest directly on hand-built lists, with no signature or JSON involved, so
// entries can hold values in any combination.
class ManifestChecks : public ::testing::Test {
protected:
    void SetUp() override { std::filesystem::create_directories(game_dir); }

    // Returns "ok" or the refusal text; both lists are taken by value and moved into the manifest.
    std::string check(std::vector<Entry> files, std::vector<Entry> defaults = {}) {
        Manifest m{std::move(files), std::move(defaults)};
        return text_or_ok(check_manifest(game_dir, m));
    }

    qv::test::TempDir temp;
    // Initialised from temp, so it must stay declared after it.
    std::filesystem::path game_dir = temp.path() / "game";
};

TEST_F(ManifestChecks, ListsAndEntryLimits) {
    const std::string d = kDigest;
    EXPECT_EQ(check({}), "Некорректный список файлов");
    // The entries are also duplicates of each other, yet the count is judged before any entry is
    // looked at.
    std::vector<Entry> many(100001, Entry{"assets/a", 1, d});
    EXPECT_EQ(check(many), "Некорректный список файлов");
    // 100000 in all passes the count: the first entry's own fault shows instead.
    many.resize(99999);
    many[0].path = "mods/a";
    // 99999 files and one default make 100000, which shows that the limit covers both lists
    // together. The bad path at index 0 is reported ahead of the duplicates that follow it.
    EXPECT_EQ(check(many, {{"instance/config/a", 1, d}}), "Некорректный путь в манифесте");

    // 2147483648 bytes is 2 GiB and still allowed; one byte more is not.
    EXPECT_EQ(check({{"assets/a", 2147483648ull, d}}), "ok");
    EXPECT_EQ(check({{"assets/a", 2147483649ull, d}}), "Некорректные параметры файла");
    // A digest is exactly 64 lower-case hex digits: upper case, 63 digits, and a final g are each
    // refused.
    EXPECT_EQ(check({{"assets/a", 1, std::string(64, 'A')}}), "Некорректные параметры файла");
    EXPECT_EQ(check({{"assets/a", 1, std::string(63, 'a')}}), "Некорректные параметры файла");
    EXPECT_EQ(check({{"assets/a", 1, std::string(63, 'a') + "g"}}), "Некорректные параметры файла");

    std::vector<Entry> twenty_gib;
    for (int i = 0; i < 10; ++i) twenty_gib.push_back({"assets/f" + std::to_string(i), 2147483648ull, d});
    // Ten files of 2 GiB total 21474836480 bytes, the largest sum allowed. Adding a single byte
    // tips it over, though each entry is within its own limit.
    EXPECT_EQ(check(twenty_gib), "ok");
    twenty_gib.push_back({"assets/one-more", 1, d});
    EXPECT_EQ(check(twenty_gib), "Сборка слишком большая");
}

TEST_F(ManifestChecks, DefaultsFoldersAndDuplicatePaths) {
    const std::string d = kDigest;
    const Entry base{"assets/a", 1, d};
    // Defaults may go to a few folders only; under kubejs/config the .json ending is required as
    // well.
    EXPECT_EQ(check({base}, {{"instance/kubejs/config/x.json", 1, d}}), "ok");
    EXPECT_EQ(check({base}, {{"instance/kubejs/config/x.js", 1, d}}), "Недопустимый путь настроек сборки");
    EXPECT_EQ(check({base}, {{"instance/kubejs/scripts/x.json", 1, d}}), "Недопустимый путь настроек сборки");
    EXPECT_EQ(check({base}, {{"instance/mods/x.jar", 1, d}}), "Недопустимый путь настроек сборки");
    // The folder prefix is compared with its case, unlike the search for duplicate paths below.
    EXPECT_EQ(check({base}, {{"Instance/config/x", 1, d}}), "Недопустимый путь настроек сборки");
    // In files the same paths meet only the path rules.
    EXPECT_EQ(check({base, {"instance/kubejs/scripts/x.json", 1, d}, {"instance/kubejs/config/x.js", 1, d}}), "ok");
    // The defaults rule comes first, then the path rules.
    EXPECT_EQ(check({base}, {{"instance/config/CON", 1, d}}), "Недопустимое имя файла сборки");

    // Duplicates are sought across both lists and without regard to case, since two such names
    // would be one file on a file system that ignores case.
    EXPECT_EQ(check({{"instance/config/Client.toml", 1, d}}, {{"instance/config/client.toml", 1, d}}),
              "Некорректные параметры файла");
    EXPECT_EQ(check({{"assets/Foo.png", 1, d}, {"assets/foo.PNG", 1, d}}), "Некорректные параметры файла");
    // These bytes are Ä and ä in UTF-8, so folding that handled ASCII alone would miss the pair.
    EXPECT_EQ(check({{"assets/\xC3\x84.png", 1, d}, {"assets/\xC3\xA4.png", 1, d}}), "Некорректные параметры файла");
    EXPECT_EQ(check({{"assets/a.png", 1, d}, {"assets/b.png", 1, d}}), "ok");
}

// The path rules on disk run folder by folder on several threads; the verdict
// must still be the one of the first refused entry in manifest order.
TEST_F(ManifestChecks, LinksOnDiskAreRefusedInManifestOrder) {
    namespace fs = std::filesystem;
    const std::string d = kDigest;
    fs::create_directories(game_dir / "assets/plain");
    fs::create_directories(game_dir / "libraries/real");
    fs::create_directories(temp.path() / "outside");
    // The link stays inside the game folder and is refused for being a link; the one named away
    // leaves the folder and gets the other text.
    fs::create_symlink(game_dir / "libraries/real", game_dir / "libraries/folder-link");
    // The target a.jar does not exist, so the link dangles. A check that followed it would see
    // nothing there, which is why the link itself has to be examined.
    fs::create_symlink(game_dir / "libraries/real/a.jar", game_dir / "libraries/leaf-link.jar");
    fs::create_symlink(temp.path() / "outside", game_dir / "libraries/away");
    std::ofstream(game_dir / "libraries/file") << "x";

    std::vector<Entry> files;
    // A long run of harmless entries in one folder gives the parallel check real work around the
    // entry under test.
    for (int i = 0; i < 600; ++i) files.push_back({"assets/plain/f" + std::to_string(i), 1, d});
    EXPECT_EQ(check(files), "ok");

    struct Case {
        std::string path;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"libraries/leaf-link.jar", "Ссылки внутри сборки запрещены"},
        {"libraries/folder-link/b.jar", "Ссылки внутри сборки запрещены"},
        {"libraries/away/c.jar", "Путь выходит за папку сборки"},
        // A plain file where a folder would be, and a missing folder: nothing on disk to refuse.
        {"libraries/file/d.jar", "ok"},
        {"libraries/missing/e.jar", "ok"},
    };
    for (const auto& c : cases) {
        auto with = files;
        // Placed in the middle, so the refusal has to be found with good entries on both sides.
        with.insert(with.begin() + 300, {c.path, 1, d});
        EXPECT_EQ(check(with), c.expected) << c.path;
    }
    // Two refusals: the earlier entry's text, though its folder holds more entries.
    auto both = files;
    both.insert(both.begin() + 500, {"libraries/folder-link/x.jar", 1, d});
    // Inserted second but at index 100, which pushes the folder-link entry from 500 to 501. The
    // link leading outside is now the earlier refusal, whichever thread finishes first.
    both.insert(both.begin() + 100, {"libraries/away/y.jar", 1, d});
    EXPECT_EQ(check(both), "Путь выходит за папку сборки");
    // A path that is bad by its spelling alone sits at the end. It must not win just because it
    // can be judged without touching the disk.
    both.push_back({"mods/z", 1, d});
    EXPECT_EQ(check(both), "Путь выходит за папку сборки");
    // The same entry at the front does win, so position decides and not the kind of fault.
    both.insert(both.begin(), {"mods/z", 1, d});
    EXPECT_EQ(check(both), "Некорректный путь в манифесте");
}

TEST(ManifestLowerCase, UsesFullUnicodeMappings) {
    // Simple letter-by-letter mapping would fail here: Σ becomes σ at the start of a word but ς at
    // its end, and İ becomes two code points, i and a combining dot.
    EXPECT_EQ(unicode_lower("ÄÖÜ/ΣΑΣ/İ"), "äöü/σας/i̇");
    // The three bytes are the Kelvin sign, U+212A, which lowers to a plain k; a path spelled with
    // it therefore collides with one using an ordinary K.
    EXPECT_EQ(unicode_lower("KELVIN\xE2\x84\xAA"), "kelvink");
}

// Runs the whole fetch against the harness's local server, starting from a validly signed pack
// that tests then replace or disturb.
class ManifestFetch : public ::testing::Test {
protected:
    void SetUp() override {
        pack.file("instance/mods/a.jar", "mod bytes").default_file("instance/config/a.toml", "k = 1\n");
        h.publish(pack);
    }

    // Builds the client from the environment as it is at the time of the call, so tests change
    // h.env first. EXPECT_TRUE is used because ASSERT_TRUE cannot appear in a function that
    // returns a value.
    Result<Manifest> fetch() {
        auto client = make_pack_client(h.env);
        EXPECT_TRUE(client.ok());
        return fetch_pack_manifest(h.game_dir, h.source(), *client.value(), h.cancel, h.env);
    }
    std::string saved() const { return qv::test::read_file(h.game_dir / "pack-manifest.json"); }

    PackHarness h;
    ManifestBuilder pack;
};

TEST_F(ManifestFetch, SavesExactlyThePayloadAndReturnsTheLists) {
    auto manifest = fetch();
    ASSERT_TRUE(manifest.ok()) << manifest.error();
    // The size 9 is the length of "mod bytes".
    EXPECT_EQ(manifest.value().files, (std::vector<Entry>{{"instance/mods/a.jar", 9, qv::test::sha256_hex("mod bytes")}}));
    ASSERT_EQ(manifest.value().defaults.size(), 1u);
    // What lands on disk is the signed payload, not the envelope around it.
    EXPECT_EQ(saved(), pack.payload());
    EXPECT_TRUE(h.named(".quor-partial-").empty());
    const auto requests = h.server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/beta/embercrest/api/launcher/v1/pack");
    // Fails if the HTTP client adds headers of its own, such as a user agent.
    for (const auto& [name, value] : requests[0].headers) {
        EXPECT_TRUE(name == "host" || name == "accept") << name << " was added to the request";
    }
}

TEST_F(ManifestFetch, ServiceFaultsAndLimits) {
    struct Case {
        const char* name;
        qv::test::ContentReply reply;
        std::string expected;
    };
    // A 204 is refused although it is a success status, and the redirect is refused although it
    // leads back to the right address. The reply without an announced length shows that the size
    // limit also applies to the bytes as they arrive.
    const std::vector<Case> cases = {
        {"204", faults::status(204), "Сервер сборки недоступен. Повторите проверку."},
        {"404", faults::status(404), "Сервер сборки недоступен. Повторите проверку."},
        {"500", faults::status(500), "Сервер сборки недоступен. Повторите проверку."},
        {"redirect", faults::redirect_to(h.source() + "/api/launcher/v1/pack"),
         "Сервер сборки недоступен. Повторите проверку."},
        {"hang-up", faults::hang_up(), "Не удалось получить манифест сборки. Повторите проверку."},
        {"silence", faults::stalled_before_head(std::chrono::milliseconds(4000)),
         "Не удалось получить манифест сборки. Повторите проверку."},
        {"truncated", faults::truncated(20), "Загрузка манифеста прервалась"},
        {"body over 8 MiB",
         [](const std::string& body) {
             // The filler is worked out so that the body is exactly one byte over the limit,
             // whatever the length of the envelope.
             return qv::test::Reply::text(200, body + std::string(kMaxEnvelopeBytes + 1 - body.size(), ' '));
         },
         "Манифест слишком большой"},
        {"unannounced body over 8 MiB",
         faults::unframed([](const std::string& body) { return body + std::string(kMaxEnvelopeBytes, ' '); }),
         "Манифест слишком большой"},
        {"body of exactly 8 MiB",
         [](const std::string& body) {
             // Filled to exactly the limit. Spaces after a JSON value are allowed, so the envelope
             // still verifies and the manifest is accepted.
             return qv::test::Reply::text(200, body + std::string(kMaxEnvelopeBytes - body.size(), ' '));
         },
         "ok"},
    };
    for (const auto& c : cases) {
        std::filesystem::create_directories(h.game_dir);
        // Written again in each round because a successful case replaces it.
        qv::test::write_files(h.game_dir, {{"pack-manifest.json", "previous"}});
        h.content.set_manifest_reply(c.reply);
        const auto result = fetch();
        EXPECT_EQ(text_or_ok(result), c.expected) << c.name;
        if (!result) {
            // A failed fetch must leave the earlier copy untouched.
            EXPECT_EQ(saved(), "previous") << c.name;
        }
    }
    h.content.set_manifest_reply(nullptr);
    qv::test::RefusingPort refusing;
    auto client = make_pack_client(h.env);
    // The built-in source is changed along with the requested one, so the refused connection is
    // the fault and not a source that is not allowed.
    h.env.builtin_source = refusing.base_url() + "/beta/embercrest";
    EXPECT_EQ(text_or_ok(fetch_pack_manifest(h.game_dir, h.env.builtin_source, *client.value(), h.cancel, h.env)),
              "Не удалось получить манифест сборки. Повторите проверку.");
}

TEST_F(ManifestFetch, AcceptsOnlyTheBuiltInSourceAfterAsking) {
    // A trailing slash is enough to differ, as the source is compared as exact text.
    h.env.builtin_source = h.source() + "/";
    EXPECT_EQ(text_or_ok(fetch()), "Источник сборки не разрешён");
    // The request was made before the refusal, so a wrong source is noticed only once the service
    // has replied.
    EXPECT_EQ(h.content.manifest_requests(), 1u);
    EXPECT_FALSE(std::filesystem::exists(h.game_dir / "pack-manifest.json"));
}

TEST_F(ManifestFetch, ManifestChecksRunAfterTheSignature) {
    // Correctly signed but with a forbidden path; a good signature does not spare a manifest the
    // later checks.
    h.content.set_envelope(
        sign_envelope(ManifestBuilder().entry("instance/saves/w", 1, kDigest).payload(), h.publisher));
    EXPECT_EQ(text_or_ok(fetch()), "Некорректный путь в манифесте");
    h.content.set_envelope(sign_envelope(R"({"serverId":"quorvale-embercrest","protocol":1,"files":[]})", h.publisher));
    EXPECT_EQ(text_or_ok(fetch()), "Некорректный список файлов");
    h.content.set_envelope(
        sign_envelope(R"({"serverId":"quorvale-embercrest","protocol":1,"files":{}})", h.publisher));
    EXPECT_EQ(text_or_ok(fetch()), "Манифест повреждён");
    EXPECT_FALSE(std::filesystem::exists(h.game_dir / "pack-manifest.json"));
}

TEST_F(ManifestFetch, StopRequests) {
    h.cancel = true;
    EXPECT_EQ(text_or_ok(fetch()), "Операция остановлена");
    // No request is sent once a stop is pending, yet the game folder exists afterwards, because it
    // is made before the stop is noticed.
    EXPECT_EQ(h.content.manifest_requests(), 0u);
    EXPECT_TRUE(std::filesystem::is_directory(h.game_dir));

    // A stop while the reply is awaited ends the call without checking anything.
    h.cancel = false;
    // Holds the manifest reply back, so the request is certain to be waiting when the stop
    // arrives.
    auto gate = h.content.gate_manifest();
    std::thread stopper([&] {
        // The wait is bounded, so the thread ends and can be joined even if the request never
        // comes.
        if (gate->wait_reached(std::chrono::seconds(5))) h.cancel = true;
    });
    EXPECT_EQ(text_or_ok(fetch()), "Операция остановлена");
    stopper.join();
    // Opened only after fetch has returned, which proves that the stop ended the call and not a
    // late reply.
    gate->open();
    EXPECT_FALSE(std::filesystem::exists(h.game_dir / "pack-manifest.json"));
}

TEST_F(ManifestFetch, SaveFailuresKeepThePreviousCopyAndLeaveNoTemporaryFile) {
    struct Case {
        FsOp op;
        std::string expected;
    };
    // Fails each step of the save in turn. The rename has its own text, because by then the new
    // copy is fully written but not yet in place.
    for (const auto& c : std::vector<Case>{{FsOp::create, "Не удалось сохранить манифест"},
                                           {FsOp::write, "Не удалось сохранить манифест"},
                                           {FsOp::sync, "Не удалось сохранить манифест"},
                                           {FsOp::rename, "Не удалось применить манифест"}}) {
        FaultPlan plan;
        // The name pattern limits the fault to the manifest's temporary file, leaving other file
        // operations alone.
        plan.rules.push_back({c.op, "pack-manifest.quor-partial-", ENOSPC});
        h.env.fault = plan.hook();
        std::filesystem::create_directories(h.game_dir);
        qv::test::write_files(h.game_dir, {{"pack-manifest.json", "previous"}});
        EXPECT_EQ(text_or_ok(fetch()), c.expected);
        EXPECT_EQ(saved(), "previous");
        EXPECT_TRUE(h.named(".quor-partial-").empty());
        // The plan ends with this round, so its hook is taken out before that.
        h.env.fault = nullptr;
    }
}

TEST_F(ManifestFetch, AStaleTemporaryFileOfThisProcessDoesNotBlockTheSave) {
    std::filesystem::create_directories(h.game_dir);
    // The temporary name contains the process id, so a leftover from a process with the same id
    // has the very name this save wants.
    const std::string stale = "pack-manifest.quor-partial-" + std::to_string(::getpid());
    qv::test::write_files(h.game_dir, {{stale, "left by a crash"}});
    ASSERT_TRUE(fetch().ok());
    EXPECT_EQ(saved(), pack.payload());
    EXPECT_FALSE(std::filesystem::exists(h.game_dir / stale));
}

TEST_F(ManifestFetch, AnUnchangedCopyIsNotWrittenAgainAndANewOneIsFlushedIntoItsFolder) {
    FaultPlan first;
    // With no rules the plan fails nothing and just records the operations it sees.
    h.env.fault = first.hook();
    ASSERT_TRUE(fetch().ok());
    // The new name lands in the game folder, which is flushed after the rename.
    std::size_t renamed = 0, flushed = 0;
    for (std::size_t i = 0; i < first.seen.size(); ++i) {
        const auto& [op, path] = first.seen[i];
        // Stores the position plus one, so that 0 can mean the operation was not seen.
        if (op == FsOp::rename && path.find("pack-manifest.quor-partial-") != std::string::npos) renamed = i + 1;
        if (op == FsOp::sync && path == h.game_dir.string()) flushed = i + 1;
    }
    EXPECT_GT(renamed, 0u);
    // The order matters: a folder flushed before the rename would not make the new name last
    // through a power cut.
    EXPECT_GT(flushed, renamed);

    FaultPlan second;
    h.env.fault = second.hook();
    ASSERT_TRUE(fetch().ok());
    // The second fetch gets the same payload, so it must not even open a temporary file, let alone
    // flush one.
    EXPECT_EQ(second.count(FsOp::create, "pack-manifest"), 0u);
    EXPECT_EQ(second.count(FsOp::sync, ""), 0u);
    EXPECT_EQ(saved(), pack.payload());
}

TEST_F(ManifestFetch, TheGameFolderIsTheOwnersAlone) {
    // Made by the launcher: every new level is owner-only.
    ASSERT_TRUE(fetch().ok());
    // The parent is checked too, since both levels are created by the first fetch.
    for (const auto& folder : {h.game_dir, h.game_dir.parent_path()}) {
        EXPECT_EQ(std::filesystem::status(folder).permissions(), std::filesystem::perms::owner_all) << folder;
    }
    // Left readable by an older launcher: tightened on use.
    std::filesystem::permissions(h.game_dir, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                                  std::filesystem::perms::group_exec |
                                                  std::filesystem::perms::others_read |
                                                  std::filesystem::perms::others_exec);
    // The mode was widened to 0755 above and must return to 0700, even though the manifest itself
    // has not changed.
    ASSERT_TRUE(fetch().ok());
    EXPECT_EQ(std::filesystem::status(h.game_dir).permissions(), std::filesystem::perms::owner_all);
}

TEST_F(ManifestFetch, GameFolderThatCannotBeCreated) {
    std::filesystem::create_directories(h.game_dir.parent_path());
    // A plain file takes the game folder's name, so creating the folder fails while its parent is
    // fine.
    qv::test::write_files(h.game_dir.parent_path(), {{"client-embercrest", "a file in the way"}});
    EXPECT_EQ(text_or_ok(fetch()), "Не удалось создать папку сборки");
}

}  // namespace
}  // namespace qv::pack
