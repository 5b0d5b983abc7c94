/*
 * Runs window, link and pack commands through the dispatcher against a fake app, and checks the
 * exact JSON text they answer. A request is dispatched on the main thread with a recording
 * responder, and the test then waits on that responder, since the answer may come later. The
 * fixture registers the sign-in and pack states before any command runs. Argument binding and the
 * window size rule are tested directly, and the last test uses its own command table to control
 * when asynchronous handlers finish.
 */
#include "lib/commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "auth/auth_state.hpp"
#include "fake_app.hpp"
#include "pack/pack_state.hpp"
#include "fake_opener.hpp"
#include "scratch.hpp"
#include "update/window_ready.hpp"

namespace qv::app {
namespace {

using test::FakeApp;
using test::RecordingResponder;
using ::testing::ElementsAre;

class Commands : public ::testing::Test {
protected:
    void SetUp() override {
        auto auth = auth::AuthState::create("http://127.0.0.1:9");
        // Creation can fail, so the result is checked before it is dereferenced. An ASSERT failing
        // in SetUp also keeps the test body from running.
        ASSERT_TRUE(auth);
        auth_ = *auth;
        app.manage(auth_);
        app.manage(pack::PackManager::create());
    }

    // Sends one request on the main thread; returns its answer.
    std::optional<RecordingResponder::Answer> call(const std::string& name, nlohmann::json args = nlohmann::json::object(),
                                                   bool* handled = nullptr) {
        // The responder is shared because the request may still hold it after dispatch has
        // returned.
        auto responder = std::make_shared<RecordingResponder>();
        shell::IpcRequest request{name, std::move(args), responder};
        bool known = app.on_main([&] { return dispatch_command(app, request); });
        if (handled) *handled = known;
        // An unknown name is never answered, so waiting on the responder would be pointless. The
        // empty optional then matches no expected answer.
        if (!known) return std::nullopt;
        auto answer = responder->wait();
        EXPECT_EQ(responder->answers().size(), 1u);
        return answer;
    }

    static RecordingResponder::Answer ok(std::string payload) { return {true, std::move(payload)}; }
    // Errors travel as JSON strings, so the text is quoted and escaped here, whereas ok() takes
    // text that is already JSON.
    static RecordingResponder::Answer err(const std::string& text) { return {false, nlohmann::json(text).dump()}; }

