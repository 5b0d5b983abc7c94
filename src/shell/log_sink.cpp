#include "shell/log_sink.hpp"

#include "platform/folders.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv::shell {
namespace {

void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // a broken target loses this line, nothing more
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

int open_log(const std::filesystem::path& file, bool truncate) {
    if (file.empty()) return -1;
    int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW;
    if (truncate) flags |= O_TRUNC;
    int fd;
    do {
        fd = ::open(file.c_str(), flags, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0 && fd <= STDERR_FILENO) {
        // Started with a standard stream closed: keep the file off that number,
        // or "standard output" lines would land in it twice.
        const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        ::close(fd);
        fd = moved;
    }
    return fd;
}

// An absolute path from the environment, or empty.
// mkdir -p where every folder it has to make gets mode 0700.
void make_private_dirs(const std::filesystem::path& dir) {
    std::filesystem::path partial;
    for (const auto& part : dir) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return;
    }
}

}  // namespace

std::string format_log_line(std::chrono::system_clock::time_point when, qv::log::Level level,
                            std::string_view target, std::string_view message) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(when);
    const std::time_t t = std::chrono::system_clock::to_time_t(seconds);
    std::tm utc{};
    ::gmtime_r(&t, &utc);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "[%04d-%02d-%02d][%02d:%02d:%02d]", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    const std::string_view name = qv::log::level_name(level);
    std::string line;
    line.reserve(std::char_traits<char>::length(stamp) + target.size() + name.size() + message.size() + 8);
    line += stamp;
    line += '[';
    line += target;
    line += "][";
    line += name;
    line += "] ";
    line += message;
    line += '\n';
    return line;
}

std::filesystem::path default_log_dir() {
    const std::filesystem::path base = platform::state_home();
    if (base.empty()) return {};
    auto dir = base / "quorvale" / "logs";
    make_private_dirs(dir);
    return dir;
}

struct LogSink::State {
    std::filesystem::path file;
    Options options;
    mutable std::mutex mutex;
    int fd = -1;

    ~State() {
        if (fd >= 0) ::close(fd);
    }

    // Called with the mutex held. Reopens a file that vanished under us.
    void ensure_file() {
        if (fd >= 0) {
            struct stat st {};
            if (::fstat(fd, &st) == 0 && st.st_nlink > 0) return;
            ::close(fd);
        }
        fd = open_log(file, false);
    }

    void start_new_file() {
        ::close(fd);
        ::unlink(file.c_str());
        fd = open_log(file, true);
    }

    void write_line(std::string_view line) {
        std::lock_guard lock(mutex);
        if (options.to_stdout) write_all(STDOUT_FILENO, line);
        ensure_file();
        if (fd < 0) return;
        struct stat st {};
        if (::fstat(fd, &st) == 0) {
            const auto size = static_cast<std::uintmax_t>(st.st_size);
            if (size > 0 && size + line.size() > options.file_limit) {
                start_new_file();
                if (fd < 0) return;
            }
        }
        write_all(fd, line);
    }
};

LogSink::LogSink(std::filesystem::path file) : LogSink(std::move(file), Options{}) {}

LogSink::LogSink(std::filesystem::path file, Options options) : state_(std::make_shared<State>()) {
    state_->file = std::move(file);
    state_->options = std::move(options);
    std::lock_guard lock(state_->mutex);
    state_->fd = open_log(state_->file, false);
}

void LogSink::write(qv::log::Level level, std::string_view target, std::string_view message) const {
    const auto now = state_->options.clock ? state_->options.clock() : std::chrono::system_clock::now();
    state_->write_line(format_log_line(now, level, target, message));
}

void LogSink::install() const {
    qv::log::set_sink([self = *this](qv::log::Level level, std::string_view target, std::string_view message) {
        self.write(level, target, message);
    });
}

bool LogSink::file_open() const {
    std::lock_guard lock(state_->mutex);
    return state_->fd >= 0;
}

const std::filesystem::path& LogSink::file() const { return state_->file; }

}  // namespace qv::shell
