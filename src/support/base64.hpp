#pragma once
// Standard Base64 (RFC 4648 alphabet with "+" and "/", "=" padding).
// Decoding is strict: signatures and keys must have exactly one spelling,
// so anything but the canonical form is refused.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);

// Refuses: a length that is not a multiple of 4, characters outside the
// alphabet (white space and line breaks included), "=" anywhere but the last
// one or two places, and non-zero unused bits before the padding.
// The empty text decodes to no bytes.
std::optional<std::vector<std::uint8_t>> base64_decode_strict(std::string_view text);

}  // namespace qv
