#pragma once
// Where the game lives and what it runs against. Everything is built in; no
// settings file is read.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace qv::pack {

struct GameSettings {
    std::filesystem::path game_dir;
    std::filesystem::path java;
    std::filesystem::path agent;
    std::string auth_base;
    std::string server_id;
    std::string server_address;

    bool operator==(const GameSettings&) const = default;
};

inline constexpr std::string_view kGameDirUnknownText = "Не удалось определить папку данных пользователя";

// The whole settings, the game folder below the per-user data folder among
// them; computed afresh on every call and never touching the disk.
Result<GameSettings> resolve_game_dir();
// The same from a given data folder: empty or relative counts as a failed lookup.
Result<GameSettings> resolve_game_dir_in(const std::optional<std::filesystem::path>& data_folder);

// The built-in pack source: the content-delivery address with the edition's path.
std::string default_pack_source();

}  // namespace qv::pack
