#include "diagnostics/redact.hpp"

#include <algorithm>
#include <array>

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace qv::diagnostics {
namespace {

constexpr std::array<std::string_view, 16> kLineWords = {
    "token",  "password",  "authorization", "broker",  "gate.key", "private key", "secret",     "signature",
    "publickey", "signedjwt", "пароль",     "api_key", "api-key",  "apikey",      "credential", "sessionid",
};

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

}  // namespace

std::string lower_text(std::string_view text) {
    const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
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

void redact_json_value(nlohmann::json& value) {
    if (value.is_string()) {
        value = redact_text(value.get_ref<const std::string&>());
    } else if (value.is_array()) {
        for (auto& element : value) redact_json_value(element);
    } else if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (mentions(it.key(), kKeyWords)) it.value() = std::string(kHiddenValue);
            else redact_json_value(it.value());
        }
    }
}

Result<std::string> redact_secrets(std::string_view text) {
    if (!nesting_within_limit(text)) return fail(std::string(kJsonUnreadableText));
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
