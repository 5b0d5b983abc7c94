#pragma once
// The player's look: the skin model, the skin and cape pictures, and the
// current texture document for the page.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "auth/auth_state.hpp"
#include "auth/records.hpp"
#include "support/result.hpp"

namespace qv::auth {

inline constexpr std::string_view kCloseGameForAppearanceText = "Завершите игру перед изменением внешности.";
inline constexpr std::string_view kBadTextureText = "Некорректная текстура.";
// The Base64 length of 131072 bytes, the page's own limit for a PNG file.
inline constexpr std::size_t kMaxTextureDataBytes = 174764;

// Sends the model unchecked; the service judges it.
Result<Profile> qv_model(const AuthState& state, const std::string& model);

// `kind` must be "skin" or "cape", `model` "slim" or "classic" (exact), and
// `data` at most kMaxTextureDataBytes. The picture itself is not looked at,
// nor is `reset` related to `data`: the service judges both.
Result<Profile> qv_texture(const AuthState& state, const std::string& kind, const std::optional<std::string>& data,
                           const std::string& model, bool reset);

// Refreshes the profile, then fetches the texture document with the copied
// access token and no lock held; the document comes back unread.
Result<nlohmann::json> qv_appearance(const AuthState& state);

}  // namespace qv::auth
