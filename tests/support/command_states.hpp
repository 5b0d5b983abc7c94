#pragma once
// The shared states a command test registers: an account state whose service
// never answers (a closed loopback port, the saved sign-in in memory) and a
// fresh pack manager.
#include <chrono>
#include <memory>

#include "auth/auth_state.hpp"
#include "fake_app.hpp"
#include "pack/pack_state.hpp"
#include "platform/credential_store.hpp"

namespace qv::test {

struct CommandStates {
    std::shared_ptr<auth::AuthState> auth;
    std::shared_ptr<pack::PackManager> manager;
};

// Null members when the account state cannot be built.
inline CommandStates manage_command_states(FakeApp& app) {
    auto auth = auth::AuthState::create("http://127.0.0.1:9", std::chrono::milliseconds(2000),
                                        std::make_shared<platform::MemoryCredentialStore>());
    if (!auth) return {};
    CommandStates states{*auth, pack::PackManager::create()};
    app.manage(states.auth);
    app.manage(states.manager);
    return states;
}

}  // namespace qv::test
