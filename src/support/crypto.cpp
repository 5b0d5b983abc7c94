/*
 * Hashes, signs, verifies and draws random bytes, with OpenSSL objects held in unique_ptr so that
 * early returns free them. Hashing ends the process through fatal when OpenSSL fails, while key
 * creation, signing and verification report failure to the caller. The string_view overloads only
 * recast their input and forward to the span versions. Sha256 and Ed25519KeyPair keep their
 * OpenSSL state behind a pointer that is null after a move, and their methods check for that
 * before using it.
 */
#include "support/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace qv {
namespace {

const std::uint8_t* bytes_of(std::string_view s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

// OpenSSL wants a real pointer even for an empty message.
const std::uint8_t* data_or_empty(std::span<const std::uint8_t> s) {
    // Not read, as the length passed with it is zero; it only has to be a valid address.
    static const std::uint8_t kNothing = 0;
    return s.empty() ? &kNothing : s.data();
}

// SHA-256 itself cannot fail; OpenSSL only reports out-of-memory or a broken
// provider set-up here, and no caller can do anything useful about either.
[[noreturn]] void fatal(const char* what) {
    std::fprintf(stderr, "quorvale: OpenSSL failure: %s\n", what);
    std::abort();
}

// The y coordinates (x sign bit cleared) whose points have order 1, 2, 4 or
// 8, including the encodings with y >= p. OpenSSL's check is cofactorless and
// accepts such a key or R: with both at the identity and S = 0 one signature
// fits every message.
constexpr std::uint8_t kSmallOrderY[][32] = {
    {0x00},  // order 4
    {0x01},  // identity
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
     0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},  // order 8
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
     0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},  // order 8
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},  // p - 1: order 2
    {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},  // p: 0 again
    {0xee, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},  // p + 1: 1 again
};

// Tests a public key or the R half of a signature. The span must hold at least 32 bytes, which
// ed25519_verify checks first. Both inputs are public, so a comparison that ends early reveals no
// secret.
bool has_small_order(std::span<const std::uint8_t> point) {
    std::uint8_t y[32];
    std::copy_n(point.begin(), 32, y);
    // The top bit holds the sign of x; with it cleared, one table row matches both points that
    // share this y.
    y[31] &= 0x7f;
    return std::any_of(std::begin(kSmallOrderY), std::end(kSmallOrderY),
                       [&](const std::uint8_t(&known)[32]) { return std::equal(y, y + 32, known); });
}

const EVP_MD* sha256_md() {
    // Fetched once, on the first call and in a thread-safe way, then kept until the process ends;
    // callers must not free it.
    static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (md == nullptr) fatal("SHA-256 is not available");
    return md;
}

struct PkeyDeleter {
    void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* p) const noexcept { EVP_MD_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

}  // namespace

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
    Sha256Digest out{};
    unsigned int len = 0;
    if (EVP_Digest(data_or_empty(bytes), bytes.size(), out.data(), &len, sha256_md(), nullptr) != 1 ||
        len != out.size()) {
        fatal("SHA-256 digest");
    }
    return out;
}

Sha256Digest sha256(std::string_view bytes) { return sha256(std::span<const std::uint8_t>(bytes_of(bytes), bytes.size())); }

struct Sha256::Ctx {
    MdCtxPtr md;
};

namespace {
MdCtxPtr new_sha256_ctx() {
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex2(ctx.get(), sha256_md(), nullptr) != 1) fatal("SHA-256 init");
    return ctx;
}
}  // namespace

Sha256::Sha256() : ctx_(std::make_unique<Ctx>(Ctx{new_sha256_ctx()})) {}
// Defaulted here because unique_ptr can delete Ctx only where its full definition is visible.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
    // A moved-from hasher has no context, so it gets a new one and starts again from empty input.
    if (!ctx_) ctx_ = std::make_unique<Ctx>(Ctx{new_sha256_ctx()});
    if (bytes.empty()) return;
    if (EVP_DigestUpdate(ctx_->md.get(), bytes.data(), bytes.size()) != 1) fatal("SHA-256 update");
}

void Sha256::update(std::string_view bytes) { update(std::span<const std::uint8_t>(bytes_of(bytes), bytes.size())); }

Sha256Digest Sha256::finish() {
    if (!ctx_) ctx_ = std::make_unique<Ctx>(Ctx{new_sha256_ctx()});
    Sha256Digest out{};
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_->md.get(), out.data(), &len) != 1 || len != out.size()) fatal("SHA-256 final");
    // The final step ends this computation; a new init is needed before the context can take data
    // for the next one.
    if (EVP_DigestInit_ex2(ctx_->md.get(), sha256_md(), nullptr) != 1) fatal("SHA-256 init");
    return out;
}

