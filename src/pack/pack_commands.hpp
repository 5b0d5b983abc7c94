#pragma once
// The pack commands' bodies, free of the shell: the start of a check or
// repair, and the task that runs the job and stores its outcome.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "pack/game_settings.hpp"
#include "pack/pack_env.hpp"
#include "pack/pack_state.hpp"
#include "pack/update_job.hpp"
#include "support/result.hpp"
#include "support/task.hpp"

namespace qv::pack {

inline constexpr std::string_view kJobFaultText = "Ошибка проверки сборки";

// How a job ended, as the check task sees it: its counts, its error text, or a fault.
using JobOutcome = task::Ending<UpdateCounts>;

// Stores a finished job's outcome in the status (the job is no longer active).
// An error counts as a stop when the stop flag is set at this moment.
void store_pack_outcome(StatusCell& status, const std::atomic<bool>& cancel, const JobOutcome& outcome);

struct PackStartInputs {
    const std::atomic<bool>* launcher_checked = nullptr;
    const std::atomic<bool>* game_running = nullptr;
    // The account's profile check for a repair: whether a nickname is still
    // needed, or the fetch's own error text.
    std::function<Result<bool>()> profile_needs_nickname;
    // Where the job runs.
    task::BlockingPool blocking;
    std::function<Result<GameSettings>()> game_settings = [] { return resolve_game_dir(); };
    std::function<std::string()> pack_source = [] { return default_pack_source(); };
    PackEnv env = PackEnv::standard();
};

// The start command: refuses in its fixed order, resets the status to a
// running job, clears the stop request and hands the job to the blocking
// pool. It answers at once; the job's own errors reach only the status.
Result<void> pack_start(PackManager& manager, bool repair, const PackStartInputs& inputs);

// The job as the blocking pool runs it: update_pack, then its one ending.
void run_pack_check_task(const std::filesystem::path& game_dir, const std::string& source, bool repair,
                         const task::CancelToken& cancel, StatusCell& status, const PackEnv& env,
                         task::EndOnce<UpdateCounts>& ending);

}  // namespace qv::pack
