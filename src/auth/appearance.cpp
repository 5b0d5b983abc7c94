/*
 * Handles changes to the player's look and the read of the current textures. Both changes are
 * refused while the shared game flag is set and otherwise go through change_profile; the read
 * skips that flag, refreshes the profile and then uses the resulting session's token.
 */
#include "auth/appearance.hpp"

#include <utility>

#include "auth/profile_changes.hpp"
#include "auth/service_request.hpp"
#include "auth/session.hpp"

namespace qv::auth {
namespace {

// Absent data passes, and so does data of exactly kMaxTextureDataBytes. The model must be valid
// even when the kind is "cape".
bool texture_arguments_ok(const std::string& kind, const std::optional<std::string>& data, const std::string& model) {
    if (kind != "skin" && kind != "cape") return false;
    if (model != "slim" && model != "classic") return false;
    return !data || data->size() <= kMaxTextureDataBytes;
}

}  // namespace

Result<Profile> qv_model(const AuthState& state, const std::string& model) {
    if (state.game_running->load()) return fail(std::string(kCloseGameForAppearanceText));
    return change_profile(state, "/profile/model", {{"model", model}}, kBadChangedProfileText);
}

Result<Profile> qv_texture(const AuthState& state, const std::string& kind, const std::optional<std::string>& data,
                           const std::string& model, bool reset) {
    // The game test comes before the argument check.
    if (state.game_running->load()) return fail(std::string(kCloseGameForAppearanceText));
    if (!texture_arguments_ok(kind, data, model)) return fail(std::string(kBadTextureText));

    // Missing data is still sent, as an explicit null under "data". Both branches are wrapped in
    // json because the conditional needs one common type.
    const nlohmann::json body = {
        {"kind", kind},
        {"data", data ? nlohmann::json(*data) : nlohmann::json(nullptr)},
        {"model", model},
        {"reset", reset},
    };
    return change_profile(state, "/profile/texture", body, kBadChangedProfileText);
}

Result<nlohmann::json> qv_appearance(const AuthState& state) {
    // A failed refresh returns here, so no texture request is sent without a session.
    const Session session = TRY(fetch_profile(state));
    // Without the lock: a sign-out meanwhile does not stop this read.
    return service_request(state, http::Method::Get, "/profile/textures", std::nullopt, session.accessToken);
}

}  // namespace qv::auth