std::string to_hex_lower(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        // 0xA7 gives index 10, "a", and then index 7, "7".
        out += kDigits[b >> 4];
        out += kDigits[b & 0x0F];
    }
    return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    // Lengths are not kept secret, and CRYPTO_memcmp needs two buffers of the same size.
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool ed25519_verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature) {
    // first(32) below relies on these sizes. A signature is R in its first 32 bytes and S in the
    // other 32.
    if (public_key.size() != 32 || signature.size() != 64) return false;
    if (has_small_order(public_key) || has_small_order(signature.first(32))) return false;
    PkeyPtr key(EVP_PKEY_new_raw_public_key_ex(nullptr, "ED25519", nullptr, public_key.data(), public_key.size()));
    MdCtxPtr ctx(EVP_MD_CTX_new());
    // The order of the tests keeps a null key or context away from the later calls. The digest
    // name stays null because Ed25519 does its own hashing. Comparing with 1 matters, as OpenSSL
    // may report failure as 0 or as a negative number.
    bool good = key && ctx &&
                EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key.get(), nullptr) == 1 &&
                EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data_or_empty(message),
                                 message.size()) == 1;
    // A refused signature leaves entries in this thread's error queue.
    if (!good) ERR_clear_error();
    return good;
}

bool ed25519_verify(std::span<const std::uint8_t> public_key, std::string_view message,
                    std::span<const std::uint8_t> signature) {
    return ed25519_verify(public_key, std::span<const std::uint8_t>(bytes_of(message), message.size()), signature);
}

bool secure_random(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        // A large request may return fewer bytes and a signal may interrupt the call, so the loop
        // goes on from done. With flags 0 the call waits until the kernel's source is ready. After
        // a false result the buffer may be only partly filled and must not be used.
        const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

struct Ed25519KeyPair::Key {
    PkeyPtr pkey;
};

Ed25519KeyPair::Ed25519KeyPair(std::unique_ptr<Key> key, const Ed25519PublicKey& public_key) noexcept
    : key_(std::move(key)), public_key_(public_key) {}
Ed25519KeyPair::~Ed25519KeyPair() = default;
// The moved-from pair loses its private key but keeps its copy of the public one, so public_key()
// still answers while sign() fails.
Ed25519KeyPair::Ed25519KeyPair(Ed25519KeyPair&&) noexcept = default;
Ed25519KeyPair& Ed25519KeyPair::operator=(Ed25519KeyPair&&) noexcept = default;

Result<Ed25519KeyPair> Ed25519KeyPair::from_seed(std::span<const std::uint8_t> seed) {
    if (seed.size() != 32) return fail("Ed25519 seed must be 32 bytes");
    PkeyPtr pkey(EVP_PKEY_new_raw_private_key_ex(nullptr, "ED25519", nullptr, seed.data(), seed.size()));
    Ed25519PublicKey pub{};
    std::size_t len = pub.size();
    // OpenSSL works out the public key from the seed. len goes in as the buffer size and comes
    // back as the number of bytes written.
    if (!pkey || EVP_PKEY_get_raw_public_key(pkey.get(), pub.data(), &len) != 1 || len != pub.size()) {
        // Entries left in this thread's error queue could be taken for the failure of a later,
        // unrelated call.
        ERR_clear_error();
        return fail("cannot create Ed25519 key");
    }
    return Ed25519KeyPair(std::make_unique<Key>(Key{std::move(pkey)}), pub);
}

Result<Ed25519KeyPair> Ed25519KeyPair::generate() {
    std::array<std::uint8_t, 32> seed{};
    if (!secure_random(seed)) return fail("cannot read the system random source");
    auto pair = from_seed(seed);
    // The wipe runs whether or not from_seed worked, since pair is returned only afterwards. A
    // plain memset could be optimised away because seed is not read again.
    OPENSSL_cleanse(seed.data(), seed.size());
    return pair;
}

Ed25519SpkiDer Ed25519KeyPair::spki_der() const noexcept {
    static constexpr std::array<std::uint8_t, 12> kPrefix = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                                             0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
    Ed25519SpkiDer der{};
    std::copy(kPrefix.begin(), kPrefix.end(), der.begin());
    // 12 prefix bytes and 32 key bytes fill the 44-byte result exactly.
    std::copy(public_key_.begin(), public_key_.end(), der.begin() + kPrefix.size());
    return der;
}

Result<Ed25519Signature> Ed25519KeyPair::sign(std::span<const std::uint8_t> message) const {
    // The key is null after a move, and key_->pkey below would then dereference it.
    if (!key_) return fail("Ed25519 key is empty");
    MdCtxPtr ctx(EVP_MD_CTX_new());
    Ed25519Signature sig{};
    std::size_t len = sig.size();
    // Signing is a single call because OpenSSL offers no update step for Ed25519, so the whole
    // message must be in memory.
    if (!ctx ||
        EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key_->pkey.get(), nullptr) != 1 ||
        EVP_DigestSign(ctx.get(), sig.data(), &len, data_or_empty(message), message.size()) != 1 ||
        len != sig.size()) {
        ERR_clear_error();
        return fail("Ed25519 signing failed");
    }
    return sig;
}

Result<Ed25519Signature> Ed25519KeyPair::sign(std::string_view message) const {
    return sign(std::span<const std::uint8_t>(bytes_of(message), message.size()));
}

}  // namespace qv
