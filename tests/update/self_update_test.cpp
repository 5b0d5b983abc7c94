/*
 * Runs run_self_update against two loopback servers, one announcing a signed release and one
 * serving its bytes, with a plain file as the executable. A test sets the announcement, calls
 * run(), then reads the result, the shell events, the exit codes and the number of download
 * requests. A launcher that may go on gives an ok result, while a started update ends as an error
 * whose text asks for a restart, together with exit code 0. Events are taken out as they are read,
 * so a test with several runs reads them after each one. The last test repeats the path with real
 * processes.
 */
#include "update/self_update.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "fake_app.hpp"
#include "fake_http_server.hpp"
#include "fake_release.hpp"
#include "processes.hpp"
#include "scratch.hpp"

namespace qv::update {
namespace {

using ::testing::ElementsAre;

constexpr const char* kCheck = "Проверяем версию лаунчера…";
constexpr const char* kUpToDate = "Лаунчер актуален";

// The account service announces a release; the content-delivery stand-in
// serves it; the "executable" is a file in a temporary folder.
class SelfUpdate : public ::testing::Test {
protected:
    SelfUpdate() : source(test::script_release("echo new launcher", 4096)) {
        source.install(content);
        // The handler looks up the reply at request time, so a test can announce a release after
        // the route is set and change it between runs.
        account.route("GET", "/api/launcher/v1/releases/latest-linux", [this](const test::RecordedRequest&) {
            std::lock_guard lock(announced_mutex);
            return announced;
        });
        exe = dir.path() / "Quorvale";
        test::write_executable(exe, "the running launcher");
        // This helper exits at once without touching anything, so the downloaded file and the job
        // stay in the folder for the test to read and the executable keeps its bytes.
        test::write_executable(dir.path() / "helper.sh", "#!/bin/sh\nexit 0\n");

        // The key ends in a line break on purpose: a run that goes on to install shows that the
        // break does not spoil the key.
        options.publisher_key = test::TestPublisher::primary().public_key_base64() + "\n";
        options.origin = {"http", "127.0.0.1", content.port()};
        options.executable_path = [this]() -> Result<std::filesystem::path> { return exe; };
        options.helper_program = dir.path() / "helper.sh";
        auth = auth::AuthState::create(account.base_url()).value();
    }

    // An empty sha256 stands for the digest of the bytes really served. Passing another one lets a
    // test announce a release that matches the file already on disk. The size always comes from
    // the source.
    void announce(const std::string& version, const std::string& sha256 = "",
                  const test::TestPublisher& publisher = test::TestPublisher::primary()) {
        set_announced(
            test::Reply::json(200, test::signed_release(publisher, version, source.url(content),
                                                        sha256.empty() ? source.sha256() : sha256, source.size())));
    }

    // The fake service's thread reads it.
    void set_announced(test::Reply reply) {
        std::lock_guard lock(announced_mutex);
        announced = std::move(reply);
    }

    Result<void> run() { return run_self_update(app, *auth, options); }

    // (message, progress) of every event, progress -1 for null.
    std::vector<std::pair<std::string, double>> events() {
        // Null progress becomes -1, which cannot be mistaken for a percentage. Taking the events
        // empties the app's list, so a second call without a new run has nothing to return.
        std::vector<std::pair<std::string, double>> out;
        for (const auto& [name, payload] : app.take_events()) {
            EXPECT_EQ(name, "qv-update");
            out.emplace_back(payload["message"],
                             payload["progress"].is_null() ? -1.0 : payload["progress"].get<double>());
        }
        return out;
    }
    // Neighbouring events with the same text collapse into one, because a download may report
    // progress many times under one message. A, A, B gives A, B, but A, B, A stays as it is.
    std::vector<std::string> messages() {
        std::vector<std::string> out;
        for (const auto& [message, progress] : events())
            if (out.empty() || out.back() != message) out.push_back(message);
        return out;
    }

