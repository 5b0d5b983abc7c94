// The update helper killed with SIGKILL at each of its steps and at random
// moments: the install path always holds a whole, runnable launcher (the old
// one or the new one), and the next start or the next helper clears the
// killed one's copies and finishes a restore it had begun; that helper
// completes the update.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "crash_plan.hpp"
#include "fake_content.hpp"
#include "processes.hpp"
#include "scratch.hpp"
#include "update/helper.hpp"

namespace qv::update {
namespace {

// The launcher folder of one install: the old launcher at the install path
// and the new one staged beside it, each the small stand-in launcher with
// its own filler appended (so copies take several blocks and the two differ).
class KilledHelper : public ::testing::Test {
protected:
    KilledHelper() {
        target = dir.path() / "Quorvale";
        staged = dir.path() / "Quorvale-update.pending";
        backup = dir.path() / "Quorvale.previous";
        job_path = dir.path() / "Quorvale-update-job.json";
        restore_record = dir.path() / "Quorvale-update.restore";
        const std::string program = test::read_file(QV_UPDATE_TEST_LAUNCHER);
        old_bytes = program + std::string(300 * 1024, 'o');
        new_bytes = program + std::string(300 * 1024, 'n');
    }

    // A launcher that confirms its health, or one that exits at once.
    enum class NewLauncher { confirms, fails };

    void start_install() {
        // A launcher from the round before may still run from the install
        // path, so the old one takes its place by a rename.
        const auto fresh = dir.path() / "old-launcher";
        test::write_executable(fresh, old_bytes);
        std::filesystem::rename(fresh, target);
        std::filesystem::remove(backup);
        stage();
    }
    void stage() const {
        std::ofstream(staged, std::ios::binary | std::ios::trunc) << new_bytes;
        std::filesystem::permissions(staged, std::filesystem::perms(0644));
    }

    // Starts the helper as the launcher would hand over to it, with a marker
    // name of its own; `stop_at` (0: never) kills it at that step.
    test::Started start_helper(NewLauncher mode, long stop_at, const std::string& steps_file = "") {
        static int installs = 0;
        const auto marker = dir.path() / ("Quorvale-update-" + std::to_string(++installs) + ".ready");
        const nlohmann::json job = {{"backup", backup.string()}, {"cwd", dir.path().string()},
                                    {"health", marker.string()}, {"pid", 0},
                                    {"sha256", test::sha256_hex(new_bytes)},
                                    {"staged", staged.string()}, {"target", target.string()},
                                    {"version", "1.3.0"}};
        std::ofstream(job_path, std::ios::trunc) << job.dump();
        auto set_if = [](bool set, std::string value) {
            return set ? std::optional<std::string>(std::move(value)) : std::nullopt;
        };
        return test::start({test::update_test_host().string(), "--update-helper", "-JobPath", job_path.string()},
                           {{"QV_TEST_HOST_MODE", set_if(mode == NewLauncher::confirms, "confirm")},
                            {"QV_TEST_STOP_AT", set_if(stop_at > 0, std::to_string(stop_at))},
                            {"QV_TEST_STEPS", set_if(!steps_file.empty(), steps_file)}});
    }

    // The steps one whole helper run takes.
    std::vector<std::string> steps_of(NewLauncher mode) {
        start_install();
        const auto record = dir.path().parent_path() / (dir.path().filename().string() + "-steps");
        std::filesystem::remove(record);
        const int code = start_helper(mode, 0, record.string()).wait();
        EXPECT_EQ(code, mode == NewLauncher::confirms ? 0 : 1);
        auto steps = test::lines_of(test::read_file(record));
        std::filesystem::remove(record);
        return steps;
    }

