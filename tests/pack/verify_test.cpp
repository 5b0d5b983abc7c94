/*
 * Runs the pack verification on a temporary game folder and compares three things with what is
 * expected: the result or its exact error text, the descriptors still open below the folder, and
 * the captured log. PackHarness publishes a manifest and installs matching files, a test then
 * damages the folder, the runtime paths or the environment, and verify() gives either the held
 * files or one error. Damage has to come after install, and log capture has to start before the
 * call being judged. The VerifyPack tests run with one and with four threads and expect the same
 * answer from both.
 */
#include "pack/verify.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <regex>

#include "pack/quarantine.hpp"
#include "pack_harness.hpp"

namespace qv::pack {
namespace {

using testing::LogCapture;
using testing::ManifestBuilder;
using testing::PackHarness;
using testing::descriptors_below;
namespace faults = qv::test::content_faults;

// Folds both arms of the result into one string, so a success and a failure can share one table
// column: eight held files give "held 8", a failure gives its error text unchanged.
std::string outcome(const Result<PackFileLocks>& r) {
    return r ? "held " + std::to_string(r.value().size()) : r.error();
}

// Reads the kernel's link for the descriptor, which works only where /proc is mounted. The
// error_code overload turns a closed descriptor into an empty string instead of an exception, so
// the caller sees a plain mismatch.
std::string fd_target(int fd) {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
}

// Relative to the game folder and with forward slashes, because the error texts and warnings are
// expected to repeat these strings exactly.
const std::string kModPath = "instance/mods/embercrest-core.jar";
const std::string kLoaderPath = "libraries/net/neoforged/loader.jar";

// The parameter is the number of verification threads. gtest builds a new fixture for each test
// and parameter, so damage done in one test does not reach the next.
class VerifyPack : public ::testing::TestWithParam<std::size_t> {
protected:
    void SetUp() override {
        h.env.verify_threads = GetParam();
        // Publishing decides what the manifest promises and installing puts the files on disk.
        // They are separate steps, and a later test relies on that by publishing a smaller
        // manifest over the files installed here.
        h.publish(pack);
        h.install(pack);
    }
    // What every failure must leave behind: nothing of the game folder held
    // open, and no timing record.
    void expect_clean_failure(LogCapture& log, const std::string& label) {
        EXPECT_TRUE(descriptors_below(h.game_dir).empty()) << label;
        // The timing record is the Info line of a successful run, so an empty Info list shows that
        // none was written.
        EXPECT_TRUE(log.messages(log::Level::Info).empty()) << label;
    }

    PackHarness h;
    ManifestBuilder pack = qv::test::small_pack();
};

// gtest allows only letters, digits and underscores in these suffixes, hence "threads1" and
// "threads4" without a separator.
INSTANTIATE_TEST_SUITE_P(Threads, VerifyPack, ::testing::Values(1, 4),
                         [](const auto& param_info) { return "threads" + std::to_string(param_info.param); });

// With four threads the files may be finished in any order, yet entry i of the locks must still
// belong to entry i of the manifest.
TEST_P(VerifyPack, HoldsOneReadOnlyDescriptorPerFileInManifestOrder) {
    // Settings files are the player's: neither checked nor held.
    std::filesystem::remove(h.game_dir / "instance/config/embercrest-client.toml");
    LogCapture log;
    auto locks = h.verify();
    ASSERT_TRUE(locks) << locks.error();

    const auto& files = pack.files();
    ASSERT_EQ(locks.value().size(), files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto& held = locks.value().files()[i];
        EXPECT_EQ(held.path, files[i].path);
        // The kernel reports the resolved path, so this comparison holds only while game_dir
        // itself contains no symbolic link.
        EXPECT_EQ(fd_target(held.fd.get()), (h.game_dir / files[i].path).string());
        // Close-on-exec is a descriptor flag and is read with F_GETFD; the access mode is a status
        // flag and needs F_GETFL. Without close-on-exec a started program would inherit every held
        // file.
        EXPECT_NE(::fcntl(held.fd.get(), F_GETFD) & FD_CLOEXEC, 0) << held.path;
        // O_RDONLY is zero on Linux, so it cannot be tested as a bit: the mode has to be masked
        // out and compared.
        EXPECT_EQ(::fcntl(held.fd.get(), F_GETFL) & O_ACCMODE, O_RDONLY) << held.path;
    }
    // Equality also rules out leftovers such as folders opened during a walk and not closed.
    EXPECT_EQ(descriptors_below(h.game_dir).size(), files.size());

    std::uint64_t bytes = 0;
    // The expected byte total is summed from the builder's contents, not taken from the result, so
    // a wrong count in the log line shows up.
    for (const auto& file : files) bytes += file.bytes.size();
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, log::Level::Info);
    EXPECT_EQ(lines[0].target, "quorvale_lib::pack");
    // regex_match has to cover the whole message. File and byte counts are fixed; only the four
    // durations may vary.
    EXPECT_TRUE(std::regex_match(lines[0].message,
                                 std::regex("Pack launch verification: files=8, bytes=" + std::to_string(bytes) +
                                            ", manifest_ms=[0-9]+, prepare_ms=[0-9]+, verify_ms=[0-9]+, "
                                            "total_ms=[0-9]+")))
        << lines[0].message;

