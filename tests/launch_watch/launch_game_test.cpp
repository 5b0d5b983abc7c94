#include "launch_watch/launch_game.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <sstream>
#include <map>
#include <mutex>
#include <thread>

#include "diagnostics/redact.hpp"
#include "launch_fixture.hpp"
#include "launch_watch/server_list.hpp"
#include "pack/manifest.hpp"
#include "platform/process.hpp"
#include "scratch.hpp"
#include "standin_game.hpp"

namespace qv::launch {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ElementsAre;
using testing::MatchesRegex;
namespace fs = std::filesystem;

// Records what the launch asks of the shell, in order.
struct ShellRecorder {
    // Guards both vectors: the exit watch may call in from another thread while the test reads.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> calls;
    std::vector<json> events;

    void note(std::string call) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
        changed.notify_all();
    }
    void note_event(const json& payload) {
        std::lock_guard lock(mutex);
        // The payload goes to `events` and a plain "event" to `calls` under one lock, so the order
        // against "enter" and "leave" stays visible.
        calls.push_back("event");
        events.push_back(payload);
        changed.notify_all();
    }
    // Waits until `call` has been noted and returns false when the limit passes. The predicate
    // looks at the whole history first, so a call made before the wait began is found at once.
    bool wait_for(std::string_view call, std::chrono::milliseconds limit = 30s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit,
                                [&] { return std::find(calls.begin(), calls.end(), call) != calls.end(); });
    }
    // Returns a copy made under the lock, so a matcher can walk it while further calls come in.
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mutex);
        return calls;
    }
};

std::string state_file(const fs::path& logs) { return test::read_file(logs / "launch-state.txt"); }

// Tells whether this process still has `path` open, by comparing it with the link target of each
// own descriptor. The path must be spelled as the kernel reports it, that is absolute and free of
// links.
bool descriptor_open_for(const fs::path& path) {
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        // A descriptor that closes during the walk gives an error and an empty path, which matches
        // nothing.
        if (fs::read_symlink(entry.path(), ec) == path) return true;
    }
    return false;
}

class Launch : public test::SignedInAccount {
protected:
    void SetUp() override {
        test::SignedInAccount::SetUp();
        state->launcher_checked.store(true);
        state->game_running->store(true);  // as the command leaves it
        game = dir.path() / "game";
        instance = game / "instance";
        logs = instance / "logs";
        test::install_standin_game(game);
        // The settings are built when the launch asks for them, so a test can swap this function
        // for a failing one after SetUp.
        host.game_settings = [this]() -> Result<pack::GameSettings> {
            pack::GameSettings settings;
            settings.game_dir = game;
            settings.java = game / "runtime/java/bin/java";
            settings.agent = game / "runtime/authlib-injector.jar";
            settings.auth_base = server.base_url();
            settings.server_id = "quorvale-embercrest";
            settings.server_address = "play.quorvale.net";
            return settings;
        };
        host.enter_game_mode = [this] { shell.note("enter"); };
        host.leave_game_mode = [this] { shell.note("leave"); };
        host.emit_game_exit = [this](const json& payload) { shell.note_event(payload); };
    }

    // The default of 8 lies inside the range of 6 to 16, so it reaches the game unclamped. The
    // pack locks are empty here; the ExitWatch tests cover their release.
    Result<void> launch(std::uint32_t ram = 8) { return launch_game(host, pack::PackFileLocks{}, *state, ram); }
    std::string token() const { return state->session->session->accessToken; }

    // The folder name has spaces and a letter outside ASCII, so each launch also proves that paths
    // survive quoting and encoding on their way to the JVM.
    test::TempDir dir{"qv launch ü"};
    fs::path game, instance, logs;
    LaunchHost host;
    ShellRecorder shell;
};

