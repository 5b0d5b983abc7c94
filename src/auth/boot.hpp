#pragma once
// The start-up handshake and the configuration the page polls.
#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "auth/auth_state.hpp"
#include "support/result.hpp"
#include "support/settings.hpp"

namespace qv::auth {

inline constexpr std::string_view kLauncherVersion = settings::kVersion;
inline constexpr std::string_view kPrivacyNotAppliedText =
    "Не удалось отключить браузерные подсказки. Обновите WebKitGTK и повторите запуск.";
inline constexpr std::string_view kIncompatibleServiceText = "Версия сервиса аккаунтов несовместима с лаунчером.";
inline constexpr std::string_view kLauncherNotCheckedText = "Проверка лаунчера не завершена.";

// The release check the handshake awaits: success when the launcher may go
// on, else the text the page shows.
using SelfUpdate = std::function<Result<void>()>;

// Checks the web view's privacy flag, runs the self-update, fetches the
// service configuration (launcher protocol 1 only) and restores the signed-in
// state: the held session's profile, or the saved sign-in refreshed and
// completed with the profile. The reply is the configuration with
// `launcherVersion`, `localTest` and `profile` set. The session lock is held
// only while the signed-in state is restored.
Result<nlohmann::json> qv_boot(AuthState& state, bool input_privacy_applied, const SelfUpdate& self_update);

// The service configuration, unchanged, once the handshake has passed.
Result<nlohmann::json> qv_configuration(const AuthState& state);

}  // namespace qv::auth
