#pragma once
// The fixture publisher the fuzz programs sign with: a fixed seed, so the
// signed seeds in the corpus stay valid from run to run.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "support/base64.hpp"
#include "support/crypto.hpp"

namespace qv::fuzz {

inline const Ed25519KeyPair& fixture_publisher() {
    static const Ed25519KeyPair pair = [] {
        std::array<std::uint8_t, 32> seed{};
        seed.fill(0x42);
        auto made = Ed25519KeyPair::from_seed(seed);
        if (!made) std::abort();
        return std::move(made).value();
    }();
    return pair;
}

inline std::vector<std::uint8_t> fixture_public_key() {
    const auto& key = fixture_publisher().public_key();
    return {key.begin(), key.end()};
}

inline std::string fixture_signature_base64(std::string_view message) {
    auto signature = fixture_publisher().sign(message);
    if (!signature) std::abort();
    return base64_encode(std::span<const std::uint8_t>(signature.value()));
}

}  // namespace qv::fuzz
