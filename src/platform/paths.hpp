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

struct stat;

namespace qv::platform {

// The private Java runtime inside the game folder, as relative texts with "/".
inline constexpr std::string_view kJavaRelative = "runtime/java/bin/java";
inline constexpr std::string_view kJvmLibraryRelative = "runtime/java/lib/server/libjvm.so";
inline constexpr std::string_view kJavaModulesRelative = "runtime/java/lib/modules";
inline constexpr std::string_view kAgentRelative = "runtime/authlib-injector.jar";
inline constexpr std::string_view kClasspathSeparator = ":";
inline constexpr std::string_view kOsName = "linux";

// An owned descriptor, closed on destruction.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    int release() noexcept {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) noexcept;
    // Closes now and reports the close's errno (0 when it went well).
    int close() noexcept;

private:
    int fd_ = -1;
};

// A descriptor, or the errno of the failed call.
struct Opened {
    UniqueFd fd;
    int error = 0;
    bool ok() const noexcept { return fd.valid(); }
};

enum class Links {
    // No symbolic link anywhere on the way, the last name included.
    refuse,
    // Links are followed while they stay below the base folder.
    beneath,
    // As refuse, and no mount point may be crossed either (the root of
    // another mount leads a walk elsewhere just as a link does).
    strict,
};

// Opens `relative` below the folder `dir_fd` with openat2 and
// RESOLVE_BENEATH: absolute paths and ".." that climbs out are refused
// (EXDEV), and with Links::refuse so is every link (ELOOP); Links::strict
// also refuses a mount crossing (EXDEV). Kernels without
// openat2 get an equivalent walk one name at a time. O_CLOEXEC is always
// added. A NUL inside `relative` gives EINVAL.
Opened open_beneath(int dir_fd, std::string_view relative, int flags, mode_t mode = 0, Links links = Links::refuse);

// Opens a folder by path for use as `dir_fd` above (O_PATH, close-on-exec).
Opened open_dir(const std::filesystem::path& path);

// Every folder the launcher makes for itself is the owner's alone: files the
// game writes there (logs, crash reports) may hold secrets.
inline constexpr mode_t kPrivateDirMode = 0700;

// Creates every missing folder of `relative` below `dir_fd`, one level at a
// time, never through a link, each new one owner-only. `created` receives
// the relative path of each level this call made, outermost first. 0 or the
// errno of the failing step.
int make_dirs_beneath(int dir_fd, std::string_view relative, std::vector<std::string>* created = nullptr);

// Creates `path` with every missing parent, each new level owner-only;
// `created` receives the levels made, outermost first. 0 or an errno (an
// existing non-folder gives ENOTDIR).
int make_private_dirs(const std::filesystem::path& path, std::vector<std::filesystem::path>* created = nullptr);

// Flushes a folder's own entries to the disk; 0 or an errno.
int sync_dir(const std::filesystem::path& path);

// True when the path names a symbolic link or the root of another mount (the
// two things that can redirect a walk on Linux); nullopt when it cannot be
// queried. Never follows the last name.
std::optional<bool> is_link_or_mount(const std::filesystem::path& path);

// Whether `path` equals `base` or lies below it, comparing whole components.
// Both should be canonical.
bool path_within(const std::filesystem::path& path, const std::filesystem::path& base);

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

// Moves `from` to `to` but never over an existing name: EEXIST when `to`
// exists, even as a dangling link. 0 or an errno. File systems that cannot
// refuse atomically get a hard link and an unlink, which refuse the same way;
// where neither works the move fails rather than risk a replacement.
int rename_no_replace(int from_dir, const std::string& from, int to_dir, const std::string& to);

// Raises the soft limit of open descriptors to the hard limit. Checks that
// hold one descriptor per file need thousands of them.
void raise_open_file_limit();

}  // namespace qv::platform