    // Whatever moment the helper `killed` died at: a whole launcher that runs
    // at the install path, a backup that is a whole old launcher, and no
    // file but the update's own and the killed helper's copies.
    void expect_whole_launcher(pid_t killed) const {
        const std::string at_path = test::read_file(target);
        EXPECT_TRUE(at_path == old_bytes || at_path == new_bytes) << "the install path holds a torn launcher";
        EXPECT_TRUE(test::is_executable(target));
        EXPECT_EQ(test::start({target.string()}, {{"QV_TEST_HOST_MODE", std::nullopt}}).wait(), 0)
            << "the launcher at the install path does not run";
        if (std::filesystem::exists(backup)) {
            EXPECT_TRUE(test::read_file(backup) == old_bytes) << "a torn backup";
        }
        if (std::filesystem::exists(staged)) {
            EXPECT_TRUE(test::read_file(staged) == new_bytes) << "a changed download";
        }

        const std::string copies_of_killed = ".tmp-" + std::to_string(killed) + "-";
        for (const auto& item : std::filesystem::directory_iterator(dir.path())) {
            const std::string name = item.path().filename().string();
            const bool ours = name == "Quorvale" || name == "Quorvale.previous" || name == "Quorvale-update.pending" ||
                              name == "Quorvale-update-job.json" || name == "update-result.log" ||
                              name == "Quorvale-update.restore" ||
                              (name.starts_with("Quorvale-update-") && name.ends_with(".ready"));
            const bool killed_copy =
                (name.starts_with(".Quorvale.tmp-") || name.starts_with(".Quorvale.previous.tmp-") ||
                 name.starts_with(".Quorvale-update.restore.tmp-")) &&
                name.find(copies_of_killed) != std::string::npos;
            EXPECT_TRUE(ours || killed_copy) << "unexpected " << name;
        }
    }

    std::vector<std::string> stale_copies() const {
        std::vector<std::string> found;
        for (const auto& item : std::filesystem::directory_iterator(dir.path())) {
            const std::string name = item.path().filename().string();
            if (name.find(".tmp-") != std::string::npos) found.push_back(name);
        }
        return found;
    }

    // What the killed helper left goes at the next start (which first puts
    // back the previous launcher if the helper was restoring it, then clears
    // copies in its release check), or with the next install, which then goes
    // through whole. A restore that was begun is never lost.
    void expect_cleared_by(bool next_start, bool restoring) {
        if (next_start) {
            const auto restored = finish_interrupted_restore(target);
            remove_stale_update_copies(dir.path(), target.filename());
            if (restoring) {
                EXPECT_TRUE(restored.has_value());
                EXPECT_TRUE(test::read_file(target) == old_bytes) << "the failed launcher stayed in place";
                EXPECT_TRUE(test::is_executable(target));
                EXPECT_EQ(test::read_file(dir.path() / "update-result.log"),
                          "New launcher did not confirm startup; previous executable restored\n");
            }
        } else {
            stage();
            EXPECT_EQ(start_helper(NewLauncher::confirms, 0).wait(), 0);
            EXPECT_EQ(test::read_file(dir.path() / "update-result.log"), "Update confirmed\n");
            EXPECT_TRUE(test::read_file(target) == new_bytes) << "the update did not complete";
            const std::string kept = test::read_file(backup);
            EXPECT_TRUE(kept == old_bytes || kept == new_bytes) << "a torn backup";
            if (restoring) {
                EXPECT_TRUE(kept == old_bytes) << "the failed launcher became the backup";
            }
        }
        EXPECT_FALSE(std::filesystem::exists(restore_record));
        const auto left = stale_copies();
        EXPECT_TRUE(left.empty()) << left.front();
    }

    // The steps of a rollback's restore, as [first, end) indices into `steps`:
    // from its first step after the new launcher was started up to "restored".
    static std::pair<std::size_t, std::size_t> restore_steps(const std::vector<std::string>& steps) {
        const auto started = std::find(steps.begin(), steps.end(), "new started");
        const auto first = std::find_if(started, steps.end(), [](const std::string& step) {
            return step == "restore recorded" || step == "copy created";
        });
        const auto end = std::find(first, steps.end(), "restored");
        return {static_cast<std::size_t>(first - steps.begin()), static_cast<std::size_t>(end - steps.begin())};
    }

