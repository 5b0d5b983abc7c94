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
    switch (outcome.kind) {
        case JobOutcome::Kind::fault:
            s.error = std::string(kJobFaultText);
            break;
        case JobOutcome::Kind::counts:
            s.missing = outcome.counts.missing;
            s.repaired = outcome.counts.repaired;
            s.ready = outcome.counts.missing == 0;
            s.current.clear();
            break;
        case JobOutcome::Kind::error:
            // A job stopped on request ends quietly, whatever error the stop caused.
            s.cancelled = cancel.load();
            if (!s.cancelled) s.error = outcome.error;
            break;
    }
}

void run_pack_check_task(const std::filesystem::path& game_dir, const std::string& source, bool repair,
                         std::shared_ptr<std::atomic<bool>> cancel, std::shared_ptr<StatusCell> status,
                         const PackEnv& env) {
    JobOutcome outcome;
    try {
        auto result = update_pack(game_dir, repair, source, *cancel, *status, env);
        if (result) {
            outcome.kind = JobOutcome::Kind::counts;
            outcome.counts = result.value();
        } else {
            outcome.kind = JobOutcome::Kind::error;
            outcome.error = result.error();
        }
    } catch (...) {
        outcome.kind = JobOutcome::Kind::fault;
    }
    store_pack_outcome(*status, *cancel, outcome);
}

Result<void> pack_start(PackManager& manager, bool repair, const PackStartInputs& inputs) {
    std::lock_guard job_lock(*manager.job_lock);

    if (inputs.launcher_checked == nullptr || !inputs.launcher_checked->load())
        return fail(std::string(kLauncherNotChecked));
    if (inputs.game_running != nullptr && inputs.game_running->load()) return fail(std::string(kGameRunning));
    if (repair) {
        if (!inputs.profile_needs_nickname) return fail(std::string(kNeedsNickname));
        auto needs = inputs.profile_needs_nickname();
        if (!needs) return std::move(needs).take_error();
        if (needs.value()) return fail(std::string(kNeedsNickname));
    }
    auto settings = inputs.game_settings();
    if (!settings) return std::move(settings).take_error();
    const std::string source = inputs.pack_source();

    {
        std::lock_guard lock(manager.status->mutex);
        if (manager.status->value.active) return fail(std::string(kAlreadyRunning));
        PackStatus reset;
        reset.active = true;
        reset.repair = repair;
        manager.status->value = std::move(reset);
    }
    manager.cancel->store(false);

    auto job = [game_dir = settings.value().game_dir, source, repair, cancel = manager.cancel,
                status = manager.status, env = inputs.env] {
        run_pack_check_task(game_dir, source, repair, cancel, status, env);
    };
    try {
        inputs.spawn_blocking(std::move(job));
    } catch (...) {
        // The job never started: it must not stay active for ever.
        store_pack_outcome(*manager.status, *manager.cancel, JobOutcome{});
    }
    return {};
}

}  // namespace qv::pack
