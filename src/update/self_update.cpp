/*
 * Runs the start-up release check from the service reply to the install. A release description is
 * fetched and validated against the publisher key and origin before its version is compared with
 * the running one. An older release ends the check, an equal one leads to a hash of the
 * executable, and a newer or differing one goes on to the guards, the download and the install.
 * Two environment variables carry state from an earlier helper run into this process, and both are
 * consulted before anything is downloaded.
 */
#include "update/self_update.hpp"

#include <cstdlib>
#include <filesystem>

#include "auth/records.hpp"
#include "auth/service_request.hpp"
#include "pack/manifest.hpp"
#include "support/json_strict.hpp"
#include "support/log.hpp"
#include "support/task.hpp"
#include "update/helper.hpp"
#include "update/install.hpp"
#include "update/semver.hpp"

namespace qv::update {
namespace {

constexpr std::string_view kLogTarget = "quorvale::update";

// Exceptions thrown by the pool or by the hashing end here as an ordinary failure, so the caller
// deals with a Result alone. The path is captured by value, so the job holds its own copy.
Result<std::string> hash_on_pool(shell::App& app, const std::filesystem::path& path) {
    try {
        return task::run_blocking(app.runtime().blocking_pool(), [path] { return hash_launcher_file(path); });
    } catch (...) {
        return fail("Не удалось проверить лаунчер");
    }
}

bool failed_before(const std::string& version) {
    const char* value = std::getenv(kFailedEnv);
    if (value == nullptr) return false;
    const std::string_view text(value);
    // The match is on the exact text: after a failed "1.2.0", a release named "1.2.0+1" is still
    // tried.
    return is_valid_utf8(text) && text == version;
}

// Started by the helper as a fresh install whose health marker is not written
// yet: the helper is still watching this process, and leaving now would make
// it restore the previous launcher over whatever else got installed.
bool own_install_unconfirmed() {
    const char* value = std::getenv(kHealthEnv);
    if (value == nullptr || value[0] == '\0') return false;
    std::error_code ec;
    // With an error code, exists() answers false instead of throwing, so a marker that can't be
    // looked up counts as not written and the install is put off.
    return !std::filesystem::exists(std::filesystem::path(value), ec);
}

}  // namespace

Result<void> run_self_update(shell::App& app, auth::AuthState& auth) {
    return run_self_update(app, auth, UpdateOptions{});
}

Result<void> run_self_update(shell::App& app, auth::AuthState& auth, const UpdateOptions& options) {
    emit_update_progress(app, "Проверяем версию лаунчера…", std::nullopt);
    // Runs before the request, so leftovers are cleared even when the service can't be reached. A
    // failed path lookup just skips the clean-up here; further down it ends the update.
    if (auto executable = options.executable_path(); executable && executable->has_parent_path())
        remove_stale_update_copies(executable->parent_path(), executable->filename());

    const nlohmann::json reply = TRY(auth::service_request(auth, http::Method::Get, options.release_path));
    auto release = auth::read_release(reply);
    if (!release) return fail("Некорректный manifest обновления");
    const std::vector<std::uint8_t> key = TRY(pack::publisher_key(options.publisher_key));
    const SemVer version = TRY(validate_release(release.value(), key, options.origin));

    const auto running = parse_semver(options.running_version);
    if (!running) return fail("Некорректная версия обновления");  // a build constant; never happens
    // A release ranked below the running version counts as up to date, so this check doesn't
    // downgrade.
    if (compare_versions(version, *running)) {
        emit_update_progress(app, kUpToDateText, 100.0);
        return {};
    }
    // Equality includes build metadata. The hash then separates an intact executable from a
    // damaged one, and a mismatch falls through to the same install path as a newer release.
    if (version == *running) {
        auto executable = options.executable_path();
        if (!executable) return fail("Не удалось найти лаунчер");
        if (TRY(hash_on_pool(app, executable.value())) == release->sha256) {
            emit_update_progress(app, kUpToDateText, 100.0);
            return {};
        }
        log::info(kLogTarget, "the running executable differs from its release; installing it again");
    }

    // Both guards stand ahead of the download: a version that failed is refused with an error,
    // while an unconfirmed install returns success and leaves the release for a later start.
    if (failed_before(release->version)) return fail(std::string(kFailedVersionText));
    if (own_install_unconfirmed()) {
        log::info(kLogTarget, "launcher " + release->version + " waits for the next start: this one is not confirmed yet");
        return {};
    }

    auto executable = options.executable_path();
    if (!executable) return fail("Не удалось найти лаунчер");
    const auto folder = executable->parent_path();
    if (folder.empty() || !executable->has_filename()) return fail("Не удалось найти папку лаунчера");

    log::info(kLogTarget, "downloading launcher " + release->version);
    auto pending = download_release(app, release.value(), folder, options.download);
    if (!pending) {
        log::warn(kLogTarget, "update download failed: " + pending.error());
        return std::move(pending).take_error();
    }

    InstallPlan plan{release.value(), executable.value(), folder, pending.value(), options.helper_program};
    auto outcome = install_update(app, plan);
    log::info(kLogTarget, "update install: " + outcome.text);
    return outcome;
}

}  // namespace qv::update
