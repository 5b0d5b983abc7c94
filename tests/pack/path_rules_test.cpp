/*
 * Covers the two stages a manifest path goes through: rules on its text alone, which need no disk,
 * and then a look at the game folder for links and ways out. The on-disk tests ask both the full
 * walk and the per-job checker and demand the same answer. A second fixture covers
 * ensure_safe_dir, which creates folders level by level below a base. Results are folded into
 * text, so the tests also fix which message each refusal gives.
 */
#include "pack/path_rules.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "fake_content.hpp"
#include "scratch.hpp"

namespace qv::pack {
namespace {

// Both overloads drop the value on success, so a test that cares about the returned path has to
// look at the result itself.
std::string text_or_ok(const Result<void>& r) { return r ? std::string("ok") : r.error(); }
std::string text_or_ok(const Result<std::filesystem::path>& r) { return r ? std::string("ok") : r.error(); }

const std::string kBad = "Некорректный путь в манифесте";
const std::string kDevice = "Недопустимое имя файла сборки";

TEST(PackPathText, Table) {
    // Folder names at the start are matched with their case, so "Instance/mods" fails. Device
    // names ignore case and are compared up to the first dot, in any component: "nul.tar.gz" and
    // "aux/x" are refused, while "com0", "lpt10" and "console.txt" pass. The bytes C2 B9 and C2 B3
    // are superscript 1 and 3 in UTF-8 and count as digits, until another letter follows as in the
    // row ending in x. The row with a zero byte gives its length, 13, because the literal would
    // otherwise end at "libraries/a".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"instance/mods/example.jar", "ok"},
        {"assets/a", "ok"},
        {"libraries/a/b.c", "ok"},
        {"runtime/com0", "ok"},
        {"runtime/lpt10", "ok"},
        {"runtime/console.txt", "ok"},
        {"runtime/COM\xC2\xB9x", "ok"},
        {"instance/kubejs/x", "ok"},
        {"mods", kBad},
        {"", kBad},
        {"instance/saves/world", kBad},
        {"Instance/mods/a.jar", kBad},
        {"instance/Mods/a.jar", kBad},
        {"instance", kBad},
        {"/assets/a", kBad},
        {"assets//a.png", kBad},
        {"assets/a/", kBad},
        {"libraries/./a.jar", kBad},
        {"libraries/../a.jar", kBad},
        {"libraries/a/b.", kBad},
        {"libraries/a/b ", kBad},
        {"libraries/a:b", kBad},
        {"libraries/a\\b", kBad},
        {std::string("libraries/a\0b", 13), kBad},
        {"runtime/con.txt", kDevice},
        {"runtime/NUL", kDevice},
        {"runtime/Lpt9.dll", kDevice},
        {"runtime/com\xC2\xB9.dll", kDevice},
        {"runtime/LPT\xC2\xB3", kDevice},
        {"runtime/x/conout$", kDevice},
        {"runtime/conin$.log", kDevice},
        {"runtime/nul.tar.gz", kDevice},
        {"runtime/aux/x", kDevice},
        // A path that breaks an earlier rule reports that rule, not the device name.
        {"instance/saves/con", kBad},
        {"runtime/con.", kBad},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(text_or_ok(check_pack_path_text(path)), expected) << path;
}

class PackPathOnDisk : public ::testing::Test {
protected:
    void SetUp() override { std::filesystem::create_directories(game); }
    // Every answer of the full walk, which the per-job checker must repeat.
    std::string validate(const std::string& text) {
        const std::string full = text_or_ok(validate_pack_path(game, text));
        // A new PackPaths is built for each question, so links made since the previous one are
        // seen and no remembered answer plays a part.
        EXPECT_EQ(text_or_ok(PackPaths(game).validate(text)), full) << text;
        return full;
    }

