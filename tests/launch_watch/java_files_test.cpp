/*
 * Exercises what a game launch leaves on disk: a natives directory per launch, the pair
 * jvm_args.txt and legacy_classpath.txt, and JVM crash logs. The usual path is prepare_natives_dir
 * for the placeholder table, build_launch_arguments for the text, write_java_args for the files,
 * then remove_secret_arguments through the handles that call returned. Two other ways of cutting
 * the program arguments are tried as well: on a termination signal, and at the next start through
 * cut_leftover_argument_file. Real child processes, signals and a JVM take part, so the
 * expectations cover file modes, descriptors and exact bytes.
 */
#include "launch_watch/java_files.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "diagnostics/redact.hpp"
#include "pack/path_rules.hpp"
#include "scratch.hpp"
#include "standin_game.hpp"

namespace qv::launch {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The uuid is given with dashes on purpose: the natives table must hold it as 32 plain hex digits
// under auth_uuid.
auth::Session session_for(std::string nickname, std::string token) {
    auth::Session session;
    session.accessToken = std::move(token);
    session.profile.uuid = "0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0";
    session.profile.nickname = std::move(nickname);
    return session;
}

// A descriptor with FD_CLOEXEC is closed by exec, so a started program does not inherit it.
bool is_cloexec(const platform::UniqueFd& fd) { return (::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC) != 0; }

class JavaFiles : public testing::Test {
protected:
    void SetUp() override {
        // The instance has to exist up front: write_java_args does not create it and fails with
        // kArgsCreateText when it is absent.
        game = dir.path() / "game";
        instance = game / "instance";
        fs::create_directories(instance);
    }
    test::TempDir dir;
    fs::path game, instance;
};

TEST_F(JavaFiles, EachLaunchGetsItsOwnNativesFolder) {
    const auto session = session_for("Ember", "tok");
    // Both calls get equal arguments, so a difference between the two paths can only come from the
    // name chosen for each launch.
    auto first = prepare_natives_dir(game, instance, json::object(), session);
    auto second = prepare_natives_dir(game, instance, json::object(), session);
    ASSERT_TRUE(first.ok()) << first.error();
    ASSERT_TRUE(second.ok()) << second.error();
    const fs::path a = *first->find("natives_directory"), b = *second->find("natives_directory");
    EXPECT_NE(a, b);
    EXPECT_EQ(a.parent_path(), instance / "launch-natives");
    EXPECT_THAT(a.filename().string(), testing::MatchesRegex("[0-9a-f]{32}"));
    EXPECT_TRUE(fs::is_directory(a));
    EXPECT_TRUE(fs::is_directory(b));
    EXPECT_EQ(*first->find("auth_uuid"), "0b1c2d3e4f5061728394a5b6c7d8e9f0");
    EXPECT_EQ(*first->find("auth_access_token"), "tok");
}

TEST_F(JavaFiles, LinkedNativesBaseIsRefusedWithTheGuardsText) {
    fs::create_directories(dir.path() / "elsewhere");
    // The base is now a link that leads out of the game directory; creating a natives folder below
    // it would write through the link.
    fs::create_directory_symlink(dir.path() / "elsewhere", instance / "launch-natives");
    // Asking the guard directly gives the reference error, so the test checks that
    // prepare_natives_dir passes it on unchanged without fixing its wording here.
    auto guard = pack::ensure_safe_dir(game, instance / "launch-natives");
    ASSERT_FALSE(guard.ok());
    auto table = prepare_natives_dir(game, instance, json::object(), session_for("a", "b"));
    ASSERT_FALSE(table.ok());
    EXPECT_EQ(table.error(), guard.error());
    // An empty target shows that the refusal came before anything was created through the link.
    EXPECT_TRUE(fs::is_empty(dir.path() / "elsewhere"));
}

TEST_F(JavaFiles, WritesBothFilesOwnerOnlyAndHoldsThem) {
    // The old text is longer than the new one, so writing over it without replacing or truncating
    // it would leave a tail behind.
    test::write_file(instance / "jvm_args.txt", "old content that is longer than the new one");
    auto files = write_java_args(instance, "-Xms512M\nMain", "", {"--accessToken", "secret"});
    ASSERT_TRUE(files.ok()) << files.error();
    EXPECT_EQ(files->path, instance / "jvm_args.txt");
    ASSERT_EQ(files->handles.size(), 2u);
    EXPECT_TRUE(is_cloexec(files->handles[0]));
    EXPECT_TRUE(is_cloexec(files->handles[1]));
    // The option text ends without a newline; the writer adds one before the first program
    // argument, then quotes each argument and keeps name and value on one line.
    EXPECT_EQ(test::read_file(instance / "jvm_args.txt"), "-Xms512M\nMain\n\"--accessToken\" \"secret\"\n");
    EXPECT_EQ(test::read_file(instance / "legacy_classpath.txt"), "");
    EXPECT_TRUE(fs::exists(instance / "legacy_classpath.txt"));
    for (const char* name : {"jvm_args.txt", "legacy_classpath.txt"}) {
        struct stat st{};
        ASSERT_EQ(::stat((instance / name).c_str(), &st), 0);
        // The argument file holds the access token in plain text, so group and others get no
        // rights to it.
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
    // At the game's end only the option lines stay.
    EXPECT_TRUE(remove_secret_arguments(*files));
    // The cut also takes the newline that was added after Main, leaving the option text byte for
    // byte.
    EXPECT_EQ(test::read_file(instance / "jvm_args.txt"), "-Xms512M\nMain");
    // The cut works through the held handles, so it must come before close(); afterwards it can
    // only report false.
    files->close();
    EXPECT_FALSE(remove_secret_arguments(*files));
}

// The diagnostic report hides a line by its key word: the token must share
// the line of its option name.
TEST(ProgramArguments, ValuesShareTheLineOfTheirName) {
    // A value joins the line of the name before it. "--demo" is followed by another name, so it
    // stands alone, and "loose" does too, because "--width" has already taken "854".
    const std::string text = argument_file_with_program_arguments(
        "Main", {"--username", "Steve", "--accessToken", "tok-123", "--demo", "--width", "854", "loose"});
    EXPECT_EQ(text,
              "Main\n\"--username\" \"Steve\"\n\"--accessToken\" \"tok-123\"\n\"--demo\"\n"
              "\"--width\" \"854\"\n\"loose\"\n");
}

TEST_F(JavaFiles, FailuresKeepWhatWasWrittenAndCloseTheHandles) {
    // A folder in the way cannot be deleted like a file.
    fs::create_directories(instance / "jvm_args.txt" / "held");
    // The argument file is replaced first, so a failure there must end the call before the
    // classpath file is touched.
    test::write_file(instance / "legacy_classpath.txt", "untouched");
    auto blocked = write_java_args(instance, "x", "y");
    ASSERT_FALSE(blocked.ok());
    EXPECT_EQ(blocked.error(), kArgsReplaceText);
    EXPECT_EQ(test::read_file(instance / "legacy_classpath.txt"), "untouched");

    fs::remove_all(instance / "jvm_args.txt");
    fs::remove(instance / "legacy_classpath.txt");
    fs::create_directories(instance / "legacy_classpath.txt" / "held");
    // Now the first file succeeds and the second is blocked: the call fails, yet jvm_args.txt
    // keeps its new text "x".
    auto second = write_java_args(instance, "x", "y");
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), kArgsReplaceText);
    EXPECT_EQ(test::read_file(instance / "jvm_args.txt"), "x");
    // No descriptor of ours still points at the file.
    int open_count = 0;
    // Each entry here is a link to what an open descriptor points at. The error_code overload
    // returns an empty path instead of throwing when a link cannot be read.
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(entry.path(), ec) == instance / "jvm_args.txt") ++open_count;
    }
    EXPECT_EQ(open_count, 0);

    // A missing instance directory is told apart from a file that cannot be replaced: it has its
    // own error text.
    auto missing = write_java_args(instance / "absent", "x", "y");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), kArgsCreateText);
}