    // Nothing was touched since verification, so releasing closes the files without a warning. The
    // changed-files test at the end covers the opposite case.
    locks.value().release();
    EXPECT_TRUE(locks.value().empty());
    EXPECT_TRUE(descriptors_below(h.game_dir).empty());
    EXPECT_TRUE(log.messages(log::Level::Warn).empty());
}

TEST_P(VerifyPack, TheLaunchTaskYieldsTheSameResult) {
    // The task is built from the same five arguments as verify_pack and hands back its result when
    // called.
    VerifyPackTask task(h.game_dir, h.source(), h.java(), h.agent(), h.env);
    auto locks = task();
    EXPECT_EQ(outcome(locks), "held 8");
}

TEST_P(VerifyPack, EveryFailureNamesItsCauseAndHoldsNothing) {
    // arrange runs on an installed pack and may alter files, the content service's reply or the
    // fault hook. expected is the complete error text, not a fragment.
    struct Case {
        std::string label;
        std::function<void(PackHarness&)> arrange;
        std::string expected;
    };
    // Two cases expect the same "changed" text for different reasons: filling the loader with as
    // many x characters leaves its size right, so only the contents give it away, while the added
    // "!" makes it one byte too long.
    const std::vector<Case> cases = {
        {"the content service fails", [](PackHarness& p) { p.content.set_manifest_reply(faults::status(500)); },
         "Сервер сборки недоступен. Повторите проверку."},
        {"a missing file", [](PackHarness& p) { std::filesystem::remove(p.game_dir / kLoaderPath); },
         "Файл сборки отсутствует или занят: " + kLoaderPath + ". Проверьте сборку."},
        {"same size, other bytes",
         [](PackHarness& p) { p.write(kLoaderPath, std::string(p.read(kLoaderPath).size(), 'x')); },
         "Файл сборки изменён: " + kLoaderPath + ". Проверьте и восстановите сборку."},
        {"one byte longer", [](PackHarness& p) { p.write(kLoaderPath, p.read(kLoaderPath) + "!"); },
         "Файл сборки изменён: " + kLoaderPath + ". Проверьте и восстановите сборку."},
        {"a folder in place of a file",
         [](PackHarness& p) {
             // The file has to go first, because create_directory cannot replace one.
             std::filesystem::remove(p.game_dir / kLoaderPath);
             std::filesystem::create_directory(p.game_dir / kLoaderPath);
         },
         "Ожидался обычный файл сборки"},
        {"a pipe in place of a file",
         [](PackHarness& p) {
             std::filesystem::remove(p.game_dir / kLoaderPath);
             // A plain read-only open of a pipe waits for a writer, so a verification that opened
             // it that way would hang here instead of failing.
             ASSERT_EQ(::mkfifo((p.game_dir / kLoaderPath).c_str(), 0600), 0);
         },
         "Ожидался обычный файл сборки"},
        {"a linked pack file",
         [](PackHarness& p) {
             // The real jar keeps its correct bytes and stays inside the pack. Following the link
             // would find matching contents, so the refusal can come only from the link itself.
             std::filesystem::rename(p.game_dir / kLoaderPath, p.game_dir / "libraries/loader-real.jar");
             std::filesystem::create_symlink(p.game_dir / "libraries/loader-real.jar", p.game_dir / kLoaderPath);
         },
         "Ссылки внутри сборки запрещены"},
        {"a read error", [](PackHarness& p) {
             // The hook is asked with the operation and the path. Zero lets the operation go on;
             // any other value is the errno it should fail with.
             p.env.fault = [](FsOp op, const std::string& path) {
                 return op == FsOp::read && path.ends_with("loader.jar") ? EIO : 0;
             };
         },
         "Ошибка проверки сборки"},
        {"a foreign runtime file", [](PackHarness& p) { p.write("runtime/java/lib/evil.so", "x"); },
         "Посторонний файл в среде Java: evil.so"},
        {"a foreign script", [](PackHarness& p) { p.write("instance/kubejs/server_scripts/evil.js", "x"); },
         "Посторонний скрипт сборки: instance/kubejs/server_scripts/evil.js. Уберите его перед запуском."},
        {"Java replaced by a link out of the pack",
         [](PackHarness& p) {
             // The link's target is created beside the game folder so that the link resolves. The
             // failure is then about where it leads, not about a missing file.
             p.write("../elsewhere/java", "x");
             std::filesystem::remove(p.java());
             std::filesystem::create_symlink(p.game_dir / "../elsewhere/java", p.java());
         },
         "Путь выходит за папку сборки"},
    };
    for (const auto& c : cases) {
        // Each case needs its own harness: earlier damage left in a shared folder could be
        // reported in place of the new one.
        PackHarness p;
        p.env.verify_threads = GetParam();
        p.publish(pack);
        p.install(pack);
        c.arrange(p);
        LogCapture log;
        auto result = p.verify();
        EXPECT_EQ(outcome(result), c.expected) << c.label;
        // result is still alive here, so descriptors kept by a failed result would be counted too.
        EXPECT_TRUE(descriptors_below(p.game_dir).empty()) << c.label;
        EXPECT_TRUE(log.messages(log::Level::Info).empty()) << c.label;
    }
}

TEST_P(VerifyPack, TheConfiguredRuntimeMustBeTheTrustedOne) {
    // The first two cases get one path wrong and keep the other right, so each setting is shown to
    // be checked by itself.
    const std::vector<std::tuple<std::filesystem::path, std::filesystem::path, std::string>> cases = {
        {h.temp.path() / "java", h.agent(), "Настройка Java или агента не соответствует пути доверенной сборки"},
        {h.java(), h.game_dir / "runtime/other-agent.jar",
         "Настройка Java или агента не соответствует пути доверенной сборки"},
        // Written differently, naming the same place.
        {h.game_dir.string() + "//runtime/./java/bin/java", h.agent(), "held 8"},
    };
    for (const auto& [java, agent, expected] : cases) {
        LogCapture log;
        // Called directly rather than through the harness, since the Java and agent paths are what
        // varies.
        auto result = verify_pack(h.game_dir, h.source(), java, agent, h.env);
        EXPECT_EQ(outcome(result), expected) << java;
    }
}

TEST_P(VerifyPack, AMissingJavaStopsBeforeAnythingIsMovedOrOpened) {
    h.write("instance/mods/extra.jar", "foreign");
    std::filesystem::remove(h.java());
    LogCapture log;
    EXPECT_EQ(outcome(h.verify()), "Доверенная среда Java не установлена. Восстановите сборку.");
    // The foreign mod is a probe. Had the mods step run before the Java check, the file would have
    // been moved and the quarantine folder created.
    EXPECT_EQ(h.read("instance/mods/extra.jar"), "foreign");
    EXPECT_FALSE(h.exists(std::string(kQuarantineFolder)));
    expect_clean_failure(log, "missing java");
}

TEST_P(VerifyPack, TheRequiredRuntimeEntriesAreLookedForInOrder) {
    // With several entries left out, the named one shows the search order: the second case drops
    // the agent, the modules file and the JVM library, and the error names the JVM library, so
    // that one is looked for before the other two.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{std::string(platform::kJavaModulesRelative)}, std::string(platform::kJavaModulesRelative)},
        {{std::string(platform::kAgentRelative), std::string(platform::kJavaModulesRelative),
          std::string(platform::kJvmLibraryRelative)},
         std::string(platform::kJvmLibraryRelative)},
    };
    for (const auto& [left_out, named] : cases) {
        ManifestBuilder partial;
        for (const auto& file : pack.files()) {
            // Only the manifest loses the entries; the installed files stay on disk. The error
            // must therefore come from the manifest.
            if (std::find(left_out.begin(), left_out.end(), file.path) == left_out.end())
                partial.file(file.path, file.bytes);
        }
        h.publish(partial);
        LogCapture log;
        EXPECT_EQ(outcome(h.verify()), "В доверенном манифесте отсутствует обязательный файл: " + named);
        expect_clean_failure(log, named);
    }
}

