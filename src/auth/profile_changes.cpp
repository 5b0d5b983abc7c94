/*
 * Sends account changes to the service and keeps the held session in step with the replies. Both
 * nickname calls go through change_profile, which stores the answered profile in the session,
 * while the password change ends the session instead. Each change takes the session lock first,
 * because the token and the profile are reached through it.
 */
#include "auth/profile_changes.hpp"

#include <utility>

#include "auth/saved_login.hpp"
#include "auth/service_request.hpp"
#include "auth/session.hpp"

namespace qv::auth {

Result<Profile> change_profile(const AuthState& state, std::string_view path, const nlohmann::json& body,
                               std::string_view read_failure_text) {
    SessionLock lock = TRY(require_game_closed(state));
    std::optional<Session>& held = lock.session();
    if (!held) return fail(std::string(kSignInToAccountText));

    const nlohmann::json reply = TRY(service_request(state, http::Method::Post, path, body, held->accessToken));
    auto profile = read_profile(reply);
    if (!profile) return fail(std::string(read_failure_text));

    held->profile = std::move(profile).value();
    // The result is a copy made while the lock is still held, since locals are destroyed only
    // after the return value is built.
    return held->profile;
}

Result<Profile> qv_profile(const AuthState& state) {
    return TRY(fetch_profile(state)).profile;
}

Result<Profile> qv_initial_nickname(const AuthState& state, const std::string& nickname) {
    return change_profile(state, "/account/initial-nickname", {{"nickname", nickname}}, kBadChangedProfileText);
}

Result<Profile> qv_nickname(const AuthState& state, const std::string& nickname) {
    return change_profile(state, "/account/nickname", {{"nickname", nickname}}, kBadProfileAfterNicknameText);
}

Result<void> qv_password(const AuthState& state, const std::string& current_password,
                         const std::string& new_password) {
    SessionLock lock = TRY(require_game_closed(state));
    std::optional<Session>& held = lock.session();
    if (!held) return fail(std::string(kSignInToAccountText));

    const nlohmann::json body = {{"currentPassword", current_password}, {"newPassword", new_password}};
    // The token belongs to the session, so the request must come before the reset; a failed
    // request leaves the session in place.
    TRY(service_request(state, http::Method::Post, "/account/password", body, held->accessToken));

    // Any success counts, whatever its body: the old session is over.
    held.reset();
    return delete_saved_login(*state.credentials, saved_login_target(state));
}

}  // namespace qv::auth