    FakeApp app;
    std::shared_ptr<auth::AuthState> auth_;
};

// Payloads are compared as text, so key order and spacing count. A missing answer does not match.
MATCHER_P(Is, expected, "") { return arg && arg->ok == expected.ok && arg->payload == expected.payload; }

// The near misses cover a missing letter, other letter case, a trailing space and an empty name:
// none is trimmed or folded into a known command.
TEST_F(Commands, NamesMatchExactly) {
    for (const char* name : {"qv_pack_statu", "QV_PACK_STATUS", "qv_pack_status ", "", "Minimize_window"}) {
        // Starts at true so that the check below passes only if call() really stored a false.
        bool handled = true;
        call(name, nlohmann::json::object(), &handled);
        EXPECT_FALSE(handled) << name;
    }
    EXPECT_THAT(call("qv_pack_status"),
                Is(ok(R"({"active":false,"ready":false,"cancelled":false,"downloading":false,"checked":0,"total":0,)"
                      R"("repaired":0,"missing":0,"repair":false,"current":"","error":null})")));
}

// Two refusals are told apart. A missing, null or non-string channel, or a key in the wrong case,
// fails in binding. Any other string reaches the lookup and is compared exactly. The extra member
// is ignored, so that row fails on "vk".
TEST_F(Commands, SocialLinkBinding) {
    const std::string bad_arg = shell::argument_error_text("qv_open_social", "channel");
    struct Case {
        nlohmann::json args;
        RecordingResponder::Answer expected;
    };
    const Case cases[] = {
        {nlohmann::json::object(), err(bad_arg)},
        {{{"channel", nullptr}}, err(bad_arg)},
        {{{"channel", 5}}, err(bad_arg)},
        {{{"Channel", "telegram"}}, err(bad_arg)},
        {{{"channel", "TELEGRAM"}}, err("Неизвестная ссылка")},
        {{{"channel", " telegram"}}, err("Неизвестная ссылка")},
        {{{"channel", "vk"}, {"extra", true}}, err("Неизвестная ссылка")},
    };
    for (const auto& c : cases) EXPECT_THAT(call("qv_open_social", c.args), Is(c.expected)) << c.args.dump();
}

TEST(Binding, ArgumentKinds) {
    Args args({{"text", "a"}, {"none", nullptr}, {"flag", true}, {"number", 1}}, "cmd");
    EXPECT_EQ(*args.text("text"), "a");
    EXPECT_EQ(args.text("none").error(), "Команда cmd: некорректный аргумент none");
    EXPECT_EQ(args.text("missing").error(), "Команда cmd: некорректный аргумент missing");
    // There are two layers: the outer result says whether binding worked, the inner optional
    // whether a value was given. Null and missing both give success with no value, while a number
    // is an error.
    EXPECT_EQ(*args.optional_text("none"), std::nullopt);
    EXPECT_EQ(*args.optional_text("missing"), std::nullopt);
    EXPECT_EQ(**args.optional_text("text"), "a");
    EXPECT_FALSE(args.optional_text("number"));
    EXPECT_TRUE(*args.flag("flag"));
    EXPECT_FALSE(args.flag("text"));
    // Flags are not converted: the number 1 is refused, as is a string.
    EXPECT_FALSE(args.flag("number"));
}

TEST_F(Commands, ToggleMaximizeAnswersTheNewState) {
    EXPECT_THAT(call("toggle_maximize_window"), Is(ok("true")));
    EXPECT_TRUE(app.main_window.maximized);
    EXPECT_THAT(call("toggle_maximize_window"), Is(ok("false")));
    EXPECT_FALSE(app.main_window.maximized);
    // Calls named in failing report failure. Here the current state cannot be read, so the toggle
    // cannot choose a direction.
    app.main_window.failing = {"is_maximized"};
    EXPECT_THAT(call("toggle_maximize_window"), Is(err("Не удалось определить размер окна")));
    // The state can be read again and the window is not maximized, so the toggle tries to maximize
    // and that step fails.
    app.main_window.failing = {"maximize"};
    EXPECT_THAT(call("toggle_maximize_window"), Is(err("Не удалось изменить размер окна")));
    EXPECT_TRUE(app.take_events().empty());
}

// The command answers null even when minimizing fails, and still reads the visibility afterwards,
// so the report reflects the real window state.
TEST_F(Commands, MinimizeAndCloseReportVisibility) {
    app.main_window.failing = {"minimize"};
    EXPECT_THAT(call("minimize_window"), Is(ok("null")));
    EXPECT_THAT(app.main_window.calls, ElementsAre("minimize", "is_visible", "is_minimized"));

    app.main_window.calls.clear();
    EXPECT_THAT(call("close_window"), Is(ok("null")));
    EXPECT_THAT(app.main_window.calls, ElementsAre("request_close", "is_visible", "is_minimized"));

    // While the game runs, closing hides the window instead of requesting a close. Once the window
    // reads as not visible, is_minimized is not asked and the event carries false.
    auth_->game_running->store(true);
    app.main_window.calls.clear();
    (void)app.take_events();
    EXPECT_THAT(call("close_window"), Is(ok("null")));
    EXPECT_THAT(app.main_window.calls, ElementsAre("hide", "is_visible"));
    auto events = app.take_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "qv-window-visibility");
    EXPECT_EQ(events[0].second, false);
}

// Cancelling with no job running is not an error and can be repeated. The flag stays set.
TEST_F(Commands, PackCancelSetsTheFlagEvenWithoutAJob) {
    EXPECT_THAT(call("qv_pack_cancel"), Is(ok("null")));
    EXPECT_TRUE(app.state<pack::PackManager>()->cancel->load());
    EXPECT_THAT(call("qv_pack_cancel"), Is(ok("null")));
}

TEST(WindowSize, Rule) {
    struct Case {
        std::optional<shell::MonitorInfo> monitor;
        update::LogicalSize expected;
    };
    // The expected sizes follow from the monitor's logical size less 40 by 80, held between
    // 850x590 and 1248x752. At scale 1.25, 1366x768 is 1092.8x614.4, which gives 1052.8 wide, and
    // 534.4 high raised to 590. A scale of 0 must not spoil the division, and no monitor gives the
    // upper size.
    const Case cases[] = {
        {shell::MonitorInfo{1920, 1080, 1.0}, {1248, 752}},
        {shell::MonitorInfo{1920, 1080, 1.5}, {1240, 640}},
        {shell::MonitorInfo{1920, 1080, 2.0}, {920, 590}},
        {shell::MonitorInfo{800, 600, 1.0}, {850, 590}},
        {shell::MonitorInfo{1366, 768, 1.25}, {1052.8, 590}},
        {shell::MonitorInfo{3840, 2160, 0}, {1248, 752}},
        {std::nullopt, {1248, 752}},
    };
    for (const auto& c : cases) {
        auto size = update::window_size_for(c.monitor);
        EXPECT_DOUBLE_EQ(size.width, c.expected.width);
        EXPECT_DOUBLE_EQ(size.height, c.expected.height);
    }
}

TEST_F(Commands, WindowReadySizesThenCentres) {
    app.main_window.monitor = shell::MonitorInfo{1920, 1080, 2.0};
    EXPECT_THAT(call("qv_window_ready"), Is(ok("null")));
    // Sizing comes before centring because the centred position depends on the size.
    EXPECT_THAT(app.main_window.calls, ElementsAre("current_monitor", "set_logical_size", "center"));
    EXPECT_DOUBLE_EQ(app.main_window.width, 920);
    EXPECT_DOUBLE_EQ(app.main_window.height, 590);

    app.main_window.failing = {"center"};
    EXPECT_THAT(call("qv_window_ready"), Is(err("Не удалось расположить окно")));
    // Replaces the previous failure rather than adding to it. When sizing fails, the command
    // stops, so center is missing from the calls below.
    app.main_window.failing = {"set_logical_size"};
    app.main_window.calls.clear();
    EXPECT_THAT(call("qv_window_ready"), Is(err("Не удалось открыть окно лаунчера")));
    EXPECT_THAT(app.main_window.calls, ElementsAre("current_monitor", "set_logical_size"));
}

TEST_F(Commands, OpensTheSiteAndTheCommunityLinks) {
    test::FakeOpener opener;
    EXPECT_THAT(call("qv_open_site"), Is(ok("null")));
    EXPECT_THAT(call("qv_open_social", {{"channel", "telegram"}}), Is(ok("null")));
    EXPECT_THAT(call("qv_open_social", {{"channel", "discord"}}), Is(ok("null")));
    const std::string opened = opener.opened(3);
    // Searching the text leaves the order of the three openings free. The newline makes the match
    // end where the address ends, so a longer address is not accepted.
    EXPECT_NE(opened.find(std::string(settings::kSiteUrl) + "\n"), std::string::npos);
    EXPECT_NE(opened.find(std::string(settings::kTelegramUrl) + "\n"), std::string::npos);
    EXPECT_NE(opened.find(std::string(settings::kDiscordUrl) + "\n"), std::string::npos);

    // Without the opener the launch itself fails, and each command reports its own text.
    opener.remove();
    EXPECT_THAT(call("qv_open_site"), Is(err("Не удалось открыть сайт")));
    EXPECT_THAT(call("qv_open_social", {{"channel", "discord"}}), Is(err("Не удалось открыть ссылку")));
}

}  // namespace
}  // namespace qv::app

