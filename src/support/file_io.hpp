#pragma once
// The one file layer: an owned descriptor, whole writes and flushes, opens
// that stay below a folder, moves that never replace, the temporary names of
// unfinished writes with their sweep, and a seam for the file-system faults
// that permissions cannot provoke (a full disk, a failed flush, a failed
// rename). Whole-file writes built on it are in support/atomic_file.hpp.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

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

// Writes every byte, repeating interrupted and short writes. 0 or an errno;
// a write that takes nothing gives EIO rather than a loop for ever. Only
// async-signal-safe calls.
int write_all(int fd, const void* data, std::size_t size) noexcept;
inline int write_all(int fd, std::string_view data) noexcept { return write_all(fd, data.data(), data.size()); }

// Flushes a file's data to the disk, repeating when interrupted. 0 or an
// errno. Only async-signal-safe calls.
int sync_file(int fd) noexcept;

// Flushes a folder's own entries to the disk; 0 or an errno.
int sync_dir(const std::filesystem::path& path);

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

// Whether `path` equals `base` or lies below it, comparing whole components.
// Both should be canonical.
bool path_within(const std::filesystem::path& path, const std::filesystem::path& base);

// Moves `from` to `to` but never over an existing name: EEXIST when `to`
// exists, even as a dangling link. 0 or an errno. File systems that cannot
// refuse atomically get a hard link and an unlink, which refuse the same way;
// where neither works the move fails rather than risk a replacement.
int rename_no_replace(int from_dir, const std::string& from, int to_dir, const std::string& to);

// `link` is asked before an installation shares the cache entry's blocks
// (a reflink); failing it makes the installation copy.
enum class FsOp { create, open, stat, read, write, sync, rename, mkdir, link };

// Called before each file operation with the path it touches; a non-zero
// errno makes the operation fail with it instead of running.
using FsFault = std::function<int(FsOp op, const std::string& path)>;

// Thin wrappers over the system calls of a job whose faults tests inject,
// each asking the fault seam first. They return 0 or an errno; `shown` is
// the path the seam is told.
class FileIo {
public:
    explicit FileIo(const FsFault& fault) : fault_(fault) {}

    Opened open_beneath(FsOp op, int dir_fd, std::string_view relative, int flags, mode_t mode, Links links,
                        const std::string& shown) const;
    // Reads up to `size` bytes; the count, or -1 with `error` set.
    long read(int fd, void* buffer, std::size_t size, const std::string& shown, int& error) const;
    int write_all(int fd, const void* data, std::size_t size, const std::string& shown) const;
    int sync(int fd, const std::string& shown) const;
    // Replaces `to` when it exists.
    int rename_at(int from_dir, const std::string& from, int to_dir, const std::string& to,
                  const std::string& shown) const;
    int fstat_size(int fd, std::uint64_t& size, bool& regular, const std::string& shown) const;
    // `created` receives each level made (see make_dirs_beneath).
    int make_dirs(int dir_fd, std::string_view relative, const std::string& shown,
                  std::vector<std::string>* created = nullptr) const;
    int inject(FsOp op, const std::string& shown) const { return fault_ ? fault_(op, shown) : 0; }

private:
    const FsFault& fault_;
};

// Nanoseconds since 1970-01-01 UTC in decimal; "0" before that date.
std::string time_stamp();

// The temporary name of an unfinished write of this process:
// `<name>.quor-partial-<pid>`, then "-" and `stamp` when one is given.
std::string partial_name(std::string_view name, std::string_view stamp = {});

// True when `name` has the form of `partial_name` (with nothing, or "-" with
// digits and "-", after the process id) and its process no longer runs
// (never for this process). A reused process id keeps a leftover until that
// process ends, which is the safe side.
bool partial_of_ended_job(std::string_view name);

// Deletes from the open folder every file whose name starts with `prefix`
// and that `partial_of_ended_job` names. Failures are passed over.
void remove_ended_partials(int dir_fd, std::string_view prefix = {});

// The same in the open folder and every folder below it on the same mount,
// never through a link, at most `depth` levels down.
void remove_ended_partials_below(int dir_fd, int depth);

}  // namespace qv