    // True when the killed helper left a copy behind.
    bool kill_and_check(NewLauncher mode, long stop_at, bool next_start, bool restoring) {
        start_install();
        auto helper = start_helper(mode, stop_at);
        EXPECT_GT(helper.pid, 0);
        if (helper.pid <= 0) return false;
        const int code = helper.wait();
        EXPECT_EQ(code, -SIGKILL);
        expect_whole_launcher(helper.pid);
        const bool left = !stale_copies().empty();
        expect_cleared_by(next_start, restoring);
        return left;
    }

    test::TempDir dir{"qv-update-crash"};
    std::filesystem::path target, staged, backup, job_path, restore_record;
    std::string old_bytes, new_bytes;
};

TEST_F(KilledHelper, AtEachStepOfAConfirmedUpdateAndOfARollback) {
    std::size_t rounds_with_copies = 0;
    for (const auto mode : {NewLauncher::confirms, NewLauncher::fails}) {
        const auto steps = steps_of(mode);
        ASSERT_GE(steps.size(), mode == NewLauncher::confirms ? 12u : 16u);
        const auto [restore_first, restore_end] = restore_steps(steps);
        if (mode == NewLauncher::fails) {
            ASSERT_LT(restore_first, restore_end);
        }
        for (std::size_t k = 1; k <= steps.size(); ++k) {
            SCOPED_TRACE(std::string(mode == NewLauncher::confirms ? "confirmed" : "rolled back") +
                         ", killed at step " + std::to_string(k) + ": " + steps[k - 1]);
            const bool restoring = k - 1 >= restore_first && k - 1 < restore_end;
            rounds_with_copies += kill_and_check(mode, static_cast<long>(k), k % 2 == 0, restoring) ? 1 : 0;
            if (HasFailure()) return;
        }
    }
    // The backup copy and the restoring copy, each cut short twice.
    EXPECT_GE(rounds_with_copies, 4u);
}

TEST_F(KilledHelper, AtRandomMoments) {
    const auto plan = test::crash_plan("KilledHelper.AtRandomMoments", 6);
    SCOPED_TRACE("QV_CRASH_SEED=" + std::to_string(plan.seed));
    std::mt19937 rng(plan.seed);
    // Half the rollbacks are cut short at one of the restore's own steps,
    // which a random moment rarely hits.
    const auto [restore_first, restore_end] = restore_steps(steps_of(NewLauncher::fails));
    ASSERT_LT(restore_first, restore_end);
    for (long round = 0; round < plan.rounds; ++round) {
        const auto mode = rng() % 2 == 0 ? NewLauncher::confirms : NewLauncher::fails;
        const auto delay = std::chrono::milliseconds(rng() % 400);
        const long stop_at = mode == NewLauncher::fails && rng() % 2 == 0
                                 ? static_cast<long>(restore_first + 1 + rng() % (restore_end - restore_first))
                                 : 0;
        SCOPED_TRACE("round " + std::to_string(round) + (stop_at > 0 ? ", killed at restore step " + std::to_string(stop_at)
                                                                      : ", killed after " + std::to_string(delay.count()) + " ms"));
        start_install();
        auto helper = start_helper(mode, stop_at);
        ASSERT_GT(helper.pid, 0);
        if (stop_at == 0) {
            std::this_thread::sleep_for(delay);
            ::kill(helper.pid, SIGKILL);
        }
        helper.wait();
        expect_whole_launcher(helper.pid);
        const bool restoring = std::filesystem::exists(restore_record);
        if (stop_at > 0) {
            EXPECT_TRUE(restoring) << "no record of the restore that was cut short";
        }
        expect_cleared_by(rng() % 2 == 0, restoring);
        if (HasFailure()) return;
    }
}

}  // namespace
}  // namespace qv::update
