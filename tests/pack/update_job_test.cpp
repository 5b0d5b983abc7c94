/*
 * Drives the update job from end to end against a local test server and a temporary game folder. A
 * test publishes a manifest, arranges the folder, and runs the job either as a check, which counts
 * what is missing, or as a repair, which brings files through pack-cache into place. Results are
 * read from the returned counts or text, the files on disk, the server's request counts and the
 * shared status. A FaultPlan put into the environment before a run records the file operations and
 * can make chosen ones fail, which lets tests check the order of steps as well as their result.
 */
#include "pack/update_job.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include "pack_harness.hpp"

namespace qv::pack {
namespace {

using testing::FaultPlan;
using testing::PackHarness;
using testing::ManifestBuilder;
using testing::TestPublisher;
using qv::test::PackFile;
using qv::test::sha256_hex;
namespace faults = qv::test::content_faults;

// Folds both kinds of result into one string, so a single comparison covers the counts or the
// exact message.
std::string text_or_counts(const Result<UpdateCounts>& r) {
    if (!r) return r.error();
    return "missing=" + std::to_string(r.value().missing) + " repaired=" + std::to_string(r.value().repaired);
}

// Several tests depend on the length, 23 bytes: a wrong size and wrong bytes of the right size are
// found in different ways.
const std::string kMod = "PK mod bytes, version 2";
const std::string kLib = "PK library bytes";
const std::string kConfig = "showHud = true\n";

// Publishes the same three-file pack before each test: two files that must match the manifest and
// one default file, which is put in place when absent and otherwise left to the player.
class UpdateJob : public ::testing::Test {
protected:
    void SetUp() override {
        pack.file("instance/mods/core.jar", kMod)
            .file("libraries/x/lib.jar", kLib)
            .default_file("instance/config/client.toml", kConfig);
        h.publish(pack);
    }
    // Writes the files straight into the game folder without filling the cache, so a later repair
    // has to download unless the test adds a cache entry.
    void install_intact() { qv::test::write_files(h.game_dir, pack.contents()); }
    // Cache entries are named by the digest of their content, so files with equal bytes share one
    // entry whatever their paths are.
    std::string cached(const std::string& bytes) const { return "pack-cache/" + sha256_hex(bytes); }

