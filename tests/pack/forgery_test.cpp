// A signed manifest changed anywhere, by a single bit, a cut or an addition,
// is never accepted.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pack/manifest.hpp"
#include "pack_harness.hpp"
#include "support/base64.hpp"

namespace qv::pack {
namespace {

using qv::test::envelope_of;
using qv::test::sign_envelope;
using testing::ManifestBuilder;
using testing::TestPublisher;

// Has the shape of a lower-case hex SHA-256, 64 digits; these tests stop at the signature, so no
// file with this digest is needed.
const std::string kDigest(64, 'a');

// Holds one validly signed envelope together with its raw payload and raw signature, so each test
// can damage a single part and leave the rest genuine.
class ManifestForgery : public ::testing::Test {
protected:
    void SetUp() override {
        env = PackEnv::standard();
        env.publisher_key_text = publisher.public_key_base64() + "\n";
        env.server_id = "quorvale-embercrest";
        payload = ManifestBuilder()
                      .entry("mods/a.jar", 10, kDigest)
                      .entry("config/b.toml", 20, kDigest)
                      .default_entry("config/c.toml", 3, kDigest)
                      .payload();
        // The raw signature bytes are kept so that tests can alter the signature itself, not just
        // its Base64 spelling.
        signature = *base64_decode_strict(publisher.sign_base64(payload));
        envelope = sign_envelope(payload, publisher);
        // Without this check a wrong key or server id would make the EXPECT_FALSE lines pass for
        // the wrong reason.
        ASSERT_TRUE(verify_manifest_signature(envelope, env).ok());
    }

    bool accepted(const std::string& text) const { return verify_manifest_signature(text, env).ok(); }
    // Encodes both parts afresh, so the Base64 is well formed and cannot be what gets a forgery
    // refused.
    std::string with(const std::string& p, const std::vector<std::uint8_t>& s) const {
        return envelope_of(base64_encode(p), base64_encode(std::span<const std::uint8_t>(s)));
    }

    TestPublisher publisher = TestPublisher::primary();
    PackEnv env;
    std::string payload;
    std::vector<std::uint8_t> signature;
    std::string envelope;
};

TEST_F(ManifestForgery, EveryBitOfTheEnvelopeFlipped) {
    for (std::size_t i = 0; i < envelope.size(); ++i) {
        for (int bit = 0; bit < 8; ++bit) {
            std::string forged = envelope;
            // XOR with one set bit always changes the byte: 'p' (0x70) with bit 5 becomes 'P'
            // (0x50), which breaks a key name. A 64-byte signature leaves four unused bits in its
            // last Base64 digit, so flips there are caught only if the decoder refuses stray bits.
            forged[i] = static_cast<char>(forged[i] ^ (1 << bit));
            EXPECT_FALSE(accepted(forged)) << "byte " << i << " bit " << bit;
        }
    }
}

TEST_F(ManifestForgery, EveryBitOfThePayloadAndTheSignatureFlipped) {
    for (std::size_t i = 0; i < payload.size(); ++i) {
        for (int bit = 0; bit < 8; ++bit) {
            std::string forged = payload;
            forged[i] = static_cast<char>(forged[i] ^ (1 << bit));
            EXPECT_FALSE(accepted(with(forged, signature))) << "payload byte " << i << " bit " << bit;
        }
    }
    for (std::size_t i = 0; i < signature.size(); ++i) {
        for (int bit = 0; bit < 8; ++bit) {
            auto forged = signature;
            forged[i] ^= static_cast<std::uint8_t>(1 << bit);
            EXPECT_FALSE(accepted(with(payload, forged))) << "signature byte " << i << " bit " << bit;
        }
    }
}

TEST_F(ManifestForgery, CutsAndAdditions) {
    // Runs from the empty text up to one byte short; the full length is left out because it would
    // be accepted.
    for (std::size_t n = 0; n < envelope.size(); ++n) {
        EXPECT_FALSE(accepted(envelope.substr(0, n))) << "envelope cut to " << n;
    }
    for (std::size_t n = 0; n < payload.size(); ++n) {
        EXPECT_FALSE(accepted(with(payload.substr(0, n), signature))) << "payload cut to " << n;
    }
    for (std::size_t n = 0; n < signature.size(); ++n) {
        EXPECT_FALSE(accepted(with(payload, {signature.begin(), signature.begin() + static_cast<long>(n)})))
            << "signature cut to " << n;
    }
    for (const std::string tail : {"x", "}", ",", "{}", "\"", "0"}) {
        EXPECT_FALSE(accepted(envelope + tail)) << "envelope + " << tail;
        EXPECT_FALSE(accepted(with(payload + tail, signature))) << "payload + " << tail;
    }
    // These tails go on the payload alone, since white space after the envelope's JSON does not
    // change what was signed.
    for (const std::string tail : {" ", "\n"}) {
        // White space after the signed JSON is still other signed bytes.
        EXPECT_FALSE(accepted(with(payload + tail, signature))) << "payload + white space";
    }
    // Each makes a 65-byte signature; the zero byte shows that extra length counts even when its
    // value is nothing.
    for (std::uint8_t extra : {0x00, 0x01, 0xff}) {
        auto longer = signature;
        longer.push_back(extra);
        EXPECT_FALSE(accepted(with(payload, longer))) << "signature + byte " << int(extra);
    }
    // The same signature over the payload spelled another way.
    EXPECT_FALSE(accepted(with(" " + payload, signature)));
    // A well-formed manifest that merely lacks the default entry, so the mismatch with the
    // signature is what refuses it.
    EXPECT_FALSE(accepted(with(ManifestBuilder()
                                   .entry("mods/a.jar", 10, kDigest)
                                   .entry("config/b.toml", 20, kDigest)
                                   .payload(),
                               signature)));
}

}  // namespace
}  // namespace qv::pack
