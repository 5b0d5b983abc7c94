#pragma once
// The XDG base folders that stand in for the per-user known folders.
#include <filesystem>

namespace qv::platform {

// $XDG_DATA_HOME, else ~/.local/share. Relative values are ignored, as the
// base-directory rules ask. Each is empty when no home folder can be found.
std::filesystem::path data_home();
// $XDG_CACHE_HOME, else ~/.cache.
std::filesystem::path cache_home();
// $XDG_STATE_HOME, else ~/.local/state.
std::filesystem::path state_home();
// $HOME, else the password database entry of this user; empty when neither is absolute.
std::filesystem::path home_dir();

}  // namespace qv::platform
