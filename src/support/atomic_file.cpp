/*
 * Writes whole files by three routes: a temporary file renamed over the target, a new file that
 * must not exist yet, and an overwrite in place. Each public function checks its paths, opens a
 * descriptor and hands it to fill_and_close, directly or through replace_through. Errors travel
 * back as Result values, and no state is kept between calls.
 */
#include "support/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <system_error>

#include "support/crypto.hpp"
#include "support/file_io.hpp"

namespace qv {
namespace {

std::string os_error(int err) { return std::generic_category().message(err); }

Error io_fail(std::string_view what, const std::filesystem::path& path, int err) {
    return fail(std::string(what) + " '" + path.string() + "': " + os_error(err));
}

Result<void> check_path(const std::filesystem::path& target) {
    // The system calls take c_str(), which ends at the first NUL, so such a path would reach
    // another file than the one given.
    if (target.native().find('\0') != std::string::npos) return fail("path contains a NUL character");
    // "dir/" ends here, since its file name is empty.
    if (!target.has_filename()) return fail("path '" + target.string() + "' has no file name");
    return ok();
}

// Writes, flushes and closes; the caller removes the file on failure.
Result<void> fill_and_close(UniqueFd& fd, std::string_view data, const std::filesystem::path& path) {
    if (const int err = write_all(fd.get(), data)) {
        if (err == EIO) return fail("cannot write '" + path.string() + "': no bytes accepted");
        return io_fail("cannot write", path, err);
    }
    // The flush comes before the close, and so before any rename; otherwise a crash could leave
    // the target's name on data that never reached the disk.
    if (const int err = sync_file(fd.get())) return io_fail("cannot flush", path, err);
    // Closed by hand because UniqueFd::reset drops the result of close, and a late write error may
    // show up only here.
    if (const int err = fd.close()) return io_fail("cannot close", path, err);
    return ok();
}

std::filesystem::path temp_name_beside(const std::filesystem::path& target) {
    // Keep well under NAME_MAX even for long target names.
    std::string base = target.filename().string().substr(0, 64);
    std::array<std::uint8_t, 8> salt{};
    if (!secure_random(salt)) {
        // Uniqueness still comes from O_EXCL and the retry loop.
        salt = {};
    }
    // The file lies in the target's folder because rename cannot cross file systems. With a
    // 7-digit process id the longest name is 1 + 64 + 5 + 7 + 1 + 16 = 94 bytes.
    return target.parent_path() / ("." + base + ".tmp-" + std::to_string(::getpid()) + "-" + to_hex_lower(salt));
}


int create_new(const std::filesystem::path& path, mode_t mode) {
    int fd = -1;
    do {
        // O_EXCL refuses any existing name, a dangling link included. A failure comes back as -1
        // with the reason in errno, so callers must read errno before other calls change it.
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Fills the freshly created temporary file, renames it over the target and
// flushes the folder; removes the temporary file on every failure before the
// rename.
Result<void> replace_through(UniqueFd& fd, const std::filesystem::path& temp, const std::filesystem::path& target,
                             std::string_view data) {
    auto written = fill_and_close(fd, data, temp);
    if (written.ok() && ::rename(temp.c_str(), target.c_str()) != 0) {
        written = io_fail("cannot replace", target, errno);
    }
    // A failed rename leaves the temporary file in place, so it is removed just like one that
    // could not be filled.
    if (!written.ok()) {
        ::unlink(temp.c_str());
        return written;
    }

    // Make the rename itself durable.
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return io_fail("cannot open folder", folder, errno);
    const int err = sync_file(dir.get());
    // EINVAL: file systems without folder flushes.
    if (err != 0 && err != EINVAL) return io_fail("cannot flush folder", folder, err);
    return ok();
}

}  // namespace

Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view data, mode_t mode) {
    if (auto r = check_path(target); !r) return r;

    std::filesystem::path temp;
    int raw = -1;
    int err = 0;
    // Only a name clash (EEXIST) leads to another try; other errors end the loop at once. After 16
    // clashes EEXIST is what gets reported.
    for (int attempt = 0; attempt < 16 && raw < 0; ++attempt) {
        temp = temp_name_beside(target);
        raw = create_new(temp, mode);
        err = errno;
        if (raw < 0 && err != EEXIST) break;
    }
    if (raw < 0) {
        const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
        return io_fail("cannot create a temporary file in", folder, err);
    }
    UniqueFd fd(raw);
    return replace_through(fd, temp, target, data);
}

Result<void> write_file_atomic_via(const std::filesystem::path& target, const std::filesystem::path& temp,
                                   std::string_view data, mode_t mode) {
    if (auto r = check_path(target); !r) return r;
    if (auto r = check_path(temp); !r) return r;
    // Tried once only: the caller picked the name, so a clash is an error and the file already
    // there stays untouched.
    const int raw = create_new(temp, mode);
    if (raw < 0) return io_fail("cannot create temporary file", temp, errno);
    UniqueFd fd(raw);
    return replace_through(fd, temp, target, data);
}

Result<void> write_file_exclusive(const std::filesystem::path& target, std::string_view data, mode_t mode) {
    if (auto r = check_path(target); !r) return r;
    const int raw = create_new(target, mode);
    if (raw < 0) return io_fail("cannot create", target, errno);

    UniqueFd fd(raw);
    auto written = fill_and_close(fd, data, target);
    // Reached only after create_new made the file, so a file that existed before is not removed.
    if (!written.ok()) ::unlink(target.c_str());
    return written;
}

Result<void> write_file_direct(const std::filesystem::path& target, std::string_view data, mode_t mode) {
    if (auto r = check_path(target); !r) return r;
    // The mode counts only when this call creates the file; an existing one keeps its permissions
    // and is emptied before the first byte is written.
    const int raw = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (raw < 0) return io_fail("cannot open", target, errno);
    UniqueFd fd(raw);
    return fill_and_close(fd, data, target);
}

}  // namespace qv
