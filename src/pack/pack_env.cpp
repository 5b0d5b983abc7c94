#include "pack/pack_env.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <signal.h>

#include <cerrno>
#include <charconv>

#include "pack/game_settings.hpp"
#include "support/settings.hpp"

#include <string>
#include <vector>

namespace qv::pack {

PackEnv PackEnv::standard() {
    PackEnv env;
    env.publisher_key_text = std::string(settings::kPublisherKey);
    env.builtin_source = default_pack_source();
    env.server_id = std::string(settings::kServerIdentity);
    return env;
}

platform::Opened FileIo::open_beneath(FsOp op, int dir_fd, std::string_view relative, int flags, mode_t mode,
                                      platform::Links links, const std::string& shown) const {
    if (int error = inject(op, shown)) {
        platform::Opened out;
        out.error = error;
        return out;
    }
    return platform::open_beneath(dir_fd, relative, flags, mode, links);
}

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
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t put = ::write(fd, bytes, size);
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

int FileIo::sync(int fd, const std::string& shown) const {
    if (int error = inject(FsOp::sync, shown)) return error;
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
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
    size = static_cast<std::uint64_t>(st.st_size);
    regular = S_ISREG(st.st_mode);
    return 0;
}

int FileIo::make_dirs(int dir_fd, std::string_view relative, const std::string& shown,
                      std::vector<std::string>* created) const {
    if (int error = inject(FsOp::mkdir, shown)) return error;
    return platform::make_dirs_beneath(dir_fd, relative, created);
}

std::string time_stamp() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return ns > 0 ? std::to_string(ns) : std::string("0");
}

}  // namespace qv::pack

namespace qv::pack {

bool partial_of_ended_job(std::string_view name) {
    constexpr std::string_view kMark = ".quor-partial-";
    const auto at = name.rfind(kMark);
    if (at == std::string_view::npos || at == 0) return false;
    std::string_view rest = name.substr(at + kMark.size());
    const std::string_view pid_text = rest.substr(0, rest.find('-'));
    const std::string_view tail = rest.substr(pid_text.size());
    if (tail.find_first_not_of("0123456789-") != std::string_view::npos) return false;
    long pid = 0;
    auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
    if (pid_text.empty() || ec != std::errc() || end != pid_text.data() + pid_text.size() || pid <= 0) return false;
    if (pid == static_cast<long>(::getpid())) return false;
    // Only "no such process" proves the job ended; EPERM means it runs as someone else.
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

namespace {

// Removes the ended leftovers of one folder; `folders` (when given) receives
// its sub-folders.
void sweep_folder(int dir_fd, std::string_view prefix, std::vector<std::string>* folders) {
    const int listing = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return;
    DIR* dir = ::fdopendir(listing);
    if (dir == nullptr) {
        ::close(listing);
        return;
    }
    std::vector<std::string> ended;
    while (const dirent* item = ::readdir(dir)) {
        const std::string_view name(item->d_name);
        if (name == "." || name == "..") continue;
        if (folders != nullptr && (item->d_type == DT_DIR || item->d_type == DT_UNKNOWN)) folders->emplace_back(name);
        if (name.substr(0, prefix.size()) != prefix) continue;
        if (item->d_type != DT_REG && item->d_type != DT_UNKNOWN) continue;
        if (partial_of_ended_job(name)) ended.emplace_back(name);
    }
    ::closedir(dir);
    for (const auto& name : ended) ::unlinkat(dir_fd, name.c_str(), 0);
}

}  // namespace

void remove_ended_partials(int dir_fd, std::string_view prefix) { sweep_folder(dir_fd, prefix, nullptr); }

void remove_ended_partials_below(int dir_fd, int depth) {
    struct stat self{};
    if (::fstat(dir_fd, &self) != 0) return;
    std::vector<std::string> folders;
    sweep_folder(dir_fd, {}, depth > 0 ? &folders : nullptr);
    for (const auto& name : folders) {
        platform::UniqueFd sub(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub.valid()) continue;
        struct stat st{};
        if (::fstat(sub.get(), &st) != 0 || st.st_dev != self.st_dev) continue;
        remove_ended_partials_below(sub.get(), depth - 1);
    }
}

}  // namespace qv::pack
