#pragma once
// The profile fresh from the service, and the account changes that answer
// with it. Every change holds the session lock from the game check through
// its request to the update of the session.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "auth/auth_state.hpp"
#include "auth/records.hpp"
#include "support/result.hpp"

namespace qv::auth {

inline constexpr std::string_view kSignInToAccountText = "Войдите в аккаунт";
// Unlike the profile fetch's text, these carry no full stop.
inline constexpr std::string_view kBadChangedProfileText = "Некорректный профиль";
inline constexpr std::string_view kBadProfileAfterNicknameText = "Некорректный профиль после смены ника";

// The one step behind every change that answers with the profile: refuses
// while the game runs, renews a near-expiry session, POSTs `body` to `path`
// with the session's bearer token and puts the answered profile into the
// session. An answer that is no profile fails with `read_failure_text` and
// keeps the previous profile.
Result<Profile> change_profile(const AuthState& state, std::string_view path, const nlohmann::json& body,
                               std::string_view read_failure_text);

Result<Profile> qv_profile(const AuthState& state);
Result<Profile> qv_initial_nickname(const AuthState& state, const std::string& nickname);
Result<Profile> qv_nickname(const AuthState& state, const std::string& nickname);
// A changed password ends the session here and deletes the saved sign-in, so
// that the user signs in again with it.
Result<void> qv_password(const AuthState& state, const std::string& current_password,
                         const std::string& new_password);

}  // namespace qv::auth
