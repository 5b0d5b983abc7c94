/*
 * Checks how the managed server entry is put into the game's servers.dat, an NBT file. Most tests
 * build a tag tree, write it with put(), call update() and compare the tree read back, while
 * refused or untouched files are compared byte by byte. An update that changes something first
 * saves the old bytes to a backup, which is written once and then left alone. The later tests make
 * single steps of that sequence fail and check that the list stays as it was.
 */
#include "launch_watch/server_list.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scratch.hpp"
#include "standin_game.hpp"

namespace qv::launch {
namespace {

namespace fs = std::filesystem;
using nbt::Tag;

constexpr std::string_view kHost = "play.quorvale.net";

// Builds one server entry. An option that is not given leaves its tag out altogether, which
// differs from an empty name or a hidden value of 0.
Tag entry(std::string ip, std::optional<std::string> name = std::nullopt, std::optional<int> hidden = std::nullopt) {
    Tag e = Tag::compound();
    e.put("ip", Tag::string(ip));
    if (name) e.put("name", Tag::string(*name));
    if (hidden) e.put("hidden", Tag::byte(static_cast<std::int8_t>(*hidden)));
    return e;
}

Tag root_with(std::vector<Tag> servers) {
    // An NBT list stores the type of its elements even when it has none, and End is the type for
    // an empty list.
    Tag list = Tag::list(servers.empty() ? nbt::End : nbt::Compound);
    list.items = std::move(servers);
    Tag root = Tag::compound();
    root.put("servers", std::move(list));
    return root;
}

// The entry as an update should leave it: the exact host, the display name, and shown to the
// player.
Tag managed() { return entry(std::string(kHost), "Embercrest", 0); }

class ServerList : public testing::Test {
protected:
    fs::path file() const { return dir.path() / "servers.dat"; }
    fs::path backup() const { return dir.path() / "servers.dat.quorvale-backup"; }
    // Dereferences the result without a check, so the tree passed in must be one that can be
    // written.
    void put(const Tag& root) { test::write_file(file(), *nbt::write_root(root)); }
    Tag read() const { return *nbt::read_root(test::read_file(file())); }
    Result<void> update() { return update_server_list(dir.path(), kHost, kServerDisplayName); }