// The JVM or its launcher would take options or a class path from these variables. Names are
// compared whole, so CLASSPATHX stays, both CLASSPATH entries go, and the remaining entries keep
// their order.
TEST(ChildEnvironment, InjectedJavaOptionsAreRemoved) {
    std::vector<std::string> env = {"JAVA_TOOL_OPTIONS=-javaagent:evil.jar", "PATH=/bin", "_JAVA_OPTIONS=x",
                                    "JDK_JAVA_OPTIONS=y", "CLASSPATH=/tmp", "CLASSPATHX=keep", "JAVA_HOME=/j",
                                    "CLASSPATH=twice"};
    strip_java_env(env);
    EXPECT_THAT(env, testing::ElementsAre("PATH=/bin", "CLASSPATHX=keep", "JAVA_HOME=/j"));
}

// The argument file as the real JVM reads it back: the option lines, the main
// class, then the program arguments the launch puts after it.
TEST_F(JavaFiles, RealJvmReadsTheArgumentFileBackExactly) {
    test::install_standin_game(game);
    // Java's argument files give meaning to spaces, quotes, backslashes, # and line breaks, so
    // each must be escaped to survive. The placeholder must arrive as literal text, the -D entry
    // must stay a program argument because it follows the main class, and the final empty string
    // must not be dropped.
    const std::vector<std::string> program_args = {
        "--username", "Игрок ☃", "with space", "quote\"inside", "'single'", "back\\slash\\", "C:\\Users\\a b",
        "#not a comment", "a#b", "", "tab\there", "${auth_access_token}", "line\nbreak", "-Dnot.an.option=1", "",
    };
    // The document's JVM options go ahead of the option lines, in the same file.
    const std::vector<std::string> options = {
        "-Dqv.space=a b", "-Dqv.quote=say \"hi\"", "-Dqv.single='x' y", "-Dqv.hash=#1 #2",
        "-Dqv.backslash=C:\\a b\\", "-Dqv.unicode=Игрок ☃", "-Dqv.empty=",
    };
    auto table = prepare_natives_dir(game, instance, json{{"mainClass", "standin.Game"}}, session_for("a", "b"));
    ASSERT_TRUE(table.ok());
    auto args = build_launch_arguments(json{{"mainClass", "standin.Game"}}, *table, 6);
    ASSERT_TRUE(args.ok());
    auto files = write_java_args(instance, args->argument_file_text, args->classpath_lines, program_args, options);
    ASSERT_TRUE(files.ok()) << files.error();
    // The relative @jvm_args.txt is looked up in the working directory, as is the
    // legacy_classpath.txt named inside it, so the JVM has to run in the instance.
    const int status = test::run_program(
        {(game / "runtime/java/bin/java").string(), "-javaagent:" + (game / "runtime/authlib-injector.jar").string() +
                                                        "=http://127.0.0.1:1/api/yggdrasil/",
         "@jvm_args.txt"},
        instance, {"QV_STANDIN_MODE=exit:0"});
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    auto record = test::standin_record(instance);
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["args"].get<std::vector<std::string>>(), program_args);
    EXPECT_EQ((*record)["properties"]["legacyClassPath.file"], "legacy_classpath.txt");
    // The launch asked for 6 and the JVM may report slightly less than its heap option, so the
    // bound is 5 GiB. The 64-bit type matters: 5 << 30 is 5368709120 and does not fit in 32 bits.
    EXPECT_EQ((*record)["maxMemory"].get<std::int64_t>() > (std::int64_t{5} << 30), true);
    for (const auto& option : options) {
        // The first '=' ends the name: in "-Dqv.space=a b" it is at index 10, so substr(2, 8)
        // gives "qv.space" and the rest is "a b". For "-Dqv.empty=" the value is an empty string.
        const std::size_t equals = option.find('=');
        EXPECT_EQ((*record)["properties"][option.substr(2, equals - 2)], option.substr(equals + 1)) << option;
    }
    // After the game only the option lines stay.
    ASSERT_TRUE(remove_secret_arguments(*files));
    // The document's own options, written ahead of this text, are gone too; they can carry a
    // filled-in token just as the program arguments can.
    EXPECT_EQ(test::read_file(instance / "jvm_args.txt"), args->argument_file_text);
}

