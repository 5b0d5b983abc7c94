#pragma once
// Strict parsing of JSON that comes from outside (services, files on disk),
// and small typed readers that never throw.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/result.hpp"

namespace qv {

struct JsonLimits {
    std::size_t max_depth = 64;                 // nested objects/arrays; a bare scalar is depth 0
    std::size_t max_bytes = 16 * 1024 * 1024;   // whole text
    bool allow_duplicate_keys = false;          // when true the later member wins
};

// True when the text starts with the UTF-8 byte order mark EF BB BF.
bool has_bom(std::string_view text);

// RFC 3629 UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// Refuses: a byte order mark, invalid UTF-8, text over limits.max_bytes,
// nesting deeper than limits.max_depth, a key repeated inside one object,
// anything but white space after the value, a NUL byte anywhere, and every
// JSON syntax error.
// White space around the value is allowed. Error texts are English
// diagnostics with a byte offset; they never quote the input.
Result<nlohmann::json> parse_json_strict(std::string_view text, JsonLimits limits = {});

// Typed member readers: absent, a value of another type, or `object` not
// being an object all give nullopt / nullptr.
const nlohmann::json* get_member(const nlohmann::json& object, std::string_view key);
const nlohmann::json* get_object(const nlohmann::json& object, std::string_view key);
const nlohmann::json* get_array(const nlohmann::json& object, std::string_view key);
std::optional<std::string> get_string(const nlohmann::json& object, std::string_view key);
std::optional<bool> get_bool(const nlohmann::json& object, std::string_view key);
// Integers written without fraction or exponent only: 1.0, 1e2, negative
// numbers and numbers beyond the type's range are refused; so is -0 where
// the type is unsigned.
std::optional<std::uint64_t> get_u64(const nlohmann::json& object, std::string_view key);
std::optional<std::int64_t> get_i64(const nlohmann::json& object, std::string_view key);

// The same rules for a value itself (array elements, for instance).
std::optional<std::uint64_t> as_u64(const nlohmann::json& value);
std::optional<std::int64_t> as_i64(const nlohmann::json& value);

}  // namespace qv
