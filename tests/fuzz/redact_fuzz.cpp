// Report redaction on any text, through the line rule and the JSON rule.
// Whatever comes out must hold no line that still names a secret-looking
// word, every secret member's value must be the fixed text, and a second
// pass must find nothing new to hide.
#include <algorithm>
#include <array>

#include "diagnostics/redact.hpp"
#include "fuzz_support.hpp"

namespace {

using qv::diagnostics::kHiddenLine;
using qv::diagnostics::kHiddenValue;

// Checked on a plain ASCII lower-casing, independent of the ICU mapping the
// rule itself uses; Unicode-only spellings are left to the rule.
constexpr std::array<std::string_view, 15> kAsciiLineWords = {
    "token",  "password",  "authorization", "broker",  "gate.key", "private key", "secret", "signature",
    "publickey", "signedjwt", "api_key", "api-key",  "apikey", "credential", "sessionid",
};
constexpr std::array<std::string_view, 11> kAsciiKeyWords = {
    "token",       "password", "authorization", "broker",     "secret",    "privatekey",
    "private_key", "api_key",  "apikey",        "credential", "sessionid",
};
// "пароль" in lower and upper case.
constexpr std::array<std::string_view, 2> kCyrillicPassword = {"\xD0\xBF\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C",
                                                              "\xD0\x9F\xD0\x90\xD0\xA0\xD0\x9E\xD0\x9B\xD0\xAC"};

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

template <std::size_t N>
bool names_any(std::string_view text, const std::array<std::string_view, N>& words) {
    return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return text.find(w) != std::string::npos; });
}

bool line_looks_secret(std::string_view line) {
    return names_any(ascii_lower(line), kAsciiLineWords) || names_any(line, kCyrillicPassword);
}

void check_lines(std::string_view text) {
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find('\n', start);
        const std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
        QV_FUZZ_CHECK(line == kHiddenLine || !line_looks_secret(line));
        if (end == std::string_view::npos) return;
        start = end + 1;
    }
}

// Strings whose second pass is not byte-identical by the line rule's own
// splitting: a CR left before a line feed, or an empty last line.
bool resplits(std::string_view text) {
    return text.find('\r') != std::string_view::npos || (!text.empty() && text.back() == '\n');
}

void check_document(const nlohmann::json& value, bool& resplit) {
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        check_lines(text);
        resplit = resplit || resplits(text);
    } else if (value.is_array()) {
        for (const auto& item : value) check_document(item, resplit);
    } else if (value.is_object()) {
        for (const auto& [key, member] : value.items()) {
            if (names_any(ascii_lower(key), kAsciiKeyWords)) QV_FUZZ_CHECK(member == std::string(kHiddenValue));
            else check_document(member, resplit);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = qv::fuzz::text_of(data, size);

    const std::string lines = qv::diagnostics::redact_text(text);
    check_lines(lines);
    const std::string twice = qv::diagnostics::redact_text(lines);
    if (!resplits(lines)) QV_FUZZ_CHECK(twice == lines);
    const auto hidden = [](std::string_view t) {
        std::size_t n = 0;
        for (std::size_t at = t.find(kHiddenLine); at != std::string_view::npos; at = t.find(kHiddenLine, at + 1)) ++n;
        return n;
    };
    QV_FUZZ_CHECK(hidden(twice) == hidden(lines));

    auto document = qv::diagnostics::redact_secrets(text);
    if (!document) {
        const std::string& error = document.error();
        QV_FUZZ_CHECK(error == qv::diagnostics::kJsonUnreadableText || error == qv::diagnostics::kJsonPrintText);
        return 0;
    }
    const nlohmann::json printed = nlohmann::json::parse(*document, nullptr, false);
    QV_FUZZ_CHECK(!printed.is_discarded());
    bool resplit = false;
    check_document(printed, resplit);
    auto again = qv::diagnostics::redact_secrets(*document);
    QV_FUZZ_CHECK(again.ok());
    if (!resplit) QV_FUZZ_CHECK(*again == *document);
    return 0;
}
