#pragma once
// Shared state of the pack subsystem: the status the page polls, the cancel
// flag and the job lock that serialises pack checks and launches.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qv::pack {

struct PackStatus {
    bool active = false;
    bool ready = false;
    bool cancelled = false;
    bool downloading = false;
    std::uint64_t checked = 0;
    std::uint64_t total = 0;
    std::uint64_t repaired = 0;
    std::uint64_t missing = 0;
    bool repair = false;
    std::string current;
    std::optional<std::string> error;

    bool operator==(const PackStatus&) const = default;
};

// Compact JSON in the field order above; `error` is null when absent.
std::string serialize_pack_status(const PackStatus& status);

struct StatusCell {
    std::mutex mutex;
    PackStatus value;
};

struct PackManager {
    std::shared_ptr<StatusCell> status;
    std::shared_ptr<std::atomic<bool>> cancel;
    // One holder at a time. Holders may sit on a worker thread across long work.
    std::shared_ptr<std::mutex> job_lock;

    // Built as the start-up sequence wants it: the job lock first, then the
    // status, then the cancel flag.
    static std::shared_ptr<PackManager> create();
};

PackStatus pack_status(const PackManager& manager);
std::string pack_status_reply(const PackManager& manager);

}  // namespace qv::pack
