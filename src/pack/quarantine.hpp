#pragma once
// Foreign mods are moved out of instance/mods before a launch into a run
// folder of their own below instance/mod-quarantine, with a journal line
// written and flushed before each move. Nothing is ever overwritten: the
// destination is checked first and the move itself refuses an existing name.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "pack/manifest.hpp"
#include "pack/pack_env.hpp"
#include "support/result.hpp"

namespace qv::pack {

inline constexpr std::string_view kQuarantineFolder = "instance/mod-quarantine";
inline constexpr std::string_view kQuarantineJournal = "moved-files.jsonl";

// One foreign file of the mods folder, in walk order.
struct ForeignMod {
    // Relative to the game folder, as display text.
    std::string relative_path;
    // Below the mods folder, exactly as the file system names it.
    std::string mods_path;
    // Relative to the game folder, exactly as the file system names it: what
    // is actually moved.
    std::string native_path;
};

// The journal line of one move, line feed included:
// {"destination":"<destination>","source":"<source>"}
Result<std::string> journal_line(std::string_view destination, std::string_view source);

// The message of a move that failed; the system's reason is not shown.
std::string foreign_move_error(const ForeignMod& mod);

// Moves every file below instance/mods that `files` does not list into a new
// run folder. With nothing foreign it changes nothing on disk.
Result<void> quarantine_foreign_mods(const std::filesystem::path& game_dir, const std::vector<Entry>& files,
                                     const FsFault& fault = {});

}  // namespace qv::pack
