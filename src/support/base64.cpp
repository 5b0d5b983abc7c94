/*
 * Turns bytes into Base64 text and back, in groups of three bytes and four characters. Both
 * directions gather a group's bits in one 32-bit number; decoding looks characters up in a table
 * built at compile time from the same alphabet that encoding indexes. Decoding gives no result at
 * the first breach of the canonical form.
 */
#include "support/base64.hpp"

#include <array>

namespace qv {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::uint8_t kInvalid = 0xFF;

// Maps each alphabet character to its 6-bit value and the other bytes to kInvalid, which cannot
// clash with a value because those end at 63.
constexpr std::array<std::uint8_t, 256> make_decode_table() {
    std::array<std::uint8_t, 256> table{};
    for (auto& v : table) v = kInvalid;
    for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
        // char may be signed, so without the cast a byte from 0x80 up could give a negative index.
        table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
    }
    return table;
}

constexpr std::array<std::uint8_t, 256> kDecode = make_decode_table();

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Bytes 1, 2, 3 give n = 0x010203, whose 6-bit parts 0, 16, 8, 3 spell "AQID".
        const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += kAlphabet[n & 63];
    }
    const std::size_t rest = bytes.size() - i;
    // A last lone byte 1 gives the parts 0 and 16, hence "AQ==".
    if (rest == 1) {
        const std::uint32_t n = std::uint32_t{bytes[i]} << 16;
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += '=';
    }
    return out;
}

std::string base64_encode(std::string_view bytes) {
    return base64_encode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::vector<std::uint8_t>> base64_decode_strict(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::vector<std::uint8_t> out;
    if (text.empty()) return out;

    std::size_t padding = 0;
    // The length is a non-zero multiple of 4 here, so size() - 2 is a valid index.
    if (text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
    out.reserve(text.size() / 4 * 3 - padding);

    const std::size_t body = text.size() - padding;
    std::uint32_t acc = 0;
    for (std::size_t i = 0; i < body; ++i) {
        const std::uint8_t v = kDecode[static_cast<unsigned char>(text[i])];
        if (v == kInvalid) return std::nullopt;  // also catches a stray "=" inside
        acc = (acc << 6) | v;
        if (i % 4 == 3) {
            out.push_back(static_cast<std::uint8_t>(acc >> 16));
            out.push_back(static_cast<std::uint8_t>(acc >> 8));
            out.push_back(static_cast<std::uint8_t>(acc));
            acc = 0;
        }
    }
    // For "AQ==" acc is 16: its low 4 bits are zero and 16 >> 4 gives the byte 1. "AR==" leaves 17
    // and is refused, or two texts would decode to the same byte.
    if (padding == 2) {
        // Two characters carry 12 bits for one byte; the low 4 must be zero.
        if ((acc & 0x0F) != 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(acc >> 4));
    } else if (padding == 1) {
        // Three characters carry 18 bits for two bytes; the low 2 must be zero.
        if ((acc & 0x03) != 0) return std::nullopt;
        // For "AQI=" acc is 1032: 1032 >> 10 gives 1, and 1032 >> 2 is 258, cut to the byte 2.
        out.push_back(static_cast<std::uint8_t>(acc >> 10));
        out.push_back(static_cast<std::uint8_t>(acc >> 2));
    }
    return out;
}

}  // namespace qv
