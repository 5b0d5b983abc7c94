/*
 * Checks the tray, the window visibility reports, the browser privacy switches and game mode
 * against a fake app that records window calls, events and exit codes. The fixture runs
 * setup_desktop on the fake main thread and then throws away what that recorded, so each test sees
 * only its own effects. Tray input goes through the callbacks that setup stored in the tray spec.
 * The game_running flag of the shared AuthState decides whether closing hides the window and
 * whether quitting works.
 */
#include "desktop/desktop.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "auth/auth_state.hpp"
#include "fake_app.hpp"
#include "support/log.hpp"

namespace qv::desktop {
namespace {

using shell::BrowserFeature;
using shell::ButtonState;
using shell::TrayButton;
using shell::TrayEventKind;
using shell::WindowEvent;
using test::FakeApp;
using ::testing::ElementsAre;

class Desktop : public ::testing::Test {
protected:
    void SetUp() override {
        auto auth = auth::AuthState::create("http://127.0.0.1:9");
        ASSERT_TRUE(auth);
        auth_ = *auth;
        // Managed before setup runs and kept in the fixture too, so a flag set through set_game()
        // is the one the app reads.
        app.manage(auth_);
        ASSERT_TRUE(app.on_main([&] { return setup_desktop(app); }));
        // Queued work has to finish before the records are cleared, or its calls would turn up in
        // the middle of a test.
        app.drain();
        app.main_window.calls.clear();
        (void)app.take_events();
    }

    void set_game(bool running) { auth_->game_running->store(running); }
    // at() throws when the tray is missing, so a failed setup shows up here and not as a null
    // access.
    test::FakeTray& tray() { return *app.trays.at("quorvale"); }
    bool quit_enabled() { return tray().items.at("quit")->enabled; }
    // Takes all events out of the app and drops those with other names. A second call therefore
    // returns only what was reported since the first.
    std::vector<nlohmann::json> visibility() {
        std::vector<nlohmann::json> out;
        for (auto& [name, payload] : app.take_events())
            if (name == "qv-window-visibility") out.push_back(payload);
        return out;
    }

    FakeApp app;
    std::shared_ptr<auth::AuthState> auth_;
};

TEST_F(Desktop, SetupBuildsTheTrayAndSwitchesThePrivacyFeaturesOff) {
    const auto& spec = tray().spec;
    EXPECT_EQ(spec.tooltip, "Quorvale");
    ASSERT_EQ(spec.menu.size(), 2u);
    EXPECT_EQ(spec.menu[0].id, "open");
    EXPECT_EQ(spec.menu[0].text, "Открыть Quorvale");
    EXPECT_EQ(spec.menu[1].id, "quit");
    EXPECT_EQ(spec.menu[1].text, "Выйти");
    // A left click is kept for showing the window, so it must not open the menu as well.
    EXPECT_FALSE(spec.menu_on_left_click);
    auto state = app.state<DesktopState>();
    // Raised only when every feature was confirmed to be off; the privacy test below goes through
    // the ways it can stay down.
    EXPECT_TRUE(state->input_privacy_applied->load());
    EXPECT_EQ(app.web_view.off.size(), 8u);
}

TEST(DesktopSetup, FailsWithoutIconOrWindow) {
    {
        FakeApp app;
        // A missing icon stops setup before the tray is made, which the empty tray list confirms.
        app.icon.reset();
        auto result = app.on_main([&] { return setup_desktop(app); });
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "Launcher icon missing");
        EXPECT_TRUE(app.trays.empty());
    }
    {
        FakeApp app;
        app.has_window = false;
        auto result = app.on_main([&] { return setup_desktop(app); });
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "Launcher window missing");
        // The tray and the state come first; only the window is missing.
        EXPECT_EQ(app.trays.size(), 1u);
        EXPECT_NE(app.states().try_get<DesktopState>(), nullptr);
    }
}

