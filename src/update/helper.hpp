#pragma once
// The update helper: the launcher executable started with
//   --update-helper -JobPath <job file>
// once the launcher has handed over an install. It waits for the launcher to
// end, checks the staged file, keeps a backup, moves the new executable into
// place, starts it and waits for its health marker; without a confirmation it
// rolls back and restarts the previous executable with QUORVALE_FAILED_UPDATE.
// The one-line outcome goes to update-result.log beside the executable.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace qv::update {

struct HelperTimings {
    std::chrono::milliseconds launcher_wait{30000};  // for the old launcher to end
    int health_rounds = 120;
    std::chrono::milliseconds health_pause{250};
    std::chrono::milliseconds stop_wait{10000};  // for a stopped replacement to end
    int restore_attempts = 40;
    std::chrono::milliseconds restore_pause{250};
    // Told the name of each step as the helper reaches it; the launcher
    // leaves it empty. Crash tests kill the helper from here.
    std::function<void(std::string_view step)> at_step;
};

// Removes the temporary copies that a helper killed while copying left in
// `folder`: ".<name>.tmp-<pid>-<n>" for the executable's and the backup's
// names, unless the process <pid> still runs.
void remove_stale_update_copies(const std::filesystem::path& folder, const std::filesystem::path& executable_name);

// A helper killed while it copied the backup back leaves the version that
// failed at the install path and a restore record beside it. Finishes such a
// restore for the launcher at `executable`: copies the backup over it, drops
// the record and writes the log line the helper would have written. Returns
// the failed version when it restored something; nullopt when there was
// nothing to finish or the copy failed (the record then stays).
std::optional<std::string> finish_interrupted_restore(const std::filesystem::path& executable);

// At a launcher start, before anything else: finishes an interrupted restore
// and then runs the restored launcher in this process's place, with
// QUORVALE_FAILED_UPDATE set as the helper would have started it. Returns
// when there was nothing to finish or that could not be done.
void resume_interrupted_restore(char** argv);

// Runs the whole helper for one job file; returns the process exit code:
// 0 once the update is confirmed, 1 on every failure.
int run_update_helper(const std::filesystem::path& job_path, const HelperTimings& timings = {});

// The exit code when argv asks for the helper (then the helper has run), else
// nullopt and nothing happened. Call it first in main, before any toolkit,
// log or single-instance code.
std::optional<int> maybe_run_update_helper(int argc, char** argv, const HelperTimings& timings = {});

}  // namespace qv::update
