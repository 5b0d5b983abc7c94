/*
 * Builds the game's settings from the per-user data folder and built-in constants, and joins the
 * default pack address; the folder is a parameter of the inner function, so the lookup stays apart
 * from the path building.
 */
#include "pack/game_settings.hpp"

#include "platform/folders.hpp"
#include "platform/paths.hpp"
#include "support/settings.hpp"

namespace qv::pack {

Result<GameSettings> resolve_game_dir_in(const std::optional<std::filesystem::path>& data_folder) {
    // A relative folder is refused because its meaning would change with the process's working
    // directory.
    if (!data_folder || data_folder->empty() || !data_folder->is_absolute()) {
        return fail(std::string(kGameDirUnknownText));
    }
    GameSettings settings;
    settings.game_dir = *data_folder / ".quorvale" / "client-embercrest";
    // The relative texts keep their "/" and are appended as they are.
    settings.java = settings.game_dir / std::string(platform::kJavaRelative);
    settings.agent = settings.game_dir / std::string(platform::kAgentRelative);
    settings.auth_base = std::string(settings::account_service_base());
    settings.server_id = std::string(settings::kServerIdentity);
    settings.server_address = std::string(settings::kGameServerHost);
    return settings;
}

Result<GameSettings> resolve_game_dir() { return resolve_game_dir_in(platform::data_home()); }

std::string default_pack_source() {
    // Plain joining adds no "/" between the parts.
    return std::string(settings::content_delivery_base()) + std::string(settings::kPackSourcePath);
}

}  // namespace qv::pack