TEST(DesktopPrivacy, AnyFailureLeavesTheFlagOff) {
    // A null cause stands for success; otherwise it is the error text expected at the end of the
    // log line.
    struct Case {
        const char* name;
        std::function<void(test::FakeWebView&)> arrange;
        const char* cause;
    };
    // A feature that accepts the switch but still reads as on gives "Unspecified error", so each
    // switch is read back and not taken on trust. Errors from the calls themselves keep their own
    // text.
    const Case cases[] = {
        {"all off", [](test::FakeWebView&) {}, nullptr},
        {"feature stays on", [](test::FakeWebView& v) { v.stuck_on.insert(BrowserFeature::ZoomControl); },
         "Unspecified error"},
        {"autofill stays on", [](test::FakeWebView& v) { v.stuck_on.insert(BrowserFeature::GeneralAutofill); },
         "Unspecified error"},
        {"switch fails", [](test::FakeWebView& v) { v.disable_fails.insert(BrowserFeature::DevTools); },
         "set failed"},
        {"read fails", [](test::FakeWebView& v) { v.read_fails.insert(BrowserFeature::SwipeNavigation); },
         "read failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::FakeWebView view;
        c.arrange(view);
        std::vector<std::string> lines;
        // The sink writes to a local vector by reference, so it must be taken off again before the
        // vector goes out of scope at the end of the iteration.
        qv::log::set_sink([&](qv::log::Level level, std::string_view target, std::string_view message) {
            lines.push_back(std::string(qv::log::level_name(level)) + " " + std::string(target) + " " +
                            std::string(message));
        });
        auto flag = std::make_shared<std::atomic<bool>>(false);
        configure_webview_privacy(view, flag);
        qv::log::set_sink({});
        EXPECT_EQ(flag->load(), c.cause == nullptr);
        // One line in total, also when a single feature fails: the outcome is logged once, not per
        // feature.
        ASSERT_EQ(lines.size(), 1u);
        if (c.cause)
            EXPECT_EQ(lines[0], std::string("ERROR quorvale_lib::desktop Cannot configure launcher input privacy: ") +
                                    c.cause);
        else
            EXPECT_EQ(lines[0], "INFO quorvale_lib::desktop WebView2 browser controls, password autosave and "
                                "general autofill disabled");
    }
}

// The reported value is true only for a window that is visible and not minimized, and a query that
// fails counts as false.
TEST_F(Desktop, VisibilityTruthTable) {
    struct Case {
        bool visible, minimized;
        std::set<std::string> failing;
        bool expected;
        // The second query is skipped when the first says the window is hidden, or fails: with
        // is_visible failing, is_minimized is not asked.
        bool asks_minimized;
    };
    const Case cases[] = {
        {true, false, {}, true, true},
        {true, true, {}, false, true},
        {false, false, {}, false, false},
        {true, false, {"is_visible"}, false, false},
        {true, false, {"is_minimized"}, false, true},
    };
    for (const auto& c : cases) {
        app.main_window.visible = c.visible;
        app.main_window.minimized = c.minimized;
        app.main_window.failing = c.failing;
        app.main_window.calls.clear();
        apply_window_visibility(app);
        // One event per call even if nothing changed: four of the five rows report false in a row.
        EXPECT_THAT(visibility(), ElementsAre(nlohmann::json(c.expected)));
        const auto& calls = app.main_window.calls;
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "is_minimized") == 1, c.asks_minimized);
    }
}

// Returning true means that the close request was dealt with by hiding the window. With no game
// running the handler returns false and leaves the window untouched.
TEST_F(Desktop, CloseHidesOnlyWhileTheGameRuns) {
    EXPECT_FALSE(app.on_main([&] { return handle_window_event(app, WindowEvent::CloseRequested); }));
    EXPECT_TRUE(app.main_window.calls.empty());
    EXPECT_TRUE(visibility().empty());

    set_game(true);
    EXPECT_TRUE(app.on_main([&] { return handle_window_event(app, WindowEvent::CloseRequested); }));
    // is_minimized is missing from the list because the window is already hidden when its state is
    // worked out.
    EXPECT_THAT(app.main_window.calls, ElementsAre("hide", "is_visible"));
    EXPECT_THAT(visibility(), ElementsAre(nlohmann::json(false)));
}

TEST_F(Desktop, WindowEventsThatReportVisibility) {
    for (auto event : {WindowEvent::Resized, WindowEvent::Minimized, WindowEvent::Restored, WindowEvent::Focused,
                       WindowEvent::Unfocused})
        app.on_main([&] { return handle_window_event(app, event); });
    // Reading the events also removes them, so the empty check at the end covers only Moved and
    // Destroyed.
    EXPECT_EQ(visibility().size(), 5u);
    for (auto event : {WindowEvent::Moved, WindowEvent::Destroyed})
        EXPECT_FALSE(app.on_main([&] { return handle_window_event(app, event); }));
    EXPECT_TRUE(visibility().empty());
}

