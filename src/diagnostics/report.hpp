#pragma once
// The report command: copies of what lives in memory, then the collection,
// the timed checks and the archive on one blocking thread.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/auth_state.hpp"
#include "auth/records.hpp"
#include "diagnostics/checks.hpp"
#include "diagnostics/selection.hpp"
#include "pack/game_settings.hpp"
#include "pack/pack_state.hpp"
#include "support/result.hpp"
#include "support/task.hpp"

namespace qv::diagnostics {

inline constexpr std::string_view kSignedOutText = "Не авторизован";
inline constexpr std::string_view kPackStatusText = "Состояние сборки недоступно";
inline constexpr std::string_view kPreparationText = "Ошибка подготовки диагностики";

// Where the report looks and what it measures; tests put their own in place.
struct DiagnosticsEnv {
    std::function<Result<pack::GameSettings>()> game_settings = [] { return pack::resolve_game_dir(); };
    std::vector<NetworkTarget> network_targets = default_network_targets();
    std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

struct CollectionInput {
    std::string account_summary;
    std::filesystem::path instance;
    pack::PackStatus pack_status;
    std::string comment;
    Selection selection;
    bool game_running = false;
    // The live tokens and keys, removed by value from every entry.
    std::vector<std::string> secrets;
};

// The text of account.json: "Не авторизован", or login, nickname, uuid.
std::string account_summary(const std::optional<auth::Profile>& profile);

// The generated entries of a selection, in archive order.
std::vector<ReportItem> collect_report_items(const CollectionInput& input, const DiagnosticsEnv& env);
// The entries, then the archive; its path or its error text.
Result<std::string> collect_diagnostics(CollectionInput input, const DiagnosticsEnv& env);

// Runs the collection on the blocking pool and waits for it; a throw there
// counts as a failed task.
Result<std::string> qv_diagnostics(const auth::AuthState& auth, const pack::PackManager& manager, const Selection& selection,
                                   std::string comment, const DiagnosticsEnv& env, const task::BlockingPool& blocking);

}  // namespace qv::diagnostics