TEST_P(VerifyPack, ForeignModsGoToQuarantineAndTheLaunchGoesOn) {
    h.write("instance/mods/extra.jar", "foreign");
    ::testing::internal::CaptureStderr();
    auto locks = h.verify();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(outcome(locks), "held 8");
    EXPECT_FALSE(h.exists("instance/mods/extra.jar"));
    // Only the start of the message is compared, because the destination folder follows it.
    EXPECT_THAT(err, ::testing::StartsWith("Quorvale: moved 1 extra mod files into "));
    // The old path is gone and one file of that name is still found, so the mod was moved and not
    // deleted.
    EXPECT_EQ(h.named("extra.jar").size(), 1u);
}

TEST_P(VerifyPack, AFileThatAppearsWhileHashingFailsTheSecondPass) {
    // A mod dropped in while the pack files are read.
    h.env.fault = [this](FsOp op, const std::string& path) {
        // The fault hook serves as a timer here: it returns zero throughout and fails nothing, but
        // drops the mod in when the loader is read. The exists check keeps later reads of that
        // file from writing it again.
        if (op == FsOp::read && path.ends_with(kLoaderPath) && !h.exists("instance/mods/late.jar"))
            h.write("instance/mods/late.jar", "late");
        return 0;
    };
    LogCapture log;
    // A mod present from the start is quarantined, as the test above shows; one that turns up
    // during hashing is refused instead.
    EXPECT_EQ(outcome(h.verify()), "Посторонний файл в папке модов: late.jar. Уберите его перед запуском.");
    expect_clean_failure(log, "late mod");
}

