/*
 * Turns the job status into JSON for polling and reports, and updates its progress under the
 * mutex. The reply formats a copy rather than the live status. A stop request sets only the cancel
 * token, which a job tests through check_cancelled.
 */
#include "pack/pack_state.hpp"

#include <nlohmann/json.hpp>

namespace qv::pack {

namespace {

nlohmann::ordered_json to_json(const PackStatus& s) {
    nlohmann::ordered_json j;
    j["active"] = s.active;
    j["ready"] = s.ready;
    j["cancelled"] = s.cancelled;
    j["downloading"] = s.downloading;
    j["checked"] = s.checked;
    j["total"] = s.total;
    j["repaired"] = s.repaired;
    j["missing"] = s.missing;
    j["repair"] = s.repair;
    j["current"] = s.current;
    j["error"] = s.error ? nlohmann::ordered_json(*s.error) : nlohmann::ordered_json(nullptr);
    return j;
}

}  // namespace

std::string pack_status_json(const PackStatus& s) {
    // Indent -1 keeps the text on one line. The replace handler turns invalid UTF-8, say in
    // `current`, into U+FFFD, where the default handler would throw.
    return to_json(s).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string pack_status_report(const PackStatus& s, int indent) {
    // A negative indent would make dump write compact text, so it becomes 0, which still breaks
    // lines.
    return to_json(s).dump(indent < 0 ? 0 : indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::shared_ptr<PackManager> PackManager::create() {
    auto job_lock = std::make_shared<std::mutex>();
    auto status = std::make_shared<StatusCell>();
    task::CancelToken cancel;
    return std::make_shared<PackManager>(PackManager{std::move(status), std::move(cancel), std::move(job_lock)});
}

PackStatus pack_status(const PackManager& manager) { return manager.status->copy(); }

std::string pack_status_reply(const PackManager& manager) { return pack_status_json(pack_status(manager)); }

void set_pack_status(StatusCell& status, std::uint64_t checked, std::uint64_t repaired, std::uint64_t total,
                     std::string_view current, bool downloading) {
    // One lock spans all five writes, so a reader under the same mutex cannot pair a new count
    // with an old name.
    std::lock_guard lock(status.mutex);
    status.value.checked = checked;
    status.value.repaired = repaired;
    status.value.total = total;
    status.value.current.assign(current);
    status.value.downloading = downloading;
}

Result<void> check_cancelled(const std::atomic<bool>& cancel) {
    if (cancel.load()) return fail(std::string(kStoppedText));
    return {};
}

void pack_cancel(PackManager& manager) { manager.cancel.request(); }

}  // namespace qv::pack
