/*
 * Checks confirm_window_ready, which sizes and centres the window and then, if
 * QUORVALE_UPDATE_HEALTH names a fitting file beside the executable, writes "ready" into it. The
 * window steps come first, so a launcher whose window fails never confirms its start. Most tests
 * use a fake window that records its calls and fails on request; the last one starts a real
 * process.
 */
#include "update/window_ready.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "fake_app.hpp"
#include "processes.hpp"
#include "scratch.hpp"

namespace qv::update {
namespace {

using ::testing::ElementsAre;

TEST(WindowReady, SizeFollowsTheMonitor) {
    struct Case {
        std::optional<shell::MonitorInfo> monitor;
        LogicalSize size;
    };
    // The sizes fit one rule: divide the monitor by its scale, take off 40 and 80, then keep the
    // width within 850 to 1248 and the height within 590 to 752. For 1366x768 at 1.25 that is
    // 1092.8 - 40 = 1052.8 wide, and 614.4 - 80 = 534.4 high, raised to 590. Without a monitor the
    // upper limits apply.
    const std::vector<Case> cases = {
        {shell::MonitorInfo{1920, 1080, 1.0}, {1248, 752}},   {shell::MonitorInfo{1920, 1080, 1.5}, {1240, 640}},
        {shell::MonitorInfo{1920, 1080, 2.0}, {920, 590}},    {shell::MonitorInfo{800, 600, 1.0}, {850, 590}},
        {shell::MonitorInfo{1366, 768, 1.25}, {1052.8, 590}}, {std::nullopt, {1248, 752}},
    };
    for (const auto& c : cases) {
        test::FakeWindow window;
        window.monitor = c.monitor;
        ASSERT_TRUE(confirm_window_ready(window).ok());
        EXPECT_DOUBLE_EQ(window.width, c.size.width);
        EXPECT_DOUBLE_EQ(window.height, c.size.height);
        // The order is part of the check: the size depends on the monitor, and the window can only
        // be centred properly once it has its final size.
        EXPECT_THAT(window.calls, ElementsAre("current_monitor", "set_logical_size", "center"));
    }
}

// A name needs the exact prefix "Quorvale-update-" and the exact ending ".ready", in this letter
// case. Whatever lies between is free and may be missing, but the hyphen may not.
TEST(WindowReady, MarkerNameRule) {
    for (const char* good : {"Quorvale-update-0123.ready", "Quorvale-update-.ready",
                             "Quorvale-update-00112233445566778899aabbccddeeff.ready", "Quorvale-update-x y.ready"}) {
        EXPECT_TRUE(is_health_marker_name(good)) << good;
    }
    for (const char* bad :
         {"", "Quorvale-update-", "Quorvale-update.ready", "quorvale-update-0123.ready", "Quorvale-update-0123.READY",
          "Quorvale-update-0123.ready.tmp", "xQuorvale-update-1.ready"}) {
        EXPECT_FALSE(is_health_marker_name(bad)) << bad;
    }
}

class Health : public ::testing::Test {
protected:
    Result<void> confirm() {
        return confirm_window_ready(window, [this]() -> Result<std::filesystem::path> { return exe; });
    }
    std::filesystem::path marker(const std::string& name = "Quorvale-update-0123.ready") const {
        return dir.path() / name;
    }

