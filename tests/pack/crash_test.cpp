// Pack installs and repairs killed with SIGKILL before every file-system step
// they take, and at random points: a killed job never leaves a torn pack
// file, settings file, cache entry, backup or saved manifest, and the next
// run clears its temporary files and repairs the rest.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <map>
#include <random>

#include "crash_plan.hpp"
#include "pack_harness.hpp"

namespace qv::pack {
namespace {

using testing::FaultPlan;
using testing::ManifestBuilder;
using testing::PackHarness;
using qv::test::sha256_hex;

// Every regular file below the game folder, by its path from there.
using Files = std::map<std::string, std::string>;

Files snapshot(const PackHarness& h) {
    Files files;
    std::error_code ec;
    if (!std::filesystem::exists(h.game_dir, ec)) return files;
    for (auto it = std::filesystem::recursive_directory_iterator(h.game_dir, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file(ec))
            files[it->path().lexically_relative(h.game_dir).string()] = qv::test::read_file(it->path());
    }
    return files;
}

bool has_owner_exec(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && (info.st_mode & S_IXUSR) != 0;
}

std::string op_name(FsOp op) {
    switch (op) {
        case FsOp::create: return "create";
        case FsOp::open: return "open";
        case FsOp::stat: return "stat";
        case FsOp::read: return "read";
        case FsOp::write: return "write";
        case FsOp::sync: return "sync";
        case FsOp::rename: return "rename";
        case FsOp::mkdir: return "mkdir";
        case FsOp::link: return "link";
    }
    return "?";
}

// What one pack wants on disk, and the rules every job's leftovers obey.
struct PackTruth {
    std::map<std::string, std::string> files;     // path -> bytes
    std::map<std::string, std::string> defaults;  // path -> bytes when installed
    std::string manifest;                         // the saved copy's bytes

    PackTruth() = default;
    explicit PackTruth(const ManifestBuilder& pack) : manifest(pack.payload()) {
        for (const auto& f : pack.files()) files[f.path] = f.bytes;
        for (const auto& f : pack.defaults()) defaults[f.path] = f.bytes;
    }

    static bool program(const std::string& path) { return path.starts_with("runtime/java/bin/"); }

    // What a job that began on `before` may have left, killed or not. Only
    // the job `running` (0: none) may have temporary files.
    void expect_whole(const PackHarness& h, const Files& before, pid_t running) const {
        const Files after = snapshot(h);
        const std::string ours = ".quor-partial-" + std::to_string(running) + "-";
        const std::string manifest_temp = "pack-manifest.quor-partial-" + std::to_string(running);
        auto was = [&](const std::string& path, const std::string& bytes) {
            const auto it = before.find(path);
            return it != before.end() && it->second == bytes;
        };
        for (const auto& [path, bytes] : after) {
            SCOPED_TRACE(path);
            const std::string name = std::filesystem::path(path).filename().string();
            if (running != 0 && (name.find(ours) != std::string::npos || path == manifest_temp)) continue;
            if (const auto wanted = files.find(path); wanted != files.end()) {
                EXPECT_TRUE(bytes == wanted->second || was(path, bytes)) << "a torn pack file";
                if (program(path) && bytes == wanted->second && !was(path, bytes)) {
                    EXPECT_TRUE(has_owner_exec(h.game_dir / path)) << "a program published unrunnable";
                }
            } else if (const auto setting = defaults.find(path); setting != defaults.end()) {
                EXPECT_TRUE(bytes == setting->second || was(path, bytes)) << "a torn settings file";
            } else if (path == "pack-manifest.json") {
                EXPECT_TRUE(bytes == manifest || was(path, bytes)) << "a torn manifest copy";
            } else if (path.starts_with("pack-cache/") && name.find('.') == std::string::npos) {
                EXPECT_TRUE(sha256_hex(bytes) == name || was(path, bytes)) << "a torn cache entry";
            } else if (const auto at = path.find(".quor-backup-"); at != std::string::npos && !before.count(path)) {
                EXPECT_TRUE(was(path.substr(0, at), bytes)) << "a backup that is not the replaced file";
            } else {
                EXPECT_TRUE(was(path, bytes)) << "a file no job should leave or change";
            }
        }
        // A job replaces files; it never loses one.
        for (const auto& [path, bytes] : before) {
            if (path.find(".quor-partial-") == std::string::npos) {
                EXPECT_TRUE(after.count(path)) << path << " is gone";
            }
        }
    }

    // Entries a check run must count as missing on this disk.
    std::uint64_t missing(const PackHarness& h) const {
        std::uint64_t count = 0;
        for (const auto& [path, bytes] : files) count += (h.exists(path) && h.read(path) == bytes) ? 0 : 1;
        for (const auto& [path, bytes] : defaults) count += h.exists(path) ? 0 : 1;
        return count;
    }

