#include "pack/update_job.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "pack_harness.hpp"

namespace qv::pack {
namespace {

using testing::FaultPlan;
using testing::PackHarness;
using testing::ManifestBuilder;
using testing::TestPublisher;
using qv::test::sha256_hex;
namespace faults = qv::test::content_faults;

std::string text_or_counts(const Result<UpdateCounts>& r) {
    if (!r) return r.error();
    return "missing=" + std::to_string(r.value().missing) + " repaired=" + std::to_string(r.value().repaired);
}

const std::string kMod = "PK mod bytes, version 2";
const std::string kLib = "PK library bytes";
const std::string kConfig = "showHud = true\n";

class UpdateJob : public ::testing::Test {
protected:
    void SetUp() override {
        pack.file("instance/mods/core.jar", kMod)
            .file("libraries/x/lib.jar", kLib)
            .default_file("instance/config/client.toml", kConfig);
        h.publish(pack);
    }
    void install_intact() { qv::test::write_files(h.game_dir, pack.contents()); }
    std::string cached(const std::string& bytes) const { return "pack-cache/" + sha256_hex(bytes); }

    PackHarness h;
    ManifestBuilder pack;
};

TEST_F(UpdateJob, CheckOfAnIntactPackTouchesNothing) {
    install_intact();
    h.write("instance/config/client.toml", "the player's own settings");
    EXPECT_EQ(text_or_counts(h.run(false)), "missing=0 repaired=0");
    EXPECT_EQ(h.server.request_count(), 1u);  // the manifest only
    EXPECT_FALSE(h.exists("pack-cache"));
    EXPECT_EQ(h.read("instance/config/client.toml"), "the player's own settings");

    const PackStatus status = h.status.value;
    EXPECT_EQ(status.checked, 3u);
    EXPECT_EQ(status.total, 3u);
    EXPECT_EQ(status.current, "instance/config/client.toml");
    EXPECT_FALSE(status.downloading);
}

TEST_F(UpdateJob, CheckCountsWrongAndAbsentWithoutHashingAWrongSize) {
    install_intact();
    h.write("instance/mods/core.jar", kMod + "!");
    std::filesystem::remove(h.game_dir / "instance/config/client.toml");
    FaultPlan plan;
    h.env.fault = plan.hook();
    EXPECT_EQ(text_or_counts(h.run(false)), "missing=2 repaired=0");
    EXPECT_EQ(plan.count(FsOp::read, "core.jar"), 0u);
    EXPECT_GT(plan.count(FsOp::read, "lib.jar"), 0u);
    EXPECT_FALSE(h.exists("pack-cache"));
    EXPECT_EQ(h.read("instance/mods/core.jar"), kMod + "!");
    EXPECT_EQ(h.server.request_count(), 1u);
}

TEST_F(UpdateJob, RepairInstallsEverythingAndAFollowingCheckFindsNothing) {
    EXPECT_EQ(text_or_counts(h.run(true)), "missing=0 repaired=3");
    for (const auto& file : pack.contents()) EXPECT_EQ(h.read(file.path), file.bytes) << file.path;
    EXPECT_EQ(h.read(cached(kMod)), kMod);
    EXPECT_EQ(h.content.file_requests(), 3u);
    EXPECT_TRUE(h.named(".quor-backup-").empty());
    EXPECT_TRUE(h.named(".quor-partial-").empty());

    h.server.clear_requests();
    EXPECT_EQ(text_or_counts(h.run(false)), "missing=0 repaired=0");
    EXPECT_EQ(text_or_counts(h.run(true)), "missing=0 repaired=0");
    EXPECT_EQ(h.content.file_requests(), 3u);
    // One connection carried the manifest and all the files of the repair.
    EXPECT_EQ(h.server.connections_accepted(), 3u);
}

TEST_F(UpdateJob, TheRuntimesProgramsAreInstalledRunnable) {
    pack.file("runtime/java/bin/java", "#!/bin/sh\n").file("runtime/java/lib/modules", "image");
    h.publish(pack);
    EXPECT_EQ(text_or_counts(h.run(true)), "missing=0 repaired=5");
    struct stat program {}, data {};
    ASSERT_EQ(::stat((h.game_dir / "runtime/java/bin/java").c_str(), &program), 0);
    ASSERT_EQ(::stat((h.game_dir / "runtime/java/lib/modules").c_str(), &data), 0);
    EXPECT_NE(program.st_mode & S_IXUSR, 0u);
    EXPECT_EQ(data.st_mode & S_IXUSR, 0u);
}

TEST_F(UpdateJob, RepairFromAValidCacheKeepsABackupAndNeedsNoNetwork) {
    install_intact();
    h.write(cached(kMod), kMod);
    h.write("instance/mods/core.jar", std::string(kMod.size(), 'x'));
    EXPECT_EQ(text_or_counts(h.run(true)), "missing=0 repaired=1");
    EXPECT_EQ(h.content.file_requests(), 0u);
    EXPECT_EQ(h.read("instance/mods/core.jar"), kMod);
    const auto backups = h.named("core.jar.quor-backup-");
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(h.read(backups[0]), std::string(kMod.size(), 'x'));
    const std::string suffix = backups[0].substr(backups[0].rfind('-') + 1);
    EXPECT_EQ(suffix.find_first_not_of("0123456789"), std::string::npos);
}

TEST_F(UpdateJob, AnAbsentSettingsFileIsInstalledAndAPresentOneIsLeftAlone) {
    install_intact();
    std::filesystem::remove(h.game_dir / "instance/config/client.toml");
    EXPECT_EQ(text_or_counts(h.run(true)), "missing=0 repaired=1");
    EXPECT_EQ(h.read("instance/config/client.toml"), kConfig);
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
    EXPECT_EQ(h.content.file_requests(sha256_hex("same")), 1u);
}

TEST_F(UpdateJob, DownloadFaultsInstallNothingAndLeaveNoTemporaryFile) {
    struct Case {
        const char* name;
        qv::test::ContentReply reply;
        std::string expected;
    };
    const std::size_t n = kMod.size();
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
        h.content.set_file_reply(sha256_hex(kMod), c.reply);
        FaultPlan plan;
        h.env.fault = plan.hook();
        EXPECT_EQ(text_or_counts(h.run(true)), c.expected) << c.name;
        EXPECT_FALSE(h.exists("instance/mods/core.jar")) << c.name;
        EXPECT_FALSE(h.exists(cached(kMod))) << c.name;
        EXPECT_TRUE(h.named(".quor-partial-").empty()) << c.name;
        EXPECT_EQ(h.status.value.current, "instance/mods/core.jar") << c.name;
        EXPECT_TRUE(h.status.value.downloading) << c.name;
        if (c.expected == "Размер загружаемого файла не совпадает" && std::string(c.name).find("declared") != std::string::npos) {
            EXPECT_EQ(plan.count(FsOp::create, "pack-cache"), 0u) << c.name << ": created a file before the check";
        }
        h.env.fault = nullptr;
    }
}

TEST_F(UpdateJob, FileSystemFaultsDuringDownloadAndInstall) {
    struct Case {
        FsOp op;
        std::string part;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {FsOp::mkdir, "pack-cache", "Не удалось создать кеш"},
        {FsOp::create, "pack-cache", "Не удалось создать файл загрузки"},
        {FsOp::write, "pack-cache", "Недостаточно места для сборки"},
        {FsOp::sync, "pack-cache", "Не удалось сохранить загруженный файл"},
        {FsOp::rename, "pack-cache", "Не удалось сохранить файл в кеш"},
        {FsOp::mkdir, "instance/mods", "Не удалось создать папку"},
        {FsOp::create, "core.jar.quor-partial-", "Не удалось создать временный файл"},
        {FsOp::write, "core.jar.quor-partial-", "Недостаточно места для сборки"},
        {FsOp::sync, "core.jar.quor-partial-", "Не удалось сохранить файл"},
        {FsOp::rename, "core.jar", "Не удалось заменить файл. Закройте игру и повторите."},
        {FsOp::read, "pack-cache", "Ошибка чтения сборки"},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(h.game_dir);
        FaultPlan plan;
        plan.rules.push_back({c.op, c.part, EIO});
        h.env.fault = plan.hook();
        EXPECT_EQ(text_or_counts(h.run(true)), c.expected) << c.part;
        EXPECT_TRUE(h.named(".quor-partial-").empty()) << c.part;
        EXPECT_FALSE(h.exists("instance/mods/core.jar")) << c.part;
        h.env.fault = nullptr;
    }
}

TEST_F(UpdateJob, AFailedReplacementKeepsTheBackupAndTheOldFile) {
    install_intact();
    h.write("instance/mods/core.jar", "damaged");
    struct Case {
        FsOp op;
        std::string part;
        std::string expected;
        bool backup_stays;
    };
    const std::vector<Case> cases = {
        {FsOp::rename, "core.jar", "Не удалось заменить файл. Закройте игру и повторите.", true},
        {FsOp::create, "core.jar.quor-backup-", "Не удалось сохранить повреждённый файл", false},
        {FsOp::write, "core.jar.quor-backup-", "Не удалось сохранить повреждённый файл", false},
        {FsOp::sync, "core.jar.quor-backup-", "Не удалось сохранить резервную копию", false},
        {FsOp::read, "mods/core.jar", "Не удалось прочитать повреждённый файл", false},
    };
    for (const auto& c : cases) {
        FaultPlan plan;
        // The damaged file has another size, so only the backup copy reads it.
        plan.rules.push_back({c.op, c.part, ENOSPC});
        h.env.fault = plan.hook();
        EXPECT_EQ(text_or_counts(h.run(true)), c.expected) << c.part;
        EXPECT_EQ(h.read("instance/mods/core.jar"), "damaged") << c.part;
        EXPECT_EQ(h.named("core.jar.quor-backup-").size(), c.backup_stays ? 1u : 0u) << c.part;
        EXPECT_TRUE(h.named(".quor-partial-").empty()) << c.part;
        for (const auto& b : h.named("core.jar.quor-backup-")) std::filesystem::remove(h.game_dir / b);
        h.env.fault = nullptr;
    }
}

TEST_F(UpdateJob, ACancelMidDownloadLeavesNothingBehind) {
    h.content.set_file_reply(sha256_hex(kMod), faults::stalled_mid_body(std::chrono::milliseconds(20000), 4));
    h.env.idle_timeout = std::chrono::milliseconds(30000);
    std::thread stopper([&] {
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
    h.env.fault = [this](FsOp op, const std::string& path) {
        if (op == FsOp::write && path.find("core.jar.quor-partial-") != std::string::npos) h.cancel = true;
        return 0;
    };
    EXPECT_EQ(text_or_counts(h.run(true)), "Операция остановлена");
    EXPECT_TRUE(h.named(".quor-partial-").empty());
    EXPECT_TRUE(h.named(".quor-backup-").empty());
    EXPECT_EQ(h.read("instance/mods/core.jar"), "damaged");
}

TEST_F(UpdateJob, TargetsThatAreNotPlainFiles) {
    std::filesystem::create_directories(h.game_dir / "instance/mods/core.jar");
    EXPECT_EQ(text_or_counts(h.run(false)), "Не удалось прочитать файл сборки");
    std::filesystem::remove(h.game_dir / "instance/mods/core.jar");

    // A pipe must neither hang the check nor count as a file.
    ASSERT_EQ(::mkfifo((h.game_dir / "instance/mods/core.jar").c_str(), 0600), 0);
    EXPECT_EQ(text_or_counts(h.run(false)), "Не удалось прочитать файл сборки");
    std::filesystem::remove(h.game_dir / "instance/mods/core.jar");

    qv::test::write_files(h.temp.path(), {{"elsewhere.jar", kMod}});
    std::filesystem::create_symlink(h.temp.path() / "elsewhere.jar", h.game_dir / "instance/mods/core.jar");
    EXPECT_EQ(text_or_counts(h.run(true)), "Путь выходит за папку сборки");
    std::filesystem::remove(h.game_dir / "instance/mods/core.jar");
    qv::test::write_files(h.game_dir, {{"instance/mods/real.jar", kMod}});
    std::filesystem::create_symlink("real.jar", h.game_dir / "instance/mods/core.jar");
    EXPECT_EQ(text_or_counts(h.run(true)), "Ссылки внутри сборки запрещены");
}

TEST_F(UpdateJob, ACacheEntryThatIsAFolderOrOutsideIsRefused) {
    std::filesystem::create_directories(h.game_dir / cached(kMod));
    EXPECT_EQ(text_or_counts(h.run(true)), "Не удалось прочитать файл сборки");
    std::filesystem::remove_all(h.game_dir / "pack-cache");

    std::filesystem::create_directories(h.temp.path() / "outside-cache");
    std::filesystem::create_symlink(h.temp.path() / "outside-cache", h.game_dir / "pack-cache");
    EXPECT_EQ(text_or_counts(h.run(true)), "Кеш выходит за папку сборки");
    EXPECT_TRUE(std::filesystem::is_empty(h.temp.path() / "outside-cache"));
}

}  // namespace
}  // namespace qv::pack
