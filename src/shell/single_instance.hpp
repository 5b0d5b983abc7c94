#pragma once
// Per-user single-instance guard. Runs before any toolkit is started.
//
// The first start takes an exclusive flock on "<identifier>.lock" in a private
// folder and listens on the Unix socket "<identifier>.sock" beside it. A later
// start finds the lock taken, connects, hands over its argument list and
// working folder, and must then exit at once. The lock dies with its process,
// so a killed primary never blocks a start: the next primary removes the
// stale socket before binding.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace qv::shell {

// How long a second start tries to reach a primary whose lock it sees.
inline constexpr std::chrono::milliseconds kReachTimeout{5000};
// Upper bound of one hand-over message (JSON body, without its length prefix).
inline constexpr std::size_t kMaxHandoverBytes = 1 << 20;

// $XDG_RUNTIME_DIR/quorvale, or /tmp/quorvale-<uid> when that is unset.
std::filesystem::path default_instance_folder();

class SingleInstance {
public:
    using Handover = std::function<void(std::vector<std::string> argv, std::string cwd)>;

    struct Outcome {
        std::unique_ptr<SingleInstance> primary;  // null: handed over, exit 0 now
        bool handed_over() const noexcept { return primary == nullptr; }
    };

    // Fails when the folder is unsafe (not ours, not 0700, a link), when the
    // lock or socket cannot be set up, or when another start holds the lock
    // but cannot be reached within `reach_timeout`.
    static qv::Result<Outcome> start(std::string_view identifier, const std::vector<std::string>& argv,
                                     const std::string& cwd,
                                     std::optional<std::filesystem::path> folder_override = std::nullopt,
                                     std::chrono::milliseconds reach_timeout = kReachTimeout);

    // Called on the guard's own listener thread for every hand-over, including
    // any that arrived before the callback was set.
    void set_handover(Handover handover);

    const std::filesystem::path& folder() const noexcept;

    // Stops listening, removes the socket and releases the lock.
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

private:
    struct Impl;
    explicit SingleInstance(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace qv::shell
