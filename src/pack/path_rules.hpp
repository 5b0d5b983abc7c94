#pragma once
// Guards for paths that arrive as data: a manifest path must stay a plain
// path below the game folder, and private folders are made one proven level
// at a time.
#include <filesystem>
#include <string_view>

#include "support/result.hpp"

namespace qv::pack {

// The game folder joined with `manifest_path` (not canonicalised), or the
// fixed text of the first rule it breaks. Reads the file system only.
Result<std::filesystem::path> validate_pack_path(const std::filesystem::path& game_dir,
                                                 std::string_view manifest_path);

// The rules of a manifest path that need no file system: split, top and
// instance folders, per-name rules, device names.
Result<void> check_pack_path_text(std::string_view manifest_path);

// Creates the missing levels from `base` down to `target` (written with
// `base` as its leading part) and proves each one is a real folder inside
// `base`.
Result<void> ensure_safe_dir(const std::filesystem::path& base, const std::filesystem::path& target);

}  // namespace qv::pack
