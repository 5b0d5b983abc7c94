/*
 * Renews the held session shortly before it expires and hands callers either the session lock or
 * data checked under it. require_game_closed and fetch_profile take the lock, then call
 * refresh_session on the session inside it. A refresh goes from the refresh token to a service
 * reply, then to a new Session in memory and a new saved token. session_valid is the last check
 * before a profile is handed out.
 */
#include "auth/session.hpp"

#include <utility>

#include "auth/saved_login.hpp"
#include "auth/service_request.hpp"

namespace qv::auth {
namespace {

// With a margin of 120000 and now at 1000000, an expiry of 1119999 is 119999 away and gives true,
// while 1120000 gives false. An expiry already past gives true through the first test, before the
// unsigned subtraction could wrap.
bool expires_within_margin(std::uint64_t expires_at, std::uint64_t now) {
    // expires_at < now + margin, without overflow near the top of the range.
    return expires_at < now || expires_at - now < kRefreshMarginMs;
}

}  // namespace

Result<void> refresh_session(const AuthState& state, Session& session) {
    if (!expires_within_margin(session.expiresAt, state.now_ms())) return ok();

    const nlohmann::json body = {{"refreshToken", session.refreshToken}};
    auto reply = send_service_request(state, http::Method::Post, "/sessions/refresh", body);
    if (!reply) {
        if (reply.code() == ErrorCode::refused) {
            // The service no longer honours this refresh token: forget the
            // saved copy, and mark the held session as expired.
            TRY(delete_saved_login(*state.credentials, saved_login_target(state)));
            // Zero makes session_valid report expiry at any clock value, and the next
            // refresh_session call asks the service again.
            session.expiresAt = 0;
        }
        return fail(reply.error());
    }

    // The reply is read into a separate value first, so a malformed one leaves the old session as
    // it was.
    auto renewed = read_session(reply.value());
    if (!renewed) return fail(std::string(kBadSessionText));
    session = std::move(renewed).value();

    TRY(write_saved_login(*state.credentials, saved_login_target(state), session.refreshToken));
    return ok();
}

Result<SessionLock> require_game_closed(const AuthState& state) {
    if (state.game_running->load()) return fail(std::string(kCloseGameFirstText));
    SessionLock lock = state.lock_session();
    // A game may have started while this task waited for the lock.
    if (state.game_running->load()) return fail(std::string(kCloseGameFirstText));
    if (!lock.session()) return lock;
    TRY(refresh_session(state, *lock.session()));
    return lock;
}

Result<Session> fetch_profile(const AuthState& state) {
    if (!state.launcher_checked.load()) return fail(std::string(kCheckLauncherFirstText));
    SessionLock lock = state.lock_session();
    std::optional<Session>& held = lock.session();
    if (!held) return fail(std::string(kSignInText));

    TRY(refresh_session(state, *held));

    const nlohmann::json reply =
        TRY(service_request(state, http::Method::Get, "/profile", std::nullopt, held->accessToken));
    auto profile = read_profile(reply);
    if (!profile) return fail(std::string(kBadProfileText));
    held->profile = std::move(profile).value();

    // The clock is read again after the request, so a session that ran out meanwhile is reported
    // and not returned.
    TRY(session_valid(held, state.now_ms()));
    return *held;
}

Result<Profile> session_valid(const std::optional<Session>& session, std::uint64_t now) {
    if (!session) return fail(std::string(kSignInText));
    // An expiry equal to now already counts as expired.
    if (session->expiresAt <= now) return fail(std::string(kSessionExpiredText));
    return session->profile;
}

Result<Profile> session_valid(const std::optional<Session>& session) { return session_valid(session, system_now_ms()); }

}  // namespace qv::auth
