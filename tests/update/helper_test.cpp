/*
 * Checks the update helper by what it leaves on disk: its exit code, the result log, the
 * executable, the backup and a record of which launchers were started. The launchers are mostly
 * small shell scripts that append one line about their start to that shared record. A test first
 * stages a new launcher, then builds a job from the stored digest, then runs the helper on the job
 * file. Most tests run the helper as a process of its own, while those that need a hook or special
 * pauses call it directly inside the test.
 */
#include "update/helper.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "fake_content.hpp"
#include "processes.hpp"
#include "scratch.hpp"

namespace qv::update {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// One install as the launcher leaves it: the running (old) executable, the
// verified download beside it, and the job; the helper then runs as a real
// process of the test host with short time limits.
class Helper : public ::testing::Test {
protected:
    // A second of health looks instead of the real wait.
    static HelperTimings short_timings() {
        // 20 rounds of 50 ms make up the second. These values reach the helper only through a
        // direct call to run_update_helper; run_helper hands its process nothing but the job path.
        HelperTimings timings;
        timings.launcher_wait = std::chrono::milliseconds(3000);
        timings.health_rounds = 20;
        timings.health_pause = std::chrono::milliseconds(50);
        return timings;
    }

    // The executable, staged file, backup, marker and job sit side by side in one folder, and a
    // job whose paths leave that folder is refused. Only the old executable exists after this;
    // each test adds the staged file or backup it needs.
    Helper() {
        record = dir.path() / "record.txt";
        target = dir.path() / "Quorvale";
        staged = dir.path() / "Quorvale-update.pending";
        backup = dir.path() / "Quorvale.previous";
        health = dir.path() / "Quorvale-update-00112233445566778899aabbccddeeff.ready";
        job_path = dir.path() / "Quorvale-update-job.json";
        old_bytes = launcher("old", "");
        test::write_executable(target, old_bytes);
    }

    // A launcher script that records how it was started, then does `then`.
    std::string launcher(const std::string& name, const std::string& then) const {
        // The line is written before `then` runs, so even a launcher that exits at once is
        // recorded, and appending keeps the order of starts. The form ${NAME-} gives empty text
        // for an unset variable, so "failed= health=" covers both unset and empty. $$ is the
        // shell's own pid, and it stays valid when `then` replaces the shell with exec.
        return "#!/bin/sh\necho \"" + name +
               " failed=${QUORVALE_FAILED_UPDATE-} health=${QUORVALE_UPDATE_HEALTH-} cwd=$(pwd) pid=$$\" >> '" +
               record.string() + "'\n" + then + "\n";
    }

    // Must run before job(), which copies the digest stored here. An empty announced_digest means
    // the true hash of the bytes; a different one makes the staged file look changed since it was
    // verified.
    void stage(const std::string& bytes, const std::string& announced_digest = "") {
        // The temporary stream closes at the end of this statement, so all bytes are in the file
        // before a helper can read it.
        std::ofstream(staged, std::ios::binary) << bytes;
        new_bytes = bytes;
        digest = announced_digest.empty() ? test::sha256_hex(bytes) : announced_digest;
    }

    // With pid 0 there is no old launcher to wait for and the update goes straight ahead; a real
    // pid makes the helper wait for that process to end first.
    nlohmann::json job(pid_t pid) const {
        return {{"backup", backup.string()}, {"cwd", cwd.path().string()},
                {"health", health.string()}, {"pid", pid},
                {"sha256", digest},          {"staged", staged.string()},
                {"target", target.string()}, {"version", "1.3.0"}};
    }

    // Returns the helper's exit code, a negative signal number if a signal killed it, or -1000 if
    // it was still running after the 20 second guard. The launcher it started may still be running
    // by then, which is why the record is polled.
    int run_helper(const nlohmann::json& value) {
        std::ofstream(job_path) << value.dump();
        return test::start({test::update_test_host().string(), "--update-helper", "-JobPath", job_path.string()})
            .wait();
    }

