// The strict JSON reader on any bytes: no crash, and what it accepts comes
// back unchanged through its own writer.
#include "fuzz_support.hpp"
#include "support/json_strict.hpp"

namespace {

void read_members(const nlohmann::json& object) {
    for (const auto& [key, value] : object.items()) {
        (void)qv::get_u64(object, key);
        (void)qv::get_i64(object, key);
        (void)qv::get_string(object, key);
        (void)qv::get_bool(object, key);
        (void)qv::get_object(object, key);
        (void)qv::get_array(object, key);
        if (value.is_array()) {
            for (const auto& item : value) {
                (void)qv::as_u64(item);
                (void)qv::as_i64(item);
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte picks the limits, so both reading modes and a shallow
    // depth bound are explored.
    qv::JsonLimits limits;
    limits.allow_duplicate_keys = (data[0] & 1) != 0;
    if (data[0] & 2) limits.max_depth = 3;
    const std::string_view text = qv::fuzz::text_of(data + 1, size - 1);

    (void)qv::has_bom(text);
    (void)qv::is_valid_utf8(text);
    auto parsed = qv::parse_json_strict(text, limits);
    if (!parsed) return 0;
    const nlohmann::json& value = parsed.value();
    if (value.is_object()) read_members(value);
    (void)qv::as_u64(value);
    (void)qv::as_i64(value);

    const std::string written = value.dump();
    qv::JsonLimits again = limits;
    again.max_bytes = written.size() + 1;
    auto reread = qv::parse_json_strict(written, again);
    QV_FUZZ_CHECK(reread.ok());
    QV_FUZZ_CHECK(reread.value() == value);
    return 0;
}
