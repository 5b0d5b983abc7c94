#pragma once
// The account subsystem's shared state, alive for the whole process.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "auth/records.hpp"
#include "support/http_client.hpp"
#include "support/result.hpp"
#include "support/settings.hpp"

namespace qv::auth {

// The held session with its one-holder lock. Whoever reads or replaces the
// session holds `mutex` for the whole operation, service requests included.
// Commands run on worker threads, so a blocking lock serves here.
struct SessionSlot {
    std::mutex mutex;
    std::optional<Session> session;
};

class AuthState {
public:
    // Bounds every account request, and so every holder of the session lock.
    static constexpr std::chrono::milliseconds kRequestTimeout{12000};
    static constexpr std::string_view kServicePath = "/api/launcher/v1";

    // Builds the account-service client (no redirects, no user agent, the
    // given total time-out). Fails with "HTTP client", which ends start-up.
    static Result<std::shared_ptr<AuthState>> create(
        std::string base_address = std::string(settings::kAccountServiceBase),
        std::chrono::milliseconds request_timeout = kRequestTimeout);

    AuthState(std::string base_address, std::shared_ptr<http::Client> client);
    AuthState(const AuthState&) = delete;
    AuthState& operator=(const AuthState&) = delete;

    // Scheme and host of the account service, no path, no trailing slash.
    const std::string& base_address() const noexcept { return base_address_; }
    // The base address followed by "/api/launcher/v1".
    std::string service_root() const;

    // Shared handles: tasks that outlive a command keep their own copy.
    const std::shared_ptr<SessionSlot> session;
    const std::shared_ptr<std::atomic<bool>> game_running;
    const std::shared_ptr<http::Client> client;
    // Set once the start-up handshake has passed.
    std::atomic<bool> launcher_checked{false};

private:
    std::string base_address_;
};

}  // namespace qv::auth