    std::string log() const { return test::read_file(dir.path() / "update-result.log"); }
    bool has_log() const { return std::filesystem::exists(dir.path() / "update-result.log"); }
    // Waits until the record has at_least lines, then returns whatever is there. Running out of
    // time is not reported here; it shows up as a mismatch in the caller's comparison. With the
    // default 0 the condition holds at once, so a check for an empty record sees the present state
    // without waiting.
    std::vector<std::string> records(std::size_t at_least = 0) const {
        test::eventually([&] { return test::lines_of(test::read_file(record)).size() >= at_least; });
        return test::lines_of(test::read_file(record));
    }
    // Builds the line a launcher script should have written, without the pid. The folder is the
    // one named as cwd in the job, so a match also proves that the launcher was started there.
    std::string started(const std::string& name, const std::string& failed, const std::string& health_value) const {
        return name + " failed=" + failed + " health=" + health_value + " cwd=" + cwd.path().string();
    }
    // The record lines without their pid.
    std::vector<std::string> who_started(std::size_t at_least) const {
        auto lines = records(at_least);
        // The pid differs in each run and is the last field, so searching from the end cuts at the
        // right place even if a path held the same text.
        for (auto& line : lines) line = line.substr(0, line.rfind(" pid="));
        return lines;
    }

    test::TempDir dir{"qv-update-helper"};
    // Separate from the install folder, so that a launcher started in the wrong folder shows up in
    // its record line.
    test::TempDir cwd{"qv-update-cwd"};
    std::filesystem::path record, target, staged, backup, health, job_path;
    std::string old_bytes, new_bytes, digest;
};

TEST_F(Helper, ConfirmedUpdateKeepsTheNewExecutable) {
    // The sleep keeps the new launcher alive after it confirms, so here the marker decides the
    // outcome while the process is still running.
    stage(launcher("new", "printf ready > \"$QUORVALE_UPDATE_HEALTH\"\nsleep 1"));
    test::Zombie old_launcher;  // ended, not yet collected: that counts as stopped
    EXPECT_EQ(run_helper(job(old_launcher.pid())), 0);

    EXPECT_EQ(log(), "Update confirmed\n");
    EXPECT_EQ(test::read_file(target), new_bytes);
    EXPECT_TRUE(test::is_executable(target));
    EXPECT_EQ(test::read_file(backup), old_bytes);
    EXPECT_FALSE(std::filesystem::exists(staged));
    EXPECT_EQ(test::read_file(health), "ready");
    // Exactly one line: the old launcher was not started again, and the new one was told of no
    // failed update.
    EXPECT_THAT(who_started(1), ElementsAre(started("new", "", health.string())));
}

TEST_F(Helper, ConfirmingAndExitingInOneRoundStillCounts) {
    // Without the sleep, the helper can find the marker and the ended process in the same round.
    // Treating the exit as a failure before looking at the marker would roll back a good update.
    stage(launcher("new", "printf ready > \"$QUORVALE_UPDATE_HEALTH\"\nexit 0"));
    EXPECT_EQ(run_helper(job(0)), 0);
    EXPECT_EQ(log(), "Update confirmed\n");
    EXPECT_EQ(test::read_file(target), new_bytes);
}

// The launcher writes its marker and exits after the helper's look for the
// marker and before its look at the process: the exit must not undo a good
// update.
TEST_F(Helper, ConfirmationBetweenTheTwoLooksStillCounts) {
    // This script writes no marker itself; the hook below does it at the exact step to be tested.
    // A hook is a function in this process, so the helper has to be called directly rather than
    // started as a program.
    stage(launcher("new", "exit 0"));
    std::ofstream(job_path) << job(0).dump();
    HelperTimings timings = short_timings();
    timings.at_step = [&](std::string_view step) {
        // Runs once the helper has seen the replacement end, after its look for the marker found
        // nothing. The update is kept only if the helper looks for the marker again after this
        // point.
        if (step == "replacement exited") std::ofstream(health) << "ready";
    };
    EXPECT_EQ(run_update_helper(job_path, timings), 0);
    EXPECT_EQ(log(), "Update confirmed\n");
    EXPECT_EQ(test::read_file(target), new_bytes);
}

// A helper killed while copying the backup back left the failed launcher in
// place with its record; starting that launcher puts the previous one back
// and runs it as the helper would have.
TEST_F(Helper, RestoreCutShortIsFinishedByTheNextStart) {
    test::write_executable(backup, old_bytes);
    // The target has to be a real program here, not a script, because the code that finishes the
    // restore runs inside the launcher being started.
    test::write_executable(target, test::read_file(test::update_test_host()));
    const auto restore_record = dir.path() / "Quorvale-update.restore";
    // The first line is the failed version, which the old launcher later gets as failed=1.3.0. The
    // second is the reason, which opens the log line ahead of "; previous executable restored".
    std::ofstream(restore_record) << "1.3.0\nNew launcher did not confirm startup\n";

    // The marker variable is set as it would be for a replacement under test. The old launcher's
    // record must show it empty, so it may not be passed on.
    EXPECT_EQ(test::start({target.string()}, {{"QUORVALE_UPDATE_HEALTH", health.string()}}, cwd.path()).wait(), 0);
    EXPECT_EQ(test::read_file(target), old_bytes);
    EXPECT_TRUE(test::is_executable(target));
    EXPECT_FALSE(std::filesystem::exists(restore_record));
    EXPECT_EQ(log(), "New launcher did not confirm startup; previous executable restored\n");
    EXPECT_THAT(who_started(1), ElementsAre(started("old", "1.3.0", "")));

    // Nothing left to finish: a start goes on as usual.
    EXPECT_FALSE(finish_interrupted_restore(target).has_value());
    EXPECT_EQ(test::read_file(target), old_bytes);
}

TEST_F(Helper, UnconfirmedStartIsRolledBackAndTheOldLauncherRestarted) {
    struct Case {
        std::string name;
        std::string then;
    };
    // One replacement ends before confirming; the other outlives the helper's wait. The exec
    // matters: sleep takes over the shell's pid, so stopping the recorded process stops the sleep
    // as well and leaves no child behind.
    for (const Case& c : {Case{"exits at once", "exit 0"}, Case{"never confirms", "exec sleep 30"}}) {
        SCOPED_TRACE(c.name);
        // Both cases share one fixture. The record is appended to, so lines from the first round
        // would break the exact match on two lines, and the target and backup must start out as in
        // a fresh install.
        std::filesystem::remove(record);
        std::filesystem::remove(backup);
        test::write_executable(target, old_bytes);
        stage(launcher("new", c.then));

        EXPECT_EQ(run_helper(job(0)), 1);
        EXPECT_EQ(log(), "New launcher did not confirm startup; previous executable restored\n");
        EXPECT_EQ(test::read_file(target), old_bytes);
        EXPECT_TRUE(test::is_executable(target));
        EXPECT_EQ(test::read_file(backup), old_bytes);
        EXPECT_FALSE(std::filesystem::exists(health));
        // The order matters: the new launcher comes first with a marker path and no failed
        // version, then the old one with the version that failed and no marker path.
        EXPECT_THAT(who_started(2), ElementsAre(started("new", "", health.string()), started("old", "1.3.0", "")));
        // The replacement that never confirmed was stopped.
        const auto first = records().front();
        // For a line ending in "pid=1234", rfind gives the position of the "p", and skipping 4
        // characters leaves "1234" for stoi.
        const pid_t replacement = std::stoi(first.substr(first.rfind("pid=") + 4));
        // process_gone also accepts a zombie, so the check does not depend on someone having
        // collected the process.
        EXPECT_TRUE(test::process_gone(replacement));
    }
}

TEST_F(Helper, ChangedStagedFileRestartsTheUntouchedOldLauncher) {
    // The announced digest belongs to other bytes, as if the file had been replaced after the
    // download was verified. The helper hashes the staged file itself and stops before making a
    // backup, so old launcher and staged file both stay as they were.
    stage(launcher("new", "exit 0"), test::sha256_hex("what was verified"));
    EXPECT_EQ(run_helper(job(0)), 1);
    EXPECT_EQ(log(), "Update hash changed\n");
    EXPECT_EQ(test::read_file(target), old_bytes);
    EXPECT_FALSE(std::filesystem::exists(backup));
    EXPECT_EQ(test::read_file(staged), new_bytes);
    EXPECT_THAT(who_started(1), ElementsAre(started("old", "1.3.0", "")));
}

TEST_F(Helper, LauncherThatDoesNotStopBlocksTheUpdate) {
    stage(launcher("new", "exit 0"));
    auto running = test::start({"/bin/sleep", "30"});
    // The sleep plays an old launcher that will not end. Its 30 seconds outlast the 20 second
    // guard in run_helper, so a result of 1 means the helper gave up by itself and was not killed.
    EXPECT_EQ(run_helper(job(running.pid)), 1);
    ::kill(running.pid, SIGKILL);
    running.wait();

    EXPECT_EQ(log(), "Launcher did not stop\n");
    EXPECT_EQ(test::read_file(target), old_bytes);
    EXPECT_EQ(test::read_file(staged), new_bytes);
    EXPECT_FALSE(std::filesystem::exists(backup));
    // The old launcher is still running in this case, so starting it again would give two; the
    // record must stay empty.
    EXPECT_THAT(records(), IsEmpty());
}

TEST_F(Helper, RestoreThatKeepsFailingPreservesTheBackupAndStartsNothing) {
    // The new launcher leaves a folder where the executable was, so no copy can
    // take its place.
    stage(launcher("new", "rm -f \"$0\"\nmkdir -p \"$0/blocked\"\nexit 0"));
    // $0 is the path the script was started by, which is the target itself. The script therefore
    // swaps its own file for a folder that is not empty.
    EXPECT_EQ(run_helper(job(0)), 1);
    EXPECT_EQ(log(), "New launcher did not confirm startup; could not restore executable, backup preserved\n");
    EXPECT_EQ(test::read_file(backup), old_bytes);
    EXPECT_TRUE(std::filesystem::is_directory(target));
    // Only the new launcher appears. The target is now a folder, so there is nothing to start, and
    // the backup is the last good copy.
    EXPECT_THAT(who_started(1), ElementsAre(started("new", "", health.string())));
}

TEST_F(Helper, RestorePausesAfterEveryFailedAttempt) {
    stage(launcher("new", "rm -f \"$0\"\nmkdir -p \"$0/blocked\"\nexit 0"));
    std::ofstream(job_path) << job(0).dump();
    HelperTimings timings = short_timings();
    timings.restore_attempts = 2;
    timings.restore_pause = std::chrono::milliseconds(600);
    // Restoring starts once the replacement has ended; two failed attempts take two pauses.
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(run_update_helper(job_path, timings), 1);
    // Two attempts with 600 ms each must take at least 1200 ms; pausing only between the attempts
    // would add just 600 ms. There is no upper limit, so a slow machine cannot fail the test.
    EXPECT_GE(std::chrono::steady_clock::now() - begun, 2 * timings.restore_pause);
    EXPECT_EQ(log(), "New launcher did not confirm startup; could not restore executable, backup preserved\n");
}

TEST_F(Helper, CopiesLeftByAKilledHelperAreRemoved) {
    // Waiting collects the process, so its pid belongs to nobody afterwards, unlike a zombie's,
    // which still has an entry under /proc.
    auto ended = test::start({"/bin/true"});
    const pid_t dead = ended.pid;
    ended.wait();
    auto running = test::start({"/bin/sleep", "30"});
    // Builds the name of a half-written copy with the pid of the helper that made it, for example
    // ".Quorvale.tmp-4321-0" for pid 4321.
    const auto copy = [&](const std::string& name, pid_t pid) {
        const auto path = dir.path() / ("." + name + ".tmp-" + std::to_string(pid) + "-0");
        std::ofstream(path) << "partial";
        return path;
    };
    const auto stale_target = copy("Quorvale", dead);
    const auto stale_backup = copy("Quorvale.previous", dead);
    const auto busy = copy("Quorvale", running.pid);
    // Shares the prefix but has no pid after "tmp-", so it cannot be taken for a helper's copy and
    // must survive the clean-up.
    const auto unrelated = dir.path() / ".Quorvale.tmp-notes";
    std::ofstream(unrelated) << "mine";

    stage(launcher("new", "printf ready > \"$QUORVALE_UPDATE_HEALTH\"\nexit 0"));
    EXPECT_EQ(run_helper(job(0)), 0);
    ::kill(running.pid, SIGKILL);
    running.wait();

    EXPECT_FALSE(std::filesystem::exists(stale_target));
    EXPECT_FALSE(std::filesystem::exists(stale_backup));
    EXPECT_TRUE(std::filesystem::exists(busy));  // its helper may still finish it
    EXPECT_TRUE(std::filesystem::exists(unrelated));
}

// Each job below differs from a good one in a single point, so a refusal can only come from that
// point. Jobs are refused before any log is written, which is why even the log file must be
// absent.
TEST_F(Helper, BadJobsStopBeforeAnythingIsTouched) {
    stage(launcher("new", "exit 0"));
    test::TempDir elsewhere;
    auto outside = job(0);
    outside["backup"] = (elsewhere.path() / "Quorvale.previous").string();
    auto nested = job(0);
    nested["health"] = (dir.path() / "sub" / health.filename()).string();
    // Backup and target are one path here; copying one onto the other would lose the only good
    // executable.
    auto same = job(0);
    same["backup"] = target.string();
    // Upper-casing the folder name gives a different folder on a case-sensitive file system, so
    // the paths must be compared exactly. The cast to unsigned char is needed because toupper is
    // undefined for negative values.
    auto case_differs = job(0);
    std::string upper = dir.path().filename().string();
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    case_differs["staged"] = (dir.path().parent_path() / upper / staged.filename()).string();
    auto no_pid = job(0);
    no_pid.erase("pid");
    // The text "0" is not the number 0: the type of the field is checked as well as its presence.
    auto text_pid = job(0);
    text_pid["pid"] = "0";

    // Nothing is reset between rounds, because every refused job must leave the files exactly as
    // it found them.
    for (const auto& bad : {outside, nested, same, case_differs, no_pid, text_pid}) {
        EXPECT_EQ(run_helper(bad), 1) << bad.dump();
        EXPECT_FALSE(has_log()) << bad.dump();
        EXPECT_EQ(test::read_file(target), old_bytes);
        EXPECT_EQ(test::read_file(staged), new_bytes);
        EXPECT_FALSE(std::filesystem::exists(backup));
    }
    std::ofstream(job_path) << "{not json";
    EXPECT_EQ(test::start({test::update_test_host().string(), "--update-helper", "-JobPath", job_path.string()}).wait(),
              1);
    // The switch alone, without a job path, still selects helper mode and must fail there instead
    // of starting the launcher.
    EXPECT_EQ(test::start({test::update_test_host().string(), "--update-helper"}).wait(), 1);
    EXPECT_FALSE(has_log());
    EXPECT_THAT(records(), IsEmpty());
}

// An empty result tells the caller to go on as the normal launcher. The arrays end in a null
// pointer, as the argv of main does, and the strings are not const because argv holds plain char
// pointers.
TEST(HelperMode, OnlyTheSwitchSelectsIt) {
    std::string program = "quorvale";
    std::string other = "--something";
    char* plain[] = {program.data(), nullptr};
    char* unrelated[] = {program.data(), other.data(), nullptr};
    EXPECT_EQ(maybe_run_update_helper(1, plain), std::nullopt);
    EXPECT_EQ(maybe_run_update_helper(2, unrelated), std::nullopt);
}

}  // namespace
}  // namespace qv::update