// A launcher ended by a signal while the game runs cuts the game arguments
// on its way out, as the game's end would.
void hold_arguments_then_raise(const fs::path& instance, int signal_number, bool game_ended) {
    // Runs in the child process of EXPECT_EXIT, so the signal ends that child and not the test
    // program. Exit codes 3 (setup failed) and 4 (signal survived) both fail the KilledBySignal
    // check.
    install_termination_cut();
    // The result stays in scope until the signal is raised, so its handles are still open at that
    // moment.
    auto files = write_java_args(instance, "-Xms512M\nMain", "", {"--accessToken", "secret-token"});
    if (!files.ok()) std::_Exit(3);
    if (game_ended) {
        if (!remove_secret_arguments(*files)) std::_Exit(3);
        // New content under the same name reveals a termination cut that still remembers the file
        // after the regular cut.
        test::write_file(instance / "jvm_args.txt", "written after the game");
    }
    ::raise(signal_number);
    std::_Exit(4);  // not reached
}

TEST_F(JavaFiles, TerminationSignalCutsTheArgumentFile) {
    for (int signal_number : {SIGTERM, SIGINT}) {
        // KilledBySignal wants death by the signal itself, so after the cut the process must still
        // end that way and not through a normal exit.
        EXPECT_EXIT(hold_arguments_then_raise(instance, signal_number, false), testing::KilledBySignal(signal_number),
                    "");
        EXPECT_EQ(test::read_file(instance / "jvm_args.txt"), "-Xms512M\nMain") << signal_number;
    }
    // Once the game has ended, the signal finds nothing left to cut.
    EXPECT_EXIT(hold_arguments_then_raise(instance, SIGTERM, true), testing::KilledBySignal(SIGTERM), "");
    EXPECT_EQ(test::read_file(instance / "jvm_args.txt"), "written after the game");
}