    void expect_installed(const PackHarness& h) const {
        for (const auto& [path, bytes] : files) EXPECT_TRUE(h.read(path) == bytes) << path;
        for (const auto& [path, bytes] : defaults) EXPECT_TRUE(h.exists(path)) << path;
    }
};

// Runs a repair in a child process that `arm` prepares (it may kill it);
// returns the child's id once it has ended.
template <typename Arm>
pid_t run_killed_repair(PackHarness& h, Arm arm, int& status) {
    const pid_t child = ::fork();
    if (child == 0) {
        arm(h.env);
        auto done = h.run(true);
        ::_exit(done ? 0 : 1);
    }
    status = qv::test::wait_child(child);  // -1 as well when the fork failed
    return child;
}

// After a kill: nothing torn; the next check clears the killed job's
// temporary files and counts the rest; a repair then installs everything.
void expect_recovers(PackHarness& h, const PackTruth& truth, const Files& before, pid_t killed) {
    truth.expect_whole(h, before, killed);
    const std::uint64_t broken = truth.missing(h);
    const auto check = h.run(false);
    ASSERT_TRUE(check) << check.error();
    EXPECT_EQ(check.value().missing, broken);
    EXPECT_TRUE(h.named(".quor-partial-").empty());

    const Files killed_left = snapshot(h);
    const auto repair = h.run(true);
    ASSERT_TRUE(repair) << repair.error();
    truth.expect_whole(h, killed_left, 0);
    truth.expect_installed(h);
}

// A step of a job: an operation on a path below the game folder, with the
// process ids and time stamps of temporary names left out so that it reads
// the same in every run.
std::string step_of(std::string path) {
    if (const auto at = path.find("/client-embercrest/"); at != std::string::npos)
        path.erase(0, at + std::string_view("/client-embercrest/").size());
    for (const std::string_view mark : {".quor-partial-", ".quor-backup-"}) {
        const auto at = path.find(mark);
        if (at == std::string::npos) continue;
        const auto digits = at + mark.size();
        auto end = path.find_first_not_of("0123456789", digits);
        // A partial name carries the process id and then the stamp.
        if (mark == ".quor-partial-" && end != std::string::npos && path[end] == '-' && end + 1 < path.size() &&
            std::isdigit(static_cast<unsigned char>(path[end + 1])))
            end = path.find_first_not_of("0123456789", end + 1);
        path.replace(digits, (end == std::string::npos ? path.size() : end) - digits, "*");
    }
    return path;
}

// The job is killed as it reaches the n-th time one step is taken, whatever
// its threads do meanwhile.
struct KillPoint {
    FsOp op;
    std::string step;
    std::size_t occurrence;

    FsFault hook() const {
        auto seen = std::make_shared<std::atomic<std::size_t>>(0);
        return [seen, op = op, step = step, occurrence = occurrence](FsOp at, const std::string& path) {
            if (at == op && step_of(path) == step && seen->fetch_add(1) + 1 == occurrence) ::raise(SIGKILL);
            return 0;
        };
    }
};

// Every step of a recorded run that changes the disk, at its first and at its
// last occurrence (a step repeats once per block). A kill before a step that
// only looks (an open, a size query, a read) leaves the disk as a kill before
// the next change does.
std::vector<KillPoint> kill_points(const std::vector<std::pair<FsOp, std::string>>& seen) {
    std::vector<KillPoint> points;
    std::map<std::pair<FsOp, std::string>, std::size_t> counts;
    for (const auto& [op, path] : seen) {
        if (op == FsOp::open || op == FsOp::stat || op == FsOp::read) continue;
        const auto key = std::make_pair(op, step_of(path));
        if (counts[key]++ == 0) points.push_back({op, key.second, 1});
    }
    for (const auto& [key, count] : counts) {
        if (count > 1) points.push_back({key.first, key.second, count});
    }
    return points;
}

class KilledPackJob : public ::testing::Test {
protected:
    void SetUp() override {
        std::mt19937 rng(11);
        auto random_bytes = [&](std::size_t size) {
            std::string bytes(size, '\0');
            for (auto& c : bytes) c = static_cast<char>(rng());
            return bytes;
        };
        // A mod of several blocks, a library shared by an asset, a program.
        mod = random_bytes(3 * kBlockSize + 123);
        lib = random_bytes(5000);
        pack.file("runtime/java/bin/java", "#!/bin/sh\nexit 0\n")
            .file("instance/mods/core.jar", mod)
            .file("libraries/l/lib.jar", lib)
            .file("assets/a/same.bin", lib)
            .default_file("instance/config/client.toml", "showHud = true\n");
        h.publish(pack);
        truth = PackTruth(pack);
    }

public:
    void fresh() const { std::filesystem::remove_all(h.game_dir); }