// A press and its release arrive as separate events, so reacting to the release alone shows the
// window once per click.
TEST_F(Desktop, OnlyALeftReleaseOnTheTrayShowsTheWindow) {
    struct Case {
        TrayEventKind kind;
        TrayButton button;
        ButtonState state;
        bool shows;
    };
    const Case cases[] = {
        {TrayEventKind::Click, TrayButton::Left, ButtonState::Up, true},
        {TrayEventKind::Click, TrayButton::Left, ButtonState::Down, false},
        {TrayEventKind::Click, TrayButton::Right, ButtonState::Up, false},
        {TrayEventKind::Click, TrayButton::Middle, ButtonState::Up, false},
        {TrayEventKind::DoubleClick, TrayButton::Left, ButtonState::Up, false},
        {TrayEventKind::Enter, TrayButton::Left, ButtonState::Up, false},
        {TrayEventKind::Move, TrayButton::Left, ButtonState::Up, false},
        {TrayEventKind::Leave, TrayButton::Left, ButtonState::Up, false},
    };
    for (const auto& c : cases) {
        // Minimized again for each row, because a row that shows the window restores it.
        app.main_window.minimized = true;
        app.main_window.calls.clear();
        app.on_main([&] { tray().spec.on_event({c.kind, c.button, c.state}); });
        if (c.shows) {
            // The last two entries come from the visibility report, which must follow the three
            // changes to describe the new state.
            EXPECT_THAT(app.main_window.calls,
                        ElementsAre("unminimize", "show", "focus", "is_visible", "is_minimized"));
            EXPECT_THAT(visibility(), ElementsAre(nlohmann::json(true)));
        } else {
            EXPECT_TRUE(app.main_window.calls.empty());
        }
    }
}

TEST_F(Desktop, TrayMenuItems) {
    app.on_main([&] { tray().spec.on_menu("open"); });
    EXPECT_THAT(app.main_window.calls, ElementsAre("unminimize", "show", "focus", "is_visible", "is_minimized"));

    set_game(true);
    app.on_main([&] { tray().spec.on_menu("quit"); });
    app.on_main([&] { tray().spec.on_menu("Quit"); });
    // Runs queued work first, so an exit that was merely postponed would be caught by the check
    // below.
    app.drain();
    EXPECT_TRUE(app.exit_codes.empty());

    set_game(false);
    app.on_main([&] { tray().spec.on_menu("quit"); });
    app.drain();
    EXPECT_THAT(app.exit_codes, ElementsAre(0));
}

// Both functions are called away from the main thread. The checks follow the join without a drain,
// so they rely on the tray and window being updated by the time each call returns.
TEST_F(Desktop, GameModeFromWorkerThreads) {
    set_game(true);
    std::thread([&] { enter_game_mode(app); }).join();
    EXPECT_FALSE(quit_enabled());
    EXPECT_EQ(tray().tooltip, "Quorvale · Minecraft запущен");
    EXPECT_FALSE(app.main_window.visible);
    EXPECT_THAT(visibility(), ElementsAre(nlohmann::json(false)));

    set_game(false);
    // Removes the calls made on entering, so the list below holds only what leaving does.
    app.main_window.calls.clear();
    std::thread([&] { leave_game_mode(app); }).join();
    EXPECT_TRUE(quit_enabled());
    EXPECT_EQ(tray().tooltip, "Quorvale");
    EXPECT_THAT(app.main_window.calls, ElementsAre("unminimize", "show", "focus", "is_visible", "is_minimized"));
    EXPECT_THAT(visibility(), ElementsAre(nlohmann::json(true)));
}

// Each step is tried even though the one before it failed, and the visibility is still reported
// once at the end.
TEST_F(Desktop, WindowFailuresAreIgnored) {
    app.main_window.failing = {"unminimize", "show", "focus"};
    show_main_window(app);
    EXPECT_THAT(app.main_window.calls, ElementsAre("unminimize", "show", "focus", "is_visible", "is_minimized"));
    EXPECT_EQ(visibility().size(), 1u);
}

}  // namespace
}  // namespace qv::desktop
