/*
 * Text passes whole-input checks first (size, byte order mark, UTF-8, NUL) and then goes to
 * nlohmann's SAX parser, which reports what it reads to StrictBuilder. The builder grows the
 * document through a stack of pointers to the open containers; a callback that returns false ends
 * the parse and leaves its reason in error_. The readers at the end work on the finished document
 * and test a value's type before reading it, so a mismatch gives an empty answer instead of an
 * exception.
 */
#include "support/json_strict.hpp"

#include <limits>
#include <new>
#include <utility>
#include <vector>

namespace qv {
namespace {

using nlohmann::json;

// Builds the document while the parser runs, so repeated keys and depth are
// seen in the same single pass as the syntax.
class StrictBuilder {
public:
    StrictBuilder(json& root, const JsonLimits& limits) : root_(root), limits_(limits) {}

    bool null() { return put(json(nullptr)); }
    bool boolean(bool v) { return put(json(v)); }
    bool number_integer(json::number_integer_t v) { return put(json(v)); }
    bool number_unsigned(json::number_unsigned_t v) { return put(json(v)); }
    bool number_float(json::number_float_t v, const json::string_t& /*text*/) { return put(json(v)); }
    bool string(json::string_t& v) { return put(json(std::move(v))); }
    // JSON text never produces this event; the SAX interface demands the method all the same.
    bool binary(json::binary_t& /*v*/) {
        error_ = "binary values are not JSON";
        return false;
    }

    bool start_object(std::size_t /*count*/) { return open(json::object()); }
    bool start_array(std::size_t /*count*/) { return open(json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    // Comes before the member's value: it makes a null member and leaves its address in slot_ for
    // the next put(). The duplicate test has to precede operator[], which inserts the key. With
    // duplicates allowed, {"a":1,"a":2} reuses the same slot and 2 overwrites 1.
    bool key(json::string_t& k) {
        json& object = *stack_.back();
        if (!limits_.allow_duplicate_keys && object.contains(k)) {
            error_ = "duplicate key in a JSON object";
            return false;
        }
        slot_ = &object[std::move(k)];  // map nodes stay put while siblings are added
        return true;
    }

    bool parse_error(std::size_t position, const std::string& /*token*/, const nlohmann::json::exception& ex) {
        error_ = "invalid JSON at byte " + std::to_string(position) + describe(ex);
        return false;
    }

    const std::string& error() const { return error_; }

private:
    // nlohmann's messages end with the text last read, which may be a secret
    // from the input: keep only the description before it.
    static std::string describe(const nlohmann::json::exception& ex) {
        // Id 101 is a syntax error. A number out of range, such as 1e999, arrives with another id
        // and a message that quotes it, so only the byte offset is reported.
        if (ex.id != 101) return "";
        std::string_view what = ex.what();
        const auto colon = what.find(": ");
        if (colon == std::string_view::npos) return "";
        what.remove_prefix(colon + 2);
        what = what.substr(0, what.find("; last read"));
        return ": " + std::string(what);
    }

    // Stores a value where the parser stands: as the root, at the end of the open array, or in the
    // slot key() prepared. last_ then points at the stored value, which open() needs.
    bool put(json&& value) {
        if (stack_.empty()) {
            root_ = std::move(value);
            last_ = &root_;
        } else if (stack_.back()->is_array()) {
            stack_.back()->push_back(std::move(value));
            last_ = &stack_.back()->back();
        } else {
            *slot_ = std::move(value);
            last_ = slot_;
        }
        return true;
    }

    bool open(json&& container) {
        // The stack size is the depth already reached. With a limit of 64, the 64th container
        // finds 63 open and passes; the 65th finds 64 and is refused before it is stored.
        if (stack_.size() >= limits_.max_depth) {
            error_ = "JSON nesting is deeper than " + std::to_string(limits_.max_depth) + " levels";
            return false;
        }
        put(std::move(container));
        stack_.push_back(last_);
        return true;
    }

    // The parser reports an unmatched bracket as a syntax error, so the stack is never empty here.
    bool close() {
        stack_.pop_back();
        return true;
    }

    json& root_;
    const JsonLimits& limits_;
    // Open containers, outermost first. The pointers stay valid because only the innermost
    // container grows: an array may move its elements then, but none of them is still open.
    std::vector<json*> stack_;
    // Stale once a nested object closes, which is harmless because a key comes before the next
    // member value.
    json* slot_ = nullptr;
    json* last_ = nullptr;
    std::string error_;
};

}  // namespace

bool has_bom(std::string_view text) { return text.starts_with("\xEF\xBB\xBF"); }

bool is_valid_utf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        std::size_t extra = 0;
        // Bounds for the second byte only; later ones are always 80 to BF. E0 80 80 fails because
        // 80 is below A0, and ED A0 80 (U+D800) because A0 is above 9F.
        unsigned char lo = 0x80;
        unsigned char hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            if (c == 0xE0) lo = 0xA0;  // overlong
            if (c == 0xED) hi = 0x9F;  // surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            if (c == 0xF0) lo = 0x90;  // overlong
            if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
        } else {
            // Stray continuation bytes, C0 and C1 (overlong by nature) and F5 to FF end here.
            return false;
        }
        // The lead byte counts in end - p, so E2 82 at the end of the text gives 2 <= 2 and is
        // refused before p[2] is read.
        if (static_cast<std::size_t>(end - p) <= extra) return false;
        if (p[1] < lo || p[1] > hi) return false;
        for (std::size_t i = 2; i <= extra; ++i) {
            if (p[i] < 0x80 || p[i] > 0xBF) return false;
        }
        p += extra + 1;
    }
    return true;
}

