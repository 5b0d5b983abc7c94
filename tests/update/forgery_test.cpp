// A signed release record changed anywhere, in its reply text or in its
// signature, by a single bit, a cut or an addition, is never accepted.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth/records.hpp"
#include "auth/service_request.hpp"
#include "fake_content.hpp"
#include "fake_release.hpp"
#include "support/base64.hpp"
#include "update/release_check.hpp"

namespace qv::update {
namespace {

// The origin that release URLs must belong to. The record's URL names no port, and 443 is the
// default for https.
const ReleaseOrigin kOrigin{"https", "cdn.quorvale.test", 443};

class ReleaseForgery : public ::testing::Test {
protected:
    // Builds one genuine record and keeps it in three forms, so that tests can tamper with the
    // reply text, the parsed fields or the raw signature bytes.
    void SetUp() override {
        auto publisher = test::TestPublisher::primary();
        key = *base64_decode_strict(publisher.public_key_base64());
        const nlohmann::json record = test::signed_release(publisher, "1.3.0",
                                                           "https://cdn.quorvale.test/downloads/launcher/quorvale-linux",
                                                           std::string(64, 'c'), 4096);
        reply = record.dump();
        auto read = auth::read_release(record);
        ASSERT_TRUE(read.ok());
        release = read.value();
        signature = *base64_decode_strict(release.signature);
        // Without this, the refusals below would prove nothing: a wrong key or origin would refuse
        // everything. A failure here also keeps the test body from running.
        ASSERT_TRUE(accepted(reply));
    }

    // The whole road a record takes: reply body, record, checks.
    bool accepted(const std::string& body) const {
        auto value = auth::read_service_reply(200, body);
        if (!value) return false;
        auto record = auth::read_release(value.value());
        return record && validate_release(record.value(), key, kOrigin).ok();
    }
    // Starts after parsing, so a forged field reaches the checks exactly as set.
    bool accepted(const auth::Release& record) const { return validate_release(record, key, kOrigin).ok(); }
    // Encodes the changed bytes again, so the text is well-formed base64 and the refusal has to
    // come from the signature's content or length.
    auth::Release signed_with(const std::vector<std::uint8_t>& s) const {
        auth::Release r = release;
        r.signature = base64_encode(std::span<const std::uint8_t>(s));
        return r;
    }

    std::vector<std::uint8_t> key;
    std::string reply;
    auth::Release release;
    std::vector<std::uint8_t> signature;
};

// Covers JSON punctuation, field names, values and the signature text. Some flips still parse: bit
// 0 turns the '1' of "1.3.0" into '0', and bit 5 turns a 'c' of the digest into 'C', the same hex
// value but no longer the signed text.
TEST_F(ReleaseForgery, EveryBitOfTheReplyFlipped) {
    for (std::size_t i = 0; i < reply.size(); ++i) {
        for (int bit = 0; bit < 8; ++bit) {
            std::string forged = reply;
            forged[i] = static_cast<char>(forged[i] ^ (1 << bit));
            EXPECT_FALSE(accepted(forged)) << "byte " << i << " bit " << bit << ": " << forged;
        }
    }
}

TEST_F(ReleaseForgery, EveryBitOfTheSignatureFlippedCutOrExtended) {
    for (std::size_t i = 0; i < signature.size(); ++i) {
        for (int bit = 0; bit < 8; ++bit) {
            auto forged = signature;
            forged[i] ^= static_cast<std::uint8_t>(1 << bit);
            EXPECT_FALSE(accepted(signed_with(forged))) << "signature byte " << i << " bit " << bit;
        }
    }
    // Starts at an empty signature and ends one byte short of the whole.
    for (std::size_t n = 0; n < signature.size(); ++n) {
        EXPECT_FALSE(accepted(signed_with({signature.begin(), signature.begin() + static_cast<long>(n)})))
            << "signature cut to " << n;
    }
    // A complete valid signature followed by one extra byte must not pass on its prefix.
    auto longer = signature;
    longer.push_back(0);
    EXPECT_FALSE(accepted(signed_with(longer)));
}

TEST_F(ReleaseForgery, FieldsCutOrExtended) {
    using Field = std::string auth::Release::*;
    // The genuine signature stays in place while one field changes, so each of these fields must
    // be bound by the checks.
    for (Field field : {&auth::Release::version, &auth::Release::url, &auth::Release::sha256}) {
        const std::string original = release.*field;
        for (std::size_t n = 0; n < original.size(); ++n) {
            auth::Release forged = release;
            forged.*field = original.substr(0, n);
            EXPECT_FALSE(accepted(forged)) << original << " cut to " << n;
        }
        // The newline and the space would slip through if a field were trimmed before checking;
        // "0" makes the version "1.3.00".
        for (const std::string tail : {"0", "a", "/", ".1", "\n", " ", "#"}) {
            auth::Release forged = release;
            forged.*field = original + tail;
            EXPECT_FALSE(accepted(forged)) << original << " + " << tail;
        }
    }
    // From 4096 these are 4095, 4097, 40960 and, by integer division, 409.
    for (std::uint64_t size : {release.size - 1, release.size + 1, release.size * 10, release.size / 10}) {
        auth::Release forged = release;
        forged.size = size;
        EXPECT_FALSE(accepted(forged)) << size;
    }
    // Reply texts cut short or carrying more after the record.
    for (std::size_t n = 0; n < reply.size(); ++n) EXPECT_FALSE(accepted(reply.substr(0, n))) << n;
    // Here the full genuine record comes first, so a parser that stopped at its closing brace
    // would accept both.
    EXPECT_FALSE(accepted(reply + "}"));
    EXPECT_FALSE(accepted(reply + "x"));
}

}  // namespace
}  // namespace qv::update