    // An earlier install gone wrong: a mod changed in place, a program of the
    // wrong size, a library gone (its cache entry valid), a cache entry that
    // is not what its name says, a settings file gone.
    void damaged() const {
        fresh();
        h.install(pack);
        h.write("pack-manifest.json", pack.payload());
        std::string changed = mod;
        changed[kBlockSize + 7] ^= 0x20;
        h.write("instance/mods/core.jar", changed);
        h.write("runtime/java/bin/java", "#!/bin/sh\nexit 3 # old\n");
        std::filesystem::remove(h.game_dir / "libraries/l/lib.jar");
        h.write("pack-cache/" + sha256_hex(lib), lib);
        h.write("pack-cache/" + sha256_hex(mod), mod.substr(0, 1000));
        std::filesystem::remove(h.game_dir / "instance/config/client.toml");
    }

protected:
    // Kills a repair before each file-system step it takes, one step per round.
    void kill_at_every_step(void (KilledPackJob::*prepare)() const) {
        (this->*prepare)();
        FaultPlan plan;
        h.env.fault = plan.hook();
        ASSERT_TRUE(h.run(true));
        h.env.fault = nullptr;
        const auto points = kill_points(plan.seen);
        ASSERT_GT(points.size(), 20u);

        for (const auto& point : points) {
            SCOPED_TRACE("killed before " + op_name(point.op) + " " + point.step + " #" +
                         std::to_string(point.occurrence));
            (this->*prepare)();
            const Files before = snapshot(h);
            int status = 0;
            const pid_t child = run_killed_repair(
                h, [&point](PackEnv& env) { env.fault = point.hook(); }, status);
            ASSERT_NE(status, -1) << "the job hung";
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the step never came";
            expect_recovers(h, truth, before, child);
            if (HasFailure()) return;
        }
    }

    PackHarness h;
    ManifestBuilder pack;
    std::string mod, lib;
    PackTruth truth;
};

TEST_F(KilledPackJob, AFreshInstallKilledAtEachStep) {
    kill_at_every_step(&KilledPackJob::fresh);
}

TEST_F(KilledPackJob, ARepairKilledAtEachStep) {
    kill_at_every_step(&KilledPackJob::damaged);
}

// Kills repairs at random moments and at random steps over a larger pack
// that keeps getting damaged; every round must end whole and clean.
TEST(KilledPackJobs, AtRandomPoints) {
    PackHarness h;
    ManifestBuilder pack;
    std::mt19937 bytes_rng(7);
    std::vector<qv::test::PackFile> files;
    for (int i = 0; i < 24; ++i) {
        std::string bytes(1024 + bytes_rng() % (256 * 1024), '\0');
        for (auto& c : bytes) c = static_cast<char>(bytes_rng());
        const std::string path = (i % 3 == 0 ? "instance/mods/m" : i % 3 == 1 ? "libraries/l/x" : "assets/a/") +
                                 std::to_string(i) + ".bin";
        pack.file(path, bytes);
        files.push_back({path, bytes});
    }
    pack.file("assets/a/copy.bin", files[1].bytes).default_file("instance/config/c.toml", "k = 1\n");
    files.push_back({"assets/a/copy.bin", files[1].bytes});
    h.publish(pack);
    const PackTruth truth(pack);

    const auto plan = qv::test::crash_plan("KilledPackJobs.AtRandomPoints", 8);
    SCOPED_TRACE("QV_CRASH_SEED=" + std::to_string(plan.seed));
    std::mt19937 rng(plan.seed);
    for (long round = 0; round < plan.rounds; ++round) {
        if (rng() % 5 == 0) {
            std::filesystem::remove_all(h.game_dir);
        } else {
            // Some damage for the repair to back up and some cache to refetch.
            const auto& victim = files[rng() % files.size()];
            if (h.exists(victim.path)) {
                const std::string half = victim.bytes.substr(0, victim.bytes.size() / 2);
                h.write(victim.path, half + "damage " + std::to_string(round));
            }
            std::filesystem::remove(h.game_dir / ("pack-cache/" + sha256_hex(files[rng() % files.size()].bytes)));
        }
        const bool by_step = rng() % 2 == 0;
        const std::size_t step = 1 + rng() % 250;
        const auto delay = std::chrono::milliseconds(rng() % 250);
        SCOPED_TRACE("round " + std::to_string(round) +
                     (by_step ? ", killed before step " + std::to_string(step)
                              : ", killed after " + std::to_string(delay.count()) + " ms"));

        const Files before = snapshot(h);
        pid_t child = 0;
        if (by_step) {
            int status = 0;
            child = run_killed_repair(
                h,
                [step](PackEnv& env) {
                    auto calls = std::make_shared<std::atomic<std::size_t>>(0);
                    env.fault = [calls, step](FsOp, const std::string&) {
                        if (calls->fetch_add(1) + 1 == step) ::raise(SIGKILL);
                        return 0;
                    };
                },
                status);
            ASSERT_NE(status, -1) << "the job hung";
        } else {
            child = ::fork();
            if (child == 0) {
                auto done = h.run(true);
                ::_exit(done ? 0 : 1);
            }
            ASSERT_GT(child, 0);
            std::this_thread::sleep_for(delay);
            ::kill(child, SIGKILL);
            ASSERT_NE(qv::test::wait_child(child), -1) << "the job hung";
        }
        expect_recovers(h, truth, before, child);
        if (::testing::Test::HasFatalFailure() || ::testing::Test::HasNonfatalFailure()) return;
    }
}

}  // namespace
}  // namespace qv::pack
