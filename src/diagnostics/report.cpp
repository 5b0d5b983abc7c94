/*
 * Gathers the contents of a diagnostic report and passes them to the archive writer.
 * qv_diagnostics first copies the session, the secrets and the pack status into one
 * CollectionInput, holding each lock only for its copy, and then moves that input to the blocking
 * pool. There the generated entries are built before the archive call, which also receives the
 * secrets so that they can be removed by value.
 */
#include "diagnostics/report.hpp"

#include <exception>

#include <nlohmann/json.hpp>

#include "diagnostics/archive.hpp"
#include "diagnostics/redact.hpp"
#include "platform/paths.hpp"
#include "support/settings.hpp"

namespace qv::diagnostics {
namespace {

constexpr std::string_view architecture() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__i386__)
    return "x86";
#else
    return "unknown";
#endif
}

}  // namespace

std::string account_summary(const std::optional<auth::Profile>& profile) {
    if (!profile) return std::string(kSignedOutText);
    nlohmann::ordered_json summary;
    summary["login"] = profile->login;
    summary["nickname"] = profile->needsNickname ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(profile->nickname);
    summary["uuid"] = profile->uuid;
    try {
        // dump throws on text that is not valid UTF-8; the summary then becomes empty instead of
        // failing the report.
        return summary.dump(2);
    } catch (const std::exception&) {
        return {};
    }
}

std::vector<ReportItem> collect_report_items(const CollectionInput& input, const DiagnosticsEnv& env) {
    std::vector<ReportItem> items;
    // The account entry goes in whatever the selection says, so even a report with every switch
    // off has one item.
    items.push_back({"account.json", input.account_summary});
    const Selection& s = input.selection;
    if (s.system) {
        items.push_back({"system.txt", "Quorvale " + std::string(settings::kVersion) + "\nOS " + std::string(platform::kOsName) +
                                           " / " + std::string(architecture()) + "\nGame directory: " +
                                           input.instance.string() + "\n"});
    }
    if (s.hardware) items.push_back({"hardware.txt", system_info()});
    if (s.network) items.push_back({"network.txt", check_network(env.network_targets)});
    if (s.java) {
        items.push_back({"java.txt", "Path: " + std::string(kJavaCommand) + "\nGame running: " +
                                         (input.game_running ? "true" : "false") + "\n" + java_version_check()});
    }
    if (s.pack) {
        std::string state;
        try {
            state = pack::pack_status_report(input.pack_status);
        } catch (const std::exception&) {
            // A failed status report still leaves a pack/state.json entry, only with empty
            // content.
            state.clear();
        }
        items.push_back({"pack/state.json", std::move(state)});
    }
    return items;
}

Result<std::string> collect_diagnostics(CollectionInput input, const DiagnosticsEnv& env) {
    std::vector<ReportItem> items = collect_report_items(input, env);
    const KnownSecrets secrets(input.secrets);
    return build_report_archive(input.instance, input.selection, input.comment, items, env.now(), secrets);
}

Result<std::string> qv_diagnostics(const auth::AuthState& auth, const pack::PackManager& manager, const Selection& selection,
                                   std::string comment, const DiagnosticsEnv& env, const task::BlockingPool& blocking) {
    CollectionInput input;
    {
        auto lock = auth.lock_session();
        const auto& session = lock.session();
        input.account_summary = account_summary(session ? std::optional<auth::Profile>(session->profile) : std::nullopt);
        // This assignment replaces the whole list, so it has to come before the loop that appends
        // the game secrets.
        if (session) input.secrets = {session->accessToken, session->refreshToken};
    }
    for (auto& value : auth.game_secrets->values()) input.secrets.push_back(std::move(value));
    input.instance = TRY(env.game_settings()).game_dir / "instance";
    input.game_running = auth.game_running->load();
    try {
        std::lock_guard lock(manager.status->mutex);
        // The status is copied under its mutex, so the slow collection later runs without blocking
        // whoever updates it.
        input.pack_status = manager.status->value;
    } catch (const std::exception&) {
        return fail(std::string(kPackStatusText));
    }
    input.comment = std::move(comment);
    input.selection = selection;
    try {
        // env is captured by reference, which holds only because this call waits for the task. The
        // lambda is mutable so that input can be moved out of it.
        return task::run_blocking(blocking, [input = std::move(input), &env]() mutable { return collect_diagnostics(std::move(input), env); });
    } catch (...) {
        return fail(std::string(kPreparationText));
    }
}

}  // namespace qv::diagnostics
