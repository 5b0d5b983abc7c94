/*
 * Checks on a real file system that the atomic, exclusive and direct writers leave the right
 * bytes, permission bits and folder entries, after success and after failure. The fixture gives
 * each of its tests a new scratch folder; comparing that folder's sorted listing with the expected
 * names makes a leftover temporary show up as an extra entry. Some tests change process-wide state
 * (umask, file size limit, signal handler), so they save the old value first. The direct writer's
 * test stands apart in namespace qv with its own TempDir.
 */
#include "support/atomic_file.hpp"

#include <gtest/gtest.h>

#include "scratch.hpp"
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

class AtomicFile : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "qv-atomic-XXXXXX").string();
        // mkdtemp() overwrites the six X characters in place, so pattern must be writable and
        // holds the real folder name afterwards.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static void write_plain(const fs::path& p, const std::string& text) {
        std::ofstream(p, std::ios::binary) << text;
    }
    // Sorted because directory_iterator gives entries in no fixed order; looks at the top level
    // only.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    // The mask drops the file type bits that st_mode also holds, so a regular file's mode compares
    // directly with 0600u.
    static unsigned mode_of(const fs::path& p) {
        struct stat st{};
        EXPECT_EQ(::stat(p.c_str(), &st), 0);
        return st.st_mode & 07777;
    }

    fs::path dir_;
};

TEST_F(AtomicFile, CreatesThenReplacesLeavingOnlyTheTarget) {
    // A fixed mask makes the mode checks independent of the environment. 0644 passes through 022
    // unchanged, and 0600 cannot be the mask's doing, since 0666 would become 0644.
    const mode_t old_mask = ::umask(022);
    const fs::path target = dir_ / "servers.dat";

    ASSERT_TRUE(qv::write_file_atomic(target, "first").ok());
    EXPECT_EQ(read(target), "first");
    EXPECT_EQ(mode_of(target), 0600u);

    // 3145735 bytes: large, and with an odd tail that a writer handling only whole blocks would
    // lose.
    const std::string big(3 * 1024 * 1024 + 7, '\x5a');
    ASSERT_TRUE(qv::write_file_atomic(target, big, 0644).ok());
    EXPECT_EQ(read(target), big);
    EXPECT_EQ(mode_of(target), 0644u);

    ASSERT_TRUE(qv::write_file_atomic(target, "").ok());
    EXPECT_EQ(fs::file_size(target), 0u);
    EXPECT_EQ(names(), std::vector<std::string>{"servers.dat"});
    ::umask(old_mask);
}

TEST_F(AtomicFile, ReplacesALinkItselfNotItsDestination) {
    const fs::path elsewhere = dir_ / "elsewhere.txt";
    write_plain(elsewhere, "keep");
    // Opening this link for writing would land in elsewhere.txt; renaming over it swaps the
    // directory entry itself.
    fs::create_symlink(elsewhere, dir_ / "target");

    ASSERT_TRUE(qv::write_file_atomic(dir_ / "target", "new").ok());
    EXPECT_FALSE(fs::is_symlink(dir_ / "target"));
    EXPECT_EQ(read(dir_ / "target"), "new");
    EXPECT_EQ(read(elsewhere), "keep");
}

TEST_F(AtomicFile, FailuresLeaveTargetAndFolderAsTheyWere) {
    // Tests run as root, so permissions cannot force failures; use shapes
    // of the file system that no user can write through.
    write_plain(dir_ / "plain", "x");
    // "plain" is a regular file, so nothing can be created below it and the call has to fail at
    // its first step, the temporary.
    const auto no_folder = qv::write_file_atomic(dir_ / "plain" / "child", "data");
    EXPECT_FALSE(no_folder.ok());
    EXPECT_NE(no_folder.error().find("temporary"), std::string::npos) << no_folder.error();

    EXPECT_FALSE(qv::write_file_atomic(dir_ / "missing" / "child", "data").ok());

    // The rename fails after the temporary file was written.
    fs::create_directory(dir_ / "busy");
    write_plain(dir_ / "busy" / "inside", "kept");
    const auto over_folder = qv::write_file_atomic(dir_ / "busy", "data");
    EXPECT_FALSE(over_folder.ok());
    EXPECT_EQ(read(dir_ / "busy" / "inside"), "kept");

    EXPECT_EQ(names(), (std::vector<std::string>{"busy", "plain"}));
}

