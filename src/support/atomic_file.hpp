#pragma once
// Whole-file writes that never leave a torn file behind.
#include <filesystem>
#include <string_view>
#include <sys/types.h>

#include "support/result.hpp"

namespace qv {

// Writes into a new temporary file beside the target (unique name, created
// exclusively with `mode` before the umask), flushes it, renames it over the
// target and flushes the folder. Any failure before the rename removes the
// temporary file and leaves the target as it was. A failure to flush the
// folder after the rename is still reported, although the target already
// holds the new data. Error texts are English diagnostics for logs; callers
// show their own texts.
Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view data, mode_t mode = 0600);

// The same with a temporary name chosen by the caller (it must lie in the
// target's folder). Fails without touching anything when a file of that name
// already exists.
Result<void> write_file_atomic_via(const std::filesystem::path& target, const std::filesystem::path& temp,
                                   std::string_view data, mode_t mode = 0600);

// Creates `target` as a new file (fails if anything exists under that name,
// links included), writes and flushes the data. On a failure after creation
// the partial file is removed.
Result<void> write_file_exclusive(const std::filesystem::path& target, std::string_view data, mode_t mode = 0600);

// Creates or truncates `target` in place and writes and flushes the data: for
// state files that are written directly rather than replaced.
Result<void> write_file_direct(const std::filesystem::path& target, std::string_view data, mode_t mode = 0644);

}  // namespace qv
