// Versions: two texts split at the first line break, parsed and ranked both
// ways; the order must stay a strict order.
#include "fuzz_support.hpp"
#include "update/semver.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = qv::fuzz::text_of(data, size);
    const std::size_t cut = text.find('\n');
    const auto a = qv::update::parse_semver(text.substr(0, cut));
    if (cut == std::string_view::npos) return 0;
    const auto b = qv::update::parse_semver(text.substr(cut + 1));
    if (!a || !b) return 0;
    const bool below = qv::update::compare_versions(*a, *b);
    const bool above = qv::update::compare_versions(*b, *a);
    QV_FUZZ_CHECK(!(below && above));
    QV_FUZZ_CHECK(!qv::update::compare_versions(*a, *a));
    // Versions that rank alike are the same version.
    if (!below && !above) QV_FUZZ_CHECK(*a == *b);
    return 0;
}
