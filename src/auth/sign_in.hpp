#pragma once
// Sign-in, registration, sign-out and the sign-in screen's look-ups. What the
// user typed goes to the service unchanged; the service judges it.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "auth/auth_state.hpp"
#include "auth/records.hpp"
#include "support/result.hpp"

namespace qv::auth {

inline constexpr std::string_view kCodeOnlyForRegistrationText = "Код персонажа используется при регистрации.";

// Signs in (`register_account` false) or registers, holds the new session and
// saves its refresh token. A session is held only once it is unexpired and its
// token is saved; a session held before is replaced, not ended at the service.
Result<Profile> qv_auth(AuthState& state, const std::string& login, const std::string& password,
                        bool register_account, const std::optional<std::string>& invitation_code);

// Deletes the saved sign-in, forgets the session and asks the service to end
// it. Once the first two are done the user is signed out whatever the
// service answers.
Result<void> qv_logout(AuthState& state);

// The look-ups take no lock: the page sends them while the user types.
Result<nlohmann::json> qv_lookup(const AuthState& state, const std::string& login);
Result<nlohmann::json> qv_public_appearance(const AuthState& state, const std::string& login);
Result<nlohmann::json> qv_invitation_preview(const AuthState& state, const std::string& code);

}  // namespace qv::auth
