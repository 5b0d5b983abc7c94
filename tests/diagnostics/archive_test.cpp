// The report archive: entries, names, order, budget, file windows, naming
// and containment, read back by unzip and by Python's zipfile.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>

#include "diagnostics/archive.hpp"
#include "diagnostics/redact.hpp"
#include "scratch.hpp"
#include "zip_reader.hpp"

namespace qv::diagnostics {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// 2026-12-14 18:07:30 UTC, read in UTC.
std::chrono::system_clock::time_point moment() {
    // std::tm counts years from 1900 and months from 0, so 126 is 2026 and 11 is December.
    std::tm t{};
    t.tm_year = 126;
    t.tm_mon = 11;
    t.tm_mday = 14;
    t.tm_hour = 18;
    t.tm_min = 7;
    t.tm_sec = 30;
    return std::chrono::system_clock::from_time_t(::timegm(&t));
}

// Every build in these tests can use one fixed moment. With TZ set to UTC the local stamp in the
// archive name agrees with that moment, so the expected paths can be written out as constants.
class Archive : public ::testing::Test {
protected:
    // The members, tz among them, are built before SetUp runs, so tzset picks up the UTC setting
    // here.
    void SetUp() override {
        ::tzset();
        fs::create_directories(base);
    }
    void TearDown() override { ::tzset(); }

    // The temporary stream closes at the end of its statement, so a following build reads a
    // finished file; binary mode keeps the line ends as given.
    void put(const std::string& relative, const std::string& content) {
        fs::create_directories((base / relative).parent_path());
        std::ofstream(base / relative, std::ios::binary) << content;
    }

    // Passes the same moment each time, so repeated calls in one test compete for the names of one
    // minute and a second archive ends in -2.
    Result<std::string> build(const Selection& selection, std::vector<ReportItem> items = {{"account.json", "Не авторизован"}},
                              std::string_view comment = "") {
        return build_report_archive(base, selection, comment, items, moment());
    }

    test::ScopedEnv tz{"TZ", "UTC"};
    test::TempDir dir;
    // Members initialise in declaration order, so dir must stay above base and base above first.
    fs::path base = dir.path() / "instance";
    fs::path first = base / "diagnostics" / "Quorvale-14.1218.07.zip";
};

Selection everything() {
    Selection s;
    s.system = s.network = s.hardware = s.java = s.minecraft = s.configs = s.pack = s.logs = s.crashes = true;
    return s;
}

// Day, month and minute are padded to two digits but the hour is not, and nothing separates month
// from hour. 5 March 09:07 gives 05, 03 with 9, then 07, that is 05.039.07; midnight on 14
// December gives 14.120.00.
TEST(ArchiveNames, StampOfLocalDayMonthHourMinute) {
    std::tm t{};
    t.tm_mday = 5;
    t.tm_mon = 2;
    t.tm_hour = 9;
    t.tm_min = 7;
    EXPECT_EQ(archive_stamp(t), "05.039.07");
    t.tm_mday = 14;
    t.tm_mon = 11;
    t.tm_hour = 18;
    EXPECT_EQ(archive_stamp(t), "14.1218.07");
    t.tm_hour = 0;
    t.tm_min = 0;
    EXPECT_EQ(archive_stamp(t), "14.120.00");
}

// The DOS date packs the years since 1980, the month and the day, here 46, 12 and 14. The time
// packs hour, minute and half the seconds, so 30 seconds is stored as 15.
TEST(ArchiveNames, DosTimeInUtcAndTheFloorOutsideItsRange) {
    const DosTime dos = dos_time_utc(moment());
    EXPECT_EQ(dos.date, ((2026 - 1980) << 9) | (12 << 5) | 14);
    EXPECT_EQ(dos.time, (18 << 11) | (7 << 5) | 15);
    // 1970 lies before the first year the format can hold, so the result falls back to 1980-01-01
    // 00:00.
    const DosTime early = dos_time_utc(std::chrono::system_clock::from_time_t(0));
    EXPECT_EQ(early.date, (1 << 5) | 1);
    EXPECT_EQ(early.time, 0);
}

// The order is report.txt, the passed items as given, then the game files sorted by path. Near
// misses are mixed in and must stay out: an .md in config, a .TXT and a .log among the crash
// reports, and a jar two folders below mods.
TEST_F(Archive, EntriesInOrderRedactedAndReadableByOtherTools) {
    put("logs/latest.log", "[main] Loading\nAuthorization: Bearer abc\r\n");
    put("logs/launch-state.txt", "state=started\n");
    put("jvm_args.txt", "-Xmx8G\n--accessToken abc\n");
    put("options.txt", "fov:70\n");
    put("config/a.json", R"({"apiKey": "k", "name": "x"})");
    put("config/bad.json", "{\"password\": \"p\",\n\"ok\": 1");
    put("config/sub/b.toml", "enabled = true\n");
    put("config/notes.md", "not a config file\n");
    put("crash-reports/a.txt", "crash a\n");
    put("crash-reports/b.TXT", "crash b\n");
    put("crash-reports/c.log", "crash c\n");
    put("mods/x.jar", "123");
    put("mods/sub/y.jar", "12345");
    put("mods/sub/deep/z.jar", "1");
    const std::vector<ReportItem> items = {
        {"account.json", "{\n  \"login\": \"token-user\"\n}"},
        {"system.txt", "Quorvale\nToken here\n"},
        {"pack/state.json", R"({"error": null, "current": "mods/token.jar"})"},
    };
    auto path = build(everything(), items, "Игра падает\npassword=1");
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, first.string());

