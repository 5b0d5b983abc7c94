#pragma once
// Platform path constants and the file-system guards that keep paths taken
// from data inside their base folder.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/file_io.hpp"

struct stat;

namespace qv::platform {

// The private Java runtime inside the game folder, as relative texts with "/".
inline constexpr std::string_view kJavaRelative = "runtime/java/bin/java";
inline constexpr std::string_view kJvmLibraryRelative = "runtime/java/lib/server/libjvm.so";
inline constexpr std::string_view kJavaModulesRelative = "runtime/java/lib/modules";
inline constexpr std::string_view kAgentRelative = "runtime/authlib-injector.jar";
inline constexpr std::string_view kClasspathSeparator = ":";
inline constexpr std::string_view kOsName = "linux";

// The descriptor, the guarded opens and moves live in the file layer; the
// names stay reachable here.
using qv::kPrivateDirMode;
using qv::Links;
using qv::open_beneath;
using qv::open_dir;
using qv::Opened;
using qv::UniqueFd;
using qv::make_dirs_beneath;
using qv::path_within;
using qv::rename_no_replace;
using qv::sync_dir;

// Creates `path` with every missing parent, each new level owner-only;
// `created` receives the levels made, outermost first. 0 or an errno (an
// existing non-folder gives ENOTDIR).
int make_private_dirs(const std::filesystem::path& path, std::vector<std::filesystem::path>* created = nullptr);

// True when the path names a symbolic link or the root of another mount (the
// two things that can redirect a walk on Linux); nullopt when it cannot be
// queried. Never follows the last name.
std::optional<bool> is_link_or_mount(const std::filesystem::path& path);

// The real absolute path (links resolved); nullopt when it cannot be resolved.
std::optional<std::filesystem::path> canonical_path(const std::filesystem::path& path);

// What identifies a file and its last change: enough to tell afterwards
// whether it was replaced (another inode at its name) or written to.
struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modified_ns = 0;
    // Also moves when someone writes and then puts the modification time back.
    std::int64_t changed_ns = 0;

    bool same_file(const FileStamp& other) const noexcept {
        return device == other.device && inode == other.inode;
    }
    bool operator==(const FileStamp&) const = default;
};

// The stamp of what a stat call returned.
FileStamp stamp_from_stat(const struct stat& st);
// The stamp of an open file; nullopt when it cannot be read.
std::optional<FileStamp> stamp_of(int fd);
// The stamp of what a path names now, never following its last name.
std::optional<FileStamp> stamp_of_path(const std::filesystem::path& path);

enum class NodeKind {
    directory,
    // A symbolic link or the root of another mount: both lead a walk elsewhere.
    link,
    regular,
    // Pipes, sockets, devices.
    other,
};

// The kind of `name` inside the folder `dir_fd`, never following it.
// 0 or the errno of the query.
int node_kind_at(int dir_fd, const std::string& name, NodeKind& kind);

// Raises the soft limit of open descriptors to the hard limit. Checks that
// hold one descriptor per file need thousands of them.
void raise_open_file_limit();

}  // namespace qv::platform
