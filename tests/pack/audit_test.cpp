/*
 * Checks the audits that refuse foreign files in the mods, Java runtime and script folders of a
 * game folder, along with the rules for leftover names and for showing names that are not valid
 * UTF-8. The audit tests build a real tree with GameFolder, turn paths into a list of entries, run
 * an audit and compare its result, flattened to a string, with the exact text expected. Read
 * failures are not provoked on disk but injected through a fault hook. A table of places crossed
 * with a table of situations covers what the three audits have in common; the remaining tests pin
 * down where they differ.
 */
#include "pack/audit.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "pack_harness.hpp"

namespace qv::pack {
namespace {

using Audit = Result<void> (*)(const std::filesystem::path&, const std::vector<Entry>&, const FsFault&);

// Flattens success and failure into one string, so a single EXPECT_EQ covers both and a mismatch
// prints the text that came back.
std::string outcome(const Result<void>& r) { return r ? "ok" : r.error(); }

// Entries differ only in their path; the other two fields hold the same filler, so the outcomes
// expected below rest on names alone.
std::vector<Entry> entries(std::initializer_list<std::string> paths) {
    std::vector<Entry> out;
    for (const auto& path : paths) out.push_back(Entry{path, 0, std::string(64, '0')});
    return out;
}

// A game folder with files, folders, links and pipes put in by hand.
class GameFolder {
public:
    GameFolder() { std::filesystem::create_directories(dir); }
    void put(const std::string& relative, const std::string& bytes = "x") const {
        qv::test::write_files(dir, {{relative, bytes}});
    }
    void folder(const std::string& relative) const { std::filesystem::create_directories(dir / relative); }
    // The parent is made first because create_symlink does not create it. The target is stored as
    // given and is not checked for existence.
    void link(const std::string& relative, const std::filesystem::path& target) const {
        std::filesystem::create_directories((dir / relative).parent_path());
        std::filesystem::create_symlink(target, dir / relative);
    }
    // A plain open of a pipe for reading blocks until a writer appears, so an audit that opened
    // files to judge them could hang here. ASSERT_EQ leaves only this helper on failure; the
    // calling test goes on.
    void pipe(const std::string& relative) const {
        std::filesystem::create_directories((dir / relative).parent_path());
        ASSERT_EQ(::mkfifo((dir / relative).c_str(), 0600), 0);
    }

