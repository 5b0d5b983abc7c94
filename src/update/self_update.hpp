#pragma once
// The start-up release check: no update, a download and install of a newer
// (or damaged same) release, or a refusal of a version that already failed.
#include <filesystem>
#include <functional>
#include <string>

#include "auth/auth_state.hpp"
#include "shell/app.hpp"
#include "support/result.hpp"
#include "support/settings.hpp"
#include "update/download.hpp"
#include "update/release_check.hpp"
#include "update/update_paths.hpp"

namespace qv::update {

inline constexpr std::string_view kUpToDateText = "Лаунчер актуален";
inline constexpr std::string_view kFailedVersionText =
    "Новая версия не запустилась. Предыдущий EXE восстановлен. Закройте лаунчер и проверьте update-result.log.";

// Everything built in, replaceable by tests.
struct UpdateOptions {
    // Asked of the account service; the Linux build has its own channel.
    std::string release_path{settings::kReleasePath};
    std::string publisher_key{settings::kPublisherKey};
    std::string running_version{settings::kVersion};
    ReleaseOrigin origin = default_release_origin();
    DownloadLimits download;
    std::function<Result<std::filesystem::path>()> executable_path = running_executable_path;
    std::filesystem::path helper_program{kSelfExe};
};

// Awaited by the start-up command. Success: nothing to install ("Лаунчер
// актуален" was sent). After the helper has started, fails with
// "Перезапускаем лаунчер…" while the shell exits with 0. Blocking: call it
// from a task thread, never from the main thread.
Result<void> run_self_update(shell::App& app, auth::AuthState& auth);
Result<void> run_self_update(shell::App& app, auth::AuthState& auth, const UpdateOptions& options);

}  // namespace qv::update
