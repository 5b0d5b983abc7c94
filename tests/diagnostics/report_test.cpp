// The report and show commands through the command table, with a real game
// folder, real processes and the archive read back from disk.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "auth/auth_state.hpp"
#include "diagnostics/archive.hpp"
#include "diagnostics/redact.hpp"
#include "diagnostics/report.hpp"
#include "diagnostics/show_report.hpp"
#include "command_states.hpp"
#include "fake_app.hpp"
#include "fake_opener.hpp"
#include "launch_watch/java_files.hpp"
#include "lib/commands.hpp"
#include "pack/pack_state.hpp"
#include "platform/credential_store.hpp"
#include "scratch.hpp"
#include "shell/ipc.hpp"
#include "support/base64.hpp"
#include "zip_reader.hpp"

namespace qv::diagnostics {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using test::FakeApp;
using test::RecordingResponder;

auth::Profile profile(bool needs_nickname) {
    auth::Profile p;
    p.uuid = "4f1c2d9e-0000-4000-8000-00000000a11c";
    p.nickname = "Ember_Fox";
    p.login = "ember\"fox";
    p.needsNickname = needs_nickname;
    return p;
}

TEST(AccountSummary, SignedOutSignedInAndWithoutNickname) {
    EXPECT_EQ(account_summary(std::nullopt), "Не авторизован");
    EXPECT_EQ(account_summary(profile(false)),
              "{\n  \"login\": \"ember\\\"fox\",\n  \"nickname\": \"Ember_Fox\",\n  \"uuid\": \"4f1c2d9e-0000-4000-8000-00000000a11c\"\n}");
    EXPECT_EQ(account_summary(profile(true)),
              "{\n  \"login\": \"ember\\\"fox\",\n  \"nickname\": null,\n  \"uuid\": \"4f1c2d9e-0000-4000-8000-00000000a11c\"\n}");
}

class ReportCommands : public ::testing::Test {
protected:
    void SetUp() override {
        auto states = test::manage_command_states(app);
        ASSERT_TRUE(states.auth);
        auth_ = states.auth;
        manager_ = states.manager;
        env_ = std::make_shared<DiagnosticsEnv>();
        env_->game_settings = [this] { return pack::resolve_game_dir_in(dir.path() / "data"); };
        env_->network_targets = {{"127.0.0.1", 9}};
        app.manage(env_);
        game = dir.path() / "data" / ".quorvale" / "client-embercrest";
        instance = game / "instance";
    }

    RecordingResponder::Answer call(const std::string& name, nlohmann::json args) {
        auto responder = std::make_shared<RecordingResponder>();
        shell::IpcRequest request{name, std::move(args), responder};
        EXPECT_TRUE(app.on_main([&] { return app::dispatch_command(app, request); }));
        auto answer = responder->wait(std::chrono::seconds(60));
        EXPECT_TRUE(answer);
        return answer.value_or(RecordingResponder::Answer{false, "no answer"});
    }

    static std::string text(std::string_view t) { return nlohmann::json(std::string(t)).dump(); }

    void put(const std::string& relative, const std::string& content) {
        fs::create_directories((instance / relative).parent_path());
        std::ofstream(instance / relative, std::ios::binary) << content;
    }

    std::string saved_path(const RecordingResponder::Answer& answer) {
        EXPECT_TRUE(answer.ok) << answer.payload;
        return nlohmann::json::parse(answer.payload).get<std::string>();
    }

