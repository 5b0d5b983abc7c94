#include "auth/auth_state.hpp"

#include <utility>

namespace qv::auth {

Result<std::shared_ptr<AuthState>> AuthState::create(std::string base_address,
                                                     std::chrono::milliseconds request_timeout) {
    http::Options options;
    options.total_timeout = request_timeout;
    auto client = http::Client::create(std::move(options));
    if (!client) return fail("HTTP client");
    return std::make_shared<AuthState>(std::move(base_address), std::move(client.value()));
}

AuthState::AuthState(std::string base_address, std::shared_ptr<http::Client> http_client)
    : session(std::make_shared<SessionSlot>()),
      game_running(std::make_shared<std::atomic<bool>>(false)),
      client(std::move(http_client)),
      base_address_(std::move(base_address)) {}

std::string AuthState::service_root() const { return base_address_ + std::string(kServicePath); }

}  // namespace qv::auth