    test::TempDir dir;
};

TEST(Nbt, ReadsTheGamesBytesAndWritesThemBackUnchanged) {
    // root "" { servers: [ { ip: "a", name: "b", hidden: 1b, port: 25565s, f: 1.5f, l: [I;1,2] } ], x: 7L }
    static const char kBytes[] =
        "\x0a\x00\x00"
        "\x09\x00\x07servers\x0a\x00\x00\x00\x01"
        "\x08\x00\x02ip\x00\x01" "a"
        "\x08\x00\x04name\x00\x01" "b"
        "\x01\x00\x06hidden\x01"
        "\x02\x00\x04port\x63\xdd"
        "\x05\x00\x01" "f\x3f\xc0\x00\x00"
        "\x0b\x00\x01l\x00\x00\x00\x02\x00\x00\x00\x01\x00\x00\x00\x02"
        "\x00"
        "\x04\x00\x01x\x00\x00\x00\x00\x00\x00\x00\x07"
        "\x00";
    // The length is explicit because the data has zero bytes, and the 1 taken off is the literal's
    // own terminator. Among the values, 0x63dd is the port 25565 and 0x3fc00000 is 1.5 as a float.
    const std::string bytes(kBytes, sizeof kBytes - 1);
    auto root = nbt::read_root(bytes);
    ASSERT_TRUE(root);
    const Tag* servers = root->find("servers");
    ASSERT_TRUE(servers && servers->items.size() == 1);
    EXPECT_EQ(servers->items[0].find("name")->raw, "b");
    // Byte equality covers the order and type of tags the launcher has no use for, so a rewrite
    // does not alter them.
    EXPECT_EQ(nbt::write_root(*root), bytes);
}

TEST_F(ServerList, NoFileGetsOneManagedEntryAndNoBackup) {
    ASSERT_TRUE(update().ok());
    EXPECT_EQ(read(), root_with({managed()}));
    EXPECT_FALSE(fs::exists(backup()));
}

TEST_F(ServerList, RightEntryMeansNothingIsWritten) {
    put(root_with({entry("other.example"), managed()}));
    const auto before = fs::last_write_time(file());
    struct stat st_before{};
    ::stat(file().c_str(), &st_before);
    ASSERT_TRUE(update().ok());
    struct stat st_after{};
    ::stat(file().c_str(), &st_after);
    // A file replaced through a rename gets another inode, so this notices a rewrite that falls
    // within the resolution of the time stamp.
    EXPECT_EQ(st_before.st_ino, st_after.st_ino);
    EXPECT_EQ(fs::last_write_time(file()), before);
    EXPECT_FALSE(fs::exists(backup()));
}

TEST_F(ServerList, EntriesAreFixedInPlaceAndDuplicatesRemoved) {
    struct Case {
        const char* what;
        std::vector<Tag> before;
        std::vector<Tag> after;
    };
    Tag wrong_type = entry(std::string(kHost));
    Tag int_name;
    int_name.type = nbt::Int;
    // An Int carries four raw bytes. The tag has the right name but the wrong type, so it has to
    // be replaced and not just edited.
    int_name.raw = std::string(4, '\0');
    wrong_type.put("name", int_name);
    wrong_type.put("hidden", Tag::byte(0));
    wrong_type.put("icon", Tag::string("keep"));
    Tag fixed_type = entry(std::string(kHost));
    fixed_type.put("name", Tag::string("Embercrest"));
    fixed_type.put("hidden", Tag::byte(0));
    fixed_type.put("icon", Tag::string("keep"));
    const Tag a = entry("a.example", "A"), b = entry("b.example", "B", 1), c = entry("c.example");
    // The first entry with the exact host is corrected where it stands and later ones are dropped:
    // of a, managed, b and two more with the host, a, managed and b remain. If no address matches
    // exactly, a new entry goes to the front.
    const std::vector<Case> cases = {
        {"later entry renamed in place", {a, b, c, entry(std::string(kHost), "Old", 0)}, {a, b, c, managed()}},
        {"hidden entry shown", {a, entry(std::string(kHost), "Embercrest", 1)}, {a, managed()}},
        {"missing name and hidden", {entry(std::string(kHost)), a}, {managed(), a}},
        {"name of another type, other tags kept", {wrong_type}, {fixed_type}},
        {"duplicates removed", {a, managed(), b, entry(std::string(kHost), "x", 1), managed()}, {a, managed(), b}},
        {"case and port variants are foreign",
         {entry("Play.Quorvale.net"), entry(std::string(kHost) + ":25565")},
         {managed(), entry("Play.Quorvale.net"), entry(std::string(kHost) + ":25565")}},
    };
    for (const auto& c_ : cases) {
        // An existing backup is never overwritten, so without this the comparison below would meet
        // the bytes of an earlier case.
        fs::remove(backup());
        put(root_with(c_.before));
        const std::string original = test::read_file(file());
        ASSERT_TRUE(update().ok()) << c_.what;
        EXPECT_EQ(read(), root_with(c_.after)) << c_.what;
        EXPECT_EQ(test::read_file(backup()), original) << c_.what;
    }
}

TEST_F(ServerList, OtherRootTagsSurviveAndABackupIsWrittenOnce) {
    Tag root = Tag::compound();
    root.put("extra", Tag::string("kept"));
    put(root);
    const std::string first = test::read_file(file());
    ASSERT_TRUE(update().ok());
    Tag expected = root;
    // The helper's root has a single member, the server list, which is taken out here as the
    // expected value.
    expected.put("servers", root_with({managed()}).members[0].second);
    EXPECT_EQ(read(), expected);
    EXPECT_EQ(test::read_file(backup()), first);

    put(root_with({entry("a.example")}));
    ASSERT_TRUE(update().ok());
    EXPECT_EQ(test::read_file(backup()), first);  // the earlier backup stays
    // The second update did change the list, so the unchanged backup is not merely the result of
    // nothing to do.
    EXPECT_EQ(read(), root_with({managed(), entry("a.example")}));
}

TEST_F(ServerList, RefusedFilesStayAsTheyWere) {
    Tag not_list = Tag::compound();
    not_list.put("servers", Tag::string("x"));
    Tag strings = Tag::list(nbt::String);
    strings.items = {Tag::string("x")};
    Tag string_list = Tag::compound();
    string_list.put("servers", strings);
    const std::string valid = *nbt::write_root(root_with({entry("a.example")}));
    std::string deep;
    // Five bytes per level: element type 9, a list, and a count of 1. With 100000 levels, a reader
    // that recurses without a bound would run out of stack.
    for (int i = 0; i < 100000; ++i) deep += std::string("\x09\x00\x00\x00\x01", 5);
    struct Case {
        const char* what;
        std::string bytes;
        std::string_view text;
    };
    // The sizes in the damaged files promise more than they hold. 0x7fffffff claims 2147483647
    // elements, 0xffffffff is -1 as a signed length, and 0xffff asks for 65535 bytes of text. Type
    // 0x0d is 13, one past the last NBT type.
    const std::vector<Case> cases = {
        {"gzip", std::string("\x1f\x8b\x08\x00\x00\x00", 6) + valid, kServerListCorruptText},
        {"empty file", "", kServerListCorruptText},
        {"root a list", std::string("\x09\x00\x00\x0a\x00\x00\x00\x00", 8), kServerListCorruptText},
        {"truncated", valid.substr(0, valid.size() - 1), kServerListCorruptText},
        {"huge list count", std::string("\x0a\x00\x00\x09\x00\x01s\x0a\x7f\xff\xff\xff\x00", 13), kServerListCorruptText},
        {"negative array", std::string("\x0a\x00\x00\x07\x00\x01s\xff\xff\xff\xff\x00", 12), kServerListCorruptText},
        {"huge string", std::string("\x0a\x00\x00\x08\x00\x01s\xff\xff", 9), kServerListCorruptText},
        {"unknown type", std::string("\x0a\x00\x00\x0d\x00\x01s\x00", 8), kServerListCorruptText},
        {"end-typed list with items", std::string("\x0a\x00\x00\x09\x00\x01s\x00\x00\x00\x00\x02\x00", 13),
         kServerListCorruptText},
        {"deep nesting", std::string("\x0a\x00\x00\x09\x00\x01s", 7) + deep, kServerListCorruptText},
        {"servers not a list", *nbt::write_root(not_list), kServerListNotListText},
        {"list of strings cannot take an entry", *nbt::write_root(string_list), kServerListPrepareText},
    };
    for (const auto& c : cases) {
        test::write_file(file(), c.bytes);
        auto result = update();
        ASSERT_FALSE(result.ok()) << c.what;
        EXPECT_EQ(result.error(), c.text) << c.what;
        // Together with the missing backup this shows that a file is judged before anything is
        // written.
        EXPECT_EQ(test::read_file(file()), c.bytes) << c.what;
        EXPECT_FALSE(fs::exists(backup())) << c.what;
    }
}

TEST_F(ServerList, SizeLimitIsInclusive) {
    // Padding in a byte array brings the file to the exact size.
    Tag root = root_with({});
    Tag pad;
    pad.type = nbt::ByteArray;
    // The padding tag costs 10 bytes besides its data: 1 for the type, 2 for the name length, 3
    // for "pad" and 4 for the array length.
    const std::size_t overhead = nbt::write_root(root)->size() + 1 + 2 + 3 + 4;
    pad.raw = std::string(kServerListLimit - overhead, 'p');
    root.put("pad", pad);
    const std::string exact = *nbt::write_root(root);
    ASSERT_EQ(exact.size(), kServerListLimit);
    test::write_file(file(), exact);
    ASSERT_TRUE(update().ok());
    // One byte above the limit is enough to be refused.
    test::write_file(file(), exact + "x");
    auto over = update();
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error(), kServerListTooLargeText);
}

TEST_F(ServerList, WriteFailuresLeaveTheListAndNeverFollowLinks) {
    put(root_with({entry("a.example")}));
    const std::string original = test::read_file(file());

    // A leftover temporary file of our process id: this attempt fails and
    // removes it, the next one succeeds.
    const fs::path temp = dir.path() / ("servers.quorvale-" + std::to_string(::getpid()) + ".tmp");
    test::write_file(temp, "leftover");
    auto failed = update();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), kServerListSaveText);
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_EQ(test::read_file(file()), original);
    // The backup was already complete when saving the list failed, so it comes before the new list
    // in the order of writes.
    EXPECT_EQ(test::read_file(backup()), original);
    ASSERT_TRUE(update().ok());

    // A link as the backup name is never written through.
    fs::remove(backup());
    put(root_with({entry("a.example")}));
    // The link points to a file that does not exist, so a plain create through it would make
    // `target` appear.
    fs::create_symlink(dir.path() / "target", backup());
    auto linked = update();
    ASSERT_FALSE(linked.ok());
    EXPECT_EQ(linked.error(), kServerListBackupText);
    EXPECT_FALSE(fs::exists(dir.path() / "target"));
    EXPECT_EQ(test::read_file(file()), original);

    fs::remove(backup());
    fs::remove(file());
    // A folder under the list's name exists but cannot be read as a file, which gives the read
    // error and not the text for a corrupt list.
    fs::create_directory(file());
    auto unreadable = update();
    ASSERT_FALSE(unreadable.ok());
    EXPECT_EQ(unreadable.error(), kServerListReadText);
}