    qv::test::TempDir temp;
    std::filesystem::path game = temp.path() / "game";
};

// A path may be valid long before its folders exist: checking only joins the names and leaves the
// disk as it was.
TEST_F(PackPathOnDisk, ResultIsTheJoinedPathAndNothingIsCreated) {
    auto result = validate_pack_path(game, "instance/mods/example.jar");
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.value(), game / "instance/mods/example.jar");
    EXPECT_FALSE(std::filesystem::exists(game / "instance"));
    EXPECT_EQ(validate("runtime/con.txt"), kDevice);
}

// The message depends on where the link leads. One that resolves outside the game folder is
// reported as an escape, while one that stays inside is refused simply for being a link.
TEST_F(PackPathOnDisk, LinksAndEscapes) {
    std::filesystem::create_directories(game / "instance/real");
    std::filesystem::create_directories(temp.path() / "outside");
    std::filesystem::create_directory_symlink(game / "instance/real", game / "instance/mods");
    EXPECT_EQ(validate("instance/mods/a.jar"), "Ссылки внутри сборки запрещены");
    std::filesystem::create_directory_symlink("../real", game / "instance/config");
    EXPECT_EQ(validate("instance/config/deep/a.toml"), "Ссылки внутри сборки запрещены");
    std::filesystem::create_directory_symlink(temp.path() / "outside", game / "runtime");
    // Nothing exists below the link, yet the escape is found, because the part of the path that
    // does exist already leads outside.
    EXPECT_EQ(validate("runtime/java/bin/java"), "Путь выходит за папку сборки");
    // A dangling link does not exist for the containment walk, but is still a link.
    std::filesystem::create_directories(game / "assets");
    std::filesystem::create_symlink(temp.path() / "nowhere", game / "assets/a.png");
    EXPECT_EQ(validate("assets/a.png"), "Ссылки внутри сборки запрещены");
    // A link as the last name, pointing at a file inside.
    std::filesystem::create_directories(game / "libraries");
    { std::ofstream(game / "libraries/real.jar") << "x"; }
    std::filesystem::create_symlink("real.jar", game / "libraries/l.jar");
    EXPECT_EQ(validate("libraries/l.jar"), "Ссылки внутри сборки запрещены");
    // Plain names that exist in part, or where a file stands for a folder.
    EXPECT_EQ(validate("libraries/real.jar"), "ok");
    // This check is about links and containment and not about file kinds, so a file standing where
    // a folder is needed passes here.
    EXPECT_EQ(validate("libraries/real.jar/x"), "ok");
    EXPECT_EQ(validate("libraries/new/deeper/x.jar"), "ok");
    EXPECT_EQ(validate("instance/saves/x"), kBad);
}

TEST_F(PackPathOnDisk, TheGameFolderItself) {
    // The folder given may itself be reached through a link: only names below it are tested.
    std::filesystem::create_directory_symlink(game, temp.path() / "via-link");
    EXPECT_EQ(text_or_ok(validate_pack_path(temp.path() / "via-link", "assets/a")), "ok");
    // Missing names below the game folder are fine, but the folder itself has to exist.
    EXPECT_EQ(text_or_ok(validate_pack_path(temp.path() / "missing", "assets/a")), "Папка сборки недоступна");
    EXPECT_EQ(text_or_ok(PackPaths(temp.path() / "via-link").validate("assets/a")), "ok");
    EXPECT_EQ(text_or_ok(PackPaths(temp.path() / "missing").validate("assets/a")), "Папка сборки недоступна");
    // The text rules come first, as in the full walk.
    EXPECT_EQ(text_or_ok(PackPaths(temp.path() / "missing").validate("mods")), kBad);
}

class SafeDir : public ::testing::Test {
protected:
    void SetUp() override { std::filesystem::create_directories(base); }
    std::string ensure(const std::filesystem::path& target) { return text_or_ok(ensure_safe_dir(base, target)); }

    qv::test::TempDir temp;
    std::filesystem::path base = temp.path() / "game";
};

// The repeated call shows that folders already there are accepted, and the base itself is a valid
// target with nothing to create.
TEST_F(SafeDir, CreatesEachLevelAndProvesIt) {
    EXPECT_EQ(ensure(base / "instance/mod-quarantine/1-2/files"), "ok");
    EXPECT_TRUE(std::filesystem::is_directory(base / "instance/mod-quarantine/1-2/files"));
    EXPECT_EQ(ensure(base / "instance/mod-quarantine/1-2/files"), "ok");
    EXPECT_EQ(ensure(base), "ok");
}

// Two texts separate the causes. A target that is wrong as a path, with ".." in it or not below
// the base, gets one; a level that turns out to be a file or a link on disk gets the other.
TEST_F(SafeDir, Refusals) {
    qv::test::write_files(base, {{"instance/file", "x"}});
    EXPECT_EQ(ensure(base / "instance/file/sub"), "Небезопасный путь резервной папки");
    std::filesystem::create_directories(temp.path() / "outside");
    std::filesystem::create_directory_symlink(temp.path() / "outside", base / "linked");
    EXPECT_EQ(ensure(base / "linked/sub"), "Небезопасный путь резервной папки");
    // An empty outside folder shows that the link was refused before anything was created through
    // it.
    EXPECT_TRUE(std::filesystem::is_empty(temp.path() / "outside"));
    std::filesystem::create_directory_symlink(base / "instance", base / "inner-link");
    // This link stays inside the base and is also the last name of the target, and it is refused
    // all the same.
    EXPECT_EQ(ensure(base / "inner-link"), "Небезопасный путь резервной папки");
    // Levels are handled one at a time, so `a` is created before ".." is met; the last check of
    // this test depends on that.
    EXPECT_EQ(ensure(base / "a/../b"), "Некорректная папка резервных файлов");
    EXPECT_EQ(ensure(temp.path() / "other/x"), "Некорректная папка резервных файлов");
    EXPECT_EQ(ensure(base.parent_path()), "Некорректная папка резервных файлов");
    // A missing base is refused and not created.
    EXPECT_EQ(text_or_ok(ensure_safe_dir(temp.path() / "missing", temp.path() / "missing/x")),
              "Папка сборки недоступна");
    // Levels made before a refusal stay.
    EXPECT_TRUE(std::filesystem::is_directory(base / "a"));
}

}  // namespace
}  // namespace qv::pack