TEST_F(Launch, StartedGameGetsItsTicketAndTheExitWatchUndoesEverything) {
    // It stays up past the start watch even when the ticket comes at once.
    test::ScopedEnv mode("QV_STANDIN_MODE", "ticket:2500");
    // Both of these would change how a JVM starts and must not reach the game. The third variable
    // is the control: it shows that the rest of the environment is passed on.
    test::ScopedEnv injected("JAVA_TOOL_OPTIONS", "-Dinjected=1");
    test::ScopedEnv classpath("CLASSPATH", "/nowhere");
    test::ScopedEnv marker("QV_PASSED_THROUGH", "yes");
    const auto start = std::chrono::steady_clock::now();
    auto launched = launch(3);
    ASSERT_TRUE(launched.ok()) << launched.error();
    // A successful launch returns only after the start watch has run its full time.
    EXPECT_GE(std::chrono::steady_clock::now() - start, kStartWatch);
    EXPECT_EQ(state_file(logs), "Quorvale 1.2.0-beta.3\nПроцесс Java запущен\n");
    // Just "enter" so far: the game is still up, so the exit watch has had nothing to report.
    EXPECT_THAT(shell.snapshot(), ElementsAre("enter"));
    EXPECT_TRUE(state->game_running->load());

    // While it runs: the token is in no command line, only in the owner-only file.
    std::optional<json> record;
    // The game writes its record some time after the start, so this polls for up to 400 times 50
    // ms, 20 seconds.
    for (int i = 0; i < 400 && !(record = test::standin_record(instance)); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(record);
    bool seen_in_cmdline = false;
    // Looks at the command lines of all processes visible in /proc, so a helper process that
    // carried the token would show up as well as the game.
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string cmdline = test::read_file(entry.path() / "cmdline");
        if (cmdline.find(token()) != std::string::npos) seen_in_cmdline = true;
    }
    EXPECT_FALSE(seen_in_cmdline);
    struct stat st{};
    ASSERT_EQ(::stat((instance / "jvm_args.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // "leave" is the last call the exit watch makes, so once it is seen the event, the state file
    // and the flag can be checked without a race.
    ASSERT_TRUE(shell.wait_for("leave"));
    EXPECT_THAT(shell.snapshot(), ElementsAre("enter", "event", "leave"));
    EXPECT_EQ(shell.events.at(0).dump(), R"({"code":0,"message":"Игра завершена","success":true})");
    // The final text replaces the file: the version line and the start message are gone.
    EXPECT_EQ(test::read_file(logs / "launch-state.txt"), "Игра завершена");
    EXPECT_FALSE(state->game_running->load());
    EXPECT_EQ(test::read_file(instance / "standin-ticket.txt"), "ok " + account->launch_tickets().at(0).id);

    // What the game was given.
    const json& r = *record;
    const std::string natives = r["properties"]["java.library.path"];
    // The natives folder has a name of 32 hex digits below launch-natives.
    EXPECT_THAT(natives, MatchesRegex(".*/instance/launch-natives/[0-9a-f]{32}"));
    EXPECT_EQ(r["cwd"], instance.string());
    EXPECT_EQ(r["agent"], server.base_url() + "/api/yggdrasil/");
    std::string bare_uuid;
    // The game takes the uuid without its dashes, so the 36 characters of the usual form become
    // 32.
    for (char c : uuid)
        if (c != '-') bare_uuid += c;
    EXPECT_EQ(r["args"], json({"--username", "Ember_Tester", "--version", "1.21.1-neoforge", "--gameDir",
                               instance.string(), "--uuid", bare_uuid, "--accessToken", token(), "--userType",
                               "mojang"}));
    // A bare file name works here because the game's working folder is the instance, where that
    // file lies.
    EXPECT_EQ(r["properties"]["legacyClassPath.file"], "legacy_classpath.txt");
    EXPECT_EQ(r["properties"]["authlibinjector.noLogFile"], "true");
    EXPECT_EQ(r["properties"]["jna.nosys"], "true");
    // The JVM may report somewhat less than its heap setting, so the bound is 5 GiB and not 6. An
    // unraised 3 would fall well short of it.
    EXPECT_GT(r["maxMemory"].get<std::int64_t>(), std::int64_t{5} << 30);  // 3 was raised to 6
    const json& env = r["env"];
    EXPECT_FALSE(env.contains("JAVA_TOOL_OPTIONS"));
    EXPECT_FALSE(env.contains("CLASSPATH"));
    EXPECT_EQ(env["QV_PASSED_THROUGH"], "yes");
    EXPECT_THAT(env["QUORVALE_BROKER_URL"].get<std::string>(), MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+"));
    EXPECT_THAT(env["QUORVALE_BROKER_KEY"].get<std::string>(), MatchesRegex("[0-9a-f]{64}"));
    // The address the game was given now refuses connections: the broker went away together with
    // the game.
    EXPECT_EQ(test::connect_loopback(test::port_of(env["QUORVALE_BROKER_URL"])), -1);

    // The argument files are ours no more, and the token is gone from disk.
    const std::string arguments = test::read_file(instance / "jvm_args.txt");
    EXPECT_EQ(arguments.find(token()), std::string::npos);
    // The file ends at the main class, so the game's own arguments, which carried the token, were
    // cut off and the JVM options before them were kept.
    EXPECT_THAT(arguments, testing::EndsWith("\nstandin.Game"));
    EXPECT_FALSE(descriptor_open_for(instance / "jvm_args.txt"));
    EXPECT_FALSE(descriptor_open_for(instance / "legacy_classpath.txt"));
    EXPECT_THAT(test::read_file(logs / "launcher_jvm.log"), testing::HasSubstr("stand-in game: ticket checked"));
    EXPECT_TRUE(fs::exists(instance / "servers.dat"));
}

// The pid of the running game: the process whose working folder is the instance.
std::optional<pid_t> game_pid(const fs::path& instance) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::error_code ec;
        // Another user's process can refuse its cwd link; the error leaves an empty path and the
        // entry is passed over. /proc/self has a cwd too, but that is the test's own folder, so
        // std::stol below sees numeric names.
        if (fs::read_symlink(entry.path() / "cwd", ec) == instance &&
            test::read_file(entry.path() / "cmdline").find("@jvm_args.txt") != std::string::npos)
            return static_cast<pid_t>(std::stol(entry.path().filename().string()));
    }
    return std::nullopt;
}

// Regular files under `root` changed since `since` that hold `secret`.
std::vector<fs::path> files_holding(const fs::path& root, const std::string& secret, fs::file_time_type since) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        std::error_code entry_ec;
        // is_regular_file follows links, so links need the second test; otherwise a file could be
        // reported under a name that only points to it.
        if (!it->is_regular_file(entry_ec) || it->is_symlink(entry_ec)) continue;
        // A file that vanishes during the walk gives the smallest possible time. With `since` at
        // that same minimum the comparison alone would let it through, hence the look at entry_ec.
        if (it->last_write_time(entry_ec) < since || entry_ec) continue;
        // Files above 64 MiB, 67108864 bytes, are skipped so that the scan never loads one of them
        // whole.
        if (it->file_size(entry_ec) > (std::uintmax_t{64} << 20) || entry_ec) continue;
        if (test::read_file(it->path()).find(secret) != std::string::npos) found.push_back(it->path());
    }
    return found;
}

