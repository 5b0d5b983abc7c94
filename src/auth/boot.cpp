#include "auth/boot.hpp"

#include <optional>
#include <string>
#include <utility>

#include "auth/records.hpp"
#include "auth/saved_login.hpp"
#include "auth/service_request.hpp"
#include "auth/session.hpp"

namespace qv::auth {
namespace {

// Only a plain JSON integer 1 counts; 1.0 and 1e0 parse as floating point.
bool protocol_supported(const nlohmann::json& configuration) {
    if (!configuration.is_object()) return false;
    const auto it = configuration.find("launcherProtocol");
    if (it == configuration.end()) return false;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>() == 1;
    if (it->is_number_integer()) return it->get<std::int64_t>() == 1;
    return false;
}

// The profile of the signed-in state, nullopt when nobody is signed in.
// Runs with the session lock held.
Result<std::optional<Profile>> restore_profile(const AuthState& state, std::optional<Session>& held) {
    using NoProfile = std::optional<Profile>;
    // A held session is answered as it is: no request, no expiry check.
    if (held) return NoProfile(held->profile);

    const std::string target = saved_login_target(state);
    const std::optional<std::string> saved = TRY(read_saved_login(*state.credentials, target));
    if (!saved) return NoProfile();

    const nlohmann::json body = {{"refreshToken", *saved}};
    auto refreshed = send_service_request(state, http::Method::Post, "/sessions/refresh", body);
    if (!refreshed) {
        if (refreshed.code() != ErrorCode::refused) return fail(refreshed.error());
        TRY(delete_saved_login(*state.credentials, target));
        return NoProfile();
    }

    auto renewed = read_session(refreshed.value());
    if (!renewed) return fail(std::string(kBadSessionText));
    Session session = std::move(renewed).value();
    TRY(session_valid(session, state.now_ms()));
    TRY(write_saved_login(*state.credentials, target, session.refreshToken));

    auto fetched = send_service_request(state, http::Method::Get, "/profile", std::nullopt, session.accessToken);
    if (!fetched) {
        if (fetched.code() != ErrorCode::refused) return fail(fetched.error());
        // The fresh session is dropped with the saved sign-in it came from.
        TRY(delete_saved_login(*state.credentials, target));
        return NoProfile();
    }
    auto profile = read_profile(fetched.value());
    if (!profile) return fail(std::string(kBadProfileText));

    session.profile = std::move(profile).value();
    held = std::move(session);
    return NoProfile(held->profile);
}

}  // namespace

Result<nlohmann::json> qv_boot(AuthState& state, bool input_privacy_applied, const SelfUpdate& self_update) {
    if (!input_privacy_applied) return fail(std::string(kPrivacyNotAppliedText));
    state.launcher_checked = false;

    // Neither the self-update nor the configuration request holds the session
    // lock: a long download must not block the session.
    if (self_update) TRY(self_update());

    nlohmann::json reply = TRY(service_request(state, http::Method::Get, "/configuration"));
    if (!protocol_supported(reply)) return fail(std::string(kIncompatibleServiceText));
    reply["launcherVersion"] = std::string(kLauncherVersion);
    reply["localTest"] = false;

    const std::optional<Profile> restored = TRY([&] {
        SessionLock lock = state.lock_session();
        return restore_profile(state, lock.session());
    }());

    // Writing a profile as a JSON value cannot fail, so the handshake has no
    // refusal for it.
    reply["profile"] = restored ? profile_to_value(*restored) : nlohmann::json(nullptr);
    state.launcher_checked = true;
    return reply;
}

Result<nlohmann::json> qv_configuration(const AuthState& state) {
    if (!state.launcher_checked.load()) return fail(std::string(kLauncherNotCheckedText));
    return service_request(state, http::Method::Get, "/configuration");
}

}  // namespace qv::auth