// What a launcher killed outright (SIGKILL) left behind is cut at the next start.
TEST_F(JavaFiles, LeftoverArgumentFileIsCutAtTheNextStart) {
    const std::string options = "-Xms512M\n-Xmx8G\n-DlegacyClassPath.file=legacy_classpath.txt\nstandin.Game";
    // The third argument goes ahead of the option lines. One of its entries repeats -Xms512M, the
    // first line to keep, so the cut must find the real start of the block and not settle for the
    // first match.
    const std::string full = argument_file_with_program_arguments(
        options, {"--accessToken", "secret-token"}, {"-Dx=${auth_access_token} leaked", "-Xms512M", "-Djna.nosys=true"});
    struct Case {
        const char* what;
        std::string content;
        std::string expected;
    };
    // Cutting twice changes nothing, and a file without recognisable option lines is emptied
    // completely, since nothing in it is known to be free of secrets.
    const std::vector<Case> cases = {
        {"full file", full, options},
        {"already cut", options, options},
        {"no option lines", "\"--accessToken\" \"secret-token\"\n", ""},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        test::write_file(instance / "jvm_args.txt", c.content, 0600);
        EXPECT_TRUE(cut_leftover_argument_file(instance)) << c.what;
        EXPECT_EQ(test::read_file(instance / "jvm_args.txt"), c.expected) << c.what;
    }
    // A link in its place is not followed; nothing there is no failure.
    fs::remove(instance / "jvm_args.txt");
    // The target holds text that would be cut, so finding it unchanged proves that the link was
    // not followed.
    test::write_file(dir.path() / "elsewhere.txt", full);
    fs::create_symlink(dir.path() / "elsewhere.txt", instance / "jvm_args.txt");
    EXPECT_FALSE(cut_leftover_argument_file(instance));
    EXPECT_EQ(test::read_file(dir.path() / "elsewhere.txt"), full);
    fs::remove(instance / "jvm_args.txt");
    EXPECT_TRUE(cut_leftover_argument_file(instance));
}