// A document that puts the token into a JVM option and asks for the
// performance-data file, then a JVM that crashes: the token reaches no command
// line and no file another user could read, and once the game has ended no
// file it left holds the token.
TEST_F(Launch, HostileDocumentAndJvmCrashKeepTheTokenPrivate) {
    json document = test::standin_version_document();
    // The launch fills in this placeholder, so the token also ends up among the JVM options, ahead
    // of the main class, where cutting off the game's arguments does not reach it.
    document["arguments"]["jvm"].push_back("-Dqv.leak=${auth_access_token}");
    document["arguments"]["jvm"].push_back("-XX:+UsePerfData");
    // Quotes and spaces within one option check the quoting in the argument file; the game must
    // read back a "b" c preceded by its a, unchanged.
    document["arguments"]["jvm"].push_back("-Dqv.spaced=a \"b\" c");
    test::write_file(game / "versions/1.21.1-neoforge/1.21.1-neoforge.json", document.dump());
    // Three seconds before the crash leave time to find the process and read /proc while the game
    // still runs.
    test::ScopedEnv mode("QV_STANDIN_MODE", "crash:3000");
    // Two seconds of slack cover file systems with coarse time stamps, so a file written right at
    // the start still counts as changed.
    const auto started = fs::file_time_type::clock::now() - 2s;
    auto launched = launch();
    ASSERT_TRUE(launched.ok()) << launched.error();

    std::optional<json> record;
    for (int i = 0; i < 400 && !(record = test::standin_record(instance)); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(record);
    const auto pid = game_pid(instance);
    ASSERT_TRUE(pid);
    for (const auto& entry : fs::directory_iterator("/proc"))
        EXPECT_EQ(test::read_file(entry.path() / "cmdline").find(token()), std::string::npos) << entry.path();
    // HotSpot names its performance-data folder after the user and the file in it after the pid.
    // USER may be unset, as in containers, where the tests often run as root.
    const std::string user = std::getenv("USER") ? std::getenv("USER") : "root";
    EXPECT_FALSE(fs::exists(fs::temp_directory_path() / ("hsperfdata_" + user) / std::to_string(*pid)));
    // The game still got every option as the document wrote it.
    EXPECT_EQ((*record)["properties"]["qv.leak"], token());
    EXPECT_EQ((*record)["properties"]["qv.spaced"], "a \"b\" c");

    ASSERT_TRUE(shell.wait_for("leave"));
    // A death by signal is reported as the negated signal number, and SIGABRT is 6.
    EXPECT_EQ(shell.events.at(0)["code"], -6);  // the JVM aborts after its crash log
    const fs::path crash_log = instance / ("hs_err_pid" + std::to_string(*pid) + ".log");
    ASSERT_TRUE(fs::exists(crash_log));
    // The crash log keeps its content, with the token replaced wherever the
    // JVM wrote it.
    const std::string crash = test::read_file(crash_log);
    const std::string hidden(diagnostics::kHiddenValue);
    EXPECT_EQ(crash.find(token()), std::string::npos);
    // The broker key is a secret of the same launch, and a crash log lists environment and
    // options, so it has to be gone too.
    EXPECT_EQ(crash.find((*record)["env"]["QUORVALE_BROKER_KEY"].get<std::string>()), std::string::npos);
    EXPECT_THAT(crash, testing::HasSubstr("A fatal error has been detected by the Java Runtime Environment"));
    // Collects the three lines on which a HotSpot crash log repeats the command line, keyed by
    // their heading.
    std::map<std::string, std::string> shown_lines;
    std::istringstream lines(crash);
    for (std::string line; std::getline(lines, line);) {
        for (const char* head : {"Command Line: ", "jvm_args: ", "java_command: "})
            if (line.starts_with(head)) shown_lines[head] = line;
    }
    // Requiring all three headings keeps the loop below from passing simply because there was
    // nothing to check.
    EXPECT_EQ(shown_lines.size(), 3u);
    EXPECT_THAT(shown_lines["Command Line: "], testing::StartsWith("Command Line: -javaagent:"));
    EXPECT_THAT(shown_lines["java_command: "], testing::StartsWith("java_command: standin.Game --username Ember_Tester"));
    for (const auto& [head, line] : shown_lines) {
        // java_command holds the main class and the game's arguments but no JVM options, so the
        // leaked option is not expected on that line.
        if (head != "java_command: ") {
            EXPECT_THAT(line, testing::HasSubstr(" -Dqv.leak=" + hidden + " ")) << line;
        }
        // jvm_args is the reverse case: it lists JVM options only, so it has no --accessToken to
        // look for.
        if (head == "jvm_args: ") continue;
        EXPECT_THAT(line, testing::HasSubstr(" --accessToken " + hidden + " ")) << line;
        // The report's line rule still hides each line with the game's arguments.
        EXPECT_EQ(diagnostics::redact_text(line), diagnostics::kHiddenLine) << line;
    }
    // What the game wrote is its owner's alone.
    for (const fs::path& written : {crash_log, instance / "standin-record.json"}) {
        struct stat st{};
        // lstat looks at the name itself: a symbolic link in the file's place would report its own
        // mode, 0777 on Linux, and fail the check.
        ASSERT_EQ(::lstat(written.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << written;
    }
    // No file the run left under the game folder or in the temporary folder
    // holds the token (the stand-in's record of what it was given aside).
    fs::remove(instance / "standin-record.json");
    // The smallest time takes in files of any age here, while the shared /tmp below is limited to
    // files changed since this run started.
    EXPECT_THAT(files_holding(game, token(), fs::file_time_type::min()), testing::IsEmpty());
    EXPECT_THAT(files_holding("/tmp", token(), started), testing::IsEmpty());
}

TEST_F(Launch, ProcessThatEndsDuringTheStartWatchFailsWithItsCode) {
    struct Case {
        const char* mode;
        int code;
    };
    // The exit code is passed on as it is, and a signal comes out negative: SIGKILL, number 9,
    // gives -9.
    for (const Case c : {Case{"exit:1", 1}, Case{"signal:KILL", -9}}) {
        test::ScopedEnv mode("QV_STANDIN_MODE", c.mode);
        // The failed launch before this one cleared the flag, so it is set again as the command
        // would leave it.
        state->game_running->store(true);
        auto launched = launch();
        ASSERT_FALSE(launched.ok()) << c.mode;
        EXPECT_EQ(launched.error(), early_exit_text(c.code));
        EXPECT_EQ(state_file(logs), "Quorvale 1.2.0-beta.3\n" + launched.error() + "\n");
        EXPECT_FALSE(state->game_running->load());
        // The shell hears nothing of a start that failed: neither "enter" nor "leave" nor an exit
        // event.
        EXPECT_TRUE(shell.snapshot().empty());
        auto record = test::standin_record(instance);
        ASSERT_TRUE(record);
        // The broker was already running, as the record holds its address, so the failed launch
        // has to stop it as well.
        EXPECT_EQ(test::connect_loopback(test::port_of((*record)["env"]["QUORVALE_BROKER_URL"])), -1);
        EXPECT_EQ(test::read_file(instance / "jvm_args.txt").find(token()), std::string::npos);
        EXPECT_FALSE(descriptor_open_for(instance / "jvm_args.txt"));
        // Without this the next case could pass on the record of the one before.
        fs::remove(instance / "standin-record.json");
    }
    // Large negative codes are printed in full as signed decimals.
    EXPECT_EQ(early_exit_text(-1073741819),
              "Java завершилась до запуска игры (код -1073741819). Откройте багрепорт и сохраните архив диагностики.");
}

// A crash within the start watch: the failed launch takes the token out of
// the crash log as the exit watch would.
TEST_F(Launch, CrashDuringTheStartWatchLeavesNoTokenInTheCrashLog) {
    // With no delay the crash falls inside the start watch, so launch() itself returns the failure
    // and no exit watch takes over.
    test::ScopedEnv mode("QV_STANDIN_MODE", "crash:0");
    host.start_watch = 120s;  // the crash ends it long before
    auto launched = launch();
    ASSERT_FALSE(launched.ok());
    EXPECT_EQ(launched.error(), early_exit_text(-6));
    fs::path crash_log;
    // A failed launch hands out no pid, so the log is found by the prefix of its name.
    for (const auto& entry : fs::directory_iterator(instance))
        if (entry.path().filename().string().starts_with("hs_err_pid")) crash_log = entry.path();
    ASSERT_FALSE(crash_log.empty());
    const std::string crash = test::read_file(crash_log);
    EXPECT_EQ(crash.find(token()), std::string::npos);
    // The option name stays and just its value is replaced, so the log remains useful for
    // diagnosis.
    EXPECT_THAT(crash, testing::HasSubstr("--accessToken " + std::string(diagnostics::kHiddenValue)));
}

TEST_F(Launch, PreparationFailuresInTheirOrder) {
    // A profile that still needs a nickname stops before any file is touched.
    account->update_user(kLogin, [](test::FakeUser& user) { user.needs_nickname = true; });
    auto refused = launch();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), kNeedNicknameText);
    EXPECT_EQ(state_file(logs), "Quorvale 1.2.0-beta.3\nСначала выберите игровой ник.\n");
    EXPECT_FALSE(fs::exists(instance / "servers.dat"));
    // Neither the server list nor the argument file exists yet, which shows that the nickname
    // check precedes both.
    EXPECT_FALSE(fs::exists(instance / "jvm_args.txt"));
    EXPECT_FALSE(state->game_running->load());
    account->update_user(kLogin, [](test::FakeUser& user) { user.needs_nickname = false; });

    const fs::path version = game / "versions/1.21.1-neoforge/1.21.1-neoforge.json";
    const std::string document = test::read_file(version);
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string expected;
    };
    // The cases run in this order on one game folder, each starting from what the previous one
    // left. A new case has to undo the earlier damage first, or that would stop the launch in its
    // place.
    const std::vector<Case> cases = {
        {"broken server list", [&] { test::write_file(instance / "servers.dat", "\x1f\x8b junk"); },
         std::string(kServerListCorruptText)},
        {"no version document", [&] {
             // Clears the broken list of the case before, so that the missing document is the only
             // thing in the way.
             fs::remove(instance / "servers.dat");
             fs::remove(version);
         },
         std::string(kVersionMissingText)},
        {"version document not JSON", [&] { test::write_file(version, "{"); }, std::string(kVersionInvalidText)},
        // Bounded like the manifest that lists it, though valid JSON.
        {"version document too large",
         [&] { test::write_file(version, "{\"x\":\"" + std::string(pack::kMaxPayloadBytes, 'a') + "\"}"); },
         std::string(kVersionInvalidText)},
        {"argument file held by a folder",
         [&] {
             test::write_file(version, document);
             // A file cannot take the place of a folder that has something in it, so putting the
             // argument file there must fail.
             fs::create_directories(instance / "jvm_args.txt" / "x");
         },
         std::string(kArgsReplaceText)},
        {"no Java",
         [&] {
             // The path is still a folder with a child from the previous case, which takes
             // remove_all.
             fs::remove_all(instance / "jvm_args.txt");
             fs::remove(game / "runtime/java/bin/java");
         },
         std::string(kSpawnText)},
    };
    for (const auto& c : cases) {
        c.arrange();
        // Set anew for each case, because checking that a failure clears the flag means nothing if
        // it was clear already.
        state->game_running->store(true);
        auto result = launch();
        ASSERT_FALSE(result.ok()) << c.what;
        EXPECT_EQ(result.error(), c.expected) << c.what;
        EXPECT_EQ(state_file(logs), "Quorvale 1.2.0-beta.3\n" + c.expected + "\n") << c.what;
        EXPECT_FALSE(state->game_running->load()) << c.what;
        EXPECT_FALSE(descriptor_open_for(instance / "jvm_args.txt")) << c.what;
    }
    // The spawn failure came after the argument files: no token stayed behind.
    EXPECT_EQ(test::read_file(instance / "jvm_args.txt").find(token()), std::string::npos);

    // Without a game folder no state file is written at all.
    fs::remove(logs / "launch-state.txt");
    // The folder is known only through these settings. When they fail, their text is returned
    // unchanged and there is no place to write a state file to.
    host.game_settings = [] { return Result<pack::GameSettings>(fail(std::string(pack::kGameDirUnknownText))); };
    auto no_folder = launch();
    ASSERT_FALSE(no_folder.ok());
    EXPECT_EQ(no_folder.error(), pack::kGameDirUnknownText);
    EXPECT_FALSE(fs::exists(logs / "launch-state.txt"));
}

