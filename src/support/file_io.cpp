/*
 * Opens, creates, writes, renames and cleans up files, mostly relative to a folder descriptor.
 * open_beneath asks the kernel through openat2 and, once that call proves unavailable, walks the
 * path name by name; g_no_openat2 remembers this for the whole process. Errors travel as errno
 * values, returned or stored in Opened. The FileIo methods ask inject first: a non-zero answer
 * becomes the error and the real call is skipped. The last part names partial files after the
 * process that writes them and removes those whose process has ended.
 */
#include "support/file_io.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace qv {
namespace {

// Set once openat2 turned out to be missing (old kernel, or a sandbox that
// filters it); every later open uses the walk.
std::atomic<bool> g_no_openat2{false};

// "a//./b/" yields "a" and "b", and an empty text yields no names. ".." is kept so that callers
// can refuse it. The views point into the argument, which must outlive them.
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

// Asks the kernel which path an open descriptor stands for, with links already resolved. There is
// no answer when the /proc entry cannot be read.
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
    // All names are checked before anything is opened, so a refused path has no side effect.
    for (auto name : names) {
        if (name == "..") {
            out.error = EXDEV;
            return out;
        }
    }
    const bool no_links = links != Links::beneath;
    const int follow = no_links ? O_NOFOLLOW : 0;
    // The walk replaces and closes current at each step; working on a duplicate leaves the
    // caller's dir_fd open.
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
    // Written as i + 1 < size() because size() - 1 would wrap around for an empty list. The last
    // name is left out, as it is opened with the caller's own flags.
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        const std::string name(names[i]);
        int next = ::openat(current.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | follow);
        if (next >= 0 && crossed(next)) {
            ::close(next);
            out.error = EXDEV;
            return out;
        }
        if (next < 0) {
            // The error is stored before fstatat can change errno. ENOTDIR first counts as a link
            // and is put back when the name turns out to be something else.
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
    // With no names left, as for "" or ".", the base folder itself is opened.
    const std::string last = names.empty() ? std::string(".") : std::string(names.back());
    int fd = ::openat(current.get(), last.c_str(), flags | O_CLOEXEC | follow, mode);
    if (fd < 0) {
        out.error = errno;
        return out;
    }
    // Ownership passes to out before the checks below, so a refusal closes the descriptor through
    // reset.
    out.fd.reset(fd);
    if (crossed(fd)) {
        out.fd.reset();
        out.error = EXDEV;
        return out;
    }
    // Links were followed in this mode, so only the place finally reached tells whether the file
    // lies below the base. If either path cannot be read, the open is refused.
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

// The result of close is dropped. Passing the descriptor already held would close it and then keep
// its dead number.
void UniqueFd::reset(int fd) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

int UniqueFd::close() noexcept {
    if (fd_ < 0) return 0;
    int result = ::close(fd_);
    // Forgotten at once, since the number may soon be reused and a second close would hit someone
    // else's file.
    fd_ = -1;
    // The descriptor is gone even when close reports an error; EINTR is not a failure of the data.
    return result == 0 || errno == EINTR ? 0 : errno;
}

Opened open_beneath(int dir_fd, std::string_view relative, int flags, mode_t mode, Links links) {
    Opened out;
    // c_str() would end at the NUL, and a shorter path than the one given would be opened.
    if (relative.find('\0') != std::string_view::npos) {
        out.error = EINVAL;
        return out;
    }
    if (!g_no_openat2.load(std::memory_order_relaxed)) {
        // openat2 refuses an empty path, while "." opens the folder itself as the walk does.
        const std::string text = relative.empty() ? std::string(".") : std::string(relative);
        open_how how{};
        how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
        how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
        // The kernel itself refuses absolute paths and any ".." or link that would leave dir_fd,
        // with no gap between check and open. The two lines below tighten this: no links at all,
        // and for strict no mount crossing either.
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
        // Only these two errors suggest that the call itself is unavailable; others are real
        // answers about the path and go to the caller.
        if (out.error != ENOSYS && out.error != EPERM) return out;
        // Relaxed order is enough because the flag guards no other data; a thread that still sees
        // false just tries openat2 once more.
        g_no_openat2.store(true, std::memory_order_relaxed);
    }
    return open_by_walk(dir_fd, relative, flags, mode, links);
}

Opened open_dir(const std::filesystem::path& path) {
    Opened out;
    // O_PATH needs no read permission on the folder. The descriptor serves as a base for the *at
    // calls but cannot be listed or flushed.
    int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) out.error = errno;
    else out.fd.reset(fd);
    return out;
}

// Makes each missing folder in turn and steps into it. For "a/b/c" with "a" present, created
// receives "a/b" and "a/b/c". After an error it still holds the folders made so far, so a caller
// can undo them.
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
        // EEXIST from mkdirat does not say what is there. This open accepts only a real folder, so
        // a link or a file under that name stops the walk.
        int next = ::openat(current.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            // Saved before fstatat overwrites errno; a link is then reported as ELOOP, as in
            // open_by_walk.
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

int write_all(int fd, const void* data, std::size_t size) noexcept {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        // write may take only part of the data, so the loop moves on by what was accepted.
        const ssize_t put = ::write(fd, bytes, size);
        if (put < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // A write that takes nothing would loop for ever.
        if (put == 0) return EIO;
        bytes += put;
        size -= static_cast<std::size_t>(put);
    }
    return 0;
}

int sync_file(int fd) noexcept {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

int sync_dir(const std::filesystem::path& path) {
    // Opened for reading rather than with O_PATH, because fsync fails on an O_PATH descriptor.
    UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return errno;
    while (::fsync(dir.get()) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

// Compares whole names, so "/a/bc" is not within "/a/b", while "/a/b" is within itself. The test
// is on the text alone: links and ".." are not resolved, so callers should pass resolved paths.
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

int rename_no_replace(int from_dir, const std::string& from, int to_dir, const std::string& to) {
    if (from.find('\0') != std::string::npos || to.find('\0') != std::string::npos) return EINVAL;
    if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    const int error = errno;
    // EEXIST and other plain answers go straight back; only a missing RENAME_NOREPLACE or a
    // missing call leads to the fallback.
    if (error != EINVAL && error != ENOSYS) return error;
    // The file system has no atomic refusal; a new hard link cannot replace either.
    if (::linkat(from_dir, from.c_str(), to_dir, to.c_str(), 0) != 0) return errno == EPERM ? error : errno;
    // For a moment both names lead to the same file. If the old one cannot be removed, the new
    // link is taken back so that the call fails with the old state.
    if (::unlinkat(from_dir, from.c_str(), 0) != 0) {
        const int unlink_error = errno;
        ::unlinkat(to_dir, to.c_str(), 0);
        return unlink_error;
    }
    return 0;
}


Opened FileIo::open_beneath(FsOp op, int dir_fd, std::string_view relative, int flags, mode_t mode, Links links,
                            const std::string& shown) const {
    // The caller chooses op, so one open can be announced to inject as different kinds of
    // operation.
    if (int error = inject(op, shown)) {
        Opened out;
        out.error = error;
        return out;
    }
    return qv::open_beneath(dir_fd, relative, flags, mode, links);
}

// Returns the bytes read, which may be fewer than size, 0 at the end of the file, or -1 with the
// reason in error. After success error is 0, the value that inject returned.
long FileIo::read(int fd, void* buffer, std::size_t size, const std::string& shown, int& error) const {
    if ((error = inject(FsOp::read, shown)) != 0) return -1;
    while (true) {
        ssize_t got = ::read(fd, buffer, size);
        if (got >= 0) return static_cast<long>(got);
        if (errno == EINTR) continue;
        error = errno;
        return -1;
    }
}

int FileIo::write_all(int fd, const void* data, std::size_t size, const std::string& shown) const {
    if (int error = inject(FsOp::write, shown)) return error;
    return qv::write_all(fd, data, size);
}

int FileIo::sync(int fd, const std::string& shown) const {
    if (int error = inject(FsOp::sync, shown)) return error;
    return sync_file(fd);
}

int FileIo::rename_at(int from_dir, const std::string& from, int to_dir, const std::string& to,
                      const std::string& shown) const {
    if (int error = inject(FsOp::rename, shown)) return error;
    return ::renameat(from_dir, from.c_str(), to_dir, to.c_str()) == 0 ? 0 : errno;
}

int FileIo::fstat_size(int fd, std::uint64_t& size, bool& regular, const std::string& shown) const {
    if (int error = inject(FsOp::stat, shown)) return error;
    struct stat st{};
    if (::fstat(fd, &st) != 0) return errno;
    // size and regular are set only on success; after an error they keep the caller's values.
    size = static_cast<std::uint64_t>(st.st_size);
    regular = S_ISREG(st.st_mode);
    return 0;
}

int FileIo::make_dirs(int dir_fd, std::string_view relative, const std::string& shown,
                      std::vector<std::string>* created) const {
    if (int error = inject(FsOp::mkdir, shown)) return error;
    return make_dirs_beneath(dir_fd, relative, created);
}

std::string time_stamp() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    // A clock at or before the epoch gives "0", so the text holds digits only and fits the tail
    // that partial_of_ended_job accepts.
    return ns > 0 ? std::to_string(ns) : std::string("0");
}

namespace {

constexpr std::string_view kPartialMark = ".quor-partial-";

}  // namespace

// For "a.txt", stamp "17" and process 42 the result is "a.txt.quor-partial-42-17"; an empty stamp
// ends it at the process id. A stamp with anything but digits and "-" makes a name that
// partial_of_ended_job will not recognise.
std::string partial_name(std::string_view name, std::string_view stamp) {
    std::string out = std::string(name) + std::string(kPartialMark) + std::to_string(::getpid());
    if (!stamp.empty()) {
        out += '-';
        out += stamp;
    }
    return out;
}

bool partial_of_ended_job(std::string_view name) {
    // The last mark counts, since the original name may contain the mark itself. A name that
    // starts with it has no original name in front and is left alone.
    const auto at = name.rfind(kPartialMark);
    if (at == std::string_view::npos || at == 0) return false;
    std::string_view rest = name.substr(at + kPartialMark.size());
    // "42-17" splits into "42" and "-17". Without a "-" the whole rest is the process id and the
    // tail is empty.
    const std::string_view pid_text = rest.substr(0, rest.find('-'));
    const std::string_view tail = rest.substr(pid_text.size());
    if (tail.find_first_not_of("0123456789-") != std::string_view::npos) return false;
    long pid = 0;
    auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
    // The id must be a whole positive number: kill with 0 or a negative id addresses process
    // groups instead of one process.
    if (pid_text.empty() || ec != std::errc() || end != pid_text.data() + pid_text.size() || pid <= 0) return false;
    if (pid == static_cast<long>(::getpid())) return false;
    // Only "no such process" proves the job ended; EPERM means it runs as someone else.
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

namespace {

// Removes the ended leftovers of one folder; `folders` (when given) receives
// its sub-folders.
void sweep_folder(int dir_fd, std::string_view prefix, std::vector<std::string>* folders) {
    // A new descriptor is opened because closedir closes the one it was given, and dir_fd belongs
    // to the caller.
    const int listing = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return;
    DIR* dir = ::fdopendir(listing);
    if (dir == nullptr) {
        ::close(listing);
        return;
    }
    // Names are collected first and removed after the listing, so that deletions do not disturb
    // readdir.
    std::vector<std::string> ended;
    while (const dirent* item = ::readdir(dir)) {
        const std::string_view name(item->d_name);
        if (name == "." || name == "..") continue;
        // Some file systems report DT_UNKNOWN. Such a name is kept as a possible folder, and the
        // later open with O_DIRECTORY sorts out the rest.
        if (folders != nullptr && (item->d_type == DT_DIR || item->d_type == DT_UNKNOWN)) folders->emplace_back(name);
        if (name.substr(0, prefix.size()) != prefix) continue;
        if (item->d_type != DT_REG && item->d_type != DT_UNKNOWN) continue;
        if (partial_of_ended_job(name)) ended.emplace_back(name);
    }
    ::closedir(dir);
    // Without AT_REMOVEDIR this cannot remove a folder, which matters for names of unknown type.
    // Failures are ignored, and the file stays for a later sweep.
    for (const auto& name : ended) ::unlinkat(dir_fd, name.c_str(), 0);
}

}  // namespace

void remove_ended_partials(int dir_fd, std::string_view prefix) { sweep_folder(dir_fd, prefix, nullptr); }

void remove_ended_partials_below(int dir_fd, int depth) {
    struct stat self{};
    if (::fstat(dir_fd, &self) != 0) return;
    std::vector<std::string> folders;
    // At depth 0 no sub-folders are collected, which ends the recursion. The empty prefix matches
    // every name.
    sweep_folder(dir_fd, {}, depth > 0 ? &folders : nullptr);
    for (const auto& name : folders) {
        // O_NOFOLLOW keeps the sweep from leaving the tree through a link.
        UniqueFd sub(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub.valid()) continue;
        struct stat st{};
        // A folder on another device is a mount point and is skipped, so the sweep stays on the
        // file system it started on.
        if (::fstat(sub.get(), &st) != 0 || st.st_dev != self.st_dev) continue;
        remove_ended_partials_below(sub.get(), depth - 1);
    }
}

}  // namespace qv