    std::string tested;
    EXPECT_TRUE(test::unzip_tests_ok(first, &tested)) << tested;
    auto entries = test::read_zip(first);
    EXPECT_THAT(test::names_of(entries),
                ElementsAre("report.txt", "account.json", "system.txt", "pack/state.json", "config/a.json",
                            "config/bad.json.excerpt.txt", "config/sub/b.toml", "crash-reports/a.txt", "jvm_args.txt",
                            "logs/latest.log", "logs/launch-state.txt", "options.txt", "pack/inventory.txt"));
    const std::string hidden(kHiddenLine);
    const std::string value(kHiddenValue);
    EXPECT_EQ(test::entry_named(entries, "report.txt")->text, std::string(kReportHeader) + "Игра падает\n" + hidden + "\n");
    // The login contains the word token yet must come through byte for byte: account.json is not
    // redacted, unlike system.txt after it.
    EXPECT_EQ(test::entry_named(entries, "account.json")->text, items[0].content);
    EXPECT_EQ(test::entry_named(entries, "system.txt")->text, "Quorvale\n" + hidden);
    // JSON items are parsed and written out again: the keys come out sorted and indented, and a
    // string that mentions a token is replaced as a whole while the null stays.
    EXPECT_EQ(test::entry_named(entries, "pack/state.json")->text,
              "{\n  \"current\": \"" + hidden + "\",\n  \"error\": null\n}");
    EXPECT_EQ(test::entry_named(entries, "config/a.json")->text, "{\n  \"apiKey\": \"" + value + "\",\n  \"name\": \"x\"\n}");
    // This file lacks its closing brace and cannot be parsed, so it is redacted line by line as
    // text and its entry name gains .excerpt.txt.
    EXPECT_EQ(test::entry_named(entries, "config/bad.json.excerpt.txt")->text, hidden + "\n\"ok\": 1");
    EXPECT_EQ(test::entry_named(entries, "logs/latest.log")->text, "[main] Loading\n" + hidden);
    EXPECT_EQ(test::entry_named(entries, "jvm_args.txt")->text, "-Xmx8G\n" + hidden);
    const std::string inventory = test::entry_named(entries, "pack/inventory.txt")->text;
    std::vector<std::string> lines;
    // The condition uses <=, so a trailing line feed would yield one more empty line and fail the
    // match below. The check therefore also covers that the listing has no final line feed.
    for (std::size_t at = 0; at <= inventory.size();) {
        auto end = inventory.find('\n', at);
        if (end == std::string::npos) end = inventory.size();
        lines.push_back(inventory.substr(at, end - at));
        at = end + 1;
    }
    EXPECT_THAT(lines, UnorderedElementsAre("x.jar\t3 bytes", "y.jar\t5 bytes"));
    for (const auto& e : entries) {
        EXPECT_EQ(e.method, 8) << e.name;  // deflate
        EXPECT_EQ(e.time, (std::vector<int>{2026, 12, 14, 18, 7, 30})) << e.name;
    }
    struct stat st {};
    ASSERT_EQ(::stat(first.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A name is a file's own bytes: a backslash in it is no separator, so it can
// never climb out of the folder an extractor writes into, and names that
// only differ there stay two entries.
TEST_F(Archive, GameFileNamesNeverLeaveTheExtractionFolder) {
    put("config/..\\..\\tmp\\x.txt", "climb\n");
    put("config/a\\b.txt", "backslash\n");
    // The percent sign has to be escaped too. The file a\b.txt becomes a%5Cb.txt, and if % did not
    // become %25 this one would claim the same entry name.
    put("config/a%5Cb.txt", "percent\n");
    put("config/sub\\..\\..\\y.json", "{}");
    Selection s;
    s.configs = true;
    ASSERT_TRUE(build(s));
    auto entries = test::read_zip(first);
    EXPECT_THAT(test::names_of(entries),
                UnorderedElementsAre("report.txt", "account.json", "config/..%5C..%5Ctmp%5Cx.txt", "config/a%5Cb.txt",
                                     "config/a%255Cb.txt", "config/sub%5C..%5C..%5Cy.json"));
    EXPECT_EQ(test::entry_named(entries, "config/a%5Cb.txt")->text, "backslash");
    EXPECT_EQ(test::entry_named(entries, "config/a%255Cb.txt")->text, "percent");
    for (const auto& e : entries) {
        EXPECT_EQ(e.name.find('\\'), std::string::npos) << e.name;
        // What a naive extractor that joins the name to its folder would write.
        const fs::path naive = (fs::path("/dest") / e.name).lexically_normal();
        EXPECT_EQ(naive.string().rfind("/dest/", 0), 0u) << e.name;
        // Whole components are compared, so ..%5C..%5Ctmp%5Cx.txt passes as one ordinary name
        // while a bare .. would fail.
        for (const auto& part : fs::path(e.name)) EXPECT_NE(part, "..") << e.name;
    }
    // Real extractors write every entry inside their folder and nothing beside it.
    const fs::path outer = dir.path() / "extract";
    for (const std::string tool : {"unzip", "python"}) {
        // Extracting two folders below the tool's own folder leaves room to catch an escape: an
        // entry that climbed one or two levels would still land under outer / tool.
        const fs::path into = outer / tool / "a" / "b";
        fs::create_directories(into);
        const std::string command =
            tool == "unzip" ? std::string(QV_UNZIP) + " -q " + test::quoted(first.string()) + " -d " + test::quoted(into.string())
                            : std::string(QV_PYTHON) + " -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' " +
                                  test::quoted(first.string()) + " " + test::quoted(into.string());
        const auto run = test::run_program(command);
        EXPECT_EQ(run.status, 0) << tool << run.output;
        std::vector<std::string> written;
        // The walk starts above the target but names are taken relative to it, so an escaped file
        // would show up with a leading .. and break the match.
        for (const auto& entry : fs::recursive_directory_iterator(outer / tool))
            if (entry.is_regular_file()) written.push_back(entry.path().lexically_relative(into).generic_string());
        EXPECT_THAT(written, UnorderedElementsAre("report.txt", "account.json", "config/..%5C..%5Ctmp%5Cx.txt",
                                                  "config/a%5Cb.txt", "config/a%255Cb.txt", "config/sub%5C..%5C..%5Cy.json"))
            << tool;
    }
}

TEST_F(Archive, BareSelectionHoldsReportAndAccountOnly) {
    put("logs/latest.log", "x");
    auto path = build(Selection{});
    ASSERT_TRUE(path) << path.error();
    EXPECT_THAT(test::names_of(test::read_zip(first)), ElementsAre("report.txt", "account.json"));
    // An empty or missing mods folder still gives the listing.
    Selection pack;
    pack.pack = true;
    ASSERT_TRUE(build(pack));
    auto entries = test::read_zip(base / "diagnostics" / "Quorvale-14.1218.07-2.zip");
    EXPECT_THAT(test::names_of(entries), ElementsAre("report.txt", "account.json", "pack/inventory.txt"));
    EXPECT_EQ(entries.back().text, "");
}

// Sizes are counted before compression, since runs of one letter deflate to almost nothing.
// big.txt brings the total to 20,000,000; over.txt would make it 21,000,000 and is skipped;
// small.txt makes 20,900,000; exact.txt fills the budget to the last byte, so one.txt is a single
// byte too many.
TEST_F(Archive, TheBudgetSkipsEntriesThatDoNotFitAndTakesLaterSmallerOnes) {
    // What the first two entries take: the header, the line feed after an empty comment, and the
    // account text measured in UTF-8 bytes rather than letters.
    const std::size_t fixed = kReportHeader.size() + 1 + std::string("Не авторизован").size();
    const std::vector<ReportItem> items = {
        {"account.json", "Не авторизован"},
        {"big.txt", std::string(20000000 - fixed, 'a')},
        {"over.txt", std::string(1000000, 'b')},
        {"small.txt", std::string(900000, 'c')},
        {"exact.txt", std::string(kArchiveBudget - 20900000, 'd')},
        {"one.txt", "e"},
    };
    auto path = build(Selection{}, items);
    ASSERT_TRUE(path) << path.error();
    EXPECT_TRUE(test::unzip_tests_ok(first));
    EXPECT_THAT(test::names_of(test::read_zip(first)),
                ElementsAre("report.txt", "account.json", "big.txt", "small.txt", "exact.txt"));
}

// A longer file is cut to its last kFileWindow bytes. That cut may fall inside a line, so what
// remains of the first line is dropped up to and including its line feed.
TEST_F(Archive, EachGameFileGivesAtMostItsLastWindow) {
    std::string whole(kFileWindow - 1, 'w');
    whole += "\n";
    put("logs/latest.log", whole);                                          // exactly the window: whole
    put("logs/debug.log", "X" + std::string("cut\n") + std::string(kFileWindow - 4, 'k'));  // one byte over
    put("logs/launcher_jvm.log", std::string(3 * 1024 * 1024, 'n'));        // no line feed in the tail
    // Valid JSON, but larger than the window, so it is handled as text. Its tail has no line feed,
    // which leaves an empty excerpt.
    std::string big_json = "{\"a\": \"" + std::string(3 * 1024 * 1024, 'j') + "\"}";
    put("config/big.json", big_json);
    Selection s;
    s.logs = true;
    s.configs = true;
    ASSERT_TRUE(build(s));
    auto entries = test::read_zip(first);
    EXPECT_THAT(test::names_of(entries), ElementsAre("report.txt", "account.json", "config/big.json.excerpt.txt",
                                                     "logs/debug.log", "logs/latest.log", "logs/launcher_jvm.log"));
    EXPECT_EQ(test::entry_named(entries, "logs/latest.log")->text, whole.substr(0, whole.size() - 1));
    // The tail starts at cut, the rest of a line whose X fell outside the window, so that
    // remainder goes and the k's alone are left.
    EXPECT_EQ(test::entry_named(entries, "logs/debug.log")->text, std::string(kFileWindow - 4, 'k'));
    EXPECT_EQ(test::entry_named(entries, "logs/launcher_jvm.log")->text, "");
    EXPECT_EQ(test::entry_named(entries, "config/big.json.excerpt.txt")->text, "");
}

TEST_F(Archive, OnlyTheThreeNewestCrashReports) {
    const auto now = fs::file_time_type::clock::now();
    for (int i = 0; i < 5; ++i) {
        const std::string name = "crash-reports/crash-" + std::to_string(i) + ".txt";
        put(name, "report " + std::to_string(i));
        // Ages run from 10 hours for crash-0 down to 6 for crash-4. They are set by hand because
        // files written back to back could share a timestamp.
        fs::last_write_time(base / name, now - std::chrono::hours(10 - i));
    }
    Selection s;
    s.crashes = true;
    ASSERT_TRUE(build(s));
    EXPECT_THAT(test::names_of(test::read_zip(first)),
                ElementsAre("report.txt", "account.json", "crash-reports/crash-2.txt", "crash-reports/crash-3.txt",
                            "crash-reports/crash-4.txt"));
}

TEST_F(Archive, GameFilesLeadingOutsideTheInstanceAreSkipped) {
    std::ofstream(dir.path() / "outside.txt") << "password=hunter2\nfrom outside\n";
    fs::create_directories(dir.path() / "elsewhere");
    std::ofstream(dir.path() / "elsewhere" / "x.toml") << "outside config\n";
    put("logs/debug.log", "inside\n");
    fs::create_symlink(dir.path() / "outside.txt", base / "logs" / "latest.log");
    // A relative link resolves from the folder that holds it: up from logs, up from instance, to
    // the folder with outside.txt.
    fs::create_symlink("../../outside.txt", base / "logs" / "launch-state.txt");
    fs::create_symlink("../outside.txt", base / "options.txt");
    fs::create_directories(base / "config");
    fs::create_symlink(dir.path() / "elsewhere", base / "config" / "linked");
    fs::create_symlink(dir.path() / "outside.txt", base / "config" / "link.txt");
    fs::create_directories(base / "crash-reports");
    fs::create_symlink(dir.path() / "outside.txt", base / "crash-reports" / "crash.txt");
    fs::create_directories(base / "mods");
    fs::create_symlink(dir.path() / "outside.txt", base / "mods" / "linked.jar");
    // A folder named like a fixed file is not a file.
    fs::create_directories(base / "jvm_args.txt");
    ASSERT_TRUE(build(everything()));
    auto entries = test::read_zip(first);
    EXPECT_THAT(test::names_of(entries), ElementsAre("report.txt", "account.json", "logs/debug.log", "pack/inventory.txt"));
    EXPECT_EQ(entries.back().text, "");
}

TEST_F(Archive, TheNextFreeNameOfTheMinuteAndTheLimit) {
    fs::create_directories(base / "diagnostics");
    std::ofstream(first) << "older";
    auto second = build(Selection{});
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(*second, (base / "diagnostics" / "Quorvale-14.1218.07-2.zip").string());
    EXPECT_EQ(test::read_file(first), "older");
    // The build above made -2, so filling 3 to 1000 leaves no name free. Empty files are enough,
    // since existence alone blocks a name.
    for (int n = 3; n <= 1000; ++n)
        std::ofstream(base / "diagnostics" / ("Quorvale-14.1218.07-" + std::to_string(n) + ".zip")) << "";
    auto full = build(Selection{});
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), kTooManyText);
    EXPECT_FALSE(fs::exists(base / "diagnostics" / "Quorvale-14.1218.07-1.zip"));
    EXPECT_FALSE(fs::exists(base / "diagnostics" / "Quorvale-14.1218.07-1001.zip"));
}

TEST_F(Archive, CommentLimitCountsCharactersBeforeTouchingTheDisk) {
    std::string limit;
    // Each ж takes two bytes in UTF-8. 2000 of them are 4000 bytes and pass while 2001 are
    // refused, so characters are what counts.
    for (int i = 0; i < 2000; ++i) limit += "ж";
    auto refused = build(Selection{}, {{"account.json", "x"}}, limit + "ж");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kCommentTooLongText);
    EXPECT_FALSE(fs::exists(base / "diagnostics"));
    auto accepted = build(Selection{}, {{"account.json", "x"}}, limit);
    ASSERT_TRUE(accepted) << accepted.error();
    EXPECT_EQ(test::read_zip(first).front().text, std::string(kReportHeader) + limit + "\n");
}

