#pragma once
// Guards for paths that arrive as data: a manifest path must stay a plain
// path below the game folder, and private folders are made one proven level
// at a time.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/paths.hpp"
#include "support/result.hpp"

namespace qv::pack {

// The game folder joined with `manifest_path` (not canonicalised), or the
// fixed text of the first rule it breaks. Reads the file system only.
Result<std::filesystem::path> validate_pack_path(const std::filesystem::path& game_dir,
                                                 std::string_view manifest_path);

// The game folder of one job, opened once. `validate` gives what
// `validate_pack_path` gives, but a path whose names are all plain folders on
// the game folder's own mount costs one openat2 instead of a walk of every
// prefix; anything else (a link, a mount, an odd error) takes the full walk
// for its exact refusal text.
class PackPaths {
public:
    explicit PackPaths(std::filesystem::path game_dir);
    const std::filesystem::path& game_dir() const noexcept { return game_dir_; }
    // The open game folder, or -1 when it could not be opened.
    int fd() const noexcept { return fd_.get(); }
    Result<std::filesystem::path> validate(std::string_view manifest_path) const;
    // For a manifest path whose text is already checked and whose open under
    // Links::strict failed with `open_error`: the refusal of the path rules,
    // if they refuse it.
    Result<void> refusal_after_open(std::string_view manifest_path, int open_error) const;

    // For many paths in one folder: the folder (the part of a checked
    // manifest path before its last "/") opened once under Links::strict,
    // then `validate_in` for each path below it, with the verdict `validate`
    // gives for a path whose text passed.
    platform::Opened open_folder(std::string_view folder) const;
    Result<void> validate_in(const platform::Opened& folder, std::string_view manifest_path) const;

private:
    std::filesystem::path game_dir_;
    platform::UniqueFd fd_;
};

// The rules of a manifest path that need no file system: split, top and
// instance folders, per-name rules, device names.
Result<void> check_pack_path_text(std::string_view manifest_path);

// The folders (relative, "/"-separated) below which every manifest path lies.
std::vector<std::string> pack_roots();

// Creates the missing levels from `base` down to `target` (written with
// `base` as its leading part) and proves each one is a real folder inside
// `base`.
Result<void> ensure_safe_dir(const std::filesystem::path& base, const std::filesystem::path& target);

}  // namespace qv::pack
