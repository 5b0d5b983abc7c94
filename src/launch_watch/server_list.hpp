#pragma once
// The game's own multiplayer list (instance/servers.dat) kept holding exactly
// one visible entry for our server, with the least change possible.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "launch_watch/nbt.hpp"
#include "support/result.hpp"

namespace qv::launch {

inline constexpr std::string_view kServerDisplayName = "Embercrest";
inline constexpr std::uint64_t kServerListLimit = 8388608;

inline constexpr std::string_view kServerListReadText = "Не удалось прочитать список серверов Minecraft.";
inline constexpr std::string_view kServerListTooLargeText = "Список серверов Minecraft слишком большой.";
inline constexpr std::string_view kServerListCorruptText =
    "Список серверов повреждён. Сохраните servers.dat и восстановите его перед запуском.";
inline constexpr std::string_view kServerListNotListText = "Некорректный список серверов Minecraft.";
inline constexpr std::string_view kServerListPrepareText = "Не удалось подготовить список серверов.";
inline constexpr std::string_view kServerListBackupText = "Не удалось сохранить резервную копию списка серверов.";
inline constexpr std::string_view kServerListSaveText = "Не удалось сохранить список серверов Minecraft.";

struct ServerListFlags {
    bool found = false;
    bool changed = false;
};

// Whether `element` stays in the list; brings the first managed entry up to
// date and drops later ones, noting both in `flags`.
bool is_managed_server(std::string_view address, std::string_view display_name, ServerListFlags& flags,
                       nbt::Tag& element);

// The list from file bytes: the error text of a file that cannot be used, or
// the root with the managed entry in place and whether it changed.
struct ServerListEdit {
    nbt::Tag root;
    bool changed = false;
};
Result<ServerListEdit> edit_server_list(std::string_view bytes, std::string_view address,
                                        std::string_view display_name);

Result<void> update_server_list(const std::filesystem::path& folder, std::string_view address,
                                std::string_view display_name);

}  // namespace qv::launch