TEST_P(VerifyPack, TheFirstFailureInManifestOrderIsReported) {
    ManifestBuilder big = qv::test::small_pack();
    for (int i = 0; i < 300; ++i) big.file("assets/objects/" + std::to_string(i), "asset " + std::to_string(i));
    h.publish(big);
    h.install(big);
    // Asset 250 is missing and 41 has grown from 8 to 9 bytes, faults that need no hashing to
    // find. Asset 40 keeps its 8 bytes ("asset 41" for "asset 40"), so only its contents differ.
    // It comes first in the manifest and must still be the one reported.
    std::filesystem::remove(h.game_dir / "assets/objects/250");
    h.write("assets/objects/180", "asset 999");
    h.write("assets/objects/40", "asset 41");
    h.write("assets/objects/41", "asset 42!");
    LogCapture log;
    EXPECT_EQ(outcome(h.verify()), "Файл сборки изменён: assets/objects/40. Проверьте и восстановите сборку.");
    expect_clean_failure(log, "several failures");
}

TEST_P(VerifyPack, RunningOutOfDescriptorsSaysSoAndReleasesEveryOne) {
#ifdef __SANITIZE_ADDRESS__
    // The sanitizers probe memory through a pipe; with no descriptor left they
    // report objects as unreadable, so this starvation test cannot run there.
    GTEST_SKIP() << "needs descriptors the sanitizer runtime takes";
#endif
    ManifestBuilder big = qv::test::small_pack();
    for (int i = 0; i < 200; ++i) big.file("assets/objects/" + std::to_string(i), "asset " + std::to_string(i));
    h.publish(big);
    h.install(big);
    const std::size_t files = big.files().size();

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    std::size_t open_now = 0;
    // The iterator's own descriptor is included, so the count is one too high at most.
    for ([[maybe_unused]] const auto& item : std::filesystem::directory_iterator("/proc/self/fd")) ++open_now;
    ASSERT_LT(open_now + 64, files) << "the test needs a pack larger than its own descriptors";
    // Plainly too few for the pack; and enough for the manifest and the
    // walks but too few once the descriptors already open are counted.
    for (const rlim_t limit : {static_cast<rlim_t>(files / 2), static_cast<rlim_t>(files + 1)}) {
        rlimit lowered = saved;
        // Only the soft limit is lowered. An unprivileged process may raise it back up to the hard
        // limit, but could not undo a lowered hard limit.
        lowered.rlim_cur = limit;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
        auto result = h.verify();
        ::setrlimit(RLIMIT_NOFILE, &saved);

        // The limit is restored before this assertion, which leaves the test on failure and would
        // otherwise pass the low limit on to later tests.
        ASSERT_FALSE(result) << limit;
        EXPECT_EQ(result.error(), "Файлов в сборке больше, чем лаунчеру разрешено открыть одновременно (файлов: " +
                                      std::to_string(files) + ", лимит: " + std::to_string(limit) +
                                      "). Увеличьте лимит открытых файлов (ulimit -n) и повторите.");
        EXPECT_TRUE(descriptors_below(h.game_dir).empty()) << limit;
    }
}