    PackHarness h;
    ManifestBuilder pack;
};

TEST_F(UpdateJob, CheckOfAnIntactPackTouchesNothing) {
    install_intact();
    // Differs from the published default in size and content, and still must not count as missing.
    h.write("instance/config/client.toml", "the player's own settings");
    EXPECT_EQ(text_or_counts(h.run(false)), "missing=0 repaired=0");
    EXPECT_EQ(h.server.request_count(), 1u);  // the manifest only
    EXPECT_FALSE(h.exists("pack-cache"));
    EXPECT_EQ(h.read("instance/config/client.toml"), "the player's own settings");

    const PackStatus status = h.status.value;
    // All three entries count as checked, the edited settings file included, and current is left
    // at the last of them.
    EXPECT_EQ(status.checked, 3u);
    EXPECT_EQ(status.total, 3u);
    EXPECT_EQ(status.current, "instance/config/client.toml");
    EXPECT_FALSE(status.downloading);
}

TEST_F(UpdateJob, CheckCountsWrongAndAbsentWithoutHashingAWrongSize) {
    install_intact();
    // One byte too long: 24 instead of 23. The size alone proves the file wrong, so its content
    // need not be read.
    h.write("instance/mods/core.jar", kMod + "!");
    std::filesystem::remove(h.game_dir / "instance/config/client.toml");
    // Without rules the plan fails nothing and just records the operations.
    FaultPlan plan;
    h.env.fault = plan.hook();
    // A check puts wrong and absent files into the same number: one longer mod and one removed
    // settings file make 2.
    EXPECT_EQ(text_or_counts(h.run(false)), "missing=2 repaired=0");
    EXPECT_EQ(plan.count(FsOp::read, "core.jar"), 0u);
    // A file of the right size has to be read, as its digest is all that can still tell it apart.
    EXPECT_GT(plan.count(FsOp::read, "lib.jar"), 0u);
    EXPECT_FALSE(h.exists("pack-cache"));
    EXPECT_EQ(h.read("instance/mods/core.jar"), kMod + "!");
    EXPECT_EQ(h.server.request_count(), 1u);
}

TEST_F(UpdateJob, RepairInstallsEverythingAndAFollowingCheckFindsNothing) {
    EXPECT_EQ(text_or_counts(h.run(true)), "missing=0 repaired=3");
    // On an empty folder the default file is installed like the others, which gives the third
    // repair.
    for (const auto& file : pack.contents()) EXPECT_EQ(h.read(file.path), file.bytes) << file.path;
    EXPECT_EQ(h.read(cached(kMod)), kMod);
    EXPECT_EQ(h.content.file_requests(), 3u);
    EXPECT_TRUE(h.named(".quor-backup-").empty());
    EXPECT_TRUE(h.named(".quor-partial-").empty());

    h.server.clear_requests();
    EXPECT_EQ(text_or_counts(h.run(false)), "missing=0 repaired=0");
    EXPECT_EQ(text_or_counts(h.run(true)), "missing=0 repaired=0");
    // Still includes the first run's three downloads, so 3 means that the two later runs requested
    // no pack file.
    EXPECT_EQ(h.content.file_requests(), 3u);
    // Connections are kept for reuse and never more than a few at once: the
    // repair's downloads and the two manifests of the later runs.
    EXPECT_LE(h.server.connections_accepted(), 1u + kRepairConnections + 2u);
}

TEST_F(UpdateJob, TheRuntimesProgramsAreInstalledRunnable) {
    pack.file("runtime/java/bin/java", "#!/bin/sh\n").file("runtime/java/lib/modules", "image");
    // Publishes again, as SetUp has already published the pack without the two runtime files.
    h.publish(pack);
    EXPECT_EQ(text_or_counts(h.run(true)), "missing=0 repaired=5");
    struct stat program {}, data {};
    ASSERT_EQ(::stat((h.game_dir / "runtime/java/bin/java").c_str(), &program), 0);
    ASSERT_EQ(::stat((h.game_dir / "runtime/java/lib/modules").c_str(), &data), 0);
    // The program below bin is executable for its owner, while the data file below lib is not.
    EXPECT_NE(program.st_mode & S_IXUSR, 0u);
    EXPECT_EQ(data.st_mode & S_IXUSR, 0u);
}

TEST_F(UpdateJob, RepairFromAValidCacheKeepsABackupAndNeedsNoNetwork) {
    install_intact();
    h.write(cached(kMod), kMod);
    // Same size as the real file, so the damage shows only when the content is hashed.
    h.write("instance/mods/core.jar", std::string(kMod.size(), 'x'));
    EXPECT_EQ(text_or_counts(h.run(true)), "missing=0 repaired=1");
    // The bytes come from the cache entry written above; no pack file is requested.
    EXPECT_EQ(h.content.file_requests(), 0u);
    EXPECT_EQ(h.read("instance/mods/core.jar"), kMod);
    const auto backups = h.named("core.jar.quor-backup-");
    ASSERT_EQ(backups.size(), 1u);
    // The backup holds the replaced bytes, so a file the player had changed is not lost by a
    // repair.
    EXPECT_EQ(h.read(backups[0]), std::string(kMod.size(), 'x'));
    // What follows the last dash of the backup's name, which has to consist of digits.
    const std::string suffix = backups[0].substr(backups[0].rfind('-') + 1);
    EXPECT_EQ(suffix.find_first_not_of("0123456789"), std::string::npos);
}

TEST_F(UpdateJob, AnAbsentSettingsFileIsInstalledAndAPresentOneIsLeftAlone) {
    install_intact();
    std::filesystem::remove(h.game_dir / "instance/config/client.toml");
    EXPECT_EQ(text_or_counts(h.run(true)), "missing=0 repaired=1");
    EXPECT_EQ(h.read("instance/config/client.toml"), kConfig);
    // Nothing stood at the path before, so there was nothing to back up.
    EXPECT_TRUE(h.named(".quor-backup-").empty());
    h.write("instance/config/client.toml", "changed by the player");
    EXPECT_EQ(text_or_counts(h.run(true)), "missing=0 repaired=0");
    EXPECT_EQ(h.read("instance/config/client.toml"), "changed by the player");
}

TEST(UpdateJobShared, EntriesWithTheSameDigestDownloadOnce) {
    PackHarness h;
    ManifestBuilder pack;
    pack.file("assets/a.bin", "same").file("assets/b.bin", "same").default_file("instance/config/c", "same");
    h.publish(pack);
    EXPECT_EQ(text_or_counts(h.run(true)), "missing=0 repaired=3");
    // Three paths are repaired from a single download, because all three entries name the same
    // digest.
    EXPECT_EQ(h.content.file_requests(sha256_hex("same")), 1u);
}

TEST(UpdateJobShared, DownloadsRunOverAFewConnectionsAtOnce) {
    PackHarness h;
    ManifestBuilder pack;
    std::vector<std::shared_ptr<qv::test::Gate>> gates;
    // The content differs from file to file. Equal bytes would share one download, and there would
    // be too few requests to fill the connections.
    for (std::size_t i = 0; i < kRepairConnections + 2; ++i) pack.file("assets/f" + std::to_string(i), "bytes " + std::to_string(i));
    h.publish(pack);
    // A gate holds back the reply for its file, so requests pile up and can be counted before any
    // of them finishes.
    for (std::size_t i = 0; i < kRepairConnections + 2; ++i)
        gates.push_back(h.content.gate_file(sha256_hex("bytes " + std::to_string(i))));
    // A placeholder that the job's thread replaces; if it shows up in a comparison, the job did
    // not store its result.
    Result<UpdateCounts> result = fail("not run");
    std::thread job([&] { result = h.run(true); });
    // More threads than connections: which entries get a connection first is
    // not fixed, only how many do.
    const auto reached = [&] {
        // A zero wait asks whether the request has arrived without blocking on it.
        std::size_t n = 0;
        for (auto& gate : gates) n += gate->wait_reached(std::chrono::milliseconds(0)) ? 1 : 0;
        return n;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Ends as soon as the expected number is reached, or after five seconds, so a job that opens
    // too few connections fails the test instead of hanging it.
    while (reached() < kRepairConnections && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Non-fatal on purpose of the code below: the gates must still be opened and the thread
    // joined. Leaving the test early would destroy a running thread object, which ends the
    // process.
    EXPECT_EQ(reached(), kRepairConnections);
    // The others wait for a free connection.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(reached(), kRepairConnections);
    {
        // The job is still running and updates the status from its own threads.
        std::lock_guard lock(h.status.mutex);
        EXPECT_TRUE(h.status.value.downloading);
    }
    // Has to come before the join, since the job cannot finish while its replies are held back.
    for (auto& gate : gates) gate->open();
    job.join();
    EXPECT_EQ(text_or_counts(result), "missing=0 repaired=" + std::to_string(kRepairConnections + 2));
    EXPECT_FALSE(h.status.value.downloading);
}

TEST_F(UpdateJob, DownloadFaultsInstallNothingAndLeaveNoTemporaryFile) {
    struct Case {
        const char* name;
        qv::test::ContentReply reply;
        std::string expected;
    };
    const std::size_t n = kMod.size();
    // Three ways for a download to be turned down: a status other than the plain success,
    // including 206 and a redirect to a file that exists; a size or digest that does not match;
    // and a transfer that breaks off or stays silent for too long.
    const std::vector<Case> cases = {
        {"404", faults::status(404), "Сервер не вернул файл сборки. Повторите установку."},
        {"500", faults::status(500), "Сервер не вернул файл сборки. Повторите установку."},
        {"206", faults::status(206), "Сервер не вернул файл сборки. Повторите установку."},
        {"redirect", faults::redirect_to(h.source() + "/downloads/pack/" + sha256_hex(kLib)),
         "Сервер не вернул файл сборки. Повторите установку."},
        {"shorter length declared", faults::declared_length(n - 1), "Размер загружаемого файла не совпадает"},
        {"longer length declared", faults::declared_length(n + 1), "Размер загружаемого файла не совпадает"},
        {"unannounced longer body", faults::unframed([](const std::string& b) { return b + "x"; }),
         "Размер загружаемого файла не совпадает"},
        {"unannounced shorter body", faults::unframed([](const std::string& b) { return b.substr(1); }),
         "Скачанный файл повреждён. Повторите установку."},
        {"one byte changed", faults::corrupted(3), "Скачанный файл повреждён. Повторите установку."},
        {"truncated", faults::truncated(5), "Загрузка сборки прервалась. Повторите установку."},
        {"hang-up", faults::hang_up(), "Загрузка сборки прервалась. Повторите установку."},
        {"silence before the head", faults::stalled_before_head(std::chrono::milliseconds(4000)),
         "Загрузка сборки прервалась. Повторите установку."},
        {"stall in the body", faults::stalled_mid_body(std::chrono::milliseconds(4000), 4),
         "Загрузка сборки прервалась. Повторите установку."},
    };
    for (const auto& c : cases) {
        // Replaces the reply for core.jar alone; the other two files are served as usual.
        h.content.set_file_reply(sha256_hex(kMod), c.reply);
        FaultPlan plan;
        h.env.fault = plan.hook();
        EXPECT_EQ(text_or_counts(h.run(true)), c.expected) << c.name;
        // Neither the target nor the cache entry may appear, because a bad cache entry would be
        // offered to later repairs.
        EXPECT_FALSE(h.exists("instance/mods/core.jar")) << c.name;
        EXPECT_FALSE(h.exists(cached(kMod))) << c.name;
        EXPECT_TRUE(h.named(".quor-partial-").empty()) << c.name;
        // After a failure the status keeps naming the file that failed, even though other entries
        // may have been handled at the same time.
        EXPECT_EQ(h.status.value.current, "instance/mods/core.jar") << c.name;
        EXPECT_TRUE(h.status.value.downloading) << c.name;
        // When the server announces a length of 22 or 24 for the 23-byte file, the mismatch is
        // known before any content arrives, and no file may be created for it. Bodies without an
        // announced length are found wrong while or after they are received, so they are left out
        // here.
        if (c.expected == "Размер загружаемого файла не совпадает" && std::string(c.name).find("declared") != std::string::npos) {
            EXPECT_EQ(plan.count(FsOp::create, "pack-cache/" + sha256_hex(kMod)), 0u)
                << c.name << ": created a file before the check";
        }
        // The plan lives for one turn of the loop, so its hook is taken out before the plan goes.
        h.env.fault = nullptr;
    }
}

TEST_F(UpdateJob, FileSystemFaultsDuringDownloadAndInstall) {
    struct Case {
        FsOp op;
        std::string part;
        std::string expected;
        // Sharing the cache entry's data is refused, so the installation copies.
        bool copy = false;
        // A valid cache entry is there before the run.
        bool cached = false;
    };
    // Follows one file through the job: the cache folder, the download's temporary file, its
    // rename into the cache, the target folder, the temporary copy beside the target, and the
    // final rename. Each step has its own message, so the text tells where the job stopped.
    const std::vector<Case> cases = {
        {FsOp::mkdir, "pack-cache", "Не удалось создать кеш"},
        {FsOp::create, "pack-cache", "Не удалось создать файл загрузки"},
        {FsOp::write, "pack-cache", "Недостаточно места для сборки"},
        {FsOp::sync, "pack-cache", "Не удалось сохранить загруженный файл"},
        {FsOp::rename, "pack-cache", "Не удалось сохранить файл в кеш"},
        {FsOp::mkdir, "instance/mods", "Не удалось создать папку"},
        {FsOp::create, "core.jar.quor-partial-", "Не удалось создать временный файл", true},
        {FsOp::write, "core.jar.quor-partial-", "Недостаточно места для сборки", true},
        {FsOp::sync, "core.jar.quor-partial-", "Не удалось сохранить файл", true},
        {FsOp::read, "pack-cache", "Ошибка чтения кеша", true},
        {FsOp::rename, "mods/core.jar", "Не удалось заменить файл. Закройте игру и повторите."},
        // Only this entry's cache file fails: the other entry, installed at the
        // same time, must not race it to the job's failure.
        {FsOp::read, cached(kMod), "Ошибка чтения сборки", false, true},
        // The folder flush after the renames.
        {FsOp::sync, "instance/mods", "Не удалось сохранить файл"},
    };
    for (const auto& c : cases) {
        // Each case starts from nothing. Files or cache entries left by an earlier case would let
        // the job skip the very step that is meant to fail.
        std::filesystem::remove_all(h.game_dir);
        if (c.cached) h.write(cached(kMod), kMod);
        FaultPlan plan;
        // The last field is set for the two parts that also occur inside longer paths:
        // mods/core.jar begins the name of its own temporary file, and instance/mods is the folder
        // of every mod.
        plan.rules.push_back({c.op, c.part, EIO, c.part == "mods/core.jar" || c.part == "instance/mods"});
        // Refuses all links, which forces the copy whose create, write, sync and read steps these
        // cases make fail.
        if (c.copy) plan.rules.push_back({FsOp::link, "", EPERM});
        h.env.fault = plan.hook();
        EXPECT_EQ(text_or_counts(h.run(true)), c.expected) << c.part;
        EXPECT_TRUE(h.named(".quor-partial-").empty()) << c.part;
        // A failed folder flush comes after the file was published.
        if (c.op != FsOp::sync || c.part != "instance/mods") {
            EXPECT_FALSE(h.exists("instance/mods/core.jar")) << c.part;
        }
        h.env.fault = nullptr;
    }
}

// The old file must survive a failure at any step of the replacement. The backup is made before
// the final rename, so it stays when that rename fails, while a failure during the backup itself
// leaves none behind.
TEST_F(UpdateJob, AFailedReplacementKeepsTheBackupAndTheOldFile) {
    install_intact();
    h.write("instance/mods/core.jar", "damaged");
    struct Case {
        FsOp op;
        std::string part;
        std::string expected;
        bool backup_stays;
    };
    // The backup's temporary name is the installation's with "-1" added.
    const std::vector<Case> cases = {
        {FsOp::rename, "mods/core.jar", "Не удалось заменить файл. Закройте игру и повторите.", true},
        {FsOp::create, "-1", "Не удалось сохранить повреждённый файл", false},
        {FsOp::write, "-1", "Не удалось сохранить повреждённый файл", false},
        {FsOp::sync, "-1", "Не удалось сохранить резервную копию", false},
        {FsOp::rename, "core.jar.quor-backup-", "Не удалось сохранить повреждённый файл", false},
        {FsOp::read, "mods/core.jar", "Не удалось прочитать повреждённый файл", false},
    };
    for (const auto& c : cases) {
        FaultPlan plan;
        // The damaged file has another size, so only the backup copy reads it.
        plan.rules.push_back({c.op, c.part, ENOSPC, c.part == "mods/core.jar" || c.part == "-1"});
        h.env.fault = plan.hook();
        EXPECT_EQ(text_or_counts(h.run(true)), c.expected) << c.part;
        EXPECT_EQ(h.read("instance/mods/core.jar"), "damaged") << c.part;
        EXPECT_EQ(h.named("core.jar.quor-backup-").size(), c.backup_stays ? 1u : 0u) << c.part;
        EXPECT_TRUE(h.named(".quor-partial-").empty()) << c.part;
        // Removed so that the next case counts its own backups from zero.
        for (const auto& b : h.named("core.jar.quor-backup-")) std::filesystem::remove(h.game_dir / b);
        h.env.fault = nullptr;
    }
}

TEST_F(UpdateJob, ACancelMidDownloadLeavesNothingBehind) {
    // The reply stalls for 20 seconds and the idle limit below is 30, so within the 10 seconds
    // allowed at the end nothing but the cancel can stop the download.
    h.content.set_file_reply(sha256_hex(kMod), faults::stalled_mid_body(std::chrono::milliseconds(20000), 4));
    h.env.idle_timeout = std::chrono::milliseconds(30000);
    std::thread stopper([&] {
        // Waits for a temporary file to show up, which means that work is under way, and gives up
        // after 500 rounds of 10 ms, about five seconds. The cancel is sent in either case, so the
        // job is stopped even if no such file was seen.
        for (int i = 0; i < 500 && h.named(".quor-partial-").empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        h.cancel = true;
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(text_or_counts(h.run(true)), "Операция остановлена");
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_TRUE(h.named(".quor-partial-").empty());
    EXPECT_FALSE(h.exists(cached(kMod)));
    EXPECT_FALSE(h.exists("instance/mods/core.jar"));
}

TEST_F(UpdateJob, ACancelDuringAnInstallRemovesItsTemporaryFile) {
    install_intact();
    h.write(cached(kMod), kMod);
    h.write("instance/mods/core.jar", "damaged");
    // Raises the cancel from inside the job, at a write to a temporary file beside core.jar. The
    // write itself is let through, so the job has to notice the flag afterwards and clean up.
    h.env.fault = [this](FsOp op, const std::string& path) {
        if (op == FsOp::link) return EPERM;  // a copy, so that there is a write to stop in
        if (op == FsOp::write && path.find("core.jar.quor-partial-") != std::string::npos) h.cancel = true;
        return 0;
    };
    EXPECT_EQ(text_or_counts(h.run(true)), "Операция остановлена");
    EXPECT_TRUE(h.named(".quor-partial-").empty());
    // The job stopped before a backup got its final name, and the damaged file was not replaced.
    EXPECT_TRUE(h.named(".quor-backup-").empty());
    EXPECT_EQ(h.read("instance/mods/core.jar"), "damaged");
}

TEST_F(UpdateJob, TargetsThatAreNotPlainFiles) {
    // A folder stands where a file is expected. The job reports an error instead of counting the
    // file as missing.
    std::filesystem::create_directories(h.game_dir / "instance/mods/core.jar");
    EXPECT_EQ(text_or_counts(h.run(false)), "Не удалось прочитать файл сборки");
    std::filesystem::remove(h.game_dir / "instance/mods/core.jar");

    // A pipe must neither hang the check nor count as a file.
    ASSERT_EQ(::mkfifo((h.game_dir / "instance/mods/core.jar").c_str(), 0600), 0);
    EXPECT_EQ(text_or_counts(h.run(false)), "Не удалось прочитать файл сборки");
    std::filesystem::remove(h.game_dir / "instance/mods/core.jar");

    // The bytes behind both links are the right ones, so the refusals are about the links
    // themselves. A link that leads out of the game folder and one that stays inside give
    // different messages.
    qv::test::write_files(h.temp.path(), {{"elsewhere.jar", kMod}});
    std::filesystem::create_symlink(h.temp.path() / "elsewhere.jar", h.game_dir / "instance/mods/core.jar");
    EXPECT_EQ(text_or_counts(h.run(true)), "Путь выходит за папку сборки");
    std::filesystem::remove(h.game_dir / "instance/mods/core.jar");
    qv::test::write_files(h.game_dir, {{"instance/mods/real.jar", kMod}});
    std::filesystem::create_symlink("real.jar", h.game_dir / "instance/mods/core.jar");
    EXPECT_EQ(text_or_counts(h.run(true)), "Ссылки внутри сборки запрещены");
}

TEST_F(UpdateJob, ACacheEntryThatIsAFolderOrOutsideIsRefused) {
    // An entry of the wrong kind stops the repair; it is not deleted or downloaded over.
    std::filesystem::create_directories(h.game_dir / cached(kMod));
    EXPECT_EQ(text_or_counts(h.run(true)), "Не удалось прочитать файл сборки");
    std::filesystem::remove_all(h.game_dir / "pack-cache");

    std::filesystem::create_directories(h.temp.path() / "outside-cache");
    // Here the cache folder itself is the link. The run must refuse it before writing, which the
    // empty outside folder confirms.
    std::filesystem::create_symlink(h.temp.path() / "outside-cache", h.game_dir / "pack-cache");
    EXPECT_EQ(text_or_counts(h.run(true)), "Кеш выходит за папку сборки");
    EXPECT_TRUE(std::filesystem::is_empty(h.temp.path() / "outside-cache"));
}


// A process id that no running process has.
pid_t ended_pid() {
    // The wait below collects the child's exit status. Until then the ended child remains as a
    // zombie and its id still counts as existing.
    const pid_t child = ::fork();
    // Leaves at once, without the exit handlers and buffered output that the child copied from the
    // test program.
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

TEST_F(UpdateJob, LeftoversOfEndedJobsGoAndThoseOfRunningJobsStay) {
    install_intact();
    const std::string dead = std::to_string(ended_pid());
    // This child sleeps until it is killed further down, so its id belongs to a running process
    // for the whole run.
    const pid_t running = ::fork();
    if (running == 0) {
        ::pause();
        ::_exit(0);
    }
    const std::string live = std::to_string(running);
    const std::string digest = sha256_hex(kMod);
    // The number after .quor-partial- is the id of the process that made the file. One or two more
    // numbers may follow it, and the manifest's own temporary file has none.
    const std::vector<std::string> ended = {
        "pack-cache/" + digest + ".quor-partial-" + dead + "-17",
        "instance/mods/core.jar.quor-partial-" + dead + "-17",
        "instance/mods/core.jar.quor-partial-" + dead + "-17-1",
        "libraries/x/lib.jar.quor-partial-" + dead + "-9",
        "instance/config/client.toml.quor-partial-" + dead + "-9",
        "pack-manifest.quor-partial-" + dead,
        // In folders the manifest no longer names.
        "instance/mods/old/gone.jar.quor-partial-" + dead + "-3",
        "assets/retired/deep/a.png.quor-partial-" + dead + "-4-1",
    };
    // Three files carry the id of the running child. The fourth has an ended id but a letter at
    // the end, so it does not have the form of a temporary name, and the last is a backup.
    const std::vector<std::string> kept = {
        "pack-cache/" + digest + ".quor-partial-" + live + "-17",
        "instance/mods/core.jar.quor-partial-" + live + "-17",
        "pack-manifest.quor-partial-" + live,
        "instance/mods/core.jar.quor-partial-" + dead + "-17x",
        "instance/mods/core.jar.quor-backup-17",
    };
    for (const auto& path : ended) h.write(path, "cut short");
    for (const auto& path : kept) h.write(path, "cut short");
    // A plain check already does the clearing, and the leftovers do not change its counts. The
    // result is kept until the child has been killed and collected.
    const auto result = h.run(false);
    ::kill(running, SIGKILL);
    ::waitpid(running, nullptr, 0);
    EXPECT_EQ(text_or_counts(result), "missing=0 repaired=0");
    for (const auto& path : ended) EXPECT_FALSE(h.exists(path)) << path;
    for (const auto& path : kept) EXPECT_TRUE(h.exists(path)) << path;
}

TEST_F(UpdateJob, ABackupGetsItsNameOnlyOnceItIsComplete) {
    install_intact();
    h.write(cached(kMod), kMod);
    h.write("instance/mods/core.jar", "damaged bytes");
    FaultPlan plan;
    h.env.fault = plan.hook();
    EXPECT_EQ(text_or_counts(h.run(true)), "missing=0 repaired=1");
    // No file is created or written under a backup name, so that name can come only from renaming
    // a finished file. A crash midway leaves a temporary file and not a backup that looks
    // complete.
    EXPECT_EQ(plan.count(FsOp::create, ".quor-backup-"), 0u);
    EXPECT_EQ(plan.count(FsOp::write, ".quor-backup-"), 0u);
    EXPECT_GT(plan.count(FsOp::write, "core.jar.quor-partial-"), 0u);
    const auto backups = h.named("core.jar.quor-backup-");
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(h.read(backups[0]), "damaged bytes");
    EXPECT_TRUE(h.named(".quor-partial-").empty());
}

TEST_F(UpdateJob, ACacheEntryWrittenAfterItsCheckIsNotInstalled) {
    install_intact();
    h.write(cached(kMod), kMod);
    h.write("instance/mods/core.jar", "damaged");
    const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24);
    // Dates the entry back by a day, so the write made during the run gives it a clearly different
    // time.
    std::filesystem::last_write_time(h.game_dir / cached(kMod), old);
    const std::string folder = (h.game_dir / "instance/mods").string();
    // Between the cache entry's check and its installation, someone writes it in place.
    h.env.fault = [&](FsOp op, const std::string& path) {
        // Opening the target's folder marks a moment after the cache entry has passed its check
        // and before its bytes are installed.
        if (op == FsOp::open && path == folder) {
            // Opened for reading and writing, the file is not cut to zero length. One byte
            // changes, P to X, and the size stays at 23, so the size cannot reveal the change.
            std::fstream cache(h.game_dir / cached(kMod), std::ios::in | std::ios::out | std::ios::binary);
            cache.write("X", 1);
        }
        return 0;
    };
    EXPECT_EQ(text_or_counts(h.run(true)), "Контрольная сумма файла не совпала");
    EXPECT_EQ(h.read("instance/mods/core.jar"), "damaged");
    EXPECT_TRUE(h.named(".quor-partial-").empty());
}

TEST_F(UpdateJob, FoldersAreFlushedOnceAfterTheRenamesThatPublish) {
    FaultPlan plan;
    h.env.fault = plan.hook();
    EXPECT_EQ(text_or_counts(h.run(true)), "missing=0 repaired=3");
    // A copy of the recorded operations in order; positions in it show what came first.
    const auto seen = plan.seen;
    // The folders that hold a new folder are flushed too, once the new ones
    // have been made.
    for (const std::string folder : {"instance", "libraries"}) {
        std::size_t made = 0, flushed = 0;
        for (std::size_t i = 0; i < seen.size(); ++i) {
            const auto& [op, p] = seen[i];
            // Matches folders made below this one, not the folder itself. Positions are stored
            // plus one so that zero can mean not seen: a last mkdir at index 5 gives 6, and a
            // later flush must give more than 6.
            if (op == FsOp::mkdir && p.rfind((h.game_dir / folder).string() + "/", 0) == 0) made = i + 1;
            if (op == FsOp::sync && p == (h.game_dir / folder).string()) flushed = i + 1;
        }
        EXPECT_GT(made, 0u) << folder;
        EXPECT_GT(flushed, made) << folder;
    }
    // Counts by part of a path, so the first number includes everything below the game folder.
    // Taking away the paths that continue with a slash leaves the flushes of the folder itself.
    EXPECT_EQ(plan.count(FsOp::sync, h.game_dir.string()) - plan.count(FsOp::sync, h.game_dir.string() + "/"), 2u)
        << "the game folder: after the manifest's rename and after the new top folders";
    for (const std::string folder : {"pack-cache", "instance/mods", "libraries/x", "instance/config"}) {
        const std::string path = (h.game_dir / folder).string();
        std::size_t last_rename = 0;
        std::size_t renames = 0;
        std::vector<std::size_t> flushes;
        for (std::size_t i = 0; i < seen.size(); ++i) {
            const auto& [op, p] = seen[i];
            if (op == FsOp::rename && p.rfind(path + "/", 0) == 0) {
                last_rename = i;
                renames += 1;
            }
            if (op == FsOp::sync && p == path) flushes.push_back(i);
        }
        EXPECT_GT(renames, 0u) << folder;
        // One flush per folder is enough if it follows the last rename there; a flush before that
        // would not cover the later names.
        ASSERT_EQ(flushes.size(), 1u) << folder;
        EXPECT_GT(flushes[0], last_rename) << folder;
    }
}

TEST_F(UpdateJob, InstalledFilesAreTheirOwnAndTheCacheRestoresAnEditedOne) {
    EXPECT_EQ(text_or_counts(h.run(true)), "missing=0 repaired=3");
    struct stat installed{}, cache{};
    ASSERT_EQ(::stat((h.game_dir / "instance/mods/core.jar").c_str(), &installed), 0);
    ASSERT_EQ(::stat((h.game_dir / cached(kMod)).c_str(), &cache), 0);
    // Different inodes and a link count of 1 show that the installed file is no hard link to the
    // cache entry. With a shared inode an edit in the game folder would damage the cache as well.
    EXPECT_NE(installed.st_ino, cache.st_ino);
    EXPECT_EQ(installed.st_nlink, 1u);
    // Edited in place, as the game rewrites a file: the cache entry keeps its bytes.
    {
        std::fstream file(h.game_dir / "instance/mods/core.jar", std::ios::in | std::ios::out | std::ios::binary);
        // Overwrites the first two bytes and keeps the size, so the next run has to find the edit
        // by its digest.
        file.write("XX", 2);
    }
    EXPECT_EQ(h.read(cached(kMod)), kMod);
    EXPECT_EQ(text_or_counts(h.run(true)), "missing=0 repaired=1");
    EXPECT_EQ(h.read("instance/mods/core.jar"), kMod);
    // One request over both repairs: the second one took the bytes from the cache.
    EXPECT_EQ(h.content.file_requests(sha256_hex(kMod)), 1u);
}

TEST_F(UpdateJob, NewFoldersAreTheOwnersAlone) {
    EXPECT_EQ(text_or_counts(h.run(true)), "missing=0 repaired=3");
    // The empty name stands for the game folder itself. Each folder must have mode 0700, with no
    // access for group or others.
    for (const std::string folder : {"", "instance", "instance/mods", "instance/config", "libraries", "libraries/x",
                                     "pack-cache"}) {
        EXPECT_EQ(std::filesystem::status(h.game_dir / folder).permissions(), std::filesystem::perms::owner_all)
            << folder;
    }
}

TEST(UpdateJobShared, AFailedParallelRepairCountsWhatItInstalled) {
    PackHarness h;
    ManifestBuilder pack;
    // Four different contents, so each file has its own download and can succeed or fail apart
    // from the others.
    for (int i = 0; i < 4; ++i) pack.file("assets/f" + std::to_string(i), "bytes " + std::to_string(i));
    h.publish(pack);
    // The first download stalls past the idle limit while the others finish.
    h.content.set_file_reply(sha256_hex("bytes 0"), faults::stalled_mid_body(std::chrono::milliseconds(4000), 4));
    EXPECT_EQ(text_or_counts(h.run(true)), "Загрузка сборки прервалась. Повторите установку.");
    // How many of the other three finish before the failure stops the job depends on timing. The
    // status is therefore compared with the files found on disk and not with a fixed number.
    std::uint64_t installed = 0;
    for (int i = 0; i < 4; ++i) installed += h.exists("assets/f" + std::to_string(i)) ? 1 : 0;
    std::lock_guard lock(h.status.mutex);
    EXPECT_EQ(h.status.value.repaired, installed);
    EXPECT_EQ(h.status.value.checked, installed);
    // The stalled file itself must not be among those installed, which limits the count to 3.
    EXPECT_FALSE(h.exists("assets/f0"));
}

}  // namespace
}  // namespace qv::pack
