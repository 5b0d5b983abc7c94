#pragma once
// The account subsystem's shared state, alive for the whole process.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/records.hpp"
#include "platform/credential_store.hpp"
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

// One holding of the session lock, handed from the procedure that took it to
// the caller that goes on working under it. Moves; releases when destroyed.
class SessionLock {
public:
    // Waits for the lock.
    explicit SessionLock(std::shared_ptr<SessionSlot> slot);
    SessionLock(SessionLock&&) noexcept = default;
    // Lets go of this holding before taking over the other one.
    SessionLock& operator=(SessionLock&& other) noexcept {
        if (this != &other) {
            release();
            lock_ = std::move(other.lock_);
            slot_ = std::move(other.slot_);
        }
        return *this;
    }

    bool holds() const noexcept { return lock_.owns_lock(); }
    // The held session; only while the lock is held.
    std::optional<Session>& session() const noexcept { return slot_->session; }
    void release() noexcept {
        if (lock_.owns_lock()) lock_.unlock();
    }

private:
    std::shared_ptr<SessionSlot> slot_;  // outlives lock_: declared first
    std::unique_lock<std::mutex> lock_;
};

// The secrets a running game was handed (the broker key, the token on its
// command line), so that a report can take them out wherever they appear.
// The launch sets them and clears them when the game's resources go.
class GameSecrets {
public:
    void set(std::vector<std::string> values) {
        std::lock_guard lock(mutex_);
        values_ = std::move(values);
    }
    void clear() noexcept {
        std::lock_guard lock(mutex_);
        values_.clear();
    }
    std::vector<std::string> values() const {
        std::lock_guard lock(mutex_);
        return values_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> values_;
};

// Milliseconds since the Unix epoch by the system clock; 0 before 1970.
std::uint64_t system_now_ms();

class AuthState {
public:
    // Bounds every account request, and so every holder of the session lock.
    static constexpr std::chrono::milliseconds kRequestTimeout{12000};
    static constexpr std::string_view kServicePath = "/api/launcher/v1";

    // Builds the account-service client (no redirects, no user agent, the
    // given total time-out). Fails with "HTTP client", which ends start-up.
    // Without a credential store the desktop's Secret Service is used.
    static Result<std::shared_ptr<AuthState>> create(
        std::string base_address = std::string(settings::account_service_base()),
        std::chrono::milliseconds request_timeout = kRequestTimeout,
        std::shared_ptr<platform::CredentialStore> credentials = nullptr);

    AuthState(std::string base_address, std::shared_ptr<http::Client> client,
              std::shared_ptr<platform::CredentialStore> credentials = nullptr);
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
    // Where the saved sign-in lives. Never null.
    const std::shared_ptr<platform::CredentialStore> credentials;
    const std::shared_ptr<GameSecrets> game_secrets = std::make_shared<GameSecrets>();
    // Set once the start-up handshake has passed.
    std::atomic<bool> launcher_checked{false};
    // The wall clock of session expiry checks. Tests replace it before the
    // state is shared; nothing replaces it later.
    std::function<std::uint64_t()> clock = system_now_ms;

    std::uint64_t now_ms() const { return clock ? clock() : system_now_ms(); }
    // Takes the session lock, waiting while another task holds it.
    SessionLock lock_session() const { return SessionLock(session); }

private:
    std::string base_address_;
};

}  // namespace qv::auth