    test::FakeHttpServer account;
    test::FakeHttpServer content;
    test::FakeReleaseSource source;
    std::mutex announced_mutex;
    // Until a test announces something, the service answers 404.
    test::Reply announced = test::Reply::empty(404);
    test::TempDir dir;
    std::filesystem::path exe;
    UpdateOptions options;
    std::shared_ptr<auth::AuthState> auth;
    test::FakeApp app;
};

// The running build counts as 1.2.0-beta.3, so beta.2 ranks below it and the run ends after one
// request to the account service.
TEST_F(SelfUpdate, OlderReleaseNeedsNothing) {
    announce("1.2.0-beta.2");
    ASSERT_TRUE(run().ok());
    EXPECT_THAT(events(), ElementsAre(std::pair<std::string, double>{kCheck, -1.0},
                                      std::pair<std::string, double>{kUpToDate, 100.0}));
    EXPECT_EQ(content.request_count(), 0u);
    // The Linux channel, without a bearer token.
    const auto requests = account.requests();
    // This has to stop the test on failure, since the next lines index the first request.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/api/launcher/v1/releases/latest-linux");
    EXPECT_FALSE(requests[0].has_header("authorization"));
}

TEST_F(SelfUpdate, SameVersionIsCheckedByTheExecutablesDigest) {
    // The announced digest is that of the text the fixture wrote into the executable, so the
    // installed file already is this release and nothing is fetched.
    announce("1.2.0-beta.3", test::sha256_hex("the running launcher"));
    ASSERT_TRUE(run().ok());
    EXPECT_THAT(messages(), ElementsAre(kCheck, kUpToDate));
    EXPECT_EQ(content.request_count(), 0u);

    // Another digest: the same version is installed again.
    announce("1.2.0-beta.3");
    const auto result = run();
    // Reaching the restart is reported through the error side of the result, which keeps the
    // caller from going on with a normal start.
    EXPECT_EQ(result.error(), "Перезапускаем лаунчер…");
    EXPECT_THAT(messages(), ElementsAre(kCheck, "Скачиваем Quorvale 1.2.0-beta.3…", "Устанавливаем обновление…"));
    EXPECT_EQ(test::read_file(dir.path() / "Quorvale-update.pending"), source.bytes());
    // The list covers both runs of this test, so a single 0 also shows that the first run asked
    // for no exit.
    EXPECT_THAT(app.exit_codes, ElementsAre(0));
}

TEST_F(SelfUpdate, NewerReleaseIsDownloadedAndHandedToTheHelper) {
    // The second version differs from the running one only in its build part, and 1.2.0-beta.3+7
    // still counts as newer. It can follow in the same folder because the helper installed nothing
    // after the first.
    for (const char* version : {"1.3.0", "1.2.0-beta.3+7"}) {
        announce(version);
        const auto result = run();
        EXPECT_EQ(result.error(), "Перезапускаем лаунчер…") << version;
        const auto job = nlohmann::json::parse(test::read_file(dir.path() / "Quorvale-update-job.json"));
        EXPECT_EQ(job["version"], version);
        EXPECT_EQ(job["target"], exe.string());
        EXPECT_EQ(job["sha256"], source.sha256());
        const auto seen = events();
        // The next line reads the last event but one, so a shorter list must end the test here.
        // Check, download and install give at least three.
        ASSERT_GE(seen.size(), 3u);
        // The event just before the install message has to show a finished download.
        EXPECT_EQ(seen[seen.size() - 2].second, 100.0);
        EXPECT_EQ(seen.back(), (std::pair<std::string, double>{"Устанавливаем обновление…", 100.0}));
    }
    EXPECT_EQ(content.request_count(), 2u);
}

TEST_F(SelfUpdate, FailedVersionIsRefusedBeforeAnyDownload) {
    announce("1.3.0");
    {
        // The variable holds the version that failed to start. It is set only inside this block,
        // so the loop below begins without it.
        test::ScopedEnv failed("QUORVALE_FAILED_UPDATE", "1.3.0");
        EXPECT_EQ(run().error(),
                  "Новая версия не запустилась. Предыдущий EXE восстановлен. Закройте лаунчер и проверьте "
                  "update-result.log.");
        EXPECT_THAT(messages(), ElementsAre(kCheck));
        EXPECT_EQ(content.request_count(), 0u);
    }
    // Only an exact match blocks a release: an older version, the same one with a trailing space
    // and a byte that is not valid UTF-8 all let 1.3.0 through.
    for (const char* other : {"1.2.9", "1.3.0 ", "\xff"}) {
        test::ScopedEnv failed("QUORVALE_FAILED_UPDATE", other);
        EXPECT_EQ(run().error(), "Перезапускаем лаунчер…") << other;
    }
}

TEST_F(SelfUpdate, UnconfirmedInstallNeverStartsAnother) {
    announce("1.3.0");
    const auto marker = dir.path() / "Quorvale-update-00112233445566778899aabbccddeeff.ready";
    // The variable names a marker that does not exist yet, which means this launcher is itself a
    // fresh install still waiting for its window. The run then succeeds without an update,
    // although 1.3.0 is newer.
    test::ScopedEnv health("QUORVALE_UPDATE_HEALTH", marker.string());
    ASSERT_TRUE(run().ok());
    EXPECT_EQ(content.request_count(), 0u);
    EXPECT_TRUE(app.exit_codes.empty());
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "Quorvale-update-job.json"));

