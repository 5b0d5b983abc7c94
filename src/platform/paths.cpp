/*
 * Creates folder chains, classifies names and takes file stamps through system calls, reporting
 * their failures as an errno or nullopt. Both mount checks follow one plan: ask statx for the
 * mount-root attribute, and compare device numbers when it is not reported. The stamp functions
 * all end in stamp_from_stat, so a stamp taken from a descriptor can be compared with one taken
 * from a path.
 */
#include "platform/paths.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>

#include <cerrno>
#include <string>
#include <vector>

namespace qv::platform {

int make_private_dirs(const std::filesystem::path& path, std::vector<std::filesystem::path>* created) {
    if (path.empty()) return ENOENT;
    std::filesystem::path level;
    for (const auto& part : path) {
        level /= part;
        // For "/a/b/" the parts are "/", "a", "b" and an empty one; only /a and /a/b reach mkdir.
        if (part.empty() || part == "." || !part.has_filename() || level == level.root_path()) continue;
        if (::mkdir(level.c_str(), kPrivateDirMode) == 0) {
            if (created != nullptr) created->push_back(level);
        } else if (errno != EEXIST) {
            // Levels made before the failure stay on disk, and `created` already lists them, so a
            // caller can undo them.
            return errno;
        }
    }
    // EEXIST also comes back for a plain file, so the end result is checked. stat follows links,
    // so a link to a folder passes.
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return errno;
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

std::optional<bool> is_link_or_mount(const std::filesystem::path& path) {
    struct statx sx{};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE, &sx) != 0) {
        return std::nullopt;
    }
    if (S_ISLNK(sx.stx_mode)) return true;
    // A clear attribute bit means "not a mount root" only when the mask says the attribute is
    // supported.
    if ((sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
        return (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    }
    // Older kernels: a mount root sits on another device than its parent.
    struct stat self{};
    struct stat parent{};
    if (::lstat(path.c_str(), &self) != 0) return std::nullopt;
    // The kernel resolves "..", and at "/" that is "/" itself, so the root folder compares equal
    // and gives false here.
    if (::stat((path / "..").c_str(), &parent) != 0) return std::nullopt;
    return self.st_dev != parent.st_dev;
}

std::optional<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
    std::error_code ec;
    auto out = std::filesystem::canonical(path, ec);
    if (ec) return std::nullopt;
    return out;
}

namespace {

std::int64_t nanoseconds(const timespec& t) {
    // Widened before multiplying; 2 s and 5 ns become 2000000005.
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + static_cast<std::int64_t>(t.tv_nsec);
}

}  // namespace

FileStamp stamp_from_stat(const struct stat& st) {
    FileStamp stamp;
    stamp.device = static_cast<std::uint64_t>(st.st_dev);
    stamp.inode = static_cast<std::uint64_t>(st.st_ino);
    stamp.size = static_cast<std::int64_t>(st.st_size);
    stamp.modified_ns = nanoseconds(st.st_mtim);
    stamp.changed_ns = nanoseconds(st.st_ctim);
    return stamp;
}

std::optional<FileStamp> stamp_of(int fd) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return stamp_from_stat(st);
}

std::optional<FileStamp> stamp_of_path(const std::filesystem::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return stamp_from_stat(st);
}

int node_kind_at(int dir_fd, const std::string& name, NodeKind& kind) {
    // c_str() ends at the first NUL, so the query would otherwise describe a shorter, different
    // name.
    if (name.find('\0') != std::string::npos) return EINVAL;
    struct statx sx{};
    if (::statx(dir_fd, name.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE, &sx) != 0) return errno;
    const mode_t type = sx.stx_mode & S_IFMT;
    if (type == S_IFLNK) {
        kind = NodeKind::link;
        return 0;
    }
    bool mount_root = false;
    if ((sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
        mount_root = (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    } else if (type == S_IFDIR) {
        // Older kernels: a mount root sits on another device than its folder.
        struct stat parent{};
        if (::fstat(dir_fd, &parent) != 0) return errno;
        // `dir_fd` is the parent, so no ".." lookup is needed; statx splits the device number,
        // which makedev joins for the comparison.
        mount_root = ::makedev(sx.stx_dev_major, sx.stx_dev_minor) != parent.st_dev;
    }
    if (mount_root) kind = NodeKind::link;
    else if (type == S_IFDIR) kind = NodeKind::directory;
    else if (type == S_IFREG) kind = NodeKind::regular;
    else kind = NodeKind::other;
    return 0;
}

void raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    // Raising the soft limit up to the hard one needs no privilege. If setrlimit fails, the old
    // limit simply stays.
    if (limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace qv::platform
