/*
 * Starts a pack check or repair in the background and records how it ended. pack_start tests the
 * preconditions, marks the status active and queues the job; the job's outcome then passes through
 * EndOnce to store_pack_outcome, which clears the mark. The status cell and cancel token are
 * shared with the job, and this code changes the status only under its mutex.
 */
#include "pack/pack_commands.hpp"

#include <exception>
#include <mutex>

namespace qv::pack {
namespace {

constexpr std::string_view kLauncherNotChecked = "Сначала завершите проверку лаунчера";
constexpr std::string_view kGameRunning = "Завершите игру перед проверкой сборки";
constexpr std::string_view kNeedsNickname = "Сначала выберите игровой ник.";
constexpr std::string_view kAlreadyRunning = "Проверка уже выполняется";

}  // namespace

void store_pack_outcome(StatusCell& status, const std::atomic<bool>& cancel, const JobOutcome& outcome) {
    std::lock_guard lock(status.mutex);
    auto& s = status.value;
    s.active = false;
    s.downloading = false;
    switch (outcome.state(cancel.load())) {
        case task::State::succeeded:
            s.missing = outcome.value().missing;
            s.repaired = outcome.value().repaired;
            // A check can succeed and still find files missing, so success alone does not make the
            // pack ready.
            s.ready = outcome.value().missing == 0;
            s.current.clear();
            break;
        case task::State::cancelled:
            // A job stopped on request ends quietly, whatever error the stop caused.
            s.cancelled = true;
            break;
        default:
            if (outcome.faulted()) {
                s.error = std::string(kJobFaultText);
            } else {
                s.cancelled = false;
                s.error = outcome.error();
            }
            break;
    }
}

void run_pack_check_task(const std::filesystem::path& game_dir, const std::string& source, bool repair,
                         const task::CancelToken& cancel, StatusCell& status, const PackEnv& env,
                         task::EndOnce<UpdateCounts>& ending) {
    ending.end(task::run_to_end<UpdateCounts>([&] { return update_pack(game_dir, repair, source, *cancel, status, env); }));
}

Result<void> pack_start(PackManager& manager, bool repair, const PackStartInputs& inputs) {
    // Held for the whole call, so two starts cannot interleave between the checks and the
    // queueing.
    std::lock_guard job_lock(*manager.job_lock);

    // A missing flag counts as not checked and blocks the start, while a missing game_running flag
    // below counts as not running.
    if (inputs.launcher_checked == nullptr || !inputs.launcher_checked->load())
        return fail(std::string(kLauncherNotChecked));
    if (inputs.game_running != nullptr && inputs.game_running->load()) return fail(std::string(kGameRunning));
    if (repair) {
        if (!inputs.profile_needs_nickname) return fail(std::string(kNeedsNickname));
        if (TRY(inputs.profile_needs_nickname())) return fail(std::string(kNeedsNickname));
    }
    const GameSettings settings = TRY(inputs.game_settings());
    const std::string source = inputs.pack_source();

    {
        // Taken only after the callbacks above have returned, so they never run under the status
        // mutex.
        std::lock_guard lock(manager.status->mutex);
        if (manager.status->value.active) return fail(std::string(kAlreadyRunning));
        PackStatus reset;
        reset.active = true;
        reset.repair = repair;
        manager.status->value = std::move(reset);
    }
    // Must follow the active test: a refused second start would otherwise erase a stop request
    // meant for the running job.
    manager.cancel.clear();

    // The job ends exactly once: with its outcome, or as a fault when the
    // pool never runs it, so the status never stays active.
    auto ending = std::make_shared<task::EndOnce<UpdateCounts>>(
        [status = manager.status, cancel = manager.cancel](const JobOutcome& outcome) {
            store_pack_outcome(*status, *cancel, outcome);
        });
    // Captures copies and shared handles, since the job can outlive this call and its inputs.
    auto job = [game_dir = settings.game_dir, source, repair, cancel = manager.cancel,
                status = manager.status, env = inputs.env, ending = std::move(ending)] {
        run_pack_check_task(game_dir, source, repair, cancel, *status, env, *ending);
    };
    task::spawn_blocking(inputs.blocking, std::move(job));
    return {};
}

}  // namespace qv::pack
