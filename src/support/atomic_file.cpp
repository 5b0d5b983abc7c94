#include "support/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <system_error>

#include "support/crypto.hpp"

namespace qv {
namespace {

std::string os_error(int err) { return std::generic_category().message(err); }

Error io_fail(std::string_view what, const std::filesystem::path& path, int err) {
    return fail(std::string(what) + " '" + path.string() + "': " + os_error(err));
}

// Closes on scope exit unless released; errors of a late close do not matter
// on failure paths.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes now and reports the result, which for written files can carry a
    // delayed write error.
    int close_checked() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd);  // no retry on EINTR: the descriptor is gone either way on Linux
    }

private:
    int fd_;
};

Result<void> check_path(const std::filesystem::path& target) {
    if (target.native().find('\0') != std::string::npos) return fail("path contains a NUL character");
    if (!target.has_filename()) return fail("path '" + target.string() + "' has no file name");
    return ok();
}

Result<void> write_all(int fd, std::string_view data, const std::filesystem::path& path) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return io_fail("cannot write", path, errno);
        }
        if (n == 0) return fail("cannot write '" + path.string() + "': no bytes accepted");
        done += static_cast<std::size_t>(n);
    }
    return ok();
}

Result<void> fsync_checked(int fd, const std::filesystem::path& path) {
    while (::fsync(fd) != 0) {
        if (errno == EINTR) continue;
        return io_fail("cannot flush", path, errno);
    }
    return ok();
}

// Writes, flushes and closes; the caller removes the file on failure.
Result<void> fill_and_close(Fd& fd, std::string_view data, const std::filesystem::path& path) {
    if (auto r = write_all(fd.get(), data, path); !r) return r;
    if (auto r = fsync_checked(fd.get(), path); !r) return r;
    if (fd.close_checked() != 0) return io_fail("cannot close", path, errno);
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
    return target.parent_path() / ("." + base + ".tmp-" + std::to_string(::getpid()) + "-" + to_hex_lower(salt));
}


int create_new(const std::filesystem::path& path, mode_t mode) {
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Fills the freshly created temporary file, renames it over the target and
// flushes the folder; removes the temporary file on every failure before the
// rename.
Result<void> replace_through(Fd& fd, const std::filesystem::path& temp, const std::filesystem::path& target,
                             std::string_view data) {
    auto written = fill_and_close(fd, data, temp);
    if (written.ok() && ::rename(temp.c_str(), target.c_str()) != 0) {
        written = io_fail("cannot replace", target, errno);
    }
    if (!written.ok()) {
        ::unlink(temp.c_str());
        return written;
    }

    // Make the rename itself durable.
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return io_fail("cannot open folder", folder, errno);
    while (::fsync(dir.get()) != 0) {
        if (errno == EINTR) continue;
        if (errno == EINVAL) break;  // file systems without folder flushes
        return io_fail("cannot flush folder", folder, errno);
    }
    return ok();
}

}  // namespace

Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view data, mode_t mode) {
    if (auto r = check_path(target); !r) return r;

    std::filesystem::path temp;
    int raw = -1;
    int err = 0;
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
    Fd fd(raw);
    return replace_through(fd, temp, target, data);
}

Result<void> write_file_atomic_via(const std::filesystem::path& target, const std::filesystem::path& temp,
                                   std::string_view data, mode_t mode) {
    if (auto r = check_path(target); !r) return r;
    if (auto r = check_path(temp); !r) return r;
    const int raw = create_new(temp, mode);
    if (raw < 0) return io_fail("cannot create temporary file", temp, errno);
    Fd fd(raw);
    return replace_through(fd, temp, target, data);
}

Result<void> write_file_exclusive(const std::filesystem::path& target, std::string_view data, mode_t mode) {
    if (auto r = check_path(target); !r) return r;
    const int raw = create_new(target, mode);
    if (raw < 0) return io_fail("cannot create", target, errno);

    Fd fd(raw);
    auto written = fill_and_close(fd, data, target);
    if (!written.ok()) ::unlink(target.c_str());
    return written;
}

Result<void> write_file_direct(const std::filesystem::path& target, std::string_view data, mode_t mode) {
    if (auto r = check_path(target); !r) return r;
    const int raw = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (raw < 0) return io_fail("cannot open", target, errno);
    Fd fd(raw);
    return fill_and_close(fd, data, target);
}

}  // namespace qv