    // Must stay declared before dir: members are initialised in declaration order, and dir is
    // built from temp.path().
    qv::test::TempDir temp{"qv-audit"};
    // One level below the temporary folder, so a link to temp.path() leads out of the game folder
    // and, if followed, back into it.
    std::filesystem::path dir = temp.path() / "game";
};

TEST(Leftovers, OnlyDigitsAndHyphensAfterTheMarkerOfAListedFile) {
    const auto files = entries({"instance/mods/foo.jar", "runtime/java/bin/java"});
    // The prefix narrows the set to the mods. The java entry stays out of it, which is why its
    // backup name is refused below.
    const AllowedSet allowed = allowed_set(files, "instance/mods/");
    // A leftover is a listed path, a marker, then a non-empty tail of digits and hyphens.
    // "foo.jar.quor-backup-17-3" splits into the listed foo.jar and the tail "17-3" and passes;
    // "1.quor-partial-2" as a tail fails on its dot and letters, and the listed file's own name
    // has no marker at all.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"instance/mods/foo.jar.quor-backup-17-3", true},
        {"instance/mods/foo.jar.quor-partial-4242-1700000000123456789", true},
        {"instance/mods/foo.jar.quor-backup-", false},
        {"instance/mods/foo.jar.quor-backup-17a", false},
        {"instance/mods/foo.jar.quor-backup-1.2", false},
        {"instance/mods/foo.jar.quor-backup-1.quor-partial-2", false},
        {"instance/mods/Foo.jar.quor-backup-17", false},  // names differ in case on Linux
        {"instance/mods/bar.jar.quor-backup-17", false},
        {"runtime/java/bin/java.quor-backup-17", false},  // listed, but not in this place
        {"instance/mods/foo.jar", false},
    };
    for (const auto& [relative, leftover] : cases) EXPECT_EQ(is_leftover(relative, allowed), leftover) << relative;
}

TEST(DisplayText, InvalidBytesBecomeReplacementCharacters) {
    EXPECT_EQ(display_text("instance/mods/a.jar"), "instance/mods/a.jar");
    EXPECT_EQ(display_text("мод.jar"), "мод.jar");
    // The byte FF can never occur in UTF-8; it turns into U+FFFD, whose encoding is EF BF BD.
    EXPECT_EQ(display_text("\xff.jar"), "\xEF\xBF\xBD.jar");
    // C3 opens a two-byte sequence that the end of the string cuts short, which also gives one
    // replacement character.
    EXPECT_EQ(display_text("a\xC3"), "a\xEF\xBF\xBD");
}

// The three guarded places answer the same situations with their own texts.
struct Place {
    std::string label;
    // A function pointer carries no default arguments, so calls through it have to pass the fault
    // hook explicitly.
    Audit audit;
    std::string folder;  // relative to the game folder
    std::string listed;  // one listed file in it
    // The full text expected for sub/evil.bin under the folder. Mods and runtime show the bare
    // file name, scripts the path from the game folder.
    std::string foreign_text;
    WalkTexts texts;
};

std::vector<Place> places() {
    return {
        {"mods", audit_mods, "instance/mods", "instance/mods/core.jar",
         "Посторонний файл в папке модов: evil.bin. Уберите его перед запуском.", kModsWalkTexts},
        {"runtime", audit_java_runtime, "runtime", "runtime/java/bin/java", "Посторонний файл в среде Java: evil.bin",
         kRuntimeWalkTexts},
        {"scripts", audit_scripts, "instance/kubejs/server_scripts", "instance/kubejs/server_scripts/main.js",
         "Посторонний скрипт сборки: instance/kubejs/server_scripts/sub/evil.bin. Уберите его перед запуском.",
         kScriptsWalkTexts},
    };
}

TEST(GuardedPlaces, EachSituationGetsThePlacesOwnText) {
    struct Situation {
        std::string label;
        std::function<void(const GameFolder&, const Place&)> arrange;
        std::function<std::string(const Place&)> expected;
        std::function<FsFault(const Place&)> fault;
    };
    const auto no_fault = [](const Place&) { return FsFault(); };
    // Works in three stages: the operation and path ending are fixed here, the place is supplied
    // per run, and the innermost function is the hook, returning EIO to fail a step or 0 to let it
    // through. For mods and "/sub" the marker is "instance/mods/sub"; an empty part selects the
    // guarded folder itself.
    const auto fail_on = [](FsOp op, std::string part) {
        return [op, part](const Place& place) -> FsFault {
            const std::string marker = place.folder + part;
            return [op, marker](FsOp seen, const std::string& path) {
                // The operation has to match too: when open is to fail, a stat of the same folder
                // still succeeds. Matching the end of the path leaves entries below the folder
                // unaffected.
                return seen == op && path.ends_with(marker) ? EIO : 0;
            };
        };
    };
    // Expected texts are functions because they depend on the place. A link is refused even when
    // its target is a listed file.
    const std::vector<Situation> situations = {
        {"listed files, leftovers and empty folders",
         [](const GameFolder& g, const Place& p) {
             g.put(p.listed + ".quor-backup-17-3");
             g.folder(p.folder + "/empty/deeper");
         },
         [](const Place&) { return std::string("ok"); }, no_fault},
        {"a foreign file in a sub-folder",
         [](const GameFolder& g, const Place& p) { g.put(p.folder + "/sub/evil.bin"); },
         [](const Place& p) { return p.foreign_text; }, no_fault},
        {"a pipe is a file like any other",
         [](const GameFolder& g, const Place& p) { g.pipe(p.folder + "/sub/evil.bin"); },
         [](const Place& p) { return p.foreign_text; }, no_fault},
        {"a link to a listed file",
         [](const GameFolder& g, const Place& p) { g.link(p.folder + "/sub/alias", g.dir / p.listed); },
         [](const Place& p) { return std::string(p.texts.links); }, no_fault},
        {"a linked folder",
         [](const GameFolder& g, const Place& p) { g.link(p.folder + "/sub", g.temp.path()); },
         [](const Place& p) { return std::string(p.texts.links); }, no_fault},
        {"attributes of an entry cannot be read",
         [](const GameFolder& g, const Place& p) { g.folder(p.folder + "/sub"); },
         [](const Place& p) { return std::string(p.texts.attributes); }, fail_on(FsOp::stat, "/sub")},
        {"a folder cannot be listed",
         [](const GameFolder& g, const Place& p) { g.folder(p.folder + "/sub"); },
         [](const Place& p) { return std::string(p.texts.walk); }, fail_on(FsOp::open, "/sub")},
        {"the guarded folder itself cannot be read", [](const GameFolder&, const Place&) {},
         [](const Place& p) { return std::string(p.texts.walk); }, fail_on(FsOp::stat, "")},
    };
    for (const auto& place : places()) {
        for (const auto& situation : situations) {
            // A new folder for each pair keeps one situation's files and links from deciding the
            // next.
            GameFolder g;
            g.put(place.listed);
            situation.arrange(g, place);
            // The asset is listed but never put on disk; the "ok" case shows that an absent file
            // outside the guarded place is no concern of the audit.
            const auto files = entries({place.listed, "assets/x.png"});
            EXPECT_EQ(outcome(place.audit(g.dir, files, situation.fault(place))), situation.expected(place))
                << place.label << ": " << situation.label;
        }
    }
}

TEST(AuditMods, NamesThatOnlyLookListedAreForeign) {
    // Linux names differ by case, and a backslash is part of a name.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"instance/mods/Core.jar", "Core.jar"},
        {"instance/mods/sub\\b.jar", "sub\\b.jar"},
        {"instance/mods/\xff.jar", "\xEF\xBF\xBD.jar"},
    };
    for (const auto& [on_disk, shown] : cases) {
        GameFolder g;
        // Both listed files are present, so only the third name can be refused. Turning its
        // backslash into a slash would make "sub\b.jar" match the listed sub/b.jar.
        g.put("instance/mods/core.jar");
        g.put("instance/mods/sub/b.jar");
        g.put(on_disk);
        EXPECT_EQ(outcome(audit_mods(g.dir, entries({"instance/mods/core.jar", "instance/mods/sub/b.jar"}))),
                  "Посторонний файл в папке модов: " + shown + ". Уберите его перед запуском.")
            << on_disk;
    }
}

