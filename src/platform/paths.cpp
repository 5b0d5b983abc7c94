#include "platform/paths.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>

#include <atomic>
#include <cerrno>
#include <iterator>
#include <string>
#include <vector>

namespace qv::platform {
namespace {

// Set once openat2 turned out to be missing (old kernel, or a sandbox that
// filters it); every later open uses the walk.
std::atomic<bool> g_no_openat2{false};

std::vector<std::string_view> split_names(std::string_view relative) {
    std::vector<std::string_view> names;
    std::size_t start = 0;
    while (start <= relative.size()) {
        std::size_t end = relative.find('/', start);
        if (end == std::string_view::npos) end = relative.size();
        std::string_view name = relative.substr(start, end - start);
        if (!name.empty() && name != ".") names.push_back(name);
        start = end + 1;
    }
    return names;
}

std::optional<std::filesystem::path> fd_path(int fd) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    if (ec) return std::nullopt;
    return target;
}

// The same promise as openat2 without it: one name at a time, no "..", and
// either no links at all or a final check that the result lies below.
Opened open_by_walk(int dir_fd, std::string_view relative, int flags, mode_t mode, Links links) {
    Opened out;
    if (!relative.empty() && relative.front() == '/') {
        out.error = EXDEV;
        return out;
    }
    auto names = split_names(relative);
    for (auto name : names) {
        if (name == "..") {
            out.error = EXDEV;
            return out;
        }
    }
    const bool no_links = links != Links::beneath;
    const int follow = no_links ? O_NOFOLLOW : 0;
    UniqueFd current(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
    if (!current.valid()) {
        out.error = errno;
        return out;
    }
    struct stat base_st{};
    if (links == Links::strict && ::fstat(dir_fd, &base_st) != 0) {
        out.error = errno;
        return out;
    }
    // Without openat2 a mount crossing shows as another device (bind mounts
    // of the same file system are not told apart here).
    auto crossed = [&](int fd) {
        struct stat st{};
        return links == Links::strict && (::fstat(fd, &st) != 0 || st.st_dev != base_st.st_dev);
    };
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        const std::string name(names[i]);
        int next = ::openat(current.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | follow);
        if (next >= 0 && crossed(next)) {
            ::close(next);
            out.error = EXDEV;
            return out;
        }
        if (next < 0) {
            out.error = errno == ENOTDIR && no_links ? ELOOP : errno;
            // O_NOFOLLOW with O_PATH opens the link itself; O_DIRECTORY then fails with ENOTDIR.
            struct stat st{};
            if (out.error == ELOOP && ::fstatat(current.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                !S_ISLNK(st.st_mode))
                out.error = ENOTDIR;
            return out;
        }
        current.reset(next);
    }
    const std::string last = names.empty() ? std::string(".") : std::string(names.back());
    int fd = ::openat(current.get(), last.c_str(), flags | O_CLOEXEC | follow, mode);
    if (fd < 0) {
        out.error = errno;
        return out;
    }
    out.fd.reset(fd);
    if (crossed(fd)) {
        out.fd.reset();
        out.error = EXDEV;
        return out;
    }
    if (links == Links::beneath) {
        auto base = fd_path(dir_fd);
        auto got = fd_path(fd);
        if (!base || !got || !path_within(*got, *base)) {
            out.fd.reset();
            out.error = EXDEV;
        }
    }
    return out;
}

}  // namespace

void UniqueFd::reset(int fd) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

int UniqueFd::close() noexcept {
    if (fd_ < 0) return 0;
    int result = ::close(fd_);
    fd_ = -1;
    // The descriptor is gone even when close reports an error; EINTR is not a failure of the data.
    return result == 0 || errno == EINTR ? 0 : errno;
}

Opened open_beneath(int dir_fd, std::string_view relative, int flags, mode_t mode, Links links) {
    Opened out;
    if (relative.find('\0') != std::string_view::npos) {
        out.error = EINVAL;
        return out;
    }
    if (!g_no_openat2.load(std::memory_order_relaxed)) {
        const std::string text = relative.empty() ? std::string(".") : std::string(relative);
        open_how how{};
        how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
        how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        if (links != Links::beneath) how.resolve |= RESOLVE_NO_SYMLINKS;
        if (links == Links::strict) how.resolve |= RESOLVE_NO_XDEV;
        for (int attempt = 0; attempt < 8; ++attempt) {
            long fd = ::syscall(SYS_openat2, dir_fd, text.c_str(), &how, sizeof how);
            if (fd >= 0) {
                out.fd.reset(static_cast<int>(fd));
                return out;
            }
            out.error = errno;
            // A rename racing the lookup; the kernel asks for a retry.
            if (out.error != EAGAIN && out.error != EINTR) break;
        }
        if (out.error != ENOSYS && out.error != EPERM) return out;
        g_no_openat2.store(true, std::memory_order_relaxed);
    }
    return open_by_walk(dir_fd, relative, flags, mode, links);
}

Opened open_dir(const std::filesystem::path& path) {
    Opened out;
    int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) out.error = errno;
    else out.fd.reset(fd);
    return out;
}

