/*
 * Formats log records as single text lines and sends each one to standard output, unless that is
 * switched off, and to one size-limited file. The time stamp and the text are made before the
 * mutex is taken; State::write_line() then does all the output under it, so lines from several
 * threads do not mix. Before each write it reopens a file whose name was removed and starts a new
 * one when the line would pass the limit. Copies of a sink share one State.
 */
#include "shell/log_sink.hpp"

#include "platform/folders.hpp"
#include "platform/paths.hpp"
#include "support/file_io.hpp"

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

UniqueFd open_log(const std::filesystem::path& file, bool truncate) {
    if (file.empty()) return UniqueFd();
    // O_APPEND puts each write at the current end of the file, even if another process writes to
    // it too. O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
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
    return UniqueFd(fd);
}

}  // namespace

std::string format_log_line(std::chrono::system_clock::time_point when, qv::log::Level level,
                            std::string_view target, std::string_view message) {
    // floor rounds towards the past also before 1970: half a second before the epoch becomes -1,
    // where a plain cast would give 0.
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
    (void)platform::make_private_dirs(dir);
    return dir;
}

struct LogSink::State {
    std::filesystem::path file;
    Options options;
    mutable std::mutex mutex;
    UniqueFd fd;

    // Called with the mutex held. Reopens a file that vanished under us.
    void ensure_file() {
        if (fd.valid()) {
            // A link count of 0 means the name was deleted while the descriptor stayed open, so
            // further lines would go to a file nobody can find. A renamed file keeps its count and
            // is still written to.
            struct stat st {};
            if (::fstat(fd.get(), &st) == 0 && st.st_nlink > 0) return;
            fd.reset();
        }
        fd = open_log(file, false);
    }

    void start_new_file() {
        fd.reset();
        ::unlink(file.c_str());
        fd = open_log(file, true);
    }

    // A broken target loses this line, nothing more.
    void write_line(std::string_view line) {
        std::lock_guard lock(mutex);
        if (options.to_stdout) (void)write_all(STDOUT_FILENO, line);
        ensure_file();
        if (!fd.valid()) return;
        struct stat st {};
        if (::fstat(fd.get(), &st) == 0) {
            const auto size = static_cast<std::uintmax_t>(st.st_size);
            // With a limit of 40000, a file of 39950 bytes and a line of 60 give 40010, so a new
            // file is started; exactly 40000 still fits. An empty file takes a line of any length,
            // so an oversized line is written rather than lost.
            if (size > 0 && size + line.size() > options.file_limit) {
                start_new_file();
                if (!fd.valid()) return;
            }
        }
        (void)write_all(fd.get(), line);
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
    // The callback holds a copy of the sink and with it the State, so the file stays usable after
    // the installed object is gone.
    qv::log::set_sink([self = *this](qv::log::Level level, std::string_view target, std::string_view message) {
        self.write(level, target, message);
    });
}

bool LogSink::file_open() const {
    std::lock_guard lock(state_->mutex);
    return state_->fd.valid();
}

const std::filesystem::path& LogSink::file() const { return state_->file; }

}  // namespace qv::shell
