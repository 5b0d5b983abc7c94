/*
 * Hides sensitive text in two independent ways. The word rule replaces a whole line that mentions
 * a listed word, and redact_secrets carries it into the string values of a JSON document, where a
 * listed word in a key also hides everything under that key. The value rule needs the secrets
 * themselves: the KnownSecrets constructor expands each one into the encodings it may appear in,
 * and remove_from later replaces exact matches of those forms. The forms are built once and are
 * not changed by removal.
 */
#include "diagnostics/redact.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "support/base64.hpp"

namespace qv::diagnostics {
namespace {

// Entries must be lower case, because mentions lowers the text but not the words.
constexpr std::array<std::string_view, 16> kLineWords = {
    "token",  "password",  "authorization", "broker",  "gate.key", "private key", "secret",     "signature",
    "publickey", "signedjwt", "пароль",     "api_key", "api-key",  "apikey",      "credential", "sessionid",
};

// Matched against JSON keys alone, again as lower-case substrings: "accessToken" is lowered to
// "accesstoken" and hits "token".
constexpr std::array<std::string_view, 11> kKeyWords = {
    "token",      "password",    "authorization", "broker", "secret",    "privatekey",
    "private_key", "api_key",    "apikey",        "credential", "sessionid",
};

template <std::size_t N>
bool mentions(std::string_view text, const std::array<std::string_view, N>& words) {
    const std::string lowered = lower_text(text);
    return std::any_of(words.begin(), words.end(),
                       [&](std::string_view word) { return lowered.find(word) != std::string::npos; });
}

// Nesting of arrays and objects outside strings; stops counting past the limit.
bool nesting_within_limit(std::string_view text) {
    // Runs before parsing so that the recursion in redact_json_value and in dump has a bounded
    // depth. Brackets inside strings do not count, and an escaped quote does not end a string.
    // Unbalanced brackets are left for the parser to reject.
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == '[' || c == '{') {
            if (++depth > kMaxJsonDepth) return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr char kHexLower[] = "0123456789abcdef";

// The characters that URL encoding leaves as they are; every other byte, including each byte of a
// multi-byte character, becomes a percent escape.
bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

std::string percent_encoded(std::string_view value, const char* hex) {
    std::string out;
    for (unsigned char c : value) {
        if (unreserved(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

std::string hex_bytes(std::string_view value, const char* hex) {
    std::string out;
    for (unsigned char c : value) {
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
    return out;
}

// UTF-16 code units of UTF-8 text; empty when the text is not valid UTF-8.
std::u16string utf16_of(std::string_view value) {
    icu::UnicodeString wide =
        icu::UnicodeString::fromUTF8(icu::StringPiece(value.data(), static_cast<int32_t>(value.size())));
    std::string back;
    wide.toUTF8String(back);
    // fromUTF8 puts replacement characters in place of malformed bytes, so a round trip that
    // differs from the input reveals invalid UTF-8.
    if (back != value) return {};
    return std::u16string(reinterpret_cast<const char16_t*>(wide.getBuffer()), static_cast<std::size_t>(wide.length()));
}

std::string utf16_bytes(const std::u16string& units, bool little_endian) {
    std::string out;
    for (char16_t unit : units) {
        const char high = static_cast<char>(unit >> 8), low = static_cast<char>(unit & 0xFF);
        out.push_back(little_endian ? low : high);
        out.push_back(little_endian ? high : low);
    }
    return out;
}

// Every character as a UTF-16 escape, the way some JSON writers put text.
std::string json_unicode_escaped(const std::u16string& units, const char* hex) {
    std::string out;
    for (char16_t unit : units) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out.push_back(hex[(unit >> shift) & 15]);
    }
    return out;
}

std::string json_escaped(std::string_view value) {
    // The replace handler keeps dump from throwing on a secret that is not valid UTF-8. The
    // surrounding quotes are then cut off, since the secret may be only part of a longer string.
    std::string out = nlohmann::json(std::string(value)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return out.size() >= 2 ? out.substr(1, out.size() - 2) : std::string();
}

// The Base64 characters that depend on the secret's bytes alone when it sits
// `offset` bytes into a longer encoded run: a fragment found in any blob that
// carries the secret at that alignment.
std::string base64_fragment(std::string_view value, std::size_t offset) {
    std::vector<std::uint8_t> bytes(offset, 0);
    bytes.insert(bytes.end(), value.begin(), value.end());
    const std::string encoded = base64_encode(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
    // Each Base64 character carries 6 bits, so the start rounds up and the end rounds down to skip
    // characters shared with neighbouring bytes. For 8 bytes at offset 1 the secret covers bits 8
    // to 72: first is 13 / 6 = 2 and end is 72 / 6 = 12, leaving ten characters. Padding falls
    // outside this range.
    const std::size_t first = (8 * offset + 5) / 6;
    const std::size_t end = (8 * (offset + value.size())) / 6;
    return end > first ? encoded.substr(first, end - first) : std::string();
}

std::string url_alphabet(std::string text) {
    for (char& c : text) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    return text;
}

bool all_hex(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

std::string upper_ascii(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

}  // namespace

KnownSecrets::KnownSecrets(const std::vector<std::string>& values) {
    for (const auto& value : values) {
        if (value.size() < kMinLength) continue;
        std::vector<std::string> forms = {value, percent_encoded(value, kHexUpper), percent_encoded(value, kHexLower),
                                          json_escaped(value), hex_bytes(value, kHexLower), hex_bytes(value, kHexUpper)};
        // Index 3 is the JSON-escaped form, so the order of the list above matters. Some writers
        // also escape "/", which dump does not; the search resumes at + 2 to step over the slash
        // just written.
        std::string slashes = forms[3];
        for (std::size_t at = slashes.find('/'); at != std::string::npos; at = slashes.find('/', at + 2))
            slashes.replace(at, 1, "\\/");
        forms.push_back(std::move(slashes));
        // A hex secret may be printed in either letter case, while other secrets are matched with
        // their own case.
        if (all_hex(value)) {
            forms.push_back(upper_ascii(value));
            forms.push_back(lower_text(value));
        }
        const std::u16string units = utf16_of(value);
        if (!units.empty()) {
            forms.push_back(utf16_bytes(units, true));
            forms.push_back(utf16_bytes(units, false));
            forms.push_back(json_unicode_escaped(units, kHexLower));
            forms.push_back(json_unicode_escaped(units, kHexUpper));
        }
        // Base64 works in groups of three bytes, so offsets 0, 1 and 2 cover every alignment a
        // secret can have inside a longer blob.
        for (std::size_t offset = 0; offset < 3; ++offset) {
            std::string fragment = base64_fragment(value, offset);
            forms.push_back(url_alphabet(fragment));
            forms.push_back(std::move(fragment));
        }
        // The length is checked again for each form, because a Base64 fragment can be shorter than
        // the secret and a very short form would match ordinary text.
        for (auto& form : forms)
            if (form.size() >= kMinLength) forms_.push_back(std::move(form));
    }
    // Longest first, so a short form lying inside a longer one cannot replace its middle and leave
    // the rest readable. Equal lengths are ordered by content, which puts duplicates side by side
    // for unique.
    std::sort(forms_.begin(), forms_.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() > b.size() : a < b;
    });
    forms_.erase(std::unique(forms_.begin(), forms_.end()), forms_.end());
}

std::string KnownSecrets::remove_from(std::string text) const {
    for (const auto& form : forms_) {
        std::size_t at = text.find(form);
        if (at == std::string::npos) continue;
        std::string out;
        out.reserve(text.size());
        std::size_t from = 0;
        for (; at != std::string::npos; at = text.find(form, from)) {
            out.append(text, from, at - from);
            out += kHiddenValue;
            // Continuing after the match keeps the inserted marker out of the search for this same
            // form.
            from = at + form.size();
        }
        out.append(text, from, std::string::npos);
        text = std::move(out);
    }
    return text;
}

std::string lower_text(std::string_view text) {
    const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    // Non-ASCII text needs ICU so that "ПАРОЛЬ" matches the listed "пароль". The root locale keeps
    // the result independent of the user's language; Turkish rules, for one, would lower "I" to a
    // dotless letter and miss words.
    icu::UnicodeString wide = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    wide.toLower(icu::Locale::getRoot());
    std::string out;
    wide.toUTF8String(out);
    return out;
}

std::string redact_secret_lines(std::string_view line) {
    if (mentions(line, kLineWords)) return std::string(kHiddenLine);
    return std::string(line);
}

// A final newline adds no empty line: "a\n" gives one line, while "a\n\nb" gives three. The "\r"
// of a Windows line ending is removed along with its "\n".
std::vector<std::string> collect_redacted_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        const bool last = end == std::string_view::npos;
        std::string_view line = text.substr(start, last ? std::string_view::npos : end - start);
        if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(redact_secret_lines(line));
        if (last) break;
        start = end + 1;
    }
    return lines;
}

std::string redact_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool first = true;
    for (auto& line : collect_redacted_lines(text)) {
        if (!first) out.push_back('\n');
        out += line;
        first = false;
    }
    return out;
}

// Strings go through the line rule, so a multi-line value loses only the lines that match.
// Numbers, booleans and null stay as they are unless their key is listed.
void redact_json_value(nlohmann::json& value) {
    if (value.is_string()) {
        value = redact_text(value.get_ref<const std::string&>());
    } else if (value.is_array()) {
        for (auto& element : value) redact_json_value(element);
    } else if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            // A listed key hides its whole value, even an object or array, without descending into
            // it.
            if (mentions(it.key(), kKeyWords)) it.value() = std::string(kHiddenValue);
            else redact_json_value(it.value());
        }
    }
}

Result<std::string> redact_secrets(std::string_view text) {
    if (!nesting_within_limit(text)) return fail(std::string(kJsonUnreadableText));
    // With exceptions turned off, malformed input yields a discarded value, which becomes a failed
    // result below rather than unredacted text.
    nlohmann::json document = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (document.is_discarded()) return fail(std::string(kJsonUnreadableText));
    redact_json_value(document);
    try {
        return document.dump(2);
    } catch (const std::exception&) {
        return fail(std::string(kJsonPrintText));
    }
}

}  // namespace qv::diagnostics