int make_dirs_beneath(int dir_fd, std::string_view relative, std::vector<std::string>* created) {
    if (relative.find('\0') != std::string_view::npos) return EINVAL;
    if (!relative.empty() && relative.front() == '/') return EXDEV;
    UniqueFd current(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
    if (!current.valid()) return errno;
    std::string made;
    for (auto name_view : split_names(relative)) {
        if (name_view == "..") return EXDEV;
        const std::string name(name_view);
        if (!made.empty()) made += '/';
        made += name;
        if (::mkdirat(current.get(), name.c_str(), kPrivateDirMode) == 0) {
            if (created != nullptr) created->push_back(made);
        } else if (errno != EEXIST) {
            return errno;
        }
        int next = ::openat(current.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            int error = errno;
            struct stat st{};
            if (::fstatat(current.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
                return ELOOP;
            return error;
        }
        current.reset(next);
    }
    return 0;
}

int make_private_dirs(const std::filesystem::path& path, std::vector<std::filesystem::path>* created) {
    if (path.empty()) return ENOENT;
    std::filesystem::path level;
    for (const auto& part : path) {
        level /= part;
        if (part.empty() || part == "." || !part.has_filename() || level == level.root_path()) continue;
        if (::mkdir(level.c_str(), kPrivateDirMode) == 0) {
            if (created != nullptr) created->push_back(level);
        } else if (errno != EEXIST) {
            return errno;
        }
    }
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return errno;
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

int sync_dir(const std::filesystem::path& path) {
    UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return errno;
    while (::fsync(dir.get()) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

std::optional<bool> is_link_or_mount(const std::filesystem::path& path) {
    struct statx sx{};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE, &sx) != 0) {
        return std::nullopt;
    }
    if (S_ISLNK(sx.stx_mode)) return true;
    if ((sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
        return (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    }
    // Older kernels: a mount root sits on another device than its parent.
    struct stat self{};
    struct stat parent{};
    if (::lstat(path.c_str(), &self) != 0) return std::nullopt;
    if (::stat((path / "..").c_str(), &parent) != 0) return std::nullopt;
    return self.st_dev != parent.st_dev;
}

bool path_within(const std::filesystem::path& path, const std::filesystem::path& base) {
    auto p = path.begin();
    for (auto b = base.begin(); b != base.end(); ++b) {
        // A trailing separator shows up as an empty last element.
        if (b->empty() && std::next(b) == base.end()) break;
        if (p == path.end() || *p != *b) return false;
        ++p;
    }
    return true;
}

std::optional<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
    std::error_code ec;
    auto out = std::filesystem::canonical(path, ec);
    if (ec) return std::nullopt;
    return out;
}

namespace {

std::int64_t nanoseconds(const timespec& t) {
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
        mount_root = ::makedev(sx.stx_dev_major, sx.stx_dev_minor) != parent.st_dev;
    }
    if (mount_root) kind = NodeKind::link;
    else if (type == S_IFDIR) kind = NodeKind::directory;
    else if (type == S_IFREG) kind = NodeKind::regular;
    else kind = NodeKind::other;
    return 0;
}

int rename_no_replace(int from_dir, const std::string& from, int to_dir, const std::string& to) {
    if (from.find('\0') != std::string::npos || to.find('\0') != std::string::npos) return EINVAL;
    if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    const int error = errno;
    if (error != EINVAL && error != ENOSYS) return error;
    // The file system has no atomic refusal; a new hard link cannot replace either.
    if (::linkat(from_dir, from.c_str(), to_dir, to.c_str(), 0) != 0) return errno == EPERM ? error : errno;
    if (::unlinkat(from_dir, from.c_str(), 0) != 0) {
        const int unlink_error = errno;
        ::unlinkat(to_dir, to.c_str(), 0);
        return unlink_error;
    }
    return 0;
}

void raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    if (limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace qv::platform
