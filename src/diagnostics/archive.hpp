#pragma once
// Writes a report archive: a new ZIP file in the instance's diagnostics
// folder with the header and comment, the generated entries, redacted
// excerpts of selected game files and the mods listing.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/redact.hpp"
#include "diagnostics/selection.hpp"
#include "support/result.hpp"

namespace qv::diagnostics {

inline constexpr std::uint64_t kArchiveBudget = 20971520;
inline constexpr std::uint64_t kFileWindow = 2097152;
inline constexpr std::size_t kCommentLimit = 2000;
inline constexpr int kNamesPerMinute = 1000;

inline constexpr std::string_view kReportHeader =
    "Quorvale 1.2.0-beta.3\nОграничение: 20 МБ, 2 МБ на журнал. Секреты скрываются.\nКомментарий:\n";

inline constexpr std::string_view kCommentTooLongText = "Комментарий: максимум 2000 символов";
inline constexpr std::string_view kGameFolderText = "Папка игры недоступна";
inline constexpr std::string_view kCreateFolderText = "Не удалось создать папку диагностики";
inline constexpr std::string_view kDiagnosticsFolderText = "Папка диагностики недоступна";
inline constexpr std::string_view kFolderOutsideText = "Папка диагностики выходит за папку игры";
inline constexpr std::string_view kSaveText = "Не удалось сохранить архив";
inline constexpr std::string_view kTooManyText = "Слишком много архивов за эту минуту";
inline constexpr std::string_view kArchiveErrorText = "Ошибка архива";
inline constexpr std::string_view kFinishText = "Не удалось завершить архив";

// Characters (Unicode scalar values) of UTF-8 text.
std::size_t count_characters(std::string_view text);

// "dd.mmH.MM" of a local time: day, month, the hour without padding, minute.
std::string archive_stamp(const std::tm& local);
// The ZIP format's DOS time and date of a moment in UTC; 1980-01-01 00:00
// outside the format's range.
struct DosTime {
    std::uint16_t time = 0;
    std::uint16_t date = 0;
};
DosTime dos_time_utc(std::chrono::system_clock::time_point moment);

// The archive's full path, or the failure's text. `now` fixes both the name
// stamp (in the local time zone) and the entries' modification time (UTC).
// Every entry, whatever rule it takes, loses the `secrets` last.
Result<std::string> build_report_archive(const std::filesystem::path& instance, const Selection& selection,
                                         std::string_view comment, const std::vector<ReportItem>& items,
                                         std::chrono::system_clock::time_point now = std::chrono::system_clock::now(),
                                         const KnownSecrets& secrets = KnownSecrets());

// The entry name of a game file's path relative to the instance folder: "/"
// between the path's own components only. A backslash and a percent sign in a
// name are written %5C and %25, and a "." or ".." component has its dots
// written %2E, so no extractor can read the name as a way out of its folder,
// and two files never share a name.
std::string to_archive_name(const std::filesystem::path& relative);

}  // namespace qv::diagnostics
