#pragma once
// The launcher's account side for command tests: the real command table on a
// fake application, the stateful fake account service on loopback, a fake
// status service, an in-memory credential store and a clock the test sets.
// Requests go through dispatch_command, so binding, bodies and replies are
// checked together.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/auth_state.hpp"
#include "auth/records.hpp"
#include "auth/saved_login.hpp"
#include "auth/server_status.hpp"
#include "desktop/desktop.hpp"
#include "fake_account.hpp"
#include "fake_app.hpp"
#include "fake_http_server.hpp"
#include "fake_services.hpp"
#include "lib/commands.hpp"
#include "pack/pack_state.hpp"
#include "platform/credential_store.hpp"
#include "scratch.hpp"
#include "support/settings.hpp"
#include "update/self_update.hpp"

namespace qv::test {

using Json = nlohmann::json;
using Answer = RecordingResponder::Answer;

inline Answer ok_answer(std::string payload) { return {true, std::move(payload)}; }
inline Answer err_answer(std::string_view text) { return {false, Json(std::string(text)).dump()}; }

MATCHER_P(Is, expected, "") {
    if (arg.ok != expected.ok || arg.payload != expected.payload) {
        *result_listener << (arg.ok ? "resolved " : "rejected ") << arg.payload;
        return false;
    }
    return true;
}

// A reply whose JSON equals `expected` (key order not compared).
MATCHER_P(Resolves, expected, "") {
    if (!arg.ok) {
        *result_listener << "rejected " << arg.payload;
        return false;
    }
    const Json value = Json::parse(arg.payload, nullptr, false);
    if (value != expected) {
        *result_listener << "resolved " << arg.payload;
        return false;
    }
    return true;
}

// A connection that drops before the reply head is complete: no reply
// arrived. Some bytes are sent first, because libcurl sends a request again
// by itself when a reused connection closes before any byte came back.
inline Reply dropped_reply() { return Reply::raw_bytes("HTTP/1.1 200 OK\r\n"); }

// An older release than the launcher's, so the start-up check installs nothing.
// Where the launcher asks for its release.
inline const std::string kReleasePath(settings::kReleasePath);

inline Json older_release() {
    const std::string version = "1.2.0-beta.2";
    const std::string url = "https://127.0.0.1/downloads/launcher/Quorvale-" + version + ".bin";
    const std::string sha256(64, 'a');
    const std::uint64_t size = 1048576;
    auto signature = sign_ed25519(local_publisher_key_path(), release_signed_text(version, url, sha256, size));
    return {{"version", version}, {"url", url}, {"sha256", sha256}, {"size", size}, {"signature", signature.value()}};
}

inline Json service_configuration() {
    return {{"launcherProtocol", 1}, {"gameEnabled", true},   {"invitationRequired", false},
            {"packName", "Embercrest"}, {"serverName", "Quorvale"}, {"serverId", "quorvale-embercrest"}};
}

class AccountCommands : public ::testing::Test {
protected:
    static constexpr std::uint64_t kNow = 1750000000000;
    static constexpr std::int64_t kLifetime = 3600000;
    static constexpr std::string_view kLogin = "Tester";
    static constexpr std::string_view kPassword = "tester-password";

