#pragma once
// Starting child processes without a shell: one way for every child of the
// launcher (the game, the update helper, the report's checks, the opener).
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace qv::platform {

// The launcher's own environment as "NAME=value" entries.
std::vector<std::string> current_environment();
// `env` without any entry named `name` and, when `value` is given, with
// "name=value" added at the end.
std::vector<std::string> environment_with(std::vector<std::string> env, std::string_view name,
                                          const std::optional<std::string_view>& value);

enum class ProcessGroup {
    inherit,
    own_session,  // setsid: away from the launcher's terminal and group
    own_group,    // a group of its own, so it can be stopped with everything it started
};

// What a standard stream of the child is: one of these, or a descriptor of
// ours to pass in its place.
inline constexpr int kInheritStream = -1;
inline constexpr int kNullStream = -2;

struct ProcessSpec {
    std::filesystem::path program;  // a name without "/" is looked up in PATH when `search_path`
    bool search_path = false;
    std::vector<std::string> argv;  // argv[0] included
    std::vector<std::string> env;   // "NAME=value" entries, the child's whole environment
    std::optional<std::filesystem::path> cwd;
    ProcessGroup group = ProcessGroup::inherit;
    int stdin_fd = kNullStream;
    int stdout_fd = kNullStream;
    int stderr_fd = kNullStream;
    int umask = -1;  // the child's file-creation mask; -1 keeps ours, which is never touched
};

// Starts the program. The child gets the three standard streams and nothing
// else of ours, default signal handling with nothing blocked, and the group,
// folder and mask asked for. The pid, or why it could not start (an exec
// failure included: such a child is reaped before this returns). A NUL in
// any text is refused, as it would cut that text short.
Result<pid_t> spawn_process(const ProcessSpec& spec);

// Starts argv[0] (looked up in PATH) in a new session with the given
// arguments, our environment and null standard streams. The child is reaped
// in the background, so the caller never waits for it. The error is the
// system's text.
Result<void> spawn_detached(const std::vector<std::string>& argv);

struct CaptureLimits {
    std::chrono::nanoseconds time_limit{};
    std::chrono::nanoseconds poll_interval{};
    std::size_t kept_per_stream = 0;
};

struct Captured {
    enum class Outcome { not_started, finished, timed_out };
    Outcome outcome = Outcome::not_started;
    std::string out;  // the first bytes of each stream; the rest is read and dropped
    std::string err;
};

// Runs the program in a process group of its own with the null device as
// input and both output streams read by threads of their own, so it never
// blocks on a full pipe. Past the time limit the whole group is killed and
// nothing of the output is kept. Throws only when a reader thread cannot be
// started.
Captured run_captured(ProcessSpec spec, const CaptureLimits& limits);

}  // namespace qv::platform
