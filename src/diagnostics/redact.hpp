#pragma once
// Takes secrets out of report texts: whole lines that mention a secret-looking
// word, and the values of JSON members whose key looks secret.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/result.hpp"

namespace qv::diagnostics {

inline constexpr std::string_view kHiddenLine = "[Строка с данными авторизации скрыта]";
inline constexpr std::string_view kHiddenValue = "[Данные авторизации скрыты]";
inline constexpr std::string_view kJsonUnreadableText = "JSON недоступен или усечён";
inline constexpr std::string_view kJsonPrintText = "Ошибка JSON";

// Deeper documents are treated as unreadable: nothing recursive ever sees them.
inline constexpr int kMaxJsonDepth = 100;

// The text in lower case by the full Unicode mapping (Cyrillic included).
std::string lower_text(std::string_view text);

// One line without its ending: the fixed line when it carries a key word.
std::string redact_secret_lines(std::string_view line);
std::vector<std::string> collect_redacted_lines(std::string_view text);
// Every line through the rule, joined with single line feeds, no final one.
std::string redact_text(std::string_view text);

// Secrets the launcher holds right now (its tokens, the broker key). On top of
// the word rules, every report text loses each of them wherever it appears:
// raw, percent-encoded, JSON-escaped (escaped slashes, every character as a
// UTF-16 escape), as UTF-16 and hex bytes, and inside Base64 of either
// alphabet at any alignment.
class KnownSecrets {
public:
    // Shorter values would take ordinary text with them; they are not secrets
    // the launcher issues.
    static constexpr std::size_t kMinLength = 8;

    KnownSecrets() = default;
    explicit KnownSecrets(const std::vector<std::string>& values);

    // The text with every form of every secret replaced by the hidden value.
    std::string remove_from(std::string text) const;
    bool empty() const noexcept { return forms_.empty(); }

private:
    std::vector<std::string> forms_;  // longest first
};

// Replaces secret members' values and redacts every other string, in place.
void redact_json_value(nlohmann::json& value);
// The document redacted and printed with two-space indentation.
Result<std::string> redact_secrets(std::string_view text);

}  // namespace qv::diagnostics
