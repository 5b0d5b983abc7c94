/*
 * Checks the launcher's half of a self-update: install_update writes a job file into the install
 * folder, starts the helper program and asks the app to exit. The helper here is a shell script
 * that writes its arguments, descriptors and session into files under the root folder. It runs
 * independently of the test, so these files are polled and the fixture waits for the script to
 * end. The failure cases check that no exit is requested when the update cannot be handed over.
 */
#include "update/install.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include "fake_app.hpp"
#include "processes.hpp"
#include "scratch.hpp"

namespace qv::update {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Splits at line feeds without adding an empty line after a final one: "a\nb\n" and "a\nb" both
// give a and b. An empty line in the middle is kept.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        // When no line feed is left, end is npos and the length becomes far larger than the text;
        // substr cuts it at the end, so the last line comes out whole.
        lines.push_back(text.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

// Escapes only quotes and backslashes, which is enough for the paths used here; control characters
// would come out raw. Writing it by hand keeps the expected job text independent of the JSON
// library.
std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

// The launcher's side of an install, with a helper program that only records
// how it was started.
class Install : public ::testing::Test {
protected:
    Install() {
        // Quotes and backslashes must survive the job's JSON.
        folder = root.path() / "Games \"Q\" \\ Launcher";
        std::filesystem::create_directory(folder);
        exe = folder / "Quorvale";
        test::write_executable(exe, "old");
        helper = root.path() / "helper.sh";
        // The script writes to the root folder, outside the install folder. Field 1 of
        // /proc/<pid>/stat is the pid and field 6 the session; splitting at spaces works because
        // the script's name, shown in field 2, has none.
        test::write_executable(helper,
                               "#!/bin/sh\n"
                               "out='" +
                                   root.path().string() +
                                   "'\n"
                                   "printf '%s\\n' \"$@\" > \"$out/args.txt\"\n"
                                   "stdio=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
                                   "echo \"$stdio\" > \"$out/stdio.txt\"\n"
                                   "ls -l /proc/$$/fd/ > \"$out/fds.txt\"\n"
                                   "set -- $(cat /proc/$$/stat)\n"
                                   "echo \"$1 $6\" > \"$out/session.txt\"\n");
    }

    // The helper runs on after install_update returns: the folder goes only
    // once no helper still writes into it.
    ~Install() override {
        // Gives up after 20 seconds and goes on, so a helper that hangs delays the end of the test
        // but does not block it.
        test::eventually([&] { return !helper_runs(); });
    }
    // Finds the script by its path in the command line of any process, since install_update gives
    // back no pid. Processes may vanish during the scan: an unreadable cmdline yields empty text,
    // which does not match, and an error while listing ends the loop.
    bool helper_runs() const {
        std::error_code ec;
        std::filesystem::directory_iterator it("/proc", ec);
        for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
            std::ifstream in(it->path() / "cmdline", std::ios::binary);
            const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (cmdline.find(helper.string()) != std::string::npos) return true;
        }
        return false;
    }

    // The pending file named here is never created, and install_update succeeds all the same: it
    // hands on the path and the digest, and the helper does the hashing.
    InstallPlan plan() const {
        return {{"1.3.0", "https://cdn/q", std::string(64, 'c'), 4096, "sig"},
                exe,
                folder,
                folder / "Quorvale-update.pending",
                helper};
    }
    std::string recorded(const std::string& name) const {
        const auto path = root.path() / name;
        // Waits for content rather than for the file, because the shell creates the file of a
        // redirection before the command writes to it.
        test::eventually([&] { return !test::read_file(path).empty(); });
        return test::read_file(path);
    }

    test::TempDir root{"qv-install"};
    std::filesystem::path folder, exe, helper;
    test::FakeApp app;
};

TEST_F(Install, WritesTheJobStartsTheHelperAndAsksToExit) {
    // A descriptor we forgot to mark close-on-exec must still not reach the helper.
    const auto secret = root.path() / "held-open.lock";
    // Opened without O_CLOEXEC on purpose, so a plain fork and exec would pass it to the helper.
    const int leaked = ::open(secret.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(leaked, 0);

    // The return type is Error even when all goes well; the text then says that the launcher is
    // restarting.
    const Error outcome = install_update(app, plan());
    ::close(leaked);
    EXPECT_EQ(outcome.text, "Перезапускаем лаунчер…");
    EXPECT_THAT(app.exit_codes, ElementsAre(0));
    const auto events = app.take_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].second.dump(), R"({"message":"Устанавливаем обновление…","progress":100.0})");

