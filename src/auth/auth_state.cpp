/*
 * Sets up the account state that the commands share. The factory builds the HTTP client first,
 * since that step can fail, and the constructor then adds an empty session slot and a cleared game
 * flag.
 */
#include "auth/auth_state.hpp"

#include <utility>

namespace qv::auth {

std::uint64_t system_now_ms() {
    const auto since_epoch =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    // A clock before 1970 gives a negative count, and casting -1 to unsigned would give
    // 18446744073709551615, a time far in the future.
    return since_epoch.count() < 0 ? 0 : static_cast<std::uint64_t>(since_epoch.count());
}

// The slot must not be null. The mutex is reached through slot_, which is initialised first,
// because the parameter has already been moved from.
SessionLock::SessionLock(std::shared_ptr<SessionSlot> slot) : slot_(std::move(slot)), lock_(slot_->mutex) {}

Result<std::shared_ptr<AuthState>> AuthState::create(std::string base_address,
                                                     std::chrono::milliseconds request_timeout,
                                                     std::shared_ptr<platform::CredentialStore> credentials) {
    http::Options options;
    options.total_timeout = request_timeout;
    auto client = http::Client::create(std::move(options));
    if (!client) return fail("HTTP client");
    return std::make_shared<AuthState>(std::move(base_address), std::move(client.value()), std::move(credentials));
}

AuthState::AuthState(std::string base_address, std::shared_ptr<http::Client> http_client,
                     std::shared_ptr<platform::CredentialStore> credential_store)
    : session(std::make_shared<SessionSlot>()),
      game_running(std::make_shared<std::atomic<bool>>(false)),
      client(std::move(http_client)),
      credentials(credential_store ? std::move(credential_store) : platform::make_secret_service_store()),
      base_address_(std::move(base_address)) {}

// The parts are joined as they are, so a base ending in a slash would give "//api/launcher/v1".
std::string AuthState::service_root() const { return base_address_ + std::string(kServicePath); }

}  // namespace qv::auth
