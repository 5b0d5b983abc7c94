#pragma once
// Shared state of the pack subsystem: the status the page polls, the cancel
// flag and the job lock that serialises pack checks and launches.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"
#include "support/task.hpp"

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
std::string pack_status_json(const PackStatus& status);
// The same members one per line, indented by `indent` spaces, for the report.
std::string pack_status_report(const PackStatus& status, int indent = 2);

// What a job reports when the page asked it to stop.
inline constexpr std::string_view kStoppedText = "Операция остановлена";

using StatusCell = task::StatusCell<PackStatus>;

struct PackManager {
    std::shared_ptr<StatusCell> status;
    task::CancelToken cancel;
    // One holder at a time. Holders may sit on a worker thread across long work.
    std::shared_ptr<std::mutex> job_lock;

    // Built as the start-up sequence wants it: the job lock first, then the
    // status, then the cancel flag.
    static std::shared_ptr<PackManager> create();
};

PackStatus pack_status(const PackManager& manager);
std::string pack_status_reply(const PackManager& manager);

// Progress of a running job: touches only these five fields.
void set_pack_status(StatusCell& status, std::uint64_t checked, std::uint64_t repaired, std::uint64_t total,
                     std::string_view current, bool downloading);

// The stop check every step of a job makes.
Result<void> check_cancelled(const std::atomic<bool>& cancel);

// The page's stop request: only the flag changes; the job notices it later.
void pack_cancel(PackManager& manager);

}  // namespace qv::pack