TEST(GameMemory, ClampedToSixToSixteen) {
    // Values below 6 give 6, values above 16 give 16, and 6, 11 and 16 stay. The last pair is the
    // largest 32-bit value, which a conversion to a signed int would turn into -1 and so into 6.
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> cases = {
        {0, 6}, {2, 6}, {5, 6}, {6, 6}, {11, 11}, {16, 16}, {17, 16}, {4294967295u, 16}};
    for (auto [in, out] : cases) EXPECT_EQ(game_memory_gb(in), out) << in;
}

// The exit watch on its own, with plain processes standing in for the game.
class ExitWatch : public testing::Test {
protected:
    // Starts `script` under /bin/sh with the test's own environment. It returns a value, so it
    // cannot use the ASSERT macros; a failed spawn is noted and gives an empty GameProcess.
    GameProcess spawn(const std::string& script) {
        GameCommand command;
        command.program = "/bin/sh";
        command.arguments = {"-c", script};
        command.environment = platform::current_environment();
        auto child = spawn_game(command);
        EXPECT_TRUE(child.ok());
        return child.ok() ? std::move(*child) : GameProcess{};
    }

    test::TempDir dir;
};

TEST_F(ExitWatch, ReportsEachEndAndReleasesEverything) {
    struct Case {
        const char* script;  // empty: waiting fails
        const char* payload;
        const char* state;
    };
    const std::vector<Case> cases = {
        {"exit 0", R"({"code":0,"message":"Игра завершена","success":true})", "Игра завершена"},
        {"exit 3",
         R"({"code":3,"message":"Игра завершилась с ошибкой (код 3). Откройте багрепорт и сохраните архив.","success":false})",
         "Игра завершилась с ошибкой (код 3). Откройте багрепорт и сохраните архив."},
        {"kill -9 $$",
         R"({"code":-9,"message":"Игра завершилась с ошибкой (код -9). Откройте багрепорт и сохраните архив.","success":false})",
         "Игра завершилась с ошибкой (код -9). Откройте багрепорт и сохраните архив."},
        {"",
         R"({"code":null,"message":"Игра завершилась с ошибкой (код неизвестен). Откройте багрепорт и сохраните архив.","success":false})",
         "Игра завершилась с ошибкой (код неизвестен). Откройте багрепорт и сохраните архив."},
    };
    for (const auto& c : cases) {
        const fs::path pack_file = dir.path() / "mod.jar";
        test::write_file(pack_file, "PK");
        std::vector<pack::HeldPackFile> held;
        // Close-on-exec keeps the descriptor out of the processes the test spawns, so only the
        // lock object holds the file.
        held.push_back({"mod.jar", platform::UniqueFd(::open(pack_file.c_str(), O_RDONLY | O_CLOEXEC)), {}});
        // The first text is the part that stays: after the watch the file must be back to exactly
        // "-Xms512M" and "Main", with the token argument gone.
        auto files = write_java_args(dir.path(), "-Xms512M\nMain", "", {"--accessToken", "secret-token"});
        ASSERT_TRUE(files.ok());

        ShellRecorder shell;
        GameExitWatch watch;
        watch.child = std::string(c.script).empty() ? GameProcess{} : spawn(c.script);
        watch.pack_files = pack::PackFileLocks(dir.path(), std::move(held));
        watch.resources.argument_files = std::move(*files);
        // The test keeps its own reference to the flag, because `watch` is moved away before the
        // flag is checked.
        auto flag = std::make_shared<std::atomic<bool>>(true);
        watch.game_running = flag;
        watch.logs_dir = dir.path();
        watch.emit_game_exit = [&](const json& payload) { shell.note_event(payload); };
        watch.leave_game_mode = [&] {
            // By now the flag is clear and the files are released.
            shell.note(flag->load() || descriptor_open_for(pack_file) ? "leave too early" : "leave");
        };
        // Both callbacks have run by the time this returns, so the checks need no waiting and the
        // references captured above are still valid.
        watch_game_exit(std::move(watch));
        EXPECT_THAT(shell.snapshot(), ElementsAre("event", "leave")) << c.script;
        // A normal exit gives its code, kill -9 gives -9, and an empty GameProcess gives a null
        // code with the text for an unknown one.
        EXPECT_EQ(shell.events.at(0).dump(), c.payload);
        EXPECT_EQ(test::read_file(dir.path() / "launch-state.txt"), c.state);
        EXPECT_FALSE(flag->load());
        EXPECT_FALSE(descriptor_open_for(pack_file));
        EXPECT_EQ(test::read_file(dir.path() / "jvm_args.txt"), "-Xms512M\nMain");
    }
}

