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

bool refused_sign_in(const ServiceError& error) {
    return error.kind == ServiceError::Kind::Service && (error.status == 401 || error.status == 403);
}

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
    auto saved = read_saved_login(*state.credentials, target);
    if (!saved) return std::move(saved).take_error();
    if (!saved.value()) return NoProfile();

    const nlohmann::json body = {{"refreshToken", *saved.value()}};
    ServiceResult refreshed = send_service_request(state, http::Method::Post, "/sessions/refresh", body);
    if (!refreshed) {
        if (!refused_sign_in(refreshed.error())) return fail(refreshed.error().text);
        auto deleted = delete_saved_login(*state.credentials, target);
        if (!deleted) return std::move(deleted).take_error();
        return NoProfile();
    }

    auto renewed = read_session(refreshed.value());
    if (!renewed) return fail(std::string(kBadSessionText));
    Session session = std::move(renewed).value();
    auto valid = session_valid(session, state.now_ms());
    if (!valid) return std::move(valid).take_error();
    auto written = write_saved_login(*state.credentials, target, session.refreshToken);
    if (!written) return std::move(written).take_error();

    ServiceResult fetched =
        send_service_request(state, http::Method::Get, "/profile", std::nullopt, session.accessToken);
    if (!fetched) {
        if (!refused_sign_in(fetched.error())) return fail(fetched.error().text);
        // The fresh session is dropped with the saved sign-in it came from.
        auto deleted = delete_saved_login(*state.credentials, target);
        if (!deleted) return std::move(deleted).take_error();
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
    if (self_update) {
        auto updated = self_update();
        if (!updated) return std::move(updated).take_error();
    }

    auto configuration = service_request(state, http::Method::Get, "/configuration");
    if (!configuration) return std::move(configuration).take_error();
    nlohmann::json reply = std::move(configuration).value();
    if (!protocol_supported(reply)) return fail(std::string(kIncompatibleServiceText));
    reply["launcherVersion"] = std::string(kLauncherVersion);
    reply["localTest"] = false;

    Result<std::optional<Profile>> restored = [&] {
        SessionLock lock = state.lock_session();
        return restore_profile(state, lock.session());
    }();
    if (!restored) return std::move(restored).take_error();

    // Writing a profile as a JSON value cannot fail, so the handshake has no
    // refusal for it.
    reply["profile"] = restored.value() ? profile_to_value(*restored.value()) : nlohmann::json(nullptr);
    state.launcher_checked = true;
    return reply;
}

Result<nlohmann::json> qv_configuration(const AuthState& state) {
    if (!state.launcher_checked.load()) return fail(std::string(kLauncherNotCheckedText));
    return service_request(state, http::Method::Get, "/configuration");
}

}  // namespace qv::auth