Result<nlohmann::json> parse_json_strict(std::string_view text, JsonLimits limits) {
    if (text.size() > limits.max_bytes) {
        return fail("JSON text is larger than " + std::to_string(limits.max_bytes) + " bytes");
    }
    // Needs its own test: the mark is valid UTF-8, and nlohmann's parser would skip it silently.
    if (has_bom(text)) return fail("JSON text begins with a byte order mark");
    if (!is_valid_utf8(text)) return fail("JSON text is not valid UTF-8");
    // The parser takes a NUL for the end of the text and would ignore what follows it.
    if (text.find('\0') != std::string_view::npos) return fail("invalid JSON: a NUL byte in the text");

    try {
        nlohmann::json root;
        StrictBuilder builder(root, limits);
        const char* first = text.data();
        const bool parsed = nlohmann::json::sax_parse(first, first + text.size(), &builder,
                                                      nlohmann::json::input_format_t::json, /*strict=*/true,
                                                      /*ignore_comments=*/false);
        if (!parsed) return fail(builder.error().empty() ? std::string("invalid JSON") : builder.error());
        return root;
    } catch (const std::bad_alloc&) {
        return fail("out of memory while parsing JSON");
    } catch (const std::exception&) {
        return fail("invalid JSON");
    }
}

// The pointer leads into `object` and is good only while that document lives and keeps the member.
const nlohmann::json* get_member(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

const nlohmann::json* get_object(const nlohmann::json& object, std::string_view key) {
    const auto* v = get_member(object, key);
    return v != nullptr && v->is_object() ? v : nullptr;
}

const nlohmann::json* get_array(const nlohmann::json& object, std::string_view key) {
    const auto* v = get_member(object, key);
    return v != nullptr && v->is_array() ? v : nullptr;
}

std::optional<std::string> get_string(const nlohmann::json& object, std::string_view key) {
    const auto* v = get_member(object, key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->get_ref<const std::string&>();
}

std::optional<bool> get_bool(const nlohmann::json& object, std::string_view key) {
    const auto* v = get_member(object, key);
    if (v == nullptr || !v->is_boolean()) return std::nullopt;
    return v->get<bool>();
}

// The parser stores integers without a minus sign as unsigned. A positive signed value comes from
// a document built in code, such as json(5).
std::optional<std::uint64_t> as_u64(const nlohmann::json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) {
        // Parsed text gives a signed zero only for "-0", which is refused like any other minus sign.
        const auto n = value.get<std::int64_t>();
        if (n > 0) return static_cast<std::uint64_t>(n);
    }
    return std::nullopt;  // floats (1.0, 1e2, overflowed integers), negatives, -0, other types
}

std::optional<std::int64_t> as_i64(const nlohmann::json& value) {
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        // Without this test 9223372036854775808 would turn negative in the cast;
        // 9223372036854775807 still passes.
        if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return static_cast<std::int64_t>(n);
        }
        return std::nullopt;
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

std::optional<std::uint64_t> get_u64(const nlohmann::json& object, std::string_view key) {
    const auto* v = get_member(object, key);
    return v == nullptr ? std::nullopt : as_u64(*v);
}

std::optional<std::int64_t> get_i64(const nlohmann::json& object, std::string_view key) {
    const auto* v = get_member(object, key);
    return v == nullptr ? std::nullopt : as_i64(*v);
}

}  // namespace qv
