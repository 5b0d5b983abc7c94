/*
 * Checks the log sink from the text of one line up to where its folder is placed. Most tests
 * freeze the clock and write into a temporary folder, so the expected file content can be built
 * with format_log_line and compared byte for byte. Around that they vary one thing at a time: how
 * full the file already is, how many threads write, whether the file can be opened, and whether
 * lines arrive directly or through the global logging facade. That facade is process-wide state,
 * as are the environment variables, so the tests that change them put them back.
 */
#include "shell/log_sink.hpp"

#include <gtest/gtest.h>

#include "scratch.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace qv::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using qv::log::Level;
using qv::test::TempDir;
using qv::test::ScopedEnv;
using qv::test::read_file;

// 2025-01-02 03:04:05.678 UTC
const system_clock::time_point kWhen = system_clock::time_point{seconds{1735787045}} + milliseconds{678};

// The fixed clock makes each stamp predictable, and with standard output off the file is the only
// place to look. Tests that need the console switch to_stdout back on.
LogSink::Options quiet_options() {
    LogSink::Options options;
    options.to_stdout = false;
    options.clock = [] { return kWhen; };
    return options;
}

TEST(LogLine, HasUtcDateTimeTargetLevelAndMessage) {
    // A local zone far from UTC must not leak into the stamp.
    ScopedEnv tz("TZ", "JST-9");
    ::tzset();
    // POSIX writes zones with the sign reversed, so JST-9 is nine hours ahead and a local stamp
    // would read 12:04:05. The 678 milliseconds are cut off, not rounded up to second 06.
    EXPECT_EQ(format_log_line(kWhen, Level::Info, "quorvale_lib::desktop", "WebView2 privacy settings applied"),
              "[2025-01-02][03:04:05][quorvale_lib::desktop][INFO] WebView2 privacy settings applied\n");

    const std::pair<Level, const char*> levels[] = {{Level::Trace, "TRACE"}, {Level::Debug, "DEBUG"},
                                                    {Level::Info, "INFO"},   {Level::Warn, "WARN"},
                                                    {Level::Error, "ERROR"}};
    for (const auto& [level, name] : levels) {
        // The Cyrillic message must come through as the same UTF-8 bytes, neither escaped nor cut.
        EXPECT_EQ(format_log_line(kWhen, level, "t", "Перемещено"),
                  std::string("[2025-01-02][03:04:05][t][") + name + "] Перемещено\n");
    }
}

TEST(LogSink, RotatesOnlyBeforeAWriteThatWouldPassTheLimit) {
    // Size of a line with an empty message, newline included: 12 + 10 + 3 + 6 + 1 + 1 = 33 bytes.
    // It is also the shortest line a case may ask for, as c.line - prefix is unsigned and would
    // wrap below it.
    const std::size_t prefix = format_log_line(kWhen, Level::Info, "t", "").size();
    struct Case {
        std::size_t existing;
        std::size_t line;
        bool fresh_file;  // true: only the new line remains
    };
    // The rule has two parts: a write rotates only if existing plus line is more than the limit,
    // and only if the file holds something already. So limit - 40 plus 40 stays, plus 41 rotates,
    // and 50000 bytes into an empty file stay.
    const Case cases[] = {
        {kLogFileLimit - 40, 40, false},  // lands exactly on the limit
        {kLogFileLimit - 40, 41, true},
        {kLogFileLimit, prefix, true},
        {0, 50000, false},  // an empty file takes even an oversized line
        {0, 40000, false},
        {1, 40000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("existing " + std::to_string(c.existing) + ", line " + std::to_string(c.line));
        TempDir dir;
        const fs::path file = dir.path() / "quorvale.log";
        const std::string old(c.existing, 'o');
        // The stream is a temporary, closed at the end of this statement, so the old bytes are on
        // disk before the sink opens the file and measures it.
        std::ofstream(file, std::ios::binary) << old;

        LogSink sink(file, quiet_options());
        ASSERT_TRUE(sink.file_open());
        // Pads the message so that the whole line has c.line bytes: for 40 that is 40 - 33 = 7
        // letters.
        sink.write(Level::Info, "t", std::string(c.line - prefix, 'n'));
        const std::string line = format_log_line(kWhen, Level::Info, "t", std::string(c.line - prefix, 'n'));
        ASSERT_EQ(line.size(), c.line);
        // Rotation drops the old content altogether; without it the new line is appended behind
        // the old bytes.
        EXPECT_EQ(read_file(file), c.fresh_file ? line : old + line);
    }
}

TEST(LogSink, KeepsWritingAcrossRotationsWithOneFile) {
    TempDir dir;
    const fs::path file = dir.path() / "quorvale.log";
    LogSink sink(file, quiet_options());
    const std::string message(1000, 'm');
    const std::size_t line = format_log_line(kWhen, Level::Debug, "t", message).size();
    for (int i = 0; i < 100; ++i) sink.write(Level::Debug, "t", message);

    // 100 lines of 1034 bytes: 38 fit in one file, so the third file holds the last 24.
    EXPECT_EQ(fs::file_size(file), (100 % (kLogFileLimit / line)) * line);
    // A single directory entry shows that rotation reuses the same name and leaves no numbered or
    // renamed backup behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(LogSink, ConcurrentLinesStayWhole) {
    TempDir dir;
    const fs::path file = dir.path() / "quorvale.log";
    LogSink sink(file, quiet_options());
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t) {
        // The number t is captured by value because the loop changes it while earlier threads run.
        // The sink can be taken by reference, since all writers are joined before it goes away.
        writers.emplace_back([&sink, t] {
            // A writer repeats one identical line under the frozen clock, so its 50 lines collapse
            // to one entry in the set below.
            const std::string message = "writer " + std::to_string(t) + std::string(40, '.');
            for (int i = 0; i < 50; ++i) sink.write(Level::Info, "t", message);
        });
    }
    for (auto& w : writers) w.join();

    std::istringstream lines(read_file(file));
    std::set<std::string> distinct;
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) distinct.insert(line);
    EXPECT_EQ(count, 400);
    EXPECT_EQ(distinct.size(), 8u);  // any interleaving would make a ninth form
}

