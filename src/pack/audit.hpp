#pragma once
// The places of the game folder that may hold only what the signed manifest
// lists: the mods folder, the private runtime and the three script folders.
// The audits only look and name the first foreign file; the quarantine
// (quarantine.hpp) moves foreign mods away.
//
// Found files are matched against manifest paths byte for byte: names on
// Linux are case-sensitive and may hold a backslash, so any looser match would
// let a foreign file pass under a listed name without ever being hashed.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "pack/manifest.hpp"
#include "pack/pack_env.hpp"
#include "support/result.hpp"

namespace qv::pack {

inline constexpr std::string_view kModsFolder = "instance/mods";
inline constexpr std::string_view kRuntimeFolder = "runtime";
inline constexpr std::string_view kScriptsParent = "instance/kubejs/";
inline constexpr std::string_view kScriptFolders[] = {"client_scripts", "server_scripts", "startup_scripts"};

inline constexpr std::string_view kNoAllowedModsText = "В манифесте отсутствуют разрешённые моды";

// The manifest paths of `files` that begin with `prefix` (bytes compared).
// The views point into `files`.
using AllowedSet = std::unordered_set<std::string_view>;
AllowedSet allowed_set(const std::vector<Entry>& files, std::string_view prefix);

// A backup or temporary file that the pack job leaves beside a listed file:
// a listed path, then ".quor-backup-" or ".quor-partial-", then one or more
// digits and hyphens.
bool is_leftover(std::string_view relative, const AllowedSet& allowed);

// A file name as valid UTF-8: every byte sequence that is not becomes U+FFFD.
std::string display_text(std::string_view native);

// One file found below a guarded folder.
struct FoundFile {
    // The path relative to the game folder exactly as the file system names it.
    std::string native;
    // `native` as display text (display_text).
    std::string text;
    // The last name of `text`.
    std::string name;
};

// The four texts a guarded place uses for what its walk meets.
struct WalkTexts {
    std::string_view walk;        // a folder cannot be listed, or the guarded folder cannot be read
    std::string_view attributes;  // an entry's own attributes cannot be read
    std::string_view links;       // a link or a mount root
    std::string_view folder;      // a file outside the guarded folder
};

inline constexpr WalkTexts kModsWalkTexts{"Не удалось проверить содержимое папки модов",
                                          "Не удалось проверить файл мода", "Ссылки в папке модов запрещены",
                                          "Некорректная папка модов"};
inline constexpr WalkTexts kRuntimeWalkTexts{"Не удалось проверить среду Java", "Не удалось проверить файл Java",
                                             "Ссылки в среде Java запрещены", "Некорректная среда Java"};
inline constexpr WalkTexts kScriptsWalkTexts{"Не удалось проверить скрипты сборки", "Не удалось проверить скрипт",
                                             "Ссылки в скриптах сборки запрещены", "Некорректная папка скриптов"};

// Walks `folder` (relative to the game folder) depth first in the order the
// system lists each folder, never following a link, and hands every file
// that is not a folder to `visit`; its first error ends the walk. A link or
// a mount root anywhere, the guarded folder itself included, fails.
Result<void> walk_guarded_folder(const std::filesystem::path& game_dir, std::string_view folder,
                                 const WalkTexts& texts, const FileIo& io,
                                 const std::function<Result<void>(const FoundFile&)>& visit);

// Nothing below instance/mods but listed files and leftovers.
Result<void> audit_mods(const std::filesystem::path& game_dir, const std::vector<Entry>& files,
                        const FsFault& fault = {});

// Nothing below runtime but listed files and leftovers; a manifest without
// any runtime entry passes without looking.
Result<void> audit_java_runtime(const std::filesystem::path& game_dir, const std::vector<Entry>& files,
                                const FsFault& fault = {});

// Nothing in the three script folders but listed files and leftovers; a
// folder that is not there is passed over.
Result<void> audit_scripts(const std::filesystem::path& game_dir, const std::vector<Entry>& files,
                           const FsFault& fault = {});

}  // namespace qv::pack
