/*
 * Checks how a version document, a JSON object, becomes the arguments of a game launch. Entries
 * are picked by their rules or split from the legacy text, placeholders are filled from a table,
 * and the result goes to three places: an argument file text, a list of JVM arguments and the
 * classpath written one jar per line. Helper functions are first tested alone through tables of
 * cases, then together against a fixture document and a temporary game folder holding real files.
 * Failures are results with an error text, so the tests check ok() before they read error().
 * Expected strings are compared exactly, including separators, empty parts and missing final line
 * breaks.
 */
#include "launch_watch/version_args.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/paths.hpp"
#include "scratch.hpp"
#include "standin_game.hpp"

namespace qv::launch {
namespace {

using nlohmann::json;
using testing::ElementsAre;
using testing::IsEmpty;

// Taken from the platform layer, so the rule cases and the joined paths follow the system the
// tests run on.
const std::string kOs(platform::kOsName);
const std::string kSep(platform::kClasspathSeparator);

// The double braces matter: nlohmann::json turns a brace list into an object only when each
// element is a pair that starts with a string, and otherwise into an array.
json ruled(json rules, json value) { return {{"rules", std::move(rules)}, {"value", std::move(value)}}; }
json doc_with_jvm(json list) { return {{"arguments", {{"jvm", std::move(list)}}}}; }

// Pins which entries of an argument list survive their rules. A rule must name our system exactly;
// a missing or non-string action counts as allow, and a disallow does not cancel an allow beside
// it. A "features" key, whatever its value, drops the entry even when another rule allowed it. An
// empty rule list lets nothing through, while rules that are not a list are ignored and the value
// is kept.
TEST(VersionArguments, RuleSelection) {
    struct Case {
        const char* what;
        json entry;
        std::vector<std::string> expected;
    };
    const json allow_os = {{"action", "allow"}, {"os", {{"name", kOs}}}};
    // Differs from the real name in its first letter alone, as "Linux" does from "linux", so the
    // case using it fails if names are ever compared without regard to case.
    std::string capital = kOs;
    capital[0] = static_cast<char>(std::toupper(capital[0]));
    const std::vector<Case> cases = {
        {"our os", ruled({allow_os}, "-a"), {"-a"}},
        {"os name in another case", ruled({{{"action", "allow"}, {"os", {{"name", capital}}}}}, "-a"), {}},
        {"another os", ruled({{{"action", "allow"}, {"os", {{"name", "osx"}}}}}, "-a"), {}},
        {"rule without os", ruled({{{"action", "allow"}}}, "-a"), {}},
        {"only an arch", ruled({{{"action", "allow"}, {"os", {{"arch", "x86"}}}}}, "-a"), {}},
        {"allow and disallow", ruled({allow_os, {{"action", "disallow"}, {"os", {{"name", kOs}}}}}, "-a"), {"-a"}},
        {"only disallow", ruled({{{"action", "disallow"}, {"os", {{"name", kOs}}}}}, "-a"), {}},
        {"action of another type allows", ruled({{{"action", 1}, {"os", {{"name", kOs}}}}}, "-a"), {"-a"}},
        {"missing action allows", ruled({{{"os", {{"name", kOs}}}}}, "-a"), {"-a"}},
        {"features false still leaves out", ruled({allow_os, {{"features", {{"x", false}}}}}, "-a"), {}},
        {"features null", ruled({{{"features", nullptr}, {"os", {{"name", kOs}}}}}, "-a"), {}},
        {"empty rules", ruled(json::array(), "-a"), {}},
        {"rules an object", ruled(json::object(), "-a"), {"-a"}},
        {"rules a string", ruled("x", "-a"), {"-a"}},
        {"no rules at all", {{"value", "-a"}}, {"-a"}},
        {"no value", {{"rules", {allow_os}}}, {}},
        {"value a list with non-strings", ruled({allow_os}, {"-x", 3, nullptr, "-y"}), {"-x", "-y"}},
        {"value a number", ruled({allow_os}, 5), {}},
        {"number element", 7, {}},
        {"null element", nullptr, {}},
        {"nested list", json::array({"-n"}), {}},
    };
    for (const auto& c : cases) {
        // The braces wrap the entry in a list of one, so even the number, null and nested list
        // cases arrive as elements of a valid "jvm" list. EXPECT rather than ASSERT lets the
        // remaining rows run after a mismatch.
        EXPECT_EQ(collect_version_arguments(doc_with_jvm({c.entry}), "jvm"), c.expected) << c.what;
    }
}

TEST(VersionArguments, LegacyTextAndMissingLists) {
    const json legacy = {{"minecraftArguments", " --a  b "}};
    // The old text is split at each single space and empty parts are kept: the four spaces in "
    // --a  b " give five parts. The same text answers for both "jvm" and "game".
    EXPECT_THAT(collect_version_arguments(legacy, "jvm"), ElementsAre("", "--a", "", "b", ""));
    EXPECT_THAT(collect_version_arguments(legacy, "game"), ElementsAre("", "--a", "", "b", ""));
    // "game" is present but is a string, not a list, so the legacy text is used in its place.
    const json not_a_list = {{"arguments", {{"game", "x"}}}, {"minecraftArguments", "x y"}};
    EXPECT_THAT(collect_version_arguments(not_a_list, "game"), ElementsAre("x", "y"));
    // With neither form present the result is empty; a document that is an array rather than an
    // object gives the same and does not throw.
    EXPECT_THAT(collect_version_arguments(json::object(), "game"), IsEmpty());
    EXPECT_THAT(collect_version_arguments(json::array(), "game"), IsEmpty());
}

TEST(VersionArguments, SubstitutionIsOnePass) {
    LaunchPlaceholders table;
    table.set("auth_player_name", "${auth_access_token}");
    table.set("auth_access_token", "secret-token");
    table.set("user_type", "mojang");
    struct Case {
        const char* text;
        const char* expected;
    };
    // Unknown names and unclosed openers stay as written. In "${x${user_type}}" the inner
    // placeholder is filled and the outer opener remains plain text, giving "${xmojang}", which is
    // not looked up afterwards.
    const std::vector<Case> cases = {
        {"${user_type}-${user_type}", "mojang-mojang"},
        {"${unknown} ${user_type}", "${unknown} mojang"},
        {"${auth_player_name}", "${auth_access_token}"},  // a value is never read again
        {"${x${user_type}}", "${xmojang}"},
        {"${user_type", "${user_type"},
        {"$${user_type}}", "$mojang}"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(substitute_argument(c.text, table), c.expected) << c.text;
}

// The two functions differ in when they quote. quote_argument_line adds quotes only for a space,
// and escapes inner quotes only then; a tab or a quote alone changes nothing.
// quote_program_argument quotes even the empty string, doubles backslashes and writes a line break
// as the two characters \n.
TEST(VersionArguments, Quoting) {
    EXPECT_EQ(quote_argument_line("-Dx=a b"), "\"-Dx=a b\"");
    EXPECT_EQ(quote_argument_line("-Dx=\"a b\""), "\"-Dx=\\\"a b\\\"\"");
    EXPECT_EQ(quote_argument_line("-Dx=\"ab\""), "-Dx=\"ab\"");
    EXPECT_EQ(quote_argument_line("a\tb"), "a\tb");
    EXPECT_EQ(quote_argument_line("a\\b c"), "\"a\\b c\"");
    EXPECT_EQ(quote_program_argument("a \"b\"\\c\nd"), "\"a \\\"b\\\"\\\\c\\nd\"");
    EXPECT_EQ(quote_program_argument(""), "\"\"");
}

TEST(VersionArguments, NormalizedPathKeepsBackslashesAndReplacesBadBytes) {
    EXPECT_EQ(normalize_path_text("/home/a\\b/ü"), "/home/a\\b/ü");
    // 0xFF can never occur in UTF-8, and 0xC3 starts a two-byte character that never ends here.
    // Each bad byte becomes its own U+FFFD, the three bytes EF BF BD, so two appear.
    EXPECT_EQ(normalize_path_text(std::string("/x/\xFF\xC3")), "/x/\xEF\xBF\xBD\xEF\xBF\xBD");
}

// Gives each test a fresh game folder with the fixture document's jars on disk. Tests may delete
// files or add links, since nothing is shared between them.
class FixtureGame : public testing::Test {
protected:
    void SetUp() override {
        // A fixture that is not valid JSON throws here, and the test then fails before its body
        // runs.
        document = json::parse(test::read_file(QV_VERSION_FIXTURE));
        // The space and the non-ASCII letter are deliberate: every path built below this folder
        // has to carry both unchanged.
        game = dir.path() / "game dir ü";
        // The Minecraft client jar is written too, although no expected classpath contains it. Its
        // absence there therefore proves that it was skipped, not that it was missing.
        for (const char* jar : {"cpw/mods/bootstraplauncher/2.0.2/bootstraplauncher-2.0.2.jar",
                                "net/neoforged/JarJarFileSystems/0.4.1/JarJarFileSystems-0.4.1.jar",
                                "net/neoforged/fancymodloader/loader/4.0.24/loader-4.0.24.jar",
                                "net/minecraft/client/1.21.1/minecraft-1.21.1-client.jar"})
            test::write_file(game / "libraries" / jar, "PK");
        test::write_file(game / "versions/1.21.1-neoforge/1.21.1-neoforge.jar", "PK");
    }
    std::string lib(const std::string& relative) const { return (game / "libraries" / relative).string(); }

    test::TempDir dir;
    std::filesystem::path game;
    json document;
};

// Libraries come in a fixed order, with the version's own jar last.
TEST_F(FixtureGame, ClasspathKeepsOrderAndSkipsClientAndMissingJars) {
    const std::string expected = lib("cpw/mods/bootstraplauncher/2.0.2/bootstraplauncher-2.0.2.jar") + kSep +
                                 lib("net/neoforged/JarJarFileSystems/0.4.1/JarJarFileSystems-0.4.1.jar") + kSep +
                                 lib("net/neoforged/fancymodloader/loader/4.0.24/loader-4.0.24.jar") + kSep +
                                 (game / "versions/1.21.1-neoforge/1.21.1-neoforge.jar").string();
    EXPECT_EQ(build_classpath(game, document).value(), expected);
    // From here on no version jar exists under any id, so the expected text loses its last entry:
    // rfind finds the final separator and substr cuts before it.
    std::filesystem::remove(game / "versions/1.21.1-neoforge/1.21.1-neoforge.jar");
    json other_id = document;
    other_id["id"] = 5;  // falls back to the built-in id
    EXPECT_EQ(build_classpath(game, other_id).value(), expected.substr(0, expected.rfind(kSep)));
    // No libraries and no version jar is a success with an empty string, not an error.
    EXPECT_EQ(build_classpath(game, json::object()).value(), "");
}

// A library path (or version id) that leaves the libraries folder, or passes
// a link, refuses the launch with the path rules' own text, existing or not.
TEST_F(FixtureGame, PathsOutsideTheGameFolderAreRefused) {
    // This file really exists, so the cases that point at it cannot be refused merely for being
    // absent.
    test::write_file(dir.path() / "outside.jar", "PK");
    // Two links inside the libraries folder: "out" leads outside the game folder, "in" stays
    // within it. Both are refused, but with different texts.
    std::filesystem::create_directory_symlink(dir.path(), game / "libraries/out");
    std::filesystem::create_directory_symlink(game / "versions", game / "libraries/in");
    // The extra pair of braces around the "downloads" object makes "libraries" a list holding one
    // library.
    const auto library = [](const std::string& path) {
        return json{{"libraries", {{{"downloads", {{"artifact", {{"path", path}}}}}}}}};
    };
    struct Case {
        const char* what;
        json document;
        const char* expected;
    };
    // "cpw/../../../outside.jar" shows why looking at the start of a path is not enough: one step
    // down and three up ends at the temporary folder, beside the game. "../absent.jar" stays
    // inside the game folder but leaves the libraries folder, which is already refused.
    const std::vector<Case> cases = {
        {"absolute", library((dir.path() / "outside.jar").string()), "Некорректный путь в манифесте"},
        {"parent steps", library("../../outside.jar"), "Некорректный путь в манифесте"},
        {"inner parent step", library("cpw/../../../outside.jar"), "Некорректный путь в манифесте"},
        {"missing file, still refused", library("../absent.jar"), "Некорректный путь в манифесте"},
        {"link out of the folder", library("out/outside.jar"), "Путь выходит за папку сборки"},
        {"link inside the folder", library("in/1.21.1-neoforge/1.21.1-neoforge.jar"),
         "Ссылки внутри сборки запрещены"},
        {"device name", library("nul/a.jar"), "Недопустимое имя файла сборки"},
        {"version id", {{"id", "../../.."}}, "Некорректный путь в манифесте"},
    };
    for (const auto& c : cases) {
        // The classpath and the placeholder table are built by separate calls, and both must
        // refuse the same document with the same text.
        auto classpath = build_classpath(game, c.document);
        ASSERT_FALSE(classpath.ok()) << c.what;
        EXPECT_EQ(classpath.error(), c.expected) << c.what;
        auto table = build_launch_placeholders(game, game / "instance", c.document, "a", "b", "c");
        ASSERT_FALSE(table.ok()) << c.what;
        EXPECT_EQ(table.error(), c.expected) << c.what;
    }
    // A plain missing library is still skipped without a word.
    EXPECT_TRUE(build_classpath(game, library("org/absent/1.0/absent-1.0.jar")).ok());
}

// Follows one document from placeholders to all outputs, using a name outside ASCII to show that
// it arrives unchanged.
TEST_F(FixtureGame, WholeCommandLineFromTheDocument) {
    const auto instance = game / "instance";
    const auto table = build_launch_placeholders(game, instance, document, "Ник", "0123abcd", "tok").value();
    // Asserted, not expected, because front() and back() below need a table that is not empty.
    // Entries are kept in a fixed order, so both ends can be named.
    ASSERT_EQ(table.entries().size(), 18u);
    EXPECT_EQ(table.entries().front().first, "auth_player_name");
    EXPECT_EQ(table.entries().back().first, "user_properties");
    EXPECT_EQ(*table.find("classpath_separator"), kSep);

    const LaunchArguments args = build_launch_arguments(document, table, 8).value();
    // The last argument, 8, becomes -Xmx8G while -Xms stays fixed. The main class is the last
    // line, with no line break after it.
    EXPECT_EQ(args.argument_file_text,
              "-Xms512M\n-Xmx8G\n-DlegacyClassPath.file=legacy_classpath.txt\n"
              "cpw.mods.bootstraplauncher.BootstrapLauncher");
    const std::string natives = (instance / "natives").string();
    const std::string libraries = (game / "libraries").string();
    EXPECT_THAT(args.jvm_arguments,
                ElementsAre("-Dqv.platform=linux", "-Djava.library.path=" + natives, "-Djna.tmpdir=" + natives,
                            "-Dorg.lwjgl.system.SharedLibraryExtractPath=" + natives,
                            "-Dio.netty.native.workdir=" + natives, "-Dminecraft.launcher.brand=Quorvale",
                            "-Dminecraft.launcher.version=1.2.0-beta.3", "-Dqv.list=1", "-Dqv.list=2",
                            "-Djava.net.preferIPv6Addresses=system", "-DignoreList=client-extra,1.21.1-neoforge.jar",
                            "-DlibraryDirectory=" + libraries, "-p",
                            libraries + "/cpw/mods/bootstraplauncher/2.0.2/bootstraplauncher-2.0.2.jar" + kSep +
                                libraries + "/net/neoforged/JarJarFileSystems/0.4.1/JarJarFileSystems-0.4.1.jar",
                            "--add-modules", "ALL-MODULE-PATH", "--add-opens",
                            "java.base/java.util.jar=cpw.mods.securejarhandler", "--add-exports",
                            "jdk.naming.dns/com.sun.jndi.dns=java.naming"));
    // Same jars in the same order as the classpath, with line breaks in place of the platform
    // separator and none at the end.
    EXPECT_EQ(args.classpath_lines, lib("cpw/mods/bootstraplauncher/2.0.2/bootstraplauncher-2.0.2.jar") + "\n" +
                                        lib("net/neoforged/JarJarFileSystems/0.4.1/JarJarFileSystems-0.4.1.jar") +
                                        "\n" + lib("net/neoforged/fancymodloader/loader/4.0.24/loader-4.0.24.jar") +
                                        "\n" + (game / "versions/1.21.1-neoforge/1.21.1-neoforge.jar").string());

    std::vector<std::string> game_args;
    // Collects and substitutes by hand, without build_game_arguments, so this compares the plain
    // result of those two steps.
    for (const auto& a : collect_version_arguments(document, "game")) game_args.push_back(substitute_argument(a, table));
    EXPECT_THAT(game_args, ElementsAre("--username", "Ник", "--version", "1.21.1-neoforge", "--gameDir",
                                       instance.string(), "--assetsDir", (game / "assets").string(), "--assetIndex",
                                       "17", "--uuid", "0123abcd", "--accessToken", "tok", "--clientId", "0", "--xuid",
                                       "0", "--userType", "mojang", "--versionType", "Quorvale",
                                       "--fml.neoForgeVersion", "21.1.77", "--fml.fmlVersion", "4.0.24",
                                       "--fml.mcVersion", "1.21.1", "--fml.neoFormVersion", "20240808.144430",
                                       "--launchTarget", "forgeclient"));
}

// The three spellings -cp, -classpath and --class-path are removed together with the value that
// follows, and a final -cp with no value is removed as well.
TEST(VersionArguments, ClasspathOptionsAndArgumentFileEdges) {
    LaunchPlaceholders table;
    // Empty pieces are kept when separators turn into line breaks: the pieces are "a", "", "b" and
    // "", hence "a\n\nb\n" below.
    table.set("classpath", "a" + kSep + kSep + "b" + kSep);
    const json doc = {{"arguments", {{"jvm", {"-cp", "${classpath}", "-Dkeep", "-classpath", "x", "--class-path",
                                               "y", "-Dlast", "-cp"}}}},
                      {"mainClass", ""}};
    const LaunchArguments args = build_launch_arguments(doc, table, 6).value();
    EXPECT_THAT(args.jvm_arguments, ElementsAre("-Dkeep", "-Dlast"));
    EXPECT_EQ(args.classpath_lines, "a\n\nb\n");
    // An empty main class is taken as given and leaves the text ending in a line break; the
    // numeric one in the next check falls back to kDefaultMainClass.
    EXPECT_EQ(args.argument_file_text, "-Xms512M\n-Xmx6G\n-DlegacyClassPath.file=legacy_classpath.txt\n");
    EXPECT_EQ(build_launch_arguments({{"mainClass", 5}}, LaunchPlaceholders{}, 16)->argument_file_text,
              "-Xms512M\n-Xmx16G\n-DlegacyClassPath.file=legacy_classpath.txt\n" + std::string(kDefaultMainClass));
    EXPECT_EQ(build_launch_arguments(json::object(), LaunchPlaceholders{}, 6)->classpath_lines, "");
}

// A main class the argument-file reader would split or cut is quoted; a plain
// one stays as it is.
TEST(VersionArguments, MainClassReadsBackAsOneArgument) {
    // Relies on the main class being the last line with no break after it: everything past the
    // final '\n' is the class as written. The text is copied because the result it comes from is a
    // temporary.
    const auto last_line = [](const char* main_class) {
        const std::string text = build_launch_arguments({{"mainClass", main_class}}, LaunchPlaceholders{}, 6)
                                     ->argument_file_text;
        return text.substr(text.rfind('\n') + 1);
    };
    EXPECT_EQ(last_line("a.b.Main$Inner"), "a.b.Main$Inner");
    EXPECT_EQ(last_line("Main -Dx=1"), "\"Main -Dx=1\"");
    // In a Java argument file an unquoted # starts a comment, and a lone apostrophe, as in the
    // next check, opens a quoted string.
    EXPECT_EQ(last_line("Main#x"), "\"Main#x\"");
    EXPECT_EQ(last_line("it's"), "\"it's\"");
}

// A line break (or any control character) in a value bound for an argument
// file would add an option of the document's choosing: refused.
TEST(VersionArguments, ControlCharactersAreRefused) {
    LaunchPlaceholders table;
    table.set("auth_player_name", "Ember\nTester");
    table.set("user_type", "mojang");
    struct Case {
        const char* what;
        json document;
        LaunchPlaceholders table;
    };
    // Used with an empty document, so the refusal can only come from the table's classpath value,
    // which is written out even when no argument mentions it.
    LaunchPlaceholders bad_classpath;
    bad_classpath.set("classpath", "/g/libraries/a.jar\n/etc/evil.jar");
    // The "substituted value" row has no control character in its document; the line break arrives
    // with the player name, so the check has to cover the text after substitution. Each row holds
    // its own copy of the table, which later changes do not reach.
    const std::vector<Case> cases = {
        {"main class", {{"mainClass", "Main\n-javaagent:evil.jar"}}, {}},
        {"main class tab", {{"mainClass", "Main\tx"}}, {}},
        {"jvm argument", doc_with_jvm({"-Da=1\r-Db=2"}), {}},
        {"jvm argument delete", doc_with_jvm({std::string("-Da\x7f")}), {}},
        {"substituted value", doc_with_jvm({"-Dname=${auth_player_name}"}), table},
        {"classpath", json::object(), bad_classpath},
    };
    for (const auto& c : cases) {
        auto args = build_launch_arguments(c.document, c.table, 6);
        ASSERT_FALSE(args.ok()) << c.what;
        EXPECT_EQ(args.error(), kControlCharacterText) << c.what;
    }
    const json game = {{"arguments", {{"game", {"--username", "${auth_player_name}"}}}}};
    auto refused = build_game_arguments(game, table);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), kControlCharacterText);
    // Setting the same name again replaces its value. Double quotes are not control characters, so
    // they pass, and the argument is returned without added quoting.
    table.set("auth_player_name", "Ember \"Tester\"");
    EXPECT_THAT(build_game_arguments(game, table).value(), ElementsAre("--username", "Ember \"Tester\""));
}

// Sixteen megabytes of nested openers once took half an hour: every opener
// searched to the end for its "}". One pass now; this would not finish.
TEST(VersionArguments, NestedOpenersAreSubstitutedInOnePass) {
    LaunchPlaceholders table;
    table.set("auth_access_token", "tok");
    table.set("user_type", "mojang");
    std::string nested;
    // Two bytes are added per round, so the loop ends at exactly 16777216 bytes, or 8388608
    // openers, within the reserved space.
    nested.reserve(16u << 20);
    while (nested.size() < (16u << 20)) nested += "${";
    const std::string text = nested + "${user_type}";
    // Only the innermost opener has a closing brace and a known name; all the earlier ones stay as
    // plain text.
    EXPECT_EQ(substitute_argument(text, table), nested + "mojang");
    // The game text has one more "}". It could close the opener before the filled placeholder, but
    // "${mojang}" names nothing in the table, so both stay.
    const json document = {{"arguments", {{"jvm", {text}}, {"game", {text + "}"}}}}};
    auto args = build_launch_arguments(document, table, 6);
    ASSERT_TRUE(args.ok());
    // The 6 is the length of "mojang"; comparing sizes avoids printing megabytes on a mismatch.
    EXPECT_EQ(args->jvm_arguments.at(0).size(), nested.size() + 6);
    auto game = build_game_arguments(document, table);
    ASSERT_TRUE(game.ok());
    EXPECT_EQ(game->at(0), nested + "mojang}");
}

}  // namespace
}  // namespace qv::launch