TEST_F(ServerList, ATornBackupIsNotLeftToPassForThePlayersList) {
    std::vector<Tag> servers;
    for (int i = 0; i < 40; ++i) servers.push_back(entry("server-" + std::to_string(i) + ".example"));
    put(root_with(servers));
    const std::string original = test::read_file(file());
    // Makes sure that the limit of 256 bytes set below really cuts the backup's write short.
    ASSERT_GT(original.size(), 512u);

    // A file size limit below the list's size makes the backup's write fail
    // part way, as a full disk would.
    struct rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Going over the limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored, the write returns an error that the code can handle.
    auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // Lowering the soft limit alone keeps the hard one, so the old value can be restored without
    // privileges.
    small.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto failed = update();
    ::setrlimit(RLIMIT_FSIZE, &saved);
    // Limit and handler are put back before the first assertion, because a failing ASSERT returns
    // at once and would leave them to the tests that follow.
    std::signal(SIGXFSZ, old_handler);

    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), kServerListBackupText);
    EXPECT_EQ(test::read_file(file()), original);
    // The backup is written only once: a torn one would stand for good.
    EXPECT_FALSE(fs::exists(backup()));
    // With room to write again, the same call makes a complete backup, which it could not do if
    // the torn one were still there.
    ASSERT_TRUE(update().ok());
    EXPECT_EQ(test::read_file(backup()), original);
}

}  // namespace
}  // namespace qv::launch