    test::TempDir dir;
    FakeApp app;
    std::shared_ptr<auth::AuthState> auth_;
    std::shared_ptr<pack::PackManager> manager_;
    std::shared_ptr<DiagnosticsEnv> env_;
    fs::path game;
    fs::path instance;
};

TEST_F(ReportCommands, ArgumentRefusalsComeBeforeAnything) {
    fs::create_directories(instance);
    const std::string bad_selection = text(shell::argument_error_text("qv_diagnostics", "selection"));
    const std::string bad_comment = text(shell::argument_error_text("qv_diagnostics", "comment"));
    struct Case {
        nlohmann::json args;
        std::string error;
    };
    const Case cases[] = {
        {{{"comment", ""}}, bad_selection},
        {{{"selection", "all"}, {"comment", ""}}, bad_selection},
        {{{"selection", {{"system", 1}}}, {"comment", ""}}, bad_selection},
        {{{"selection", nlohmann::json::array({true, true, true, true, true, true, true, true, true, true})}, {"comment", ""}},
         bad_selection},
        {{{"selection", nlohmann::json::object()}}, bad_comment},
        {{{"selection", nlohmann::json::object()}, {"comment", nullptr}}, bad_comment},
    };
    for (const auto& c : cases) {
        auto answer = call("qv_diagnostics", c.args);
        EXPECT_FALSE(answer.ok) << c.args;
        EXPECT_EQ(answer.payload, c.error) << c.args;
    }
    EXPECT_FALSE(fs::exists(instance / "diagnostics"));
}

TEST_F(ReportCommands, RefusalTextsOfTheReport) {
    // No instance folder yet.
    auto missing = call("qv_diagnostics", {{"selection", nlohmann::json::object()}, {"comment", ""}});
    EXPECT_EQ(missing.payload, text(kGameFolderText));
    fs::create_directories(instance);
    auto long_comment = call("qv_diagnostics", {{"selection", {{"system", true}}}, {"comment", std::string(2001, 'x')}});
    EXPECT_EQ(long_comment.payload, text(kCommentTooLongText));
    EXPECT_FALSE(fs::exists(instance / "diagnostics"));
    env_->game_settings = [] { return pack::resolve_game_dir_in(std::nullopt); };
    auto unknown = call("qv_diagnostics", {{"selection", nlohmann::json::object()}, {"comment", ""}});
    EXPECT_EQ(unknown.payload, text(pack::kGameDirUnknownText));
}

TEST_F(ReportCommands, ABlockingTaskThatThrowsAnswersThePreparationText) {
    auto refused = qv_diagnostics(*auth_, *manager_, Selection{}, "", *env_,
                                  [](std::function<void()>) -> bool { throw std::runtime_error("pool gone"); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kPreparationText);
}

TEST_F(ReportCommands, EverySectionWithSignedInProfileAndPackState) {
    fs::create_directories(instance);
    {
        auto lock = auth_->lock_session();
        lock.session() = auth::Session{"access-SEKRIT", "refresh-SEKRIT", 1, profile(false)};
    }
    auth_->game_running->store(true);
    {
        std::lock_guard lock(manager_->status->mutex);
        manager_->status->value.ready = true;
        manager_->status->value.current = "mods/a.jar";
    }
    // The system's java prints what the real one does, on standard error; the
    // pack's own runtime is not what the report runs.
    test::TempDir bin;
    std::ofstream(bin.path() / "java") << "#!/bin/sh\necho 'openjdk version \"21.0.5\"' >&2\n";
    fs::permissions(bin.path() / "java", fs::perms::owner_all);
    const char* search_path = std::getenv("PATH");
    test::ScopedEnv path("PATH", bin.path().string() + ":" + (search_path ? search_path : "/usr/bin:/bin"));
    fs::create_directories(game / "runtime" / "java" / "bin");
    std::ofstream(game / "runtime" / "java" / "bin" / "java") << "#!/bin/sh\necho 'the pack runtime ran'\n";
    fs::permissions(game / "runtime" / "java" / "bin" / "java", fs::perms::owner_all);

    auto answer = call("qv_diagnostics", {{"selection", nlohmann::json::array({true, true, true, true, true, true, true, true, true})},
                                          {"comment", "не запускается"}});
    const fs::path archive = saved_path(answer);
    EXPECT_EQ(archive.parent_path(), fs::canonical(instance / "diagnostics"));
    EXPECT_TRUE(test::unzip_tests_ok(archive));
    auto entries = test::read_zip(archive);
    EXPECT_THAT(test::names_of(entries), ElementsAre("report.txt", "account.json", "system.txt", "hardware.txt", "network.txt",
                                                     "java.txt", "pack/state.json", "pack/inventory.txt"));
    EXPECT_EQ(test::entry_named(entries, "account.json")->text, account_summary(profile(false)));
    const std::string system = test::entry_named(entries, "system.txt")->text;
    EXPECT_THAT(system, HasSubstr("Quorvale 1.2.0-beta.3\nOS linux / "));
    EXPECT_THAT(system, HasSubstr("\nGame directory: " + instance.string()));
    EXPECT_EQ(test::entry_named(entries, "network.txt")->text, "127.0.0.1:9: DNS [127.0.0.1:9]; TCP недоступен");
    EXPECT_EQ(test::entry_named(entries, "java.txt")->text,
              "Path: java\nGame running: true\nopenjdk version \"21.0.5\"");
    // The copy goes through the JSON rule like every generated .json entry: re-printed in key order.
    EXPECT_EQ(test::entry_named(entries, "pack/state.json")->text,
              *redact_secrets(pack::pack_status_report(pack::pack_status(*manager_))));
    EXPECT_THAT(test::entry_named(entries, "hardware.txt")->text, HasSubstr("MemTotal:"));
}

TEST_F(ReportCommands, NoSeededSecretAppearsAnywhereInTheArchive) {
    const std::vector<std::string> secrets = {"SEKRIT-A1", "SEKRIT-B2", "SEKRIT-C3", "SEKRIT-D4", "SEKRIT-E5", "SEKRIT-F6",
                                              "SEKRIT-G7", "SEKRIT-H8", "SEKRIT-I9", "SEKRIT-J10", "SEKRIT-K11", "SEKRIT-L12",
                                              "SEKRIT-M13", "SEKRIT-N14", "SEKRIT-O15", "SEKRIT-P16", "SEKRIT-Q17"};
    put("logs/latest.log", "[12:00:01] [main/INFO]: Setting user: Ember_Fox\n"
                           "[12:00:01] [main/INFO]: [--username, Ember_Fox, --accessToken, SEKRIT-A1, --version, 1.21.1]\n"
                           "[12:00:02] [Render thread/INFO]: Authorization: Bearer SEKRIT-B2\r\n");
    put("logs/debug.log", "sessionId=token:SEKRIT-C3:uuid\nclientSecret SEKRIT-D4\n");
    put("logs/launcher_jvm.log", "QUORVALE_BROKER_KEY=SEKRIT-E5\nPublicKey: SEKRIT-F6\n");
    put("logs/launch-state.txt", "state=started\nbroker=http://127.0.0.1:41234 SEKRIT-G7\n");
    put("options.txt", "lastServer:play.quorvale.net\nserverPassword:SEKRIT-H8\n");
    put("optionsof.txt", "ofApiKey:SEKRIT-I9\n");
    // As the launcher writes it while the game runs, with the game's arguments.
    put("jvm_args.txt", launch::argument_file_with_program_arguments(
                            "-Xmx8G\n\"-Dquorvale.broker.key=SEKRIT-J10\"\n-Dsignature=SEKRIT-K11\nMain",
                            {"--username", "Ember_Fox", "--accessToken", "SEKRIT-Q17", "--userType", "msa"}));
    put("legacy_classpath.txt", "libraries/a.jar\n-Dpassword=SEKRIT-L12");
    put("config/auth.json", R"({"refreshToken": "SEKRIT-M13", "nested": {"private_key": {"k": "SEKRIT-N14"}}, "list": ["api_key=SEKRIT-O15"]})");
    put("config/broken.json", "{\"password\": \"SEKRIT-P16\",");
    put("crash-reports/crash-1.txt", "Description: Rendering\nAuthorization: SEKRIT-A1\n");
    put("config/nested/deeper.json", std::string(200, '[') + "\"token SEKRIT-M13\"" + std::string(200, ']'));

    auto answer = call("qv_diagnostics", {{"selection", {{"system", true}, {"java", true}, {"minecraft", true}, {"configs", true},
                                                         {"pack", true}, {"logs", true}, {"crashes", true}}},
                                          {"comment", "my password is SEKRIT-P16"}});
    const fs::path archive = saved_path(answer);
    auto entries = test::read_zip(archive);
    EXPECT_THAT(test::names_of(entries),
                ElementsAre("report.txt", "account.json", "system.txt", "java.txt", "pack/state.json", "config/auth.json",
                            "config/broken.json.excerpt.txt", "config/nested/deeper.json.excerpt.txt",
                            "crash-reports/crash-1.txt", "jvm_args.txt", "legacy_classpath.txt", "logs/debug.log",
                            "logs/latest.log", "logs/launch-state.txt", "logs/launcher_jvm.log", "options.txt",
                            "optionsof.txt", "pack/inventory.txt"));
    // Every entry decompressed, and the raw file too.
    const std::string raw = test::read_file(archive);
    for (const auto& secret : secrets) {
        EXPECT_THAT(raw, Not(HasSubstr(secret)));
        for (const auto& e : entries) EXPECT_THAT(e.text, Not(HasSubstr(secret))) << e.name;
    }
    EXPECT_THAT(test::entry_named(entries, "logs/latest.log")->text, HasSubstr("Setting user: Ember_Fox"));
}

TEST_F(ReportCommands, TheLiveSecretsLeaveNoTraceWhateverTheFilesCallThem) {
    const std::string access = "acc3ss.Live/Tok3n+Value==";
    const std::string refresh = "refr3sh_live_value_9xyz";
    const std::string launched = "acc3ss.Game.Got.At.Launch.42";
    const std::string key(64, 'e');
    {
        auto lock = auth_->lock_session();
        lock.session() = auth::Session{access, refresh, 1, profile(false)};
    }
    auth_->game_secrets->set({key, launched});
    // Options and members without a key word: the Part's rule lets these through.
    put("jvm_args.txt", launch::argument_file_with_program_arguments(
                            "-Xmx8G\nMain", {"--username", "Ember_Fox", "--session", launched, "--userType", "msa"}));
    put("logs/latest.log", "[main/INFO]: joining with " + access + "\nurl=http://127.0.0.1:4000/p?k=" + key + "\n");
    put("logs/debug.log", "header: Basic " + base64_encode("Ember_Fox:" + refresh) + "\n");
    put("config/mod.json", nlohmann::json{{"s", access}, {"r", refresh}}.dump());
    put("crash-reports/crash-1.txt", "arg: acc3ss.Live%2FTok3n%2BValue%3D%3D\n");

    auto answer = call("qv_diagnostics", {{"selection", {{"system", true}, {"java", true}, {"configs", true},
                                                         {"logs", true}, {"crashes", true}}},
                                          {"comment", "see " + access}});
    const fs::path archive = saved_path(answer);
    auto entries = test::read_zip(archive);
    EXPECT_THAT(test::names_of(entries),
                ElementsAre("report.txt", "account.json", "system.txt", "java.txt", "config/mod.json",
                            "crash-reports/crash-1.txt", "jvm_args.txt", "logs/debug.log", "logs/latest.log"));
    const std::string raw = test::read_file(archive);
    for (const std::string& secret : {access, refresh, launched, key, std::string("acc3ss.Live")}) {
        EXPECT_THAT(raw, Not(HasSubstr(secret)));
        for (const auto& e : entries) EXPECT_THAT(e.text, Not(HasSubstr(secret))) << e.name;
    }
    EXPECT_THAT(test::entry_named(entries, "jvm_args.txt")->text, HasSubstr(std::string(kHiddenValue)));
    EXPECT_THAT(test::entry_named(entries, "logs/latest.log")->text, HasSubstr("joining with " + std::string(kHiddenValue)));
    // The JSON stays a document.
    EXPECT_FALSE(nlohmann::json::parse(test::entry_named(entries, "config/mod.json")->text, nullptr, false).is_discarded());

    // Once the game's resources are gone only the session's own tokens are taken.
    auth_->game_secrets->clear();
    {
        auto lock = auth_->lock_session();
        lock.session().reset();
    }
    auto after = test::read_zip(saved_path(call("qv_diagnostics", {{"selection", {{"java", true}}}, {"comment", ""}})));
    EXPECT_THAT(test::entry_named(after, "jvm_args.txt")->text, HasSubstr(launched));
}

TEST_F(ReportCommands, ShowReportAcceptsOnlySavedArchives) {
    // Before the diagnostics folder exists.
    fs::create_directories(instance);
    auto early = call("qv_show_report", {{"path", (instance / "diagnostics" / "a.zip").string()}});
    EXPECT_EQ(early.payload, text(kDiagnosticsFolderText));

    const fs::path saved = saved_path(call("qv_diagnostics", {{"selection", nlohmann::json::object()}, {"comment", ""}}));
    const fs::path folder = instance / "diagnostics";
    fs::create_directories(folder / "sub");
    std::ofstream(folder / "upper.ZIP") << "x";
    std::ofstream(folder / "sub" / "nested.zip") << "x";
    std::ofstream(instance / "elsewhere.zip") << "x";
    std::ofstream(dir.path() / "outside.zip") << "x";
    fs::create_symlink(dir.path() / "outside.zip", folder / "link.zip");
    fs::create_symlink(saved, instance / "alias.zip");

    std::vector<fs::path> shown;
    auto record = [&](const fs::path& p) -> Result<void> {
        shown.push_back(p);
        return ok();
    };
    auto show = [&](const std::string& path) { return show_report_file(env_->game_settings, path, record); };
    struct Case {
        std::string path;
        std::string_view error;  // empty: accepted
    };
    const std::string slashes = (folder.string() + "/./") + saved.filename().string();
    const Case cases[] = {
        {saved.string(), ""},
        {slashes, ""},
        {(folder / "sub" / ".." / saved.filename()).string(), ""},
        {(instance / "alias.zip").string(), ""},  // a link that resolves into the folder
        {(folder / "upper.ZIP").string(), kNotReportText},
        {(folder / "sub" / "nested.zip").string(), kNotReportText},
        {folder.string(), kNotReportText},
        {(instance / "elsewhere.zip").string(), kNotReportText},
        {(folder / "link.zip").string(), kNotReportText},
        {(folder / "missing.zip").string(), kArchiveMissingText},
        {"", kArchiveMissingText},
    };
    for (const auto& c : cases) {
        auto result = show(c.path);
        if (c.error.empty()) EXPECT_TRUE(result) << c.path << ": " << result.error();
        else EXPECT_EQ(result ? std::string() : result.error(), c.error) << c.path;
    }
    EXPECT_EQ(shown, std::vector<fs::path>(4, saved));

    auto failing = show_report_file(env_->game_settings, saved.string(), [](const fs::path&) -> Result<void> {
        return fail("no opener");
    });
    EXPECT_EQ(failing.error(), kShowFailedText);

    // A diagnostics folder that is a link elsewhere refuses every file.
    fs::rename(folder, instance / "real-diagnostics");
    fs::create_directories(dir.path() / "other");
    std::ofstream(dir.path() / "other" / "x.zip") << "x";
    fs::create_symlink(dir.path() / "other", folder);
    EXPECT_EQ(show((folder / "x.zip").string()).error(), kNotReportText);
    fs::remove(folder);
    fs::remove_all(instance);
    EXPECT_EQ(show(saved.string()).error(), kGameFolderText);
}

TEST_F(ReportCommands, ShowReportFallsBackToOpeningTheFolderWithoutAFileManager) {
    test::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qv-bus");
    test::ScopedEnv no_display("DISPLAY", std::nullopt);
    test::FakeOpener opener;
    fs::create_directories(instance);
    const fs::path saved = saved_path(call("qv_diagnostics", {{"selection", nlohmann::json::object()}, {"comment", ""}}));
    auto shown = call("qv_show_report", {{"path", saved.string()}});
    EXPECT_TRUE(shown.ok) << shown.payload;
    EXPECT_EQ(opener.opened(1), saved.parent_path().string() + "\n");
    opener.remove();
    auto failed = call("qv_show_report", {{"path", saved.string()}});
    EXPECT_EQ(failed.payload, text(kShowFailedText));
    auto bad = call("qv_show_report", {{"path", 5}});
    EXPECT_EQ(bad.payload, text(shell::argument_error_text("qv_show_report", "path")));
}

}  // namespace
}  // namespace qv::diagnostics