TEST_F(Archive, FolderRefusals) {
    auto missing = build_report_archive(dir.path() / "nothing", Selection{}, "", {}, moment());
    EXPECT_EQ(missing.error(), kGameFolderText);

    std::ofstream(base / "diagnostics") << "a file";
    EXPECT_EQ(build(Selection{}).error(), kCreateFolderText);
    fs::remove(base / "diagnostics");

    fs::create_directories(dir.path() / "elsewhere");
    // A link to a real folder would pass a plain directory check, so the place it resolves to has
    // to be compared with the instance folder.
    fs::create_symlink(dir.path() / "elsewhere", base / "diagnostics");
    EXPECT_EQ(build(Selection{}).error(), kFolderOutsideText);
    EXPECT_TRUE(fs::is_empty(dir.path() / "elsewhere"));
    fs::remove(base / "diagnostics");

    // Root is not held back by permission bits, so the save would succeed and this case is left
    // out.
    if (::geteuid() != 0) {
        fs::create_directories(base / "diagnostics");
        fs::permissions(base / "diagnostics", fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_EQ(build(Selection{}).error(), kSaveText);
        fs::permissions(base / "diagnostics", fs::perms::owner_all);
    }
}

// A repeated entry name fails the build, but the file is still closed as a complete zip, so the
// entries written before the error, the first system.txt included, can be read.
TEST_F(Archive, AFailureAfterSomeEntriesLeavesThePartialArchive) {
    auto repeated = build(Selection{}, {{"account.json", "a"}, {"system.txt", "one"}, {"system.txt", "two"}});
    ASSERT_FALSE(repeated);
    EXPECT_EQ(repeated.error(), kArchiveErrorText);
    EXPECT_TRUE(test::unzip_tests_ok(first));
    EXPECT_THAT(test::names_of(test::read_zip(first)), ElementsAre("report.txt", "account.json", "system.txt"));

    // Broken JSON in a passed item is an error, whereas a broken JSON file from the game folder
    // becomes an excerpt.
    auto bad_json = build(Selection{}, {{"account.json", "a"}, {"pack/state.json", "{\"a\": "}});
    ASSERT_FALSE(bad_json);
    EXPECT_EQ(bad_json.error(), kJsonUnreadableText);
    EXPECT_THAT(test::names_of(test::read_zip(base / "diagnostics" / "Quorvale-14.1218.07-2.zip")),
                ElementsAre("report.txt", "account.json"));
}

}  // namespace
}  // namespace qv::diagnostics
