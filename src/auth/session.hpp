#pragma once
// Keeping the held session usable, and who may touch it when.
//
// The session lock is held across the check, the refresh, the request that
// follows and the replacement, so a request made under one holding always
// carries the tokens the refresh has just put in place. Nothing here takes
// another lock while it holds the session lock; a caller that holds the pack
// job lock takes the session lock after it, never the reverse.
#include <cstdint>
#include <optional>
#include <string_view>

#include "auth/auth_state.hpp"
#include "auth/records.hpp"
#include "support/result.hpp"

namespace qv::auth {

// A session expiring sooner than this is renewed before use.
inline constexpr std::uint64_t kRefreshMarginMs = 120000;

inline constexpr std::string_view kCheckLauncherFirstText = "Сначала выполните проверку лаунчера.";
inline constexpr std::string_view kSignInText = "Войдите в Quorvale";
inline constexpr std::string_view kSessionExpiredText = "Сессия истекла. Войдите снова.";
inline constexpr std::string_view kCloseGameFirstText = "Сначала завершите игру.";
inline constexpr std::string_view kBadSessionText = "Некорректная сессия.";
inline constexpr std::string_view kBadProfileText = "Некорректный профиль.";

// Renews `session` when it expires within the margin, replaces it and saves
// the new refresh token. The caller holds the session lock throughout and
// passes the held session. A refusal with 401 or 403 deletes the saved
// sign-in and leaves the session held with `expiresAt` 0.
Result<void> refresh_session(const AuthState& state, Session& session);

// The entry guard of account changes: refuses while the game runs (before and
// after taking the lock), renews a held session, and hands the lock on. The
// handed lock may hold no session; the caller decides what that means.
Result<SessionLock> require_game_closed(const AuthState& state);

// A fresh profile from the service, put into the held session; returns a copy
// of the whole session. Holds the lock only while it runs.
Result<Session> fetch_profile(const AuthState& state);

// A copy of the profile of a present session that expires after `now`.
Result<Profile> session_valid(const std::optional<Session>& session, std::uint64_t now);
// The same by the system clock.
Result<Profile> session_valid(const std::optional<Session>& session);

}  // namespace qv::auth
