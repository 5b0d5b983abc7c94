#include "launch_watch/launch_command.hpp"

#include <fcntl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "../pack/pack_harness.hpp"
#include "auth/session.hpp"
#include "launch_fixture.hpp"
#include "standin_game.hpp"

namespace qv::launch {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// SetUp leaves everything in a state where play() can succeed, so a test spoils one condition at a
// time and restores it before the next.
class LaunchCommand : public test::SignedInAccount {
protected:
    void SetUp() override {
        // The override hides the base version, so it is called explicitly, and before state is
        // used.
        test::SignedInAccount::SetUp();
        state->launcher_checked.store(true);
        const auto pack_files = test::standin_pack(test::read_file(test::standin_game_jar()));
        harness.publish(pack_files);
        harness.install(pack_files);
        // The launch executes this file as a program, so it needs the execute bit.
        fs::permissions(harness.java(), fs::perms(0755));
        manager = pack::PackManager::create();
        set_status(false, true);
        inputs.host.game_settings = [this]() -> Result<pack::GameSettings> {
            pack::GameSettings settings;
            settings.game_dir = harness.game_dir;
            settings.java = harness.java();
            settings.agent = harness.agent();
            settings.auth_base = server.base_url();
            settings.server_id = "quorvale-embercrest";
            settings.server_address = "play.quorvale.net";
            return settings;
        };
        inputs.pack_source = [this] { return harness.source(); };
        inputs.env = harness.env;
        inputs.host.enter_game_mode = [] {};
        // Called from another thread when the game is over, hence the mutex around the counter and
        // the notification for wait_left.
        inputs.host.leave_game_mode = [this] {
            std::lock_guard lock(mutex);
            ++left;
            changed.notify_all();
        };
        inputs.host.emit_game_exit = [](const json&) {};
    }

    void set_status(bool active, bool ready) {
        std::lock_guard lock(manager->status->mutex);
        manager->status->value.active = active;
        manager->status->value.ready = ready;
        // Clears the message of an earlier failure too, so it cannot leak into the next check.
        manager->status->value.error.reset();
    }
    pack::PackStatus status() { return pack::pack_status(*manager); }
    Result<void> play(std::uint32_t ram = 6) { return launch_minecraft(*manager, *state, inputs, {ram}); }
    bool job_lock_free() {
        // A probe that never blocks; a lock it obtains is released at once so that it does not
        // hold up a launch.
        if (!manager->job_lock->try_lock()) return false;
        manager->job_lock->unlock();
        return true;
    }
    bool wait_left(int count) {
        std::unique_lock lock(mutex);
        // The predicate looks at the counter first, so a call made before the wait began is not
        // lost. After 30 seconds without it the result is false.
        return changed.wait_for(lock, 30s, [&] { return left >= count; });
    }

    pack::testing::PackHarness harness;
    std::shared_ptr<pack::PackManager> manager;
    LaunchCommandInputs inputs;
    std::mutex mutex;
    std::condition_variable changed;
    int left = 0;
};

TEST_F(LaunchCommand, RefusesInItsOrderAndGivesTheClaimBack) {
    // The second pair is ready but busy: an active job refuses Play even when the pack is ready.
    for (auto [active, ready] : {std::pair{false, false}, std::pair{true, true}}) {
        set_status(active, ready);
        auto refused = play();
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error(), kCheckPackFirstText);
    }
    set_status(false, true);

    state->game_running->store(true);
    EXPECT_EQ(play().error(), kAlreadyRunningText);
    EXPECT_TRUE(state->game_running->load()) << "the flag belongs to the running game";
    state->game_running->store(false);

    // Only a JSON true enables the game. A missing key, the string "true", the number 1 and false
    // are all refused.
    for (const json& configuration : {json::object(), json{{"gameEnabled", "true"}}, json{{"gameEnabled", 1}},
                                      json{{"gameEnabled", false}}}) {
        account->script("GET", "/configuration", test::Reply::json(200, configuration));
        EXPECT_EQ(play().error(), kGameDisabledText) << configuration.dump();
        EXPECT_FALSE(state->game_running->load());
    }
    account->script("GET", "/configuration", test::Reply::json(503, {{"message", "Сервис на обслуживании."}}));
    // The service's own message reaches the player unchanged.
    EXPECT_EQ(play().error(), "Сервис на обслуживании.");
    EXPECT_FALSE(state->game_running->load());

