/*
 * Picks per-user folders from absolute environment values, with the home folder as the base for
 * the defaults. No folder is created or checked for existence here.
 */
#include "platform/folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace qv::platform {
namespace {

std::filesystem::path from_env(const char* name, const char* fallback_below_home) {
    if (const char* value = std::getenv(name); value && *value) {
        std::filesystem::path p(value);
        if (p.is_absolute()) return p;
    }
    const auto home = home_dir();
    // An empty home is not joined, since that would give a relative path such as .cache, resolved
    // against the working folder.
    return home.empty() ? std::filesystem::path{} : home / fallback_below_home;
}

}  // namespace

std::filesystem::path home_dir() {
    if (const char* home = std::getenv("HOME"); home && *home == '/') return home;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it has no fixed size to suggest, hence the 16384 bytes.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/')
        return found->pw_dir;
    return {};
}

std::filesystem::path data_home() { return from_env("XDG_DATA_HOME", ".local/share"); }
std::filesystem::path cache_home() { return from_env("XDG_CACHE_HOME", ".cache"); }
std::filesystem::path state_home() { return from_env("XDG_STATE_HOME", ".local/state"); }

}  // namespace qv::platform