TEST_F(ExitWatch, FailuresInsideStillEndTheGameMode) {
    ShellRecorder shell;
    GameExitWatch watch;
    watch.child = spawn("exit 0");
    watch.game_running = std::make_shared<std::atomic<bool>>(true);
    watch.logs_dir = dir.path() / "missing" / "logs";  // not created here
    // A page that is already gone when the game ends must not keep the later steps from running.
    watch.emit_game_exit = [](const json&) { throw std::runtime_error("page gone"); };
    watch.leave_game_mode = [&] { shell.note("leave"); };
    auto flag = watch.game_running;
    watch_game_exit(std::move(watch));
    // The exception stopped neither the watch nor the call that ends the game mode, and it did not
    // reach this test.
    EXPECT_THAT(shell.snapshot(), ElementsAre("leave"));
    EXPECT_FALSE(flag->load());
    // The state file could not be written, and the watch did not create the missing folders for
    // it.
    EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

TEST_F(ExitWatch, GameInheritsOnlyTheStandardStreams) {
    const int stray = ::open("/dev/null", O_RDONLY);  // not close-on-exec
    // A number below 3 would be one of the standard streams, which the child has anyway, and the
    // test would prove nothing.
    ASSERT_GE(stray, 3);
    // The log is close-on-exec itself, so the child can have it only as the streams 1 and 2 that
    // the command asks for.
    const int log = ::open((dir.path() / "log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    GameCommand command;
    command.program = "/bin/sleep";
    command.arguments = {"30"};
    command.working_dir = dir.path();
    command.environment = {"PATH=/usr/bin:/bin"};
    command.stdout_fd = log;
    command.stderr_fd = log;
    auto child = spawn_game(command);
    ASSERT_TRUE(child.ok());
    const fs::path proc = "/proc/" + std::to_string(child->pid());
    // Only the started program shows what it inherited; a slow machine may
    // still be inside the spawn.
    for (int i = 0; i < 1000 && fs::read_symlink(proc / "exe").filename() != "sleep"; ++i)
        std::this_thread::sleep_for(10ms);
    // If the wait above ran out, the checks below would look at the wrong program, so the test
    // ends here.
    ASSERT_EQ(fs::read_symlink(proc / "exe").filename(), "sleep");
    // Its loader briefly opens libraries after the exec; an inherited
    // descriptor stays open for good.
    std::vector<std::string> fds;
    for (int i = 0; i < 1000; ++i) {
        fds.clear();
        for (const auto& entry : fs::directory_iterator(proc / "fd")) fds.push_back(entry.path().filename());
        // A directory is listed in no fixed order, and the comparison needs one.
        std::sort(fds.begin(), fds.end());
        if (fds == std::vector<std::string>{"0", "1", "2"}) break;
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_THAT(fds, ElementsAre("0", "1", "2"));
    EXPECT_EQ(fs::read_symlink(proc / "fd/1"), dir.path() / "log");
    EXPECT_EQ(fs::read_symlink(proc / "cwd"), dir.path());
    // A process whose session id equals its own pid leads that session, so signals from the test's
    // terminal do not reach it.
    EXPECT_EQ(::getsid(child->pid()), child->pid()) << "a session of its own";
    child->kill_and_reap();
    int code = 0;
    // The process has been reaped, so its end can no longer be asked of the kernel; poll() still
    // answers with the code kept from then.
    EXPECT_EQ(child->poll(code), GameProcess::State::exited);
    EXPECT_EQ(code, -9);

    // The command keeps its log descriptors. Both streams write through one open file and share
    // its offset, so "err" lands behind "out" and does not overwrite it.
    command.program = "/bin/sh";
    command.arguments = {"-c", "echo out; echo err >&2"};
    auto shell_child = spawn_game(command);
    ASSERT_TRUE(shell_child.ok());
    EXPECT_EQ(shell_child->wait(), 0);
    ::close(stray);
    ::close(log);
    EXPECT_EQ(test::read_file(dir.path() / "log"), "out\nerr\n");
    // The length of 8 is given because the literal would otherwise end at its zero byte. Program
    // arguments are zero-terminated, so such a script would be cut to "echo a"; the spawn refuses
    // it.
    command.arguments = {"-c", std::string("echo a\0b", 8)};
    EXPECT_FALSE(spawn_game(command).ok());
}

}  // namespace
}  // namespace qv::launch
