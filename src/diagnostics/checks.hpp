#pragma once
// The measured sections of the report: external programs run with a time
// limit and captured output, and TCP reachability of the service hosts.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qv::diagnostics {

inline constexpr std::string_view kCheckUnavailableText = "Проверка недоступна";
inline constexpr std::string_view kCheckTimedOutText = "Проверка превысила 5 секунд";

// A program started from an argument vector, never through a shell.
struct CheckCommand {
    std::string program;            // looked up in PATH when it has no "/"
    std::vector<std::string> args;  // without the program itself
    std::vector<std::string> unset_env;
};

struct CheckLimits {
    std::chrono::nanoseconds time_limit = std::chrono::seconds(5);
    std::chrono::nanoseconds poll_interval = std::chrono::milliseconds(40);
    std::size_t kept_per_stream = 65536;
};

// The program's standard output then standard error, decoded and passed
// through the line rule; or one of the two fixed texts. Runs in a process
// group of its own that is killed as a whole at the time limit. Throws only
// when a reader thread cannot be started.
std::string run_timed_check(CheckCommand command, const CheckLimits& limits = {});

// Operating system, memory, processor, graphics devices and local disks.
std::string system_info();

struct NetworkTarget {
    std::string host;
    std::uint16_t port = 0;
};
// The game server, the account service and the content-delivery host.
std::vector<NetworkTarget> default_network_targets();
// One line per target: its name, the addresses found and whether TCP answers.
std::string check_network(const std::vector<NetworkTarget>& targets = default_network_targets(),
                          std::chrono::milliseconds connect_timeout = std::chrono::milliseconds(700));

// The Java command of the version check: the bare name, found through the
// program search path (never a runtime inside the game folder).
inline constexpr std::string_view kJavaCommand = "java";

// `java -version`, without the variables that could change what the JVM does.
std::string java_version_check();

}  // namespace qv::diagnostics