    test::TempDir dir;
    // No file is ever created here, since only the folder of this path matters. It is built from
    // dir, which therefore has to be declared first.
    std::filesystem::path exe = dir.path() / "Quorvale";
    test::FakeWindow window;
};

TEST_F(Health, WritesTheMarkerOnlyWhenItSitsBesideTheExecutable) {
    {
        test::ScopedEnv unset("QUORVALE_UPDATE_HEALTH", std::nullopt);
        EXPECT_TRUE(confirm().ok());
        EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    }
    // The old text is longer than "ready", so a write that did not cut the file first would leave
    // its tail behind.
    std::ofstream(marker()) << "an older, longer content";
    {
        test::ScopedEnv set("QUORVALE_UPDATE_HEALTH", marker().string());
        EXPECT_TRUE(confirm().ok());
        EXPECT_EQ(test::read_file(marker()), "ready");
    }
    for (const auto& spelling : {dir.path().string() + "/./Quorvale-update-0123.ready",
                                 dir.path().string() + "//Quorvale-update-0123.ready"}) {
        // The same folder however it is spelled.
        std::filesystem::remove(marker());
        test::ScopedEnv set("QUORVALE_UPDATE_HEALTH", spelling);
        EXPECT_TRUE(confirm().ok());
        EXPECT_EQ(test::read_file(marker()), "ready") << spelling;
    }
    // The marker must be gone before the ignored values are tried, or it would be counted at the
    // end.
    std::filesystem::remove(marker());

    test::TempDir other;
    std::filesystem::create_directory(dir.path() / "sub");
    // Each value breaks one condition: another folder, a subfolder, a relative path, the wrong
    // letter case, an extra ending, or bytes that are not valid UTF-8 in the file or folder name.
    // They are passed over without an error, so a stray variable does not stop the launcher.
    const std::vector<std::string> ignored = {
        (other.path() / "Quorvale-update-0123.ready").string(),
        (dir.path() / "sub" / "Quorvale-update-0123.ready").string(),
        "Quorvale-update-0123.ready",
        (dir.path() / "Quorvale-update-0123.READY").string(),
        (dir.path() / "Quorvale-update-0123.ready.txt").string(),
        (dir.path() / "Quorvale-update-\xff.ready").string(),
        (dir.path() / "\xff" / "Quorvale-update-0123.ready").string(),
    };
    for (const auto& value : ignored) {
        test::ScopedEnv set("QUORVALE_UPDATE_HEALTH", value);
        EXPECT_TRUE(confirm().ok()) << value;
    }
    EXPECT_TRUE(std::filesystem::is_empty(other.path()));
    EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "sub"));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);  // only "sub"
}

TEST_F(Health, FailuresAndWhatTheyLeaveUndone) {
    test::ScopedEnv set("QUORVALE_UPDATE_HEALTH", marker().string());

    window.failing = {"set_logical_size"};
    EXPECT_EQ(confirm().error(), "Не удалось открыть окно лаунчера");
    window.failing = {"center"};
    EXPECT_EQ(confirm().error(), "Не удалось расположить окно");
    // The variable is set throughout this test, so the missing marker shows that both window
    // failures end the call before the write.
    EXPECT_FALSE(std::filesystem::exists(marker()));
    window.failing.clear();

    const auto no_exe = confirm_window_ready(window, []() -> Result<std::filesystem::path> { return fail("x"); });
    EXPECT_EQ(no_exe.error(), "Ошибка подтверждения обновления");
    EXPECT_FALSE(std::filesystem::exists(marker()));

    // A folder in the marker's place makes opening it for writing fail. This comes last because
    // the checks above need the path to be free.
    std::filesystem::create_directory(marker());
    EXPECT_EQ(confirm().error(), "Не удалось подтвердить запуск");
}

TEST_F(Health, NoExecutableLookupWithoutTheVariable) {
    test::ScopedEnv unset("QUORVALE_UPDATE_HEALTH", std::nullopt);
    // The same failing lookup is an error in the test above; here it does no harm because nothing
    // asks for the path.
    const auto result = confirm_window_ready(window, []() -> Result<std::filesystem::path> { return fail("x"); });
    EXPECT_TRUE(result.ok());
}

// The real executable path: a launcher copied into a folder confirms a marker
// in that folder and ignores one elsewhere.
TEST(HealthProcess, ConfirmsBesideTheRunningExecutable) {
    test::TempDir dir;
    test::TempDir other;
    const auto exe = dir.path() / "Quorvale";
    std::filesystem::copy_file(test::update_test_host(), exe);
    std::filesystem::permissions(exe, std::filesystem::perms(0755));

    const auto here = dir.path() / "Quorvale-update-0123.ready";
    const auto there = other.path() / "Quorvale-update-0123.ready";
    // The host exits with 0 only if confirming succeeded, so a marker in another folder is skipped
    // without being treated as a failure.
    EXPECT_EQ(
        test::start({exe.string()}, {{"QV_TEST_HOST_MODE", "confirm"}, {"QUORVALE_UPDATE_HEALTH", there.string()}})
            .wait(),
        0);
    EXPECT_FALSE(std::filesystem::exists(there));
    EXPECT_EQ(test::start({exe.string()}, {{"QV_TEST_HOST_MODE", "confirm"}, {"QUORVALE_UPDATE_HEALTH", here.string()}})
                  .wait(),
              0);
    EXPECT_EQ(test::read_file(here), "ready");
}

}  // namespace
}  // namespace qv::update
