// Strict Base64 on any text: a text is accepted only in its one canonical
// spelling, and any bytes survive encoding and decoding.
#include "fuzz_support.hpp"
#include "support/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = qv::fuzz::text_of(data, size);
    if (auto decoded = qv::base64_decode_strict(text)) {
        QV_FUZZ_CHECK(qv::base64_encode(std::span<const std::uint8_t>(*decoded)) == text);
    }
    const std::string encoded = qv::base64_encode(std::span<const std::uint8_t>(data, size));
    auto back = qv::base64_decode_strict(encoded);
    QV_FUZZ_CHECK(back.has_value());
    QV_FUZZ_CHECK(std::equal(back->begin(), back->end(), data, data + size) && back->size() == size);
    return 0;
}
