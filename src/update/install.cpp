/*
 * Turns an install plan into a job file and a running helper process, then asks the shell to exit.
 * install_update fills an UpdateJob, job_value makes it JSON, job_to_text makes that the file's
 * content, and the helper gets the file's path on its command line. The order matters: the job is
 * written before the helper starts, and the exit is requested only once it has started.
 */
#include "update/install.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <thread>

#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "support/atomic_file.hpp"
#include "support/crypto.hpp"
#include "support/json_strict.hpp"
#include "update/release_check.hpp"
#include "update/update_paths.hpp"

namespace qv::update {
namespace {

constexpr std::string_view kPrepareFailed = "Не удалось подготовить обновление";


}  // namespace

// The UTF-8 check comes first because nlohmann's dump() throws on invalid text by default, so
// job_to_text relies on values built here. `pid` is a number and needs no check.
std::optional<nlohmann::json> job_value(const UpdateJob& job) {
    const std::array<std::string, 7> texts = {job.backup.string(), job.cwd.string(),    job.health.string(), job.sha256,
                                              job.staged.string(), job.target.string(), job.version};
    for (const auto& text : texts)
        if (!is_valid_utf8(text)) return std::nullopt;
    // nlohmann::json keeps object members sorted by key.
    return nlohmann::json{
        {"backup", job.backup.string()}, {"cwd", job.cwd.string()},
        {"health", job.health.string()}, {"pid", job.pid},
        {"sha256", job.sha256},          {"staged", job.staged.string()},
        {"target", job.target.string()}, {"version", job.version},
    };
}

std::string job_to_text(const nlohmann::json& value) { return value.dump(); }

// 16 random bytes give 32 hex characters, so each install waits for a marker name of its own and a
// file left by an earlier one does not match it.
std::optional<std::string> new_marker_name() {
    std::array<std::uint8_t, 16> bytes{};
    if (!secure_random(bytes)) return std::nullopt;
    return std::string(kMarkerPrefix) + to_hex_lower(bytes) + std::string(kMarkerSuffix);
}

Error install_update(shell::App& app, const InstallPlan& plan) {
    emit_update_progress(app, "Устанавливаем обновление…", 100.0);

    const auto job_path = plan.folder / kJobName;
    const auto marker = new_marker_name();
    if (!marker) return fail("Ошибка ключа обновления");

    UpdateJob job;
    job.backup = plan.folder / kBackupName;
    job.health = plan.folder / *marker;
    job.pid = static_cast<std::uint32_t>(::getpid());
    job.sha256 = plan.release.sha256;
    job.staged = plan.pending;
    job.target = plan.executable;
    job.version = plan.release.version;
    std::error_code ec;
    // The error_code form reports a working folder that no longer exists as a failure instead of
    // throwing.
    job.cwd = std::filesystem::current_path(ec);
    if (ec) return fail("Не удалось получить рабочую папку");

    const auto value = job_value(job);
    if (!value) return fail(std::string(kPrepareFailed));
    if (!write_file_direct(job_path, job_to_text(*value)).ok()) return fail(std::string(kPrepareFailed));

    platform::ProcessSpec spec;
    spec.program = plan.helper_program;
    // argv[0] names the installed executable even if `helper_program`, the file really run, is
    // another path.
    spec.argv = {plan.executable.string(), std::string(kHelperSwitch), std::string(kJobPathSwitch), job_path.string()};
    spec.env = platform::current_environment();
    spec.group = platform::ProcessGroup::own_session;
    auto pid = platform::spawn_process(spec);
    if (!pid) return fail("Не удалось запустить установку обновления");
    // Nobody waits for the helper; this only keeps it from lingering as a
    // zombie should the launcher live on.
    std::thread([child = *pid] {
        int status = 0;
        // Only an interrupted wait is repeated; any other error ends the thread.
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();

    app.request_exit(0);
    return fail(std::string(kRestartingText));
}

}  // namespace qv::update
