#pragma once
// Shows a saved report in the file manager, refusing every path that is not
// a .zip directly inside the instance's diagnostics folder.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "pack/game_settings.hpp"
#include "support/result.hpp"

namespace qv::diagnostics {

inline constexpr std::string_view kArchiveMissingText = "Архив недоступен";
inline constexpr std::string_view kNotReportText = "Выберите сохранённый диагностический ZIP";
inline constexpr std::string_view kShowFailedText = "Не удалось показать файл";

using FileShower = std::function<Result<void>(const std::filesystem::path&)>;

Result<void> show_report_file(const std::function<Result<pack::GameSettings>()>& game_settings, std::string_view path,
                              const FileShower& show);

}  // namespace qv::diagnostics