    void SetUp() override {
        FakeAccountOptions options;
        options.configuration = service_configuration();
        options.release = older_release();
        options.session_lifetime_ms = kLifetime;
        account = FakeAccount::create(options);
        account->install(account_server);
        account->set_clock([clock = now] { return clock->load(); });
        FakeUser user;
        user.login = std::string(kLogin);
        user.password = std::string(kPassword);
        user.nickname = "Ember_Tester";
        user.registered_at = 1717200000000;
        user.playtime = Json::array({{{"serverId", "quorvale-embercrest"},
                                      {"serverName", "Quorvale"},
                                      {"milliseconds", std::uint64_t{5400000}}}});
        account->add_user(user);
        account->add_invitation("EMBER-INVITE-1", "Ember_Guest");

        auto created = auth::AuthState::create(account_server.base_url(), std::chrono::seconds(3), store);
        ASSERT_TRUE(created.ok());
        state = created.value();
        state->clock = [clock = now] { return clock->load(); };
        target = auth::saved_login_target(*state);

        app.manage(state);
        app.manage(pack::PackManager::create());
        app.manage(std::make_shared<desktop::DesktopState>(desktop::DesktopState{nullptr, privacy}));

        update::UpdateOptions update_options;
        update_options.publisher_key =
            read_file(local_publisher_key_path().parent_path() / "local-publisher-ed25519.pub.b64");
        update_options.origin = {"https", "127.0.0.1", 443};
        update_options.running_version = "1.2.0-beta.3";
        app.manage(std::make_shared<update::UpdateOptions>(update_options));

        status_settings = std::make_shared<auth::StatusSettings>(auth::StatusSettings::standard());
        status_settings->base_address = status_server.base_url();
        status_settings->host = "play.quorvale.test";
        app.manage(status_settings);
    }

    // Sends one request through the command table and waits for its one answer.
    Answer call(const std::string& name, Json args = Json::object()) {
        auto responder = send(name, std::move(args));
        auto answer = responder->wait(std::chrono::seconds(20));
        EXPECT_TRUE(answer) << name << " got no answer";
        if (!answer) return {false, "no answer"};
        EXPECT_EQ(responder->answers().size(), 1u) << name;
        return *answer;
    }

    // Starts a request without waiting for it.
    std::shared_ptr<RecordingResponder> send(const std::string& name, Json args = Json::object()) {
        auto responder = std::make_shared<RecordingResponder>();
        shell::IpcRequest request{name, std::move(args), responder};
        const bool known = app.on_main([&] { return app::dispatch_command(app, request); });
        EXPECT_TRUE(known) << name;
        return responder;
    }

    // A successful start-up handshake; the service calls it made are forgotten.
    void boot() {
        const Answer answer = call("qv_boot");
        ASSERT_TRUE(answer.ok) << answer.payload;
        account->clear_calls();
    }

    // Holds a real session of the fake that expires `expires_in` ms from now,
    // saved as a sign-in would have saved it.
    auth::Session hold(std::int64_t expires_in = kLifetime) {
        account->set_session_lifetime(expires_in);
        const auto tokens = account->open_session(kLogin);
        account->set_session_lifetime(kLifetime);
        auto session = auth::read_session(account->session_document(tokens));
        EXPECT_TRUE(session.ok());
        state->session->session = session.value();
        store->plant(target, session->refreshToken);
        account->clear_calls();
        return session.value();
    }

    std::optional<auth::Session>& held() { return state->session->session; }

    // True when nobody holds the session lock.
    bool lock_free() {
        if (!state->session->mutex.try_lock()) return false;
        state->session->mutex.unlock();
        return true;
    }

    std::vector<AccountCall> calls_to(std::string_view path) const {
        std::vector<AccountCall> out;
        for (auto& call : account->calls()) {
            if (call.path == path) out.push_back(call);
        }
        return out;
    }

    // The profile the service holds for the test user, as the page gets it.
    std::string expected_profile() {
        auto profile = auth::read_profile(account->profile_of(kLogin));
        EXPECT_TRUE(profile.ok());
        return profile.ok() ? auth::serialize_profile(profile.value()) : std::string();
    }

    std::shared_ptr<std::atomic<std::uint64_t>> now = std::make_shared<std::atomic<std::uint64_t>>(kNow);
    std::shared_ptr<std::atomic<bool>> privacy = std::make_shared<std::atomic<bool>>(true);
    std::shared_ptr<FakeAccount> account;
    FakeHttpServer account_server;
    FakeHttpServer status_server;
    std::shared_ptr<platform::MemoryCredentialStore> store = std::make_shared<platform::MemoryCredentialStore>();
    std::shared_ptr<auth::AuthState> state;
    std::shared_ptr<auth::StatusSettings> status_settings;
    std::string target;
    // Last: its main thread and runtime stop before the servers go away.
    FakeApp app;
};

}  // namespace qv::test