    const auto job_path = folder / "Quorvale-update-job.json";
    const std::string text = test::read_file(job_path);
    // The marker name is random, so it is read from the job first and then used to build the
    // expected text.
    const auto health = nlohmann::json::parse(text)["health"].get<std::string>();
    const std::string marker = std::filesystem::path(health).filename().string();
    // 16 characters of "Quorvale-update-", 32 hex digits and 6 of ".ready" make 54.
    EXPECT_EQ(marker.size(), 54u);
    EXPECT_TRUE(std::regex_match(marker, std::regex("Quorvale-update-[0-9a-f]{32}\\.ready"))) << marker;
    const std::string cwd = std::filesystem::current_path().string();
    // If the working folder were the install folder, the comparison below could not tell whether
    // the right one was written as cwd.
    ASSERT_NE(cwd, folder.string());
    // Compares the whole text, so key order, the absence of spaces and the pid being a number all
    // count. The pid is that of this test process, the launcher the helper has to wait for.
    const std::string expected = "{\"backup\":" + json_string((folder / "Quorvale.previous").string()) +
                                 ",\"cwd\":" + json_string(cwd) +
                                 ",\"health\":" + json_string((folder / marker).string()) +
                                 ",\"pid\":" + std::to_string(::getpid()) + ",\"sha256\":\"" + std::string(64, 'c') +
                                 "\",\"staged\":" + json_string((folder / "Quorvale-update.pending").string()) +
                                 ",\"target\":" + json_string(exe.string()) + ",\"version\":\"1.3.0\"}";
    EXPECT_EQ(text, expected);

    EXPECT_THAT(lines_of(recorded("args.txt")), ElementsAre("--update-helper", "-JobPath", job_path.string()));
    EXPECT_THAT(lines_of(recorded("stdio.txt")), ElementsAre("/dev/null", "/dev/null", "/dev/null"));
    // The listing shows where each descriptor points, so the path of the open file would appear if
    // the descriptor had been inherited.
    EXPECT_THAT(recorded("fds.txt"), Not(HasSubstr(secret.string())));
    // The helper leads a session of its own.
    const auto session = lines_of(recorded("session.txt")).at(0);
    // The line holds pid and session id, such as "1234 1234"; the two are equal only for the
    // leader of a session.
    const auto space = session.find(' ');
    EXPECT_EQ(session.substr(0, space), session.substr(space + 1));
}

TEST_F(Install, EveryInstallDrawsANewMarker) {
    // A set drops duplicates, so two entries prove two different names. With a fixed name, a
    // marker left by an earlier update could confirm a later one.
    std::set<std::string> markers;
    for (int i = 0; i < 2; ++i) {
        (void)install_update(app, plan());
        markers.insert(nlohmann::json::parse(test::read_file(folder / "Quorvale-update-job.json"))["health"]);
    }
    EXPECT_EQ(markers.size(), 2u);
}

TEST_F(Install, Failures) {
    auto missing_helper = plan();
    missing_helper.helper_program = root.path() / "no-such-helper";
    EXPECT_EQ(install_update(app, missing_helper).text, "Не удалось запустить установку обновления");
    // The job is written before the helper is started, so a failed start leaves it behind.
    EXPECT_TRUE(std::filesystem::exists(folder / "Quorvale-update-job.json"));

    auto no_folder = plan();
    no_folder.folder = root.path() / "gone";
    EXPECT_EQ(install_update(app, no_folder).text, "Не удалось подготовить обновление");

    auto not_unicode = plan();
    // The byte 0xff cannot occur in UTF-8, so this path has no valid form in the job's JSON and
    // the failure comes before any helper is started.
    not_unicode.executable = folder / "Quorvale\xff";
    EXPECT_EQ(install_update(app, not_unicode).text, "Не удалось подготовить обновление");

    // A working folder that no longer exists cannot be handed on.
    const auto before = std::filesystem::current_path();
    const auto doomed = root.path() / "doomed";
    std::filesystem::create_directory(doomed);
    std::filesystem::current_path(doomed);
    // Linux lets a process remove its own working folder; asking for the current path fails from
    // then on.
    std::filesystem::remove(doomed);
    const Error lost = install_update(app, plan());
    std::filesystem::current_path(before);
    EXPECT_EQ(lost.text, "Не удалось получить рабочую папку");

    // Covers all four failures together: the launcher stays open, and no helper has left its
    // arguments.
    EXPECT_TRUE(app.exit_codes.empty());
    EXPECT_FALSE(std::filesystem::exists(root.path() / "args.txt"));
}

}  // namespace
}  // namespace qv::update