TEST_F(AtomicFile, WriteErrorMidwayKeepsOldContentAndRemovesTemporary) {
    const fs::path target = dir_ / "pack-manifest.json";
    write_plain(target, "old content");

    // A file size limit makes write() fail part way through the data.
    struct rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Writing past the limit raises SIGXFSZ, which by default ends the process. Ignored, it lets
    // write() return an error instead.
    auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit drops; the hard one stays, so the saved value can be set again. Of the
    // 1000 bytes, 16 fit.
    struct rlimit small = saved;
    small.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const auto result = qv::write_file_atomic(target, std::string(1000, 'n'));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    // Limit and handler are restored before the checks, because a failing ASSERT leaves the test
    // at once.
    std::signal(SIGXFSZ, old_handler);

    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error().find("cannot write"), std::string::npos) << result.error();
    EXPECT_EQ(read(target), "old content");
    EXPECT_EQ(names(), std::vector<std::string>{"pack-manifest.json"});
}

TEST_F(AtomicFile, CallerNamedTemporaryMustBeNew) {
    const fs::path target = dir_ / "servers.dat";
    const fs::path temp = dir_ / "servers.quorvale-42.tmp";
    write_plain(target, "old");

    // A file already holding the temporary's name belongs to someone else: the call must neither
    // overwrite nor delete it.
    write_plain(temp, "someone else's");
    EXPECT_FALSE(qv::write_file_atomic_via(target, temp, "new").ok());
    EXPECT_EQ(read(target), "old");
    EXPECT_EQ(read(temp), "someone else's");

    fs::remove(temp);
    ASSERT_TRUE(qv::write_file_atomic_via(target, temp, "new").ok());
    EXPECT_EQ(read(target), "new");
    EXPECT_EQ(names(), std::vector<std::string>{"servers.dat"});
}

TEST_F(AtomicFile, RefusesPathsWithoutNameOrWithNul) {
    using namespace std::string_literals;
    // Appending "" gives a path that ends in a separator and so has no file name.
    EXPECT_FALSE(qv::write_file_atomic(dir_ / "", "x").ok());
    // The s suffix keeps the NUL inside the path. System calls would stop there and create "a",
    // which the empty listing below rules out.
    EXPECT_FALSE(qv::write_file_atomic(fs::path((dir_ / "a").string() + "\0b"s), "x").ok());
    EXPECT_FALSE(qv::write_file_exclusive(fs::path((dir_ / "a").string() + "\0b"s), "x").ok());
    EXPECT_TRUE(names().empty());
}

TEST_F(AtomicFile, ExclusiveCreatesOnlyNewFiles) {
    const fs::path target = dir_ / "report.zip";
    ASSERT_TRUE(qv::write_file_exclusive(target, "one").ok());
    EXPECT_EQ(read(target), "one");
    EXPECT_EQ(mode_of(target), 0600u);

    const auto again = qv::write_file_exclusive(target, "two");
    EXPECT_FALSE(again.ok());
    EXPECT_EQ(read(target), "one");

    // A dangling link is not followed to create its destination.
    fs::create_symlink(dir_ / "nowhere", dir_ / "link");
    EXPECT_FALSE(qv::write_file_exclusive(dir_ / "link", "x").ok());
    EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
}

}  // namespace

namespace qv {
namespace {

TEST(DirectWrite, CreatesOrTruncatesInPlace) {
    test::TempDir dir;
    const auto file = dir.path() / "update-result.log";
    ASSERT_TRUE(write_file_direct(file, "a longer first text"));
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    // Shorter than the first text on purpose: without truncation the file would read "readyger
    // first text".
    ASSERT_TRUE(write_file_direct(file, "ready"));
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(test::read_file(file), "ready");
    EXPECT_EQ(before.st_ino, after.st_ino) << "written in place, not replaced";
    EXPECT_FALSE(write_file_direct(dir.path() / "missing" / "file", "x"));
    // The explicit length 8 keeps the NUL and what follows; without it the name would be just
    // "bad".
    EXPECT_FALSE(write_file_direct(std::string("bad\0name", 8), "x"));
}

}  // namespace
}  // namespace qv
