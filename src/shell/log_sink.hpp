#pragma once
// The launcher's log sink: every level goes to standard output and to one
// size-limited file. A file that cannot be opened never stops the launcher;
// the lines then go to standard output only.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "support/log.hpp"

namespace qv::shell {

inline constexpr std::uintmax_t kLogFileLimit = 40000;
inline constexpr std::string_view kLogFileName = "quorvale.log";

// "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message\n", date and time in UTC.
std::string format_log_line(std::chrono::system_clock::time_point when, qv::log::Level level,
                            std::string_view target, std::string_view message);

// $XDG_STATE_HOME/quorvale/logs (default ~/.local/state/quorvale/logs). Missing
// folders are created with mode 0700; creation failures are left to the sink,
// which then keeps writing to standard output only.
std::filesystem::path default_log_dir();

class LogSink {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    struct Options {
        bool to_stdout = true;
        Clock clock;  // empty: the system clock
        std::uintmax_t file_limit = kLogFileLimit;
    };

    // Opens (or creates) `file` for appending. Never fails: see file_open().
    explicit LogSink(std::filesystem::path file);
    LogSink(std::filesystem::path file, Options options);

    // Formats and writes one line to every target. Thread-safe.
    void write(qv::log::Level level, std::string_view target, std::string_view message) const;

    // Registers this sink (sharing its state) with the log facade.
    void install() const;

    bool file_open() const;
    const std::filesystem::path& file() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace qv::shell
