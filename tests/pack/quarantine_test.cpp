/*
 * Runs the move of foreign mod files against a throwaway game folder and checks what ends up on
 * disk, in the journal and in the returned text. The fixture lays down two listed mods. A test
 * adds further files, starts a run, then finds the run's folder by listing the quarantine folder,
 * since its name is not known beforehand. File system failures and changes made in the middle of a
 * run come from a hook that sees each operation and its path. A hook that returns 0 lets the
 * operation go ahead, and an errno value makes it fail.
 */
#include "pack/quarantine.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <sstream>

#include "pack/audit.hpp"
#include "pack_harness.hpp"

namespace qv::pack {
namespace {

using ::testing::UnorderedElementsAreArray;

// Turns success and failure into one string, so that a failed comparison prints the message the
// run really gave.
std::string outcome(const Result<void>& r) { return r ? "ok" : r.error(); }

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class Quarantine : public ::testing::Test {
public:
    // Both contents are 11 bytes long, the size that files declares for them. One test also calls
    // this by hand to put the listed mods back after deleting the folder.
    void SetUp() override {
        put("instance/mods/core.jar", "listed core");
        put("instance/mods/lib/util.jar", "listed util");
    }

    void put(const std::string& relative, const std::string& bytes = "foreign") const {
        qv::test::write_files(game, {{relative, bytes}});
    }
    // Looks at the entry itself and not through a link, so a dangling link counts as present. A
    // path counts as absent when it is reported as not found; another error does not make it
    // absent.
    bool exists(const std::string& relative) const {
        std::error_code ec;
        return std::filesystem::symlink_status(game / relative, ec).type() != std::filesystem::file_type::not_found;
    }
    std::string read(const std::string& relative) const { return qv::test::read_file(game / relative); }

    // The run folders below instance/mod-quarantine, as relative paths.
    std::vector<std::string> runs() const {
        std::vector<std::string> found;
        // With the error code a missing quarantine folder gives an empty list instead of an
        // exception. Several tests rely on that to state that no run folder was made.
        std::error_code ec;
        for (const auto& item : std::filesystem::directory_iterator(game / std::string(kQuarantineFolder), ec))
            found.push_back(item.path().lexically_relative(game).string());
        return found;
    }
    std::string only_run() const {
        const auto all = runs();
        // A non-fatal check, because the fatal kind cannot be used in a function that returns a
        // value. With no run folder the caller gets an empty string and goes on.
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? std::string() : all.front();
    }
    std::vector<std::string> journal(const std::string& run) const {
        return lines_of(read(run + "/" + std::string(kQuarantineJournal)));
    }

    // Reads game and files at the time of the call, so a test can replace the manifest entries
    // first.
    Result<void> run(const FsFault& fault = {}) { return quarantine_foreign_mods(game, files, fault); }

    qv::test::TempDir temp{"qv-quarantine"};
    // Built from temp, so it has to stay declared after it: members are initialised in the order
    // of their declaration.
    std::filesystem::path game = temp.path() / "game";
    // The digests are filler letters that do not match the bytes on disk. The tests that expect
    // success therefore depend on paths, not on checksums.
    std::vector<Entry> files = {
        {"runtime/java/bin/java", 1, std::string(64, 'a')},
        {"instance/mods/core.jar", 11, std::string(64, 'b')},
        {"instance/mods/lib/util.jar", 11, std::string(64, 'c')},
    };
};

// Builds the exact journal text, destination before source. It escapes nothing, so a caller with
// quotes in a name must pass them already escaped.
std::string line(const std::string& destination, const std::string& source) {
    return R"({"destination":")" + destination + R"(","source":")" + source + R"("})";
}

TEST_F(Quarantine, MovesEveryForeignFileWithItsJournalLine) {
    put("instance/mods/extra.jar", "extra");
    put("instance/mods/deep/er/x.jar", "deep x");
    // Differs from the listed core.jar in case alone and still counts as foreign. This needs a
    // file system that tells case apart; otherwise the write would replace the listed file.
    put("instance/mods/Core.jar", "case twin");
    put("instance/mods/core.jar.quor-backup-17-3", "old core");
    // An empty folder is not a file to move: it stays where it is and is not part of the 4 in the
    // message.
    std::filesystem::create_directories(game / "instance/mods/empty");

    ::testing::internal::CaptureStderr();
    ASSERT_EQ(outcome(run()), "ok");
    const std::string err = ::testing::internal::GetCapturedStderr();

    const std::string run_folder = only_run();
    // The folder name is a run of digits, a dash and the id of this process.
    EXPECT_TRUE(std::regex_match(run_folder, std::regex("instance/mod-quarantine/[0-9]+-" +
                                                        std::to_string(::getpid()))))
        << run_folder;
    EXPECT_EQ(err, "Quorvale: moved 4 extra mod files into " + (game / run_folder).string() + "\n");

    const std::vector<std::pair<std::string, std::string>> moved = {
        {"extra.jar", "extra"}, {"deep/er/x.jar", "deep x"}, {"Core.jar", "case twin"},
        {"core.jar.quor-backup-17-3", "old core"}};
    std::vector<std::string> expected_lines;
    for (const auto& [below, bytes] : moved) {
        // Sub-folders are kept below files/, so deep/er/x.jar arrives as files/deep/er/x.jar and
        // two files with the same name in different folders cannot collide.
        EXPECT_FALSE(exists("instance/mods/" + below)) << below;
        EXPECT_EQ(read(run_folder + "/files/" + below), bytes) << below;
        expected_lines.push_back(line(run_folder + "/files/" + below, "instance/mods/" + below));
    }
    // One line per move, in the order of the walk.
    EXPECT_THAT(journal(run_folder), UnorderedElementsAreArray(expected_lines));
    // Splitting into lines gives the same result with or without a final newline, so the end of
    // the last line is checked separately.
    EXPECT_EQ(read(run_folder + "/" + std::string(kQuarantineJournal)).back(), '\n');

    EXPECT_EQ(read("instance/mods/core.jar"), "listed core");
    EXPECT_EQ(read("instance/mods/lib/util.jar"), "listed util");
    EXPECT_TRUE(std::filesystem::is_directory(game / "instance/mods/empty"));
    // The purpose of the move: the audit accepts the mods folder afterwards, with the same
    // manifest entries.
    EXPECT_EQ(outcome(audit_mods(game, files)), "ok");
}

TEST_F(Quarantine, NothingForeignCreatesNothing) {
    std::filesystem::create_directories(game / "instance/mods/empty");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(outcome(run()), "ok");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(exists(std::string(kQuarantineFolder)));
}

// Both runs belong to one process and share the id at the end of the name, so the digits before it
// have to differ.
TEST_F(Quarantine, EachRunGetsItsOwnFolder) {
    put("instance/mods/one.jar");
    ASSERT_EQ(outcome(run()), "ok");
    put("instance/mods/two.jar");
    ASSERT_EQ(outcome(run()), "ok");
    const auto all = runs();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_NE(all[0], all[1]);
}

TEST_F(Quarantine, UnusualNamesAreMovedAsTheyAreAndJournalledAsText) {
    put("instance/mods/мод \"1\".jar", "quoted");
    // A lone 0xFF byte is valid in a Linux file name but not in UTF-8. The file keeps that byte
    // when moved, while the journal, being text, cannot hold it.
    put("instance/mods/\xff.jar", "not utf-8");
    ASSERT_EQ(outcome(run()), "ok");
    const std::string run_folder = only_run();
    EXPECT_EQ(read(run_folder + "/files/мод \"1\".jar"), "quoted");
    EXPECT_EQ(read(run_folder + "/files/\xff.jar"), "not utf-8");
    // The journal form of the quotes: a backslash before each one, with the Cyrillic letters left
    // as they are.
    const std::string quoted = "мод \\\"1\\\".jar";
    // These three bytes are U+FFFD, the replacement character, written in place of the invalid
    // byte.
    const std::string replaced = "\xEF\xBF\xBD.jar";
    EXPECT_THAT(journal(run_folder),
                UnorderedElementsAreArray({line(run_folder + "/files/" + quoted, "instance/mods/" + quoted),
                                           line(run_folder + "/files/" + replaced, "instance/mods/" + replaced)}));
}

// A refusal has to come before the first move. The ordinary foreign extra.jar is there in each
// case to show it: it stays in place and no quarantine folder appears.
TEST_F(Quarantine, RefusesWhatItCannotSafelyMove) {
    const std::vector<std::tuple<std::string, std::function<void(const Quarantine&)>, std::string>> cases = {
        {"a link in the mods folder",
         [](const Quarantine& q) { std::filesystem::create_symlink(q.temp.path(), q.game / "instance/mods/evil"); },
         "Ссылки в папке модов запрещены"},
        {"a linked sub-folder",
         [](const Quarantine& q) {
             std::filesystem::create_directories(q.temp.path() / "elsewhere");
             std::filesystem::create_directory_symlink(q.temp.path() / "elsewhere", q.game / "instance/mods/sub");
         },
         "Ссылки в папке модов запрещены"},
        // Names no manifest can hold block the launch instead of being moved.
        {"a device name", [](const Quarantine& q) { q.put("instance/mods/con.jar"); }, "Недопустимое имя файла сборки"},
        {"a colon", [](const Quarantine& q) { q.put("instance/mods/a:b.jar"); }, "Некорректный путь в манифесте"},
    };
    for (const auto& [label, arrange, expected] : cases) {
        // Clears what the previous case arranged. A link is removed as a link, so the folder it
        // points to is left alone.
        std::filesystem::remove_all(game / "instance/mods");
        SetUp();
        put("instance/mods/extra.jar", "extra");
        arrange(*this);
        EXPECT_EQ(outcome(run()), expected) << label;
        EXPECT_FALSE(exists(std::string(kQuarantineFolder))) << label;
        EXPECT_EQ(read("instance/mods/extra.jar"), "extra") << label;
    }
}

TEST_F(Quarantine, NeedsAllowedMods) {
    put("instance/mods/extra.jar");
    // Leaves no entry below instance/mods. The run refuses such a manifest instead of treating the
    // whole mods folder as foreign.
    files = {{"runtime/java/bin/java", 1, std::string(64, 'a')}};
    EXPECT_EQ(outcome(run()), kNoAllowedModsText);
    EXPECT_TRUE(exists("instance/mods/extra.jar"));
}

TEST_F(Quarantine, NeverOverwritesAnExistingDestination) {
    // Found by the check before the move (the second stat of the file; the
    // first is the walk's), and refused by the move itself when it appears
    // after that check.
    for (FsOp op : {FsOp::stat, FsOp::rename}) {
        std::filesystem::remove_all(game / std::string(kQuarantineFolder));
        put("instance/mods/extra.jar", "extra");
        int seen = 0;
        const int nth = op == FsOp::stat ? 2 : 1;
        FsFault occupy = [&, op = op](FsOp o, const std::string& path) {
            // The counter comes last in the condition, so it advances just for the chosen
            // operation on this file. With stat the second match plants the file, with rename the
            // first.
            if (o == op && path.ends_with("instance/mods/extra.jar") && ++seen == nth) {
                // The run folder exists by now but its name is unknown here, so the occupying file
                // goes into whatever run folder is found.
                for (const auto& made : runs()) qv::test::write_files(game / made, {{"files/extra.jar", "already here"}});
            }
            return 0;
        };
        EXPECT_EQ(outcome(run(occupy)), "Резервный файл уже существует");
        const std::string run_folder = only_run();
        EXPECT_EQ(read(run_folder + "/files/extra.jar"), "already here");
        EXPECT_EQ(read("instance/mods/extra.jar"), "extra");
        // The line is written just before the move is tried.
        EXPECT_EQ(journal(run_folder).size(), op == FsOp::rename ? 1u : 0u);
    }
}

TEST_F(Quarantine, FailuresLeaveTheFileInPlace) {
    put("instance/mods/extra.jar", "extra");
    const std::string attempted = "instance/mods/extra.jar";
    // operation, errno, text, run folders made, journal lines
    const std::vector<std::tuple<FsOp, int, std::string, std::size_t, std::size_t>> cases = {
        {FsOp::mkdir, EEXIST, "Не удалось создать отдельную папку резервных файлов", 0, 0},
        {FsOp::create, ENOSPC, "Не удалось создать журнал резервных файлов", 1, 0},
        {FsOp::write, ENOSPC, "Не удалось сохранить журнал резервных файлов", 1, 0},
        // Written but not flushed: the line is there all the same.
        {FsOp::sync, EIO, "Не удалось сохранить журнал резервных файлов", 1, 1},
        // A line records an attempt: it is written before the move is tried.
        {FsOp::rename, EBUSY,
         "Не удалось перенести посторонний файл: instance/mods/extra.jar. Закройте программы, которые его "
         "используют.",
         1, 1},
    };
    for (const auto& [op, code, expected, run_count, line_count] : cases) {
        std::filesystem::remove_all(game / std::string(kQuarantineFolder));
        // Answers every operation of the chosen kind, whatever its path. With mkdir giving EEXIST
        // no folder name is ever free, and the run must end with an error instead of trying new
        // names for ever.
        FsFault fault = [op = op, code = code](FsOp seen, const std::string&) { return seen == op ? code : 0; };
        EXPECT_EQ(outcome(run(fault)), expected);
        EXPECT_EQ(read(attempted), "extra");
        const auto made = runs();
        ASSERT_EQ(made.size(), run_count) << expected;
        // There is no folder, and so no journal, to look into.
        if (run_count == 0) continue;
        const auto lines = journal(made[0]);
        ASSERT_EQ(lines.size(), line_count) << expected;
        if (line_count == 1) {
            EXPECT_EQ(lines[0], line(made[0] + "/files/extra.jar", attempted));
        }
    }
}

TEST_F(Quarantine, MovesAlreadyMadeStayWhenALaterOneFails) {
    put("instance/mods/a.jar", "a");
    put("instance/mods/b.jar", "b");
    int renames = 0;
    FsFault second_fails = [&renames](FsOp op, const std::string&) {
        // Renames alone advance the counter: the first goes through and the second fails with
        // EBUSY.
        return op == FsOp::rename && ++renames == 2 ? EBUSY : 0;
    };
    const auto result = run(second_fails);
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error(), ::testing::StartsWith("Не удалось перенести посторонний файл: instance/mods/"));
    const std::string run_folder = only_run();
    EXPECT_EQ(journal(run_folder).size(), 2u);
    // The walk order is not fixed, so either file may be the one that moved. The sums state that
    // exactly one stayed and one arrived, while the journal has a line for both attempts.
    EXPECT_EQ(exists("instance/mods/a.jar") + exists("instance/mods/b.jar"), 1);
    EXPECT_EQ(exists(run_folder + "/files/a.jar") + exists(run_folder + "/files/b.jar"), 1);
}

TEST_F(Quarantine, AFileThatChangesBeforeItsMoveStopsTheRun) {
    // The second stat of the file is the check just before its move.
    const std::vector<std::pair<std::function<void(const std::filesystem::path&)>, std::string>> cases = {
        {[](const std::filesystem::path& file) { std::filesystem::remove(file); },
         "Посторонний файл изменился во время подготовки"},
        {[](const std::filesystem::path& file) {
             std::filesystem::remove(file);
             std::filesystem::create_directory(file);
         },
         "Содержимое папки модов изменилось во время подготовки"},
        {[](const std::filesystem::path& file) {
             std::filesystem::remove(file);
             std::filesystem::create_symlink("core.jar", file);
         },
         "Содержимое папки модов изменилось во время подготовки"},
    };
    for (const auto& [change, expected] : cases) {
        // The second case leaves a folder under this name and the third a link, so the plain file
        // can be written again only after the entry is gone.
        std::filesystem::remove_all(game / "instance/mods/extra.jar");
        put("instance/mods/extra.jar");
        int stats = 0;
        const auto file = game / "instance/mods/extra.jar";
        FsFault fault = [&, change = change](FsOp op, const std::string& path) {
            // The first stat belongs to the walk, which must still see a plain file. Changing it
            // at the second puts the change between the walk and the move.
            if (op == FsOp::stat && path == file.string() && ++stats == 2) change(file);
            return 0;
        };
        EXPECT_EQ(outcome(run(fault)), expected);
    }
    // The last case pointed a link at core.jar, so this also shows that the link was not followed
    // to the listed file.
    EXPECT_EQ(read("instance/mods/core.jar"), "listed core");
}

}  // namespace
}  // namespace qv::pack