namespace qv::app {
namespace {

TEST(Dispatch, AsyncRepliesComeInCompletionOrderAndEveryRequestGetsOneAnswer) {
    FakeApp app;
    std::mutex gate_mutex;
    std::condition_variable gate_cv;
    int released = 0;
    // Holds a handler until released reaches its turn, so the test decides the order of completion
    // instead of relying on timing.
    auto wait_turn = [&](int turn) {
        std::unique_lock lock(gate_mutex);
        gate_cv.wait(lock, [&] { return released >= turn; });
    };
    std::vector<std::string> finished;
    std::mutex finished_mutex;
    const std::vector<Command> table = {
        {"slow", Kind::Async,
         [&](shell::App&, const Args& args) -> Reply {
             auto turn = args.flag("late");
             // A binding error returns before the gate, so the request with "yes" is answered
             // without waiting for a turn.
             if (!turn) return std::move(turn).take_error();
             wait_turn(*turn ? 2 : 1);
             // Handlers may run on different threads, so the shared list needs its own lock. The
             // entry is added before the reply is returned, so it is present once that reply has
             // arrived.
             std::lock_guard lock(finished_mutex);
             finished.push_back(*turn ? "late" : "early");
             return json_text(*turn);
         }},
        {"throws", Kind::Async, [](shell::App&, const Args&) -> Reply { throw std::runtime_error("boom"); }},
        {"throws_sync", Kind::Sync, [](shell::App&, const Args&) -> Reply { throw 42; }},
    };
    auto send = [&](const std::string& name, nlohmann::json args) {
        auto responder = std::make_shared<RecordingResponder>();
        shell::IpcRequest request{name, std::move(args), responder};
        EXPECT_TRUE(app.on_main([&] { return dispatch(table, app, request); }));
        return responder;
    };

    // The request sent first is the one released last: "late" true waits for turn 2, false for
    // turn 1.
    auto first = send("slow", {{"late", true}});
    auto second = send("slow", {{"late", false}});
    auto unbound = send("slow", {{"late", "yes"}});
    {
        // released changes under the mutex, otherwise a handler could test the old value, miss the
        // notification and sleep on.
        std::lock_guard lock(gate_mutex);
        released = 1;
    }
    gate_cv.notify_all();
    ASSERT_TRUE(second->wait());
    EXPECT_TRUE(first->answers().empty()) << "the first request must still be running";
    {
        std::lock_guard lock(gate_mutex);
        released = 2;
    }
    gate_cv.notify_all();
    ASSERT_TRUE(first->wait());
    // Read without the lock, since both handlers have answered and add nothing more.
    EXPECT_THAT(finished, ElementsAre("early", "late"));
    EXPECT_EQ(first->answers()[0].payload, "true");
    EXPECT_EQ(second->answers()[0].payload, "false");
    ASSERT_TRUE(unbound->wait());
    EXPECT_EQ(unbound->answers()[0].payload, nlohmann::json("Команда slow: некорректный аргумент late").dump());

    for (const char* name : {"throws", "throws_sync"}) {
        auto responder = send(name, nlohmann::json::object());
        auto answer = responder->wait();
        ASSERT_TRUE(answer) << name;
        EXPECT_FALSE(answer->ok);
        // A second answer could arrive after the first, so a short pause gives it time to show
        // before the count is checked.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(responder->answers().size(), 1u) << name;
    }
}

}  // namespace
}  // namespace qv::app
