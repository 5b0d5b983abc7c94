/*
 * Gives tests a fake account service on an HTTP server of their own, an auth state that already
 * holds a session for its one user, and small socket helpers. SetUp installs the account on the
 * server before it creates the auth state from the server's base URL, and hold() then opens a
 * session and puts it into that state. The fake and the auth state read the same atomic clock, so
 * storing a new time in `now` moves both together.
 */
#pragma once
// A signed-in account against the stateful fake account service, shared by
// the broker and launch tests, and a raw loopback client.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "auth/auth_state.hpp"
#include "auth/records.hpp"
#include "fake_account.hpp"
#include "fake_http_server.hpp"
#include "pack/game_settings.hpp"
#include "platform/credential_store.hpp"

namespace qv::test {

class SignedInAccount : public ::testing::Test {
protected:
    static constexpr std::uint64_t kNow = 1750000000000;
    static constexpr std::string_view kLogin = "Tester";

    void SetUp() override {
        FakeAccountOptions options;
        options.configuration = {{"gameEnabled", true}};
        account = FakeAccount::create(options);
        account->install(server);
        // The lambda keeps its own shared_ptr to the clock, so the callback stays valid even if
        // something still holds it when the fixture is gone.
        account->set_clock([clock = now] { return clock->load(); });
        FakeUser user;
        user.login = std::string(kLogin);
        user.password = "tester-password";
        user.nickname = "Ember_Tester";
        account->add_user(user);
        uuid = account->user(kLogin)->uuid;
        auto created = auth::AuthState::create(server.base_url(), std::chrono::seconds(3),
                                               std::make_shared<platform::MemoryCredentialStore>());
        ASSERT_TRUE(created.ok());
        state = created.value();
        state->clock = [clock = now] { return clock->load(); };
        hold();
    }

    // A fresh session of the fake, held as a sign-in would hold it.
    auth::Session hold() {
        const auto tokens = account->open_session(kLogin);
        // The session goes through the real document reader, so the state holds what parsing
        // yields and not a hand-filled struct.
        auto session = auth::read_session(account->session_document(tokens));
        EXPECT_TRUE(session.ok());
        state->session->session = session.value();
        account->clear_calls();
        return session.value();
    }

    // Tells whether the session mutex is free at this instant, without blocking. The calling
    // thread must not hold the mutex itself.
    bool lock_free() {
        if (!state->session->mutex.try_lock()) return false;
        state->session->mutex.unlock();
        return true;
    }

    std::shared_ptr<std::atomic<std::uint64_t>> now = std::make_shared<std::atomic<std::uint64_t>>(kNow);
    FakeHttpServer server;
    std::shared_ptr<FakeAccount> account;
    std::shared_ptr<auth::AuthState> state;
    std::string uuid;
};

// Connects to 127.0.0.1:port; -1 when refused.
inline int connect_loopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Everything the peer sends until it closes (or the limit passes).
inline std::string read_to_end(int fd, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::string out;
    // One deadline covers the whole read, so a peer that trickles bytes cannot stretch the limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    while (true) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // A close, an error and a passed limit end the loop alike, and the caller gets what had
        // arrived by then.
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

inline std::uint16_t port_of(const std::string& url) {
    return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
}

}  // namespace qv::test
