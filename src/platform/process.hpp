#pragma once
// Starting child processes without a shell.
#include <spawn.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "support/result.hpp"

namespace qv::platform {

// Initialises spawn attributes with `flags` plus a clean signal state for
// the child: nothing blocked and SIGPIPE back to its default.
void init_spawn_attributes(posix_spawnattr_t& attr, short flags);

// Starts argv[0] (looked up in PATH) in a new session with the given
// arguments and our environment. The child is reaped in the background, so
// the caller never waits for it. The error is the system's text.
Result<void> spawn_detached(const std::vector<std::string>& argv);

}  // namespace qv::platform
