#pragma once
// SHA-256, Ed25519 and secure random bytes over OpenSSL 3 (EVP interfaces).
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace qv {

using Sha256Digest = std::array<std::uint8_t, 32>;
using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;
using Ed25519SpkiDer = std::array<std::uint8_t, 44>;

Sha256Digest sha256(std::span<const std::uint8_t> bytes);
Sha256Digest sha256(std::string_view bytes);

// Incremental SHA-256 for data read in blocks (large files).
// finish() returns the digest and leaves the hasher ready for new data.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::span<const std::uint8_t> bytes);
    void update(std::string_view bytes);
    Sha256Digest finish();

private:
    struct Ctx;
    std::unique_ptr<Ctx> ctx_;
};

// Two digits per byte, high half first, "0"-"9" and "a"-"f".
std::string to_hex_lower(std::span<const std::uint8_t> bytes);

// Compares in time that depends only on the lengths, for secrets such as
// bearer keys.
bool constant_time_equal(std::string_view a, std::string_view b);

// False for a key that is not 32 bytes, a signature that is not 64 bytes, a
// key or R of small order, an S not below the group order, or a signature
// that does not verify.
bool ed25519_verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature);
bool ed25519_verify(std::span<const std::uint8_t> public_key, std::string_view message,
                    std::span<const std::uint8_t> signature);

// Fills the buffer from the operating system's random source; false when it
// cannot be read.
bool secure_random(std::span<std::uint8_t> out);

// An Ed25519 key pair whose private half never leaves OpenSSL: there is no
// accessor, no printing and no copy. OpenSSL clears the key when it is freed;
// seed bytes that pass through our own memory are wiped after use.
class Ed25519KeyPair {
public:
    // A fresh key from the operating system's random source.
    static Result<Ed25519KeyPair> generate();
    // The key of a known 32-byte seed (RFC 8032 private key), for fixtures.
    static Result<Ed25519KeyPair> from_seed(std::span<const std::uint8_t> seed);

    ~Ed25519KeyPair();
    Ed25519KeyPair(Ed25519KeyPair&&) noexcept;
    Ed25519KeyPair& operator=(Ed25519KeyPair&&) noexcept;
    Ed25519KeyPair(const Ed25519KeyPair&) = delete;
    Ed25519KeyPair& operator=(const Ed25519KeyPair&) = delete;

    const Ed25519PublicKey& public_key() const noexcept { return public_key_; }
    // SubjectPublicKeyInfo DER (RFC 8410): fixed 12-byte prefix, then the key.
    Ed25519SpkiDer spki_der() const noexcept;

    Result<Ed25519Signature> sign(std::span<const std::uint8_t> message) const;
    Result<Ed25519Signature> sign(std::string_view message) const;

private:
    struct Key;
    explicit Ed25519KeyPair(std::unique_ptr<Key> key, const Ed25519PublicKey& public_key) noexcept;

    std::unique_ptr<Key> key_;
    Ed25519PublicKey public_key_{};
};

}  // namespace qv