    // Once its window has confirmed it, the next release may follow.
    std::ofstream(marker) << "ready";
    EXPECT_EQ(run().error(), "Перезапускаем лаунчер…");
    EXPECT_EQ(content.request_count(), 1u);
}

TEST_F(SelfUpdate, StartRemovesCopiesOfADeadHelper) {
    announce("1.2.0-beta.2");
    const auto stale = dir.path() / ".Quorvale.previous.tmp-2147483646-3";
    std::ofstream(stale) << "partial";
    // The announced release is older, so the leftover copy has to go even when no update follows.
    ASSERT_TRUE(run().ok());
    EXPECT_FALSE(std::filesystem::exists(stale));
}

TEST_F(SelfUpdate, FailuresEndTheRunWithTheirText) {
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string expected;
    };
    // Each case arranges one fault and names the exact text the run must end with. The order
    // matters for the last one, which alone may reach the download.
    const std::vector<Case> cases = {
        {"service message",
         [&] {
             // A message field in an error reply is shown to the user word for word, while the
             // error field in the next case gives way to a general text.
             set_announced(test::Reply::json(500, {{"message", "Технические работы"}}));
         },
         "Технические работы"},
        {"service error",
         [&] {
             set_announced(test::Reply::json(503, {{"error", "busy"}}));
         },
         "Ошибка сервиса Quorvale"},
        {"not JSON", [&] { set_announced(test::Reply::text(200, "<html>")); }, "Сервис вернул некорректный ответ."},
        {"no reply", [&] { set_announced(test::Reply::no_reply()); },
         "Сервис Quorvale недоступен. Проверьте подключение и повторите."},
        {"not a release",
         [&] {
             set_announced(test::Reply::json(200, {{"version", "1.3.0"}}));
         },
         "Некорректный manifest обновления"},
        {"size as text",
         [&] {
             auto value = test::signed_release(test::TestPublisher::primary(), "1.3.0", source.url(content),
                                               source.sha256(), source.size());
             // Everything but the type of the size is valid here, so a number written as text must
             // be refused and not converted.
             value["size"] = std::to_string(source.size());
             set_announced(test::Reply::json(200, value));
         },
         "Некорректный manifest обновления"},
        {"broken key",
         [&] {
             announce("1.3.0");
             options.publisher_key = "not a key";
         },
         "Некорректный ключ издателя"},
        {"someone else's signature", [&] { announce("1.3.0", "", test::TestPublisher::stranger()); },
         "Подпись обновления не подтверждена"},
        {"no executable path, same version",
         [&] {
             // With equal versions the digest of the executable decides, so its path is needed
             // even though no newer release exists.
             announce("1.2.0-beta.3");
             options.executable_path = []() -> Result<std::filesystem::path> { return fail("none"); };
         },
         "Не удалось найти лаунчер"},
        {"no executable path, newer",
         [&] {
             // A newer release needs the path as well, and the count at the end of the test shows
             // that the lookup fails before any download.
             announce("1.3.0");
             options.executable_path = []() -> Result<std::filesystem::path> { return fail("none"); };
         },
         "Не удалось найти лаунчер"},
        {"executable unreadable",
         [&] {
             announce("1.2.0-beta.3");
             // The path is found but no file is there, which gives a different text from a failed
             // lookup.
             options.executable_path = [this]() -> Result<std::filesystem::path> { return dir.path() / "gone"; };
         },
         "Не удалось проверить лаунчер"},
        {"download refused",
         [&] {
             announce("1.3.0");
             source.set_fault(test::ReleaseFault::status, 500);
         },
         "Сервер обновления вернул ошибку"},
    };
    // Some cases replace the key or the path lookup, so each one starts again from this copy;
    // otherwise a broken key would decide the cases after it.
    const UpdateOptions pristine = options;
    for (const auto& c : cases) {
        options = pristine;
        source.set_fault(test::ReleaseFault::none);
        c.arrange();
        const auto result = run();
        ASSERT_FALSE(result.ok()) << c.name;
        EXPECT_EQ(result.error(), c.expected) << c.name;
        const auto seen = messages();
        ASSERT_FALSE(seen.empty()) << c.name;
        EXPECT_EQ(seen.front(), kCheck) << c.name;
        EXPECT_TRUE(app.exit_codes.empty()) << c.name;
    }
    // Only the last case got as far as the content-delivery host.
    EXPECT_EQ(content.request_count(), 1u);
}