TEST(VerifyLargePack, APackOverTheUsualOpenFileLimitVerifiesOnceTheLimitIsRaised) {
    constexpr rlim_t kUsualLimit = 1024;
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // Raising works only up to the hard limit, so a cap below 2048 skips the test. RLIM_INFINITY
    // means no cap and is let through.
    if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < 2 * kUsualLimit)
        GTEST_SKIP() << "the hard limit leaves no room above " << kUsualLimit;
    PackHarness h;
    ManifestBuilder big = qv::test::small_pack();
    // 1024 + 100 assets on top of the small pack, so holding every file at once cannot fit under
    // the usual limit.
    for (rlim_t i = 0; i < kUsualLimit + 100; ++i) big.file("assets/objects/" + std::to_string(i), std::to_string(i));
    h.publish(big);
    h.install(big);

    rlimit lowered = saved;
    lowered.rlim_cur = kUsualLimit;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    platform::raise_open_file_limit();
    rlimit raised{};
    ::getrlimit(RLIMIT_NOFILE, &raised);
    auto locks = h.verify();
    ::setrlimit(RLIMIT_NOFILE, &saved);

    // The lowering above left the hard limit alone, so the raised soft limit must equal the saved
    // hard one.
    EXPECT_EQ(raised.rlim_cur, saved.rlim_max);
    ASSERT_TRUE(locks) << locks.error();
    EXPECT_EQ(descriptors_below(h.game_dir).size(), big.files().size());
}

TEST_P(VerifyPack, ReleaseWarnsAboutFilesChangedDuringPlay) {
    auto locks = h.verify();
    ASSERT_TRUE(locks) << locks.error();
    // Replaced under its name, and written in place.
    h.write("libraries/net/neoforged/replacement.jar", "other");
    // The rename puts a different file under the name while the held descriptor still refers to
    // the old one. Looking at the descriptor's contents alone would not reveal the swap.
    std::filesystem::rename(h.game_dir / "libraries/net/neoforged/replacement.jar", h.game_dir / kLoaderPath);
    {
        // Appending keeps the same file but changes it. The inner scope closes the stream, so the
        // bytes are written out before release() looks.
        std::ofstream out(h.game_dir / kModPath, std::ios::binary | std::ios::app);
        out << "patched";
    }
    LogCapture log;
    locks.value().release();
    // The order of the two warnings is left open on purpose of the matcher; their texts and their
    // number are not.
    EXPECT_THAT(log.messages(log::Level::Warn),
                ::testing::UnorderedElementsAre(
                    "Pack file replaced or changed while the game ran: " + kLoaderPath,
                    "Pack file replaced or changed while the game ran: " + kModPath));
    EXPECT_TRUE(descriptors_below(h.game_dir).empty());
}

}  // namespace
}  // namespace qv::pack