TEST(AuditMods, NeedsAllowedModsAndAModsFolder) {
    GameFolder g;
    // The folder exists, so the refusal can only come from the list holding no mods.
    g.folder("instance/mods");
    EXPECT_EQ(outcome(audit_mods(g.dir, entries({"runtime/java/bin/java"}))), kNoAllowedModsText);
    // Plain remove deletes a folder only when it is empty, as it is here. A missing mods folder is
    // then an error, unlike missing script folders.
    std::filesystem::remove(g.dir / "instance/mods");
    EXPECT_EQ(outcome(audit_mods(g.dir, entries({"instance/mods/core.jar"}))), kModsWalkTexts.walk);
}

TEST(AuditJavaRuntime, WithoutRuntimeEntriesNothingIsLookedAt) {
    GameFolder g;
    g.put("runtime/evil.so");
    g.link("runtime/java", g.temp.path());
    // Fails every hooked step, so "ok" proves that none was taken, despite the foreign file and
    // the link.
    FsFault refuse_everything = [](FsOp, const std::string&) { return EIO; };
    EXPECT_EQ(outcome(audit_java_runtime(g.dir, entries({"instance/mods/core.jar"}), refuse_everything)), "ok");
}

TEST(AuditJavaRuntime, TheWholeRuntimeFolderIsGuarded) {
    GameFolder g;
    g.put("runtime/java/bin/java");
    g.put("runtime/authlib-injector.jar");
    const auto files = entries({"runtime/java/bin/java", "runtime/authlib-injector.jar"});
    EXPECT_EQ(outcome(audit_java_runtime(g.dir, files)), "ok");
    g.put("runtime/agent-extra.jar");
    EXPECT_EQ(outcome(audit_java_runtime(g.dir, files)), "Посторонний файл в среде Java: agent-extra.jar");
    // With runtime entries listed, a missing folder is a failure; without them, as in the test
    // above, it would not matter.
    std::filesystem::remove_all(g.dir / "runtime");
    EXPECT_EQ(outcome(audit_java_runtime(g.dir, files)), kRuntimeWalkTexts.walk);
}

TEST(AuditScripts, AbsentFoldersPassAndAnEmptyAllowedSetMakesEveryScriptForeign) {
    GameFolder g;
    EXPECT_EQ(outcome(audit_scripts(g.dir, entries({"instance/mods/core.jar"}))), "ok");
    g.folder("instance/kubejs/client_scripts");
    EXPECT_EQ(outcome(audit_scripts(g.dir, entries({"instance/mods/core.jar"}))), "ok");
    // Created before the client script yet reported after it, so the order of the folders decides,
    // not that of creation.
    g.put("instance/kubejs/startup_scripts/late.js");
    g.put("instance/kubejs/client_scripts/early.js");
    // client_scripts is looked at first.
    EXPECT_EQ(outcome(audit_scripts(g.dir, entries({"instance/mods/core.jar"}))),
              "Посторонний скрипт сборки: instance/kubejs/client_scripts/early.js. Уберите его перед запуском.");
    // With early.js listed, the audit gets past client_scripts and stops at the next foreign
    // script.
    EXPECT_EQ(outcome(audit_scripts(g.dir, entries({"instance/kubejs/client_scripts/early.js"}))),
              "Посторонний скрипт сборки: instance/kubejs/startup_scripts/late.js. Уберите его перед запуском.");
    // Scripts outside the three folders are not guarded here.
    g.put("instance/kubejs/assets/extra.js");
    EXPECT_EQ(outcome(audit_scripts(g.dir, entries({"instance/kubejs/client_scripts/early.js",
                                                    "instance/kubejs/startup_scripts/late.js"}))),
              "ok");
}

TEST(AuditScripts, ALinkedScriptFolderIsRefusedByThePathRules) {
    GameFolder g;
    g.folder("elsewhere");
    // The target is empty and lies inside the game folder, so the link alone causes the refusal.
    g.link("instance/kubejs/server_scripts", g.dir / "elsewhere");
    EXPECT_EQ(outcome(audit_scripts(g.dir, entries({"instance/mods/core.jar"}))), "Ссылки внутри сборки запрещены");
}

}  // namespace
}  // namespace qv::pack
