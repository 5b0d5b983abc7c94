#pragma once
// Starting the update helper and the launchers it runs. Unlike the shared
// detached spawn, the child gets nothing of ours but an environment: standard
// streams on /dev/null and every other descriptor closed, so no lock or
// socket of the launcher outlives it in a child.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/result.hpp"

namespace qv::update {

enum class ProcessGroup {
    inherit,
    own_session,  // setsid: away from the launcher's terminal and group
    own_group,    // a group of its own, so it can be stopped with everything it started
};

struct SpawnSpec {
    std::filesystem::path program;  // run as is, never looked up in PATH
    std::vector<std::string> argv;  // argv[0] included
    std::optional<std::filesystem::path> cwd;
    std::vector<std::string> env;  // "NAME=value" entries
    ProcessGroup group = ProcessGroup::inherit;
};

// The child's pid, or the system's error text.
Result<pid_t> spawn_process(const SpawnSpec& spec);

// The current environment with `name` removed and, when `value` is given, set.
std::vector<std::string> environment_with(std::vector<std::string> env, const std::string& name,
                                          const std::optional<std::string>& value);
std::vector<std::string> current_environment();

}  // namespace qv::update