// The whole hand-over with real processes: a launcher downloads a release,
// starts itself as the helper and exits; the helper installs the release,
// which confirms its start.
TEST(SelfUpdateProcess, InstallsAReleaseThatConfirms) {
    test::TempDir dir{"qv-update-e2e"};
    // The launcher starts with this folder as its working directory, so files that turn up beside
    // the executable were placed by its own path, not by the current folder.
    test::TempDir elsewhere;
    const auto exe = dir.path() / "Quorvale";
    std::filesystem::copy_file(test::update_test_host(), exe);
    std::filesystem::permissions(exe, std::filesystem::perms(0755));
    const auto record = dir.path() / "record.txt";

    test::FakeHttpServer account;
    test::FakeHttpServer content;
    // The release is a shell script that appends its marker path and working directory to the
    // record, then writes the marker to confirm its start. Because it appends, a second start
    // would add a line and fail the comparison at the end.
    test::FakeReleaseSource source(test::script_release("echo \"new health=$QUORVALE_UPDATE_HEALTH cwd=$(pwd)\" >> '" +
                                                            record.string() +
                                                            "'\nprintf ready > \"$QUORVALE_UPDATE_HEALTH\"",
                                                        4096));
    source.install(content);
    const auto publisher = test::TestPublisher::primary();
    account.route("GET", "/api/launcher/v1/releases/latest-linux",
                  test::Reply::json(200, test::signed_release(publisher, "1.3.0", source.url(content), source.sha256(),
                                                              source.size())));

    auto launcher = test::start({exe.string(), "self-update", account.base_url(), publisher.public_key_base64(),
                                 std::to_string(content.port())},
                                {}, elsewhere.path());
    // The test host exits with 3 when the shell was not asked to exit, so 0 proves that the update
    // went as far as the hand-over.
    EXPECT_EQ(launcher.wait(), 0);

    const auto log = dir.path() / "update-result.log";
    // The launcher is gone by now and the helper works on its own, so the test has to poll. The
    // checks below rely on the install being finished once the log has text.
    ASSERT_TRUE(test::eventually([&] { return !test::read_file(log).empty(); }));
    EXPECT_EQ(test::read_file(log), "Update confirmed\n");
    EXPECT_EQ(test::read_file(exe), source.bytes());
    EXPECT_TRUE(test::is_executable(exe));
    // The replaced launcher stays beside the new one, byte for byte.
    EXPECT_EQ(test::read_file(dir.path() / "Quorvale.previous"), test::read_file(test::update_test_host()));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "Quorvale-update.pending"));

    const auto job = nlohmann::json::parse(test::read_file(dir.path() / "Quorvale-update-job.json"));
    // The release must get the marker path from the job and still run in the folder where the
    // first launcher was started.
    EXPECT_EQ(test::read_file(record),
              "new health=" + job["health"].get<std::string>() + " cwd=" + elsewhere.path().string() + "\n");
    EXPECT_EQ(test::read_file(job["health"].get<std::string>()), "ready");
}

}  // namespace
}  // namespace qv::update
