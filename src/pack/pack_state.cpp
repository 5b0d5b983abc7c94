#include "pack/pack_state.hpp"

#include <nlohmann/json.hpp>

namespace qv::pack {

std::string serialize_pack_status(const PackStatus& s) {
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
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::shared_ptr<PackManager> PackManager::create() {
    auto job_lock = std::make_shared<std::mutex>();
    auto status = std::make_shared<StatusCell>();
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    return std::make_shared<PackManager>(PackManager{std::move(status), std::move(cancel), std::move(job_lock)});
}

PackStatus pack_status(const PackManager& manager) {
    std::lock_guard lock(manager.status->mutex);
    return manager.status->value;
}

std::string pack_status_reply(const PackManager& manager) { return serialize_pack_status(pack_status(manager)); }

}  // namespace qv::pack