TEST_F(JavaFiles, CrashLogLosesTheSecretsAndKeepsTheRest) {
    const std::string token = "eyJhbGciOiJIUzI1NiJ9.crash-token-value";
    const std::string key = std::string(64, 'c');
    const std::string hidden(diagnostics::kHiddenValue);
    // The JVM writes hs_err_pid<pid>.log to its working directory and falls back to the temporary
    // directory, hence the instance path first and /tmp last.
    const fs::path log = crash_log_paths(instance, 4242).front();
    EXPECT_EQ(log, instance / "hs_err_pid4242.log");
    EXPECT_EQ(crash_log_paths(instance, 4242).back(), fs::path("/tmp/hs_err_pid4242.log"));

    test::write_file(log,
                     "# A fatal error has been detected by the Java Runtime Environment:\n"
                     "Command Line: -Dqv.leak=" + token + " standin.Game --accessToken " + token + " --userType mojang\n"
                     "jvm_args: -Dqv.leak=" + token + " -Dkey=" + key + "\n"
                     "java_command: standin.Game --accessToken " + token + "\n",
                     0644);
    // Secrets are found by value wherever they stand: four times the token and once the key. Only
    // the value is replaced, so "--userType mojang" on the same line survives.
    auto scrubbed = scrub_crash_log(log, {key, token});
    ASSERT_TRUE(scrubbed.ok()) << scrubbed.error();
    EXPECT_TRUE(*scrubbed);
    EXPECT_EQ(test::read_file(log),
              "# A fatal error has been detected by the Java Runtime Environment:\n"
              "Command Line: -Dqv.leak=" + hidden + " standin.Game --accessToken " + hidden + " --userType mojang\n"
              "jvm_args: -Dqv.leak=" + hidden + " -Dkey=" + hidden + "\n"
              "java_command: standin.Game --accessToken " + hidden + "\n");
    struct stat st{};
    ASSERT_EQ(::lstat(log.c_str(), &st), 0);
    // The log was created with 0644; scrubbing must also narrow it to its owner.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Nothing left to take out, or no log at all: untouched, no failure.
    const std::string clean = test::read_file(log);
    ASSERT_TRUE(scrub_crash_log(log, {key, token}).ok());
    // The inner value tells whether something was replaced, so false here is a success with no
    // change, not an error.
    EXPECT_FALSE(*scrub_crash_log(log, {key, token}));
    EXPECT_EQ(test::read_file(log), clean);
    fs::remove(log);
    EXPECT_FALSE(*scrub_crash_log(log, {key, token}));
}

TEST_F(JavaFiles, CrashLogScrubLeavesForeignFilesAlone) {
    const std::string token = "crash-token-value-0123456789";
    const std::string content = "Command Line: --accessToken " + token + "\n";
    const fs::path log = instance / "hs_err_pid4242.log";
    const fs::path elsewhere = dir.path() / "elsewhere.log";
    struct Case {
        const char* what;
        std::function<void()> arrange;
    };
    // Each case puts something at the log's path that must be refused with an error. A fifo would
    // also hang a plain blocking open for reading, since no writer ever comes.
    const std::vector<Case> cases = {
        {"link", [&] { fs::create_symlink(elsewhere, log); }},
        {"fifo", [&] { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); }},
        {"oversized", [&] {
             test::write_file(log, content, 0600);
             // One byte above the limit is the smallest size that must be refused.
             fs::resize_file(log, kCrashLogLimit + 1);
         }},
        {"another user's", [&] {
             test::write_file(log, content, 0600);
             ASSERT_EQ(::chown(log.c_str(), 65534, 65534), 0);
         }},
    };
    for (const auto& c : cases) {
        // Giving a file to another user needs root, so without it this case is skipped.
        if (std::string_view(c.what) == "another user's" && ::geteuid() != 0) continue;  // cannot give it away
        test::write_file(elsewhere, content, 0600);
        c.arrange();
        EXPECT_FALSE(scrub_crash_log(log, {token}).ok()) << c.what;
        EXPECT_EQ(test::read_file(elsewhere), content) << c.what;
        // symlink_status looks at the entry itself, so the size check runs for the oversized and
        // foreign-owned files and passes over the link and the fifo.
        if (fs::is_regular_file(fs::symlink_status(log))) {
            EXPECT_EQ(fs::file_size(log), std::string_view(c.what) == "oversized" ? kCrashLogLimit + 1 : content.size())
                << c.what;
        }
        // Removes the link itself and not its target, leaving the path free for the next case.
        fs::remove(log);
    }
}

}  // namespace
}  // namespace qv::launch
