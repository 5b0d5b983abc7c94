/*
 * Checks hashing, hex output, text comparison, Ed25519 and random bytes against known answers and
 * against inputs that must be refused. Most Ed25519 tests take hex vectors through from_hex() and
 * then either reproduce them from the seed or damage one part and expect verification to fail. The
 * edge-case test goes further, with signatures that satisfy the curve equation and still have to
 * be refused. Generated keys have no known answer, so they are checked against each other and
 * against the fixed layout of their export.
 */
#include "support/crypto.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/base64.hpp"

namespace {

// Reads two digits at a time, so "72" becomes the single byte 0x72 and "" an empty vector. A last
// unpaired digit is dropped, and std::stoi throws on a pair that does not start with a number, so
// this suits only the constants in this file.
std::vector<std::uint8_t> from_hex(std::string_view hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

TEST(Sha256, KnownVectors) {
    EXPECT_EQ(qv::to_hex_lower(qv::sha256(std::string_view{})),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(qv::to_hex_lower(qv::sha256("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, StreamingMillionAInUnevenBlocksThenReuse) {
    qv::Sha256 hasher;
    // 4093 is not a multiple of SHA-256's 64-byte block (it leaves 61), so updates end at shifting
    // places inside a block. The million bytes take 244 full pieces and a last one of 1308.
    const std::string block(4093, 'a');
    std::size_t left = 1000000;
    while (left > 0) {
        const std::size_t n = std::min(left, block.size());
        hasher.update(std::string_view(block).substr(0, n));
        left -= n;
    }
    EXPECT_EQ(qv::to_hex_lower(hasher.finish()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");

    // finish() starts over, so the next file gets a clean digest.
    hasher.update("ab");
    // An empty update must change nothing: "ab", "" and "c" have to hash like "abc".
    hasher.update("");
    hasher.update("c");
    EXPECT_EQ(hasher.finish(), qv::sha256("abc"));
}

TEST(Hex, LowerCaseTwoDigitsPerByte) {
    // 0x00 and 0x0f catch a missing leading zero, which would shorten the text to "0fa0ff".
    const std::uint8_t data[] = {0x00, 0x0f, 0xa0, 0xff};
    EXPECT_EQ(qv::to_hex_lower(data), "000fa0ff");
    EXPECT_EQ(qv::to_hex_lower({}), "");
}

TEST(ConstantTimeEqual, ComparesWholeTexts) {
    EXPECT_TRUE(qv::constant_time_equal("", ""));
    EXPECT_TRUE(qv::constant_time_equal("Bearer abc", "Bearer abc"));
    // The difference sits in the last character, and the next case is a pure prefix, so neither an
    // early stop nor comparing the shorter length would pass.
    EXPECT_FALSE(qv::constant_time_equal("Bearer abc", "Bearer abd"));
    EXPECT_FALSE(qv::constant_time_equal("Bearer abc", "Bearer ab"));
    EXPECT_FALSE(qv::constant_time_equal("", "x"));
}

// All fields except name are hex text; an empty message field means a message of zero bytes.
struct Rfc8032Vector {
    const char* name;
    std::string_view seed;
    std::string_view public_key;
    std::string_view message;
    std::string_view signature;
};

const Rfc8032Vector kVectors[] = {
    {"test 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
     "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"test 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
     "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
};

TEST(Ed25519, Rfc8032VectorsSignAndVerify) {
    for (const auto& v : kVectors) {
        SCOPED_TRACE(v.name);
        const auto key = from_hex(v.public_key);
        const auto message = from_hex(v.message);
        const auto signature = from_hex(v.signature);

        const auto pair = qv::Ed25519KeyPair::from_seed(from_hex(v.seed));
        ASSERT_TRUE(pair.ok()) << pair.error();
        // The public key is derived from the seed alone, so it must match the vector before the
        // signature can.
        EXPECT_EQ(qv::to_hex_lower(pair->public_key()), v.public_key);
        const auto made = pair->sign(message);
        ASSERT_TRUE(made.ok());
        EXPECT_EQ(qv::to_hex_lower(*made), v.signature);  // Ed25519 is deterministic

        EXPECT_TRUE(qv::ed25519_verify(key, message, signature));
    }
}

TEST(Ed25519, AnyFlippedBitOrWrongSizeFails) {
    const auto& v = kVectors[1];
    const auto key = from_hex(v.public_key);
    const auto message = from_hex(v.message);
    const auto signature = from_hex(v.signature);

    // A signature is R (bits 0 to 255) followed by S (256 to 511). The chosen bits touch both ends
    // of each half: bit 255 is mask 0x80 of byte 31, bit 256 is mask 0x01 of byte 32.
    for (std::size_t bit : {0u, 7u, 255u, 256u, 511u}) {
        auto bad = signature;
        bad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        EXPECT_FALSE(qv::ed25519_verify(key, message, bad)) << "signature bit " << bit;
    }
    auto bad_message = message;
    bad_message[0] ^= 0x01;
    EXPECT_FALSE(qv::ed25519_verify(key, bad_message, signature));
    auto bad_key = key;
    bad_key[3] ^= 0x10;
    EXPECT_FALSE(qv::ed25519_verify(bad_key, message, signature));
    // The signed message is the byte 0x72, "r"; a line break after it makes it another message.
    EXPECT_FALSE(qv::ed25519_verify(key, std::string_view("r\n"), signature));

    auto longer_key = key;
    longer_key.push_back(0);
    auto longer_sig = signature;
    longer_sig.push_back(0);
    // Views let the short cases be cut without copying. Key and signature are each tried one byte
    // short and one byte long, and then both empty.
    const std::span<const std::uint8_t> k(key), s(signature), m(message);
    EXPECT_FALSE(qv::ed25519_verify(k.first(31), m, s));
    EXPECT_FALSE(qv::ed25519_verify(longer_key, m, s));
    EXPECT_FALSE(qv::ed25519_verify(k, m, s.first(63)));
    EXPECT_FALSE(qv::ed25519_verify(k, m, longer_sig));
    EXPECT_FALSE(qv::ed25519_verify({}, m, {}));
}

// Signatures that a cofactorless check alone would let through.
TEST(Ed25519, EdgeCaseVectorsAreRefused) {
    const auto& v = kVectors[0];
    const auto key = from_hex(v.public_key);

    // S + L: the same point equation, but S is not reduced below the group order.
    EXPECT_FALSE(qv::ed25519_verify(key, std::string_view(""),
                                    from_hex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
                                             "4c8c7872aa064e049dbb3013fbf29380d25bf5f0595bbe24655141438e7a101b")));
    // S = L exactly, and S with its top bits set.
    auto s_is_order = from_hex(v.signature);
    // The order is little-endian, low byte 0xed first. In the S + L case above, S begins with 0x5f
    // and 0x5f + 0xed = 0x14c, hence the 4c there and a carry into the next byte. S is the second
    // half, so the copy starts at byte 32 and leaves R alone.
    const auto order = from_hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
    std::copy(order.begin(), order.end(), s_is_order.begin() + 32);
    EXPECT_FALSE(qv::ed25519_verify(key, std::string_view(""), s_is_order));
    auto s_high = from_hex(v.signature);
    // The order is below 2^253, so a reduced S has its top three bits clear; this sets them,
    // turning 0x0b into 0xeb.
    s_high[63] |= 0xe0;
    EXPECT_FALSE(qv::ed25519_verify(key, std::string_view(""), s_high));

    // Small-order public keys (canonical and not, either sign of x) with the
    // identity as R and S = 0 satisfy the equation for many messages.
    const char* const small_order[] = {
        "0100000000000000000000000000000000000000000000000000000000000000",  // identity
        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // order 2
        "0000000000000000000000000000000000000000000000000000000000000000",  // order 4
        "0000000000000000000000000000000000000000000000000000000000000080",
        "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",  // order 8
        "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
        "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
        "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
        "0100000000000000000000000000000000000000000000000000000000000080",  // identity, x sign set
        "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // identity as y = p + 1
        "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // order 4 as y = p
    };
    const auto trivial = from_hex("0100000000000000000000000000000000000000000000000000000000000000"
                                  "0000000000000000000000000000000000000000000000000000000000000000");
    for (const char* hex : small_order) {
        // With R the identity and S = 0, the equation only asks that k times the key be the
        // identity, where k is a hash that includes the message. For a key of order 8 that holds
        // for about one message in eight, so several are tried.
        for (std::string_view message : {"", "a", "quorvale", "1.3.0"}) {
            EXPECT_FALSE(qv::ed25519_verify(from_hex(hex), message, trivial)) << hex << " / " << message;
        }
    }

    // A small-order R: made with the real private key (R = identity, S = k*a),
    // so it passes the plain equation, but no honest signer ever makes one.
    EXPECT_FALSE(qv::ed25519_verify(key, std::string_view("quorvale"),
                                    from_hex("0100000000000000000000000000000000000000000000000000000000000000"
                                             "bbd6627fd839bc46cb826b0c52dc3c1742f0a18b325b09cdf340d02b275d0a02")));
}

TEST(Ed25519, GeneratedPairSignsAndExportsSpki) {
    auto first = qv::Ed25519KeyPair::generate();
    auto second = qv::Ed25519KeyPair::generate();
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_NE(first->public_key(), second->public_key());

    const std::string text = "ticket\nquorvale-embercrest\nuuid\nchallenge";
    const auto sig = first->sign(text);
    ASSERT_TRUE(sig.ok());
    EXPECT_TRUE(qv::ed25519_verify(first->public_key(), text, *sig));
    EXPECT_FALSE(qv::ed25519_verify(second->public_key(), text, *sig));
    // 64 bytes make 22 groups of three, the last one padded, and 22 * 4 = 88 characters.
    EXPECT_EQ(qv::base64_encode(*sig).size(), 88u);

    const auto der = first->spki_der();
    // The export is a constant 12-byte header followed by the 32 raw key bytes: 0x2a announces 42
    // bytes after the first two, 44 in all, which Base64 turns into 15 * 4 = 60 characters.
    EXPECT_EQ(qv::to_hex_lower(std::span(der).first(12)), "302a300506032b6570032100");
    EXPECT_TRUE(std::equal(der.begin() + 12, der.end(), first->public_key().begin()));
    EXPECT_EQ(qv::base64_encode(der).size(), 60u);

    // A moved pair keeps signing with the same key.
    qv::Ed25519KeyPair moved = std::move(*first);
    // Equal signatures prove the same key, since Ed25519 gives one signature per key and message.
    // The first pair is not used after the move.
    const auto again = moved.sign(text);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *sig);
}

TEST(Ed25519, SeedOfWrongSizeIsRefused) {
    // A seed is 32 bytes; one byte less must give an error, not a padded key.
    const std::vector<std::uint8_t> short_seed(31, 1);
    EXPECT_FALSE(qv::Ed25519KeyPair::from_seed(short_seed).ok());
}

TEST(SecureRandom, FillsTheWholeBuffer) {
    std::array<std::uint8_t, 64> a{}, b{};
    ASSERT_TRUE(qv::secure_random(a));
    ASSERT_TRUE(qv::secure_random(b));
    // Two honest 64-byte draws agree with a chance of 1 in 2^512, so a failure here means that the
    // buffers were not filled with random bytes.
    EXPECT_NE(a, b);
    EXPECT_NE(a, decltype(a){});
    EXPECT_TRUE(qv::secure_random({}));
}

}  // namespace