    // A verification that does not complete normally leaves the status alone.
    auto blocking = inputs.blocking;
    // Stands in for a worker that throws: the exception must become kVerifyFaultText and not
    // escape from play().
    inputs.blocking = [](std::function<void()>) -> bool { throw std::runtime_error("pool gone"); };
    EXPECT_EQ(play().error(), kVerifyFaultText);
    EXPECT_TRUE(status().ready);
    inputs.blocking = blocking;

    // The profile step comes after the verification, and releases its files.
    state->launcher_checked.store(false);
    EXPECT_EQ(play().error(), auth::kCheckLauncherFirstText);
    EXPECT_FALSE(state->game_running->load());
    state->launcher_checked.store(true);

    // A failed verification marks the pack not ready; the next Play wants a check.
    harness.write("instance/mods/embercrest-core.jar", "changed by hand");
    auto failed = play();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(status().error, failed.error());
    EXPECT_FALSE(status().ready);
    // The error differs from the previous one because the pack is no longer ready, so this call is
    // turned away before it verifies anything.
    EXPECT_EQ(play().error(), kCheckPackFirstText);
    EXPECT_FALSE(state->game_running->load());
    EXPECT_TRUE(job_lock_free());
}

TEST_F(LaunchCommand, SecondPlayWaitsAndFindsTheGameRunning) {
    // The game has to be still running when the second Play gets the job lock, otherwise that call
    // would start another one.
    test::ScopedEnv mode("QV_STANDIN_MODE", "stay:4000");
    auto first = std::async(std::launch::async, [this] { return play(); });
    std::this_thread::sleep_for(300ms);  // the first holds the job lock by now
    auto second = std::async(std::launch::async, [this] { return play(); });
    auto first_result = first.get();
    ASSERT_TRUE(first_result.ok()) << first_result.error();
    auto second_result = second.get();
    ASSERT_FALSE(second_result.ok());
    EXPECT_EQ(second_result.error(), kAlreadyRunningText);
    EXPECT_TRUE(state->game_running->load());
    EXPECT_TRUE(job_lock_free()) << "the lock is not held while the game runs";

    ASSERT_TRUE(wait_left(1));
    // Checked right after the callback without a further wait, so the flag must be cleared before
    // leave_game_mode is called.
    EXPECT_FALSE(state->game_running->load());
    // The pack files are free again: a check may replace them.
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        // A descriptor still open on the mod file would mean the launch kept its hold on the
        // verified files after the game ended.
        EXPECT_NE(fs::read_symlink(entry.path(), ec), harness.game_dir / "instance/mods/embercrest-core.jar");
    }
}

TEST(LaunchConfigBinding, AcceptedAndRefusedForms) {
    // The page's arguments arrive parsed: "0" is unsigned, "-0" is not.
    EXPECT_EQ(read_launch_config(json::parse(R"({"ram_gb": 0})"))->ram_gb, 0u);
    EXPECT_FALSE(read_launch_config(json::parse(R"({"ram_gb": -0})")));
    // Unknown keys are ignored and 100 is accepted: this step checks the form of the number, not
    // whether the amount is sensible.
    EXPECT_EQ(read_launch_config(json{{"ram_gb", 100}, {"other", "x"}})->ram_gb, 100u);
    // The value may also come as the single element of an array. 4294967295 is the largest 32-bit
    // value; one more is refused below instead of wrapping to 0.
    EXPECT_EQ(read_launch_config(json::array({4294967295u}))->ram_gb, 4294967295u);
    for (const json& bad : {json::object(), json{{"ram_gb", -1}}, json{{"ram_gb", 4.5}}, json{{"ram_gb", "6"}},
                            json{{"ram_gb", 4294967296u}}, json::array(), json::array({6, 7}), json(6), json(nullptr)})
        EXPECT_FALSE(read_launch_config(bad)) << bad.dump();
}

}  // namespace
}  // namespace qv::launch
