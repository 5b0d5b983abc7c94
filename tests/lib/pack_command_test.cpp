// The pack commands through the command table, against the stand-in content service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../pack/pack_harness.hpp"
#include "auth/auth_state.hpp"
#include "command_states.hpp"
#include "fake_app.hpp"
#include "fake_opener.hpp"
#include "lib/commands.hpp"
#include "pack/pack_commands.hpp"
#include "platform/credential_store.hpp"

namespace qv::app {
namespace {

using test::FakeApp;
using test::RecordingResponder;

// The harness is declared before the app and so destroyed after it, which matters because the
// inputs registered with the app read the harness through this.
class PackCommands : public ::testing::Test {
protected:
    void SetUp() override {
        auto states = test::manage_command_states(app);
        ASSERT_TRUE(states.auth);
        auth_ = states.auth;
        manager_ = states.manager;
        // These inputs point the pack commands at the harness's temporary folder and content
        // source. They must be registered before the first command is dispatched.
        pack::PackStartInputs inputs;
        inputs.game_settings = [this] { return pack::resolve_game_dir_in(harness.temp.path() / "data"); };
        inputs.pack_source = [this] { return harness.source(); };
        inputs.env = harness.env;
        app.manage(std::make_shared<pack::PackStartInputs>(inputs));
        harness.publish(test::small_pack());
    }

    RecordingResponder::Answer call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
        auto responder = std::make_shared<RecordingResponder>();
        shell::IpcRequest request{name, std::move(args), responder};
        EXPECT_TRUE(app.on_main([&] { return dispatch_command(app, request); }));
        auto answer = responder->wait();
        EXPECT_TRUE(answer);
        // A missing answer is recorded as a failure, and the substitute value lets the caller go
        // on without dereferencing an empty optional.
        return answer.value_or(RecordingResponder::Answer{false, "no answer"});
    }

    static std::string text(const std::string& t) { return nlohmann::json(t).dump(); }

    // Polls up to 500 times at 20 ms, about 10 seconds. On a timeout it returns the last status
    // with active still true instead of failing, so a caller that needs the end must check active.
    pack::PackStatus wait_idle() {
        for (int i = 0; i < 500; ++i) {
            auto status = pack::pack_status(*manager_);
            if (!status.active) return status;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return pack::pack_status(*manager_);
    }

    pack::testing::PackHarness harness;
    FakeApp app;
    std::shared_ptr<auth::AuthState> auth_;
    std::shared_ptr<pack::PackManager> manager_;
};

// Each step removes the obstacle that caused the previous refusal, so the next text shows which
// check follows: argument, launcher check, running game, then sign-in.
TEST_F(PackCommands, StartRefusesInOrder) {
    auto refused = call("qv_pack_start", nlohmann::json::object());
    EXPECT_EQ(refused.payload, text(shell::argument_error_text("qv_pack_start", "repair")));

    EXPECT_EQ(call("qv_pack_start", {{"repair", false}}).payload, text("Сначала завершите проверку лаунчера"));
    auth_->launcher_checked.store(true);
    auth_->game_running->store(true);
    EXPECT_EQ(call("qv_pack_start", {{"repair", false}}).payload, text("Завершите игру перед проверкой сборки"));
    auth_->game_running->store(false);
    // A repair needs the profile first; its refusal passes through unchanged.
    EXPECT_EQ(call("qv_pack_start", {{"repair", true}}).payload, text("Войдите в Quorvale"));
    // None of the refused starts may leave a job marked as active.
    EXPECT_FALSE(pack::pack_status(*manager_).active);
}

TEST_F(PackCommands, CheckRunsInTheBackgroundAndCancelStopsNothingWhenIdle) {
    auth_->launcher_checked.store(true);
    // The null answer says that the check was started, not that it has finished. Its outcome is
    // read from the status once the job is idle.
    auto started = call("qv_pack_start", {{"repair", false}});
    EXPECT_TRUE(started.ok);
    EXPECT_EQ(started.payload, "null");
    auto status = wait_idle();
    EXPECT_FALSE(status.active);
    EXPECT_FALSE(status.ready) << "nothing is installed yet";
    // Without this, the next comparison would also hold for an empty pack with zero files missing
    // out of zero.
    EXPECT_GT(status.total, 0u);
    EXPECT_EQ(status.missing, status.total);
    EXPECT_EQ(status.error, std::nullopt);

    EXPECT_TRUE(call("qv_pack_cancel").ok);
    // The request stays set although there is no job to stop. If the next start did not clear it,
    // that check would end as cancelled.
    EXPECT_TRUE(manager_->cancel->load());
    // The next start clears the stop request.
    EXPECT_TRUE(call("qv_pack_start", {{"repair", false}}).ok);
    EXPECT_FALSE(wait_idle().cancelled);
}

TEST_F(PackCommands, OpenGameFolderCreatesTheInstanceFolder) {
    test::FakeOpener opener;

    EXPECT_EQ(call("open_game_folder").payload, "null");
    // The folder is not made by the test, so its existence afterwards comes from the command,
    // which must create it before opening it.
    const auto instance = harness.game_dir / "instance";
    EXPECT_TRUE(std::filesystem::is_directory(instance));
    EXPECT_EQ(opener.opened(1), instance.string() + "\n");

    opener.remove();
    auto failed = call("open_game_folder");
    EXPECT_FALSE(failed.ok);
    // Just the start is compared, since the text goes on after the colon. The leading quote is
    // there because the payload is a JSON string.
    EXPECT_THAT(failed.payload, ::testing::StartsWith("\"Не удалось открыть папку: "));
}

}  // namespace
}  // namespace qv::app