TEST(LogSink, WritesToStandardOutputToo) {
    TempDir dir;
    auto options = quiet_options();
    options.to_stdout = true;
    LogSink sink(dir.path() / "quorvale.log", options);
    // Capturing has to begin before the write, or the line would go to the real console and out
    // would be empty.
    testing::internal::CaptureStdout();
    sink.write(Level::Warn, "quorvale_lib::pack", "moved");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "[2025-01-02][03:04:05][quorvale_lib::pack][WARN] moved\n");
    EXPECT_EQ(read_file(dir.path() / "quorvale.log"), out);
}

TEST(LogSink, UnopenableFileFallsBackToStandardOutput) {
    TempDir dir;
    fs::create_directory(dir.path() / "quorvale.log");  // a folder where the file should be
    fs::create_symlink(dir.path() / "elsewhere.log", dir.path() / "link.log");
    // Three ways to fail: the parent folder does not exist, the name is taken by a folder, and the
    // name is a symbolic link to a file that does not exist yet.
    for (const fs::path& file : {dir.path() / "missing" / "quorvale.log", dir.path() / "quorvale.log",
                                 dir.path() / "link.log"}) {
        SCOPED_TRACE(file.string());
        auto options = quiet_options();
        options.to_stdout = true;
        LogSink sink(file, options);
        EXPECT_FALSE(sink.file_open());
        testing::internal::CaptureStdout();
        sink.write(Level::Error, "t", "still here");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "[2025-01-02][03:04:05][t][ERROR] still here\n");
    }
    // Opening through the link would have created its target, so its absence shows that the link
    // was not followed.
    EXPECT_FALSE(fs::exists(dir.path() / "elsewhere.log"));
}

TEST(LogSink, InstallRoutesTheFacadeToTheFile) {
    TempDir dir;
    const fs::path file = dir.path() / "quorvale.log";
    {
        LogSink sink(file, quiet_options());
        sink.install();
    }  // the facade keeps the sink alive
    qv::log::info("quorvale_lib::desktop", "hello");
    // An empty sink detaches the facade, so the next line must leave the file unchanged. It also
    // keeps later tests from logging into this folder after it is gone.
    qv::log::set_sink({});
    qv::log::info("quorvale_lib::desktop", "dropped");
    EXPECT_EQ(read_file(file), "[2025-01-02][03:04:05][quorvale_lib::desktop][INFO] hello\n");
}

TEST(LogSink, DefaultFolderFollowsXdgStateHome) {
    TempDir dir;
    const std::string state = (dir.path() / "state").string();
    const std::string home = (dir.path() / "home").string();
    struct Case {
        std::optional<std::string> xdg_state_home;
        fs::path expected;
    };
    // Only an absolute XDG_STATE_HOME counts. Unset, empty and relative values all fall back to
    // .local/state under HOME.
    const Case cases[] = {
        {state, dir.path() / "state" / "quorvale" / "logs"},
        {std::nullopt, dir.path() / "home" / ".local" / "state" / "quorvale" / "logs"},
        {"", dir.path() / "home" / ".local" / "state" / "quorvale" / "logs"},
        {"relative/state", dir.path() / "home" / ".local" / "state" / "quorvale" / "logs"},
    };
    ScopedEnv home_env("HOME", home);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xdg_state_home.value_or("(unset)"));
        ScopedEnv xdg("XDG_STATE_HOME", c.xdg_state_home);
        EXPECT_EQ(default_log_dir(), c.expected);
        // Nothing here creates the folder, so a successful stat shows that default_log_dir makes
        // it, parents included, and open to its owner alone. The last two cases find it already
        // there from the second and must still get the same answer.
        struct stat st {};
        ASSERT_EQ(::stat(c.expected.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
}

}  // namespace
}  // namespace qv::shell
