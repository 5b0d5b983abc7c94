/*
 * Carries out sign-in, registration, sign-out and three look-ups as POST requests to the account
 * service. qv_auth and qv_logout work under the session lock and refuse while the game runs,
 * because they change both the held session and the saved refresh token. The look-ups share
 * look_up, which only needs the launcher check to have passed.
 */
#include "auth/sign_in.hpp"

#include <utility>

#include "auth/boot.hpp"
#include "auth/saved_login.hpp"
#include "auth/service_request.hpp"
#include "auth/session.hpp"

namespace qv::auth {
namespace {

// Sends a body with a single member: qv_invitation_preview with code "abc" posts {"code": "abc"}.
Result<nlohmann::json> look_up(const AuthState& state, std::string_view path, std::string_view key,
                               const std::string& value) {
    if (!state.launcher_checked.load()) return fail(std::string(kLauncherNotCheckedText));
    const nlohmann::json body = {{std::string(key), value}};
    return service_request(state, http::Method::Post, path, body);
}

}  // namespace

Result<Profile> qv_auth(AuthState& state, const std::string& login, const std::string& password,
                        bool register_account, const std::optional<std::string>& invitation_code) {
    if (!state.launcher_checked.load()) return fail(std::string(kLauncherNotCheckedText));
    if (state.game_running->load()) return fail(std::string(kCloseGameFirstText));

    SessionLock lock = state.lock_session();
    // A game may have started while this task waited for the lock.
    if (state.game_running->load()) return fail(std::string(kCloseGameFirstText));

    nlohmann::json body = {{"login", login}, {"password", password}};
    // A code given with a plain sign-in is refused here, before anything is sent.
    if (invitation_code) {
        if (!register_account) return fail(std::string(kCodeOnlyForRegistrationText));
        body["invitationCode"] = *invitation_code;
    }
    const std::string_view path = register_account ? "/accounts/register" : "/sessions/login";
    const nlohmann::json reply = TRY(service_request(state, http::Method::Post, path, body));

    auto created = read_session(reply);
    if (!created) return fail(std::string(kBadSessionText));
    // The new session stays local until it has passed the expiry check and its token is saved; an
    // error on the way leaves the previously held session untouched.
    std::optional<Session> session(std::move(created).value());
    Profile profile = TRY(session_valid(session, state.now_ms()));

    TRY(write_saved_login(*state.credentials, saved_login_target(state), session->refreshToken));

    lock.session() = std::move(session);
    return profile;
}

Result<void> qv_logout(AuthState& state) {
    SessionLock lock = state.lock_session();
    if (state.game_running->load()) return fail(std::string(kCloseGameFirstText));

    // Deletion comes first: if it fails, the function returns with the session still held, so
    // memory and the saved sign-in do not drift apart.
    TRY(delete_saved_login(*state.credentials, saved_login_target(state)));

    // Empties the held slot but keeps the old session, whose refresh token the logout request
    // still needs. The lock stays held until that request has returned.
    std::optional<Session> ended = std::exchange(lock.session(), std::nullopt);
    if (!ended) return ok();
    // Signed out already; what the service answers changes nothing.
    const nlohmann::json body = {{"refreshToken", ended->refreshToken}};
    (void)service_request(state, http::Method::Post, "/sessions/logout", body);
    return ok();
}

Result<nlohmann::json> qv_lookup(const AuthState& state, const std::string& login) {
    return look_up(state, "/accounts/lookup", "login", login);
}

Result<nlohmann::json> qv_public_appearance(const AuthState& state, const std::string& login) {
    return look_up(state, "/accounts/appearance", "login", login);
}

Result<nlohmann::json> qv_invitation_preview(const AuthState& state, const std::string& code) {
    return look_up(state, "/accounts/invitations/preview", "code", code);
}

}  // namespace qv::auth
