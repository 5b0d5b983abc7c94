/*
 * Tests the Linux path helpers that keep file access inside one folder. The fixture opens a base
 * directory once, and names are then resolved from that descriptor, with each refusal told apart
 * by its errno value. The remaining tests cover plain path comparison, the detection of links and
 * mount points, and the platform constants.
 */
#include "platform/paths.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "scratch.hpp"

namespace qv::platform {
namespace {

class Beneath : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(base / "dir");
        std::filesystem::create_directories(temp.path() / "outside");
        std::ofstream(base / "dir/file") << "data";
        std::ofstream(temp.path() / "outside/secret") << "secret";
        dir = open_dir(base);
        ASSERT_TRUE(dir.ok());
    }
    // Returns 0 for success, otherwise the error number. O_NONBLOCK is added to each open made
    // through here.
    int open_error(std::string_view relative, Links links = Links::refuse, int flags = O_RDONLY) {
        auto opened = open_beneath(dir.fd.get(), relative, flags | O_NONBLOCK, 0, links);
        return opened.ok() ? 0 : opened.error;
    }

    qv::test::TempDir temp;
    std::filesystem::path base = temp.path() / "base";
    Opened dir;
};

// EXDEV means the name leads out of the base, as with ".." or an absolute path. ELOOP means a link
// was met while links are refused, wherever it points. With Links::beneath, links that stay inside
// work, and out-link changes from ELOOP to EXDEV.
TEST_F(Beneath, RefusesEveryWayOut) {
    EXPECT_EQ(open_error("dir/file"), 0);
    EXPECT_EQ(open_error("dir/missing"), ENOENT);
    EXPECT_EQ(open_error("../outside/secret"), EXDEV);
    EXPECT_EQ(open_error((temp.path() / "outside/secret").string()), EXDEV);
    // The length of 10 keeps the zero byte and the x. Passed on as a C string the name would end
    // early and open "dir/file".
    EXPECT_EQ(open_error(std::string("dir/file\0x", 10)), EINVAL);

    std::filesystem::create_symlink(temp.path() / "outside/secret", base / "out-link");
    std::filesystem::create_symlink("file", base / "dir/in-link");
    std::filesystem::create_directory_symlink("dir", base / "dir-link");
    EXPECT_EQ(open_error("out-link"), ELOOP);
    EXPECT_EQ(open_error("dir/in-link"), ELOOP);
    EXPECT_EQ(open_error("dir-link/file"), ELOOP);
    EXPECT_EQ(open_error("dir/in-link", Links::beneath), 0);
    EXPECT_EQ(open_error("dir-link/file", Links::beneath), 0);
    EXPECT_EQ(open_error("out-link", Links::beneath), EXDEV);
}

TEST_F(Beneath, DescriptorsAreCloseOnExecAndPipesDoNotBlock) {
    ASSERT_EQ(::mkfifo((base / "pipe").c_str(), 0600), 0);
    // Opening a pipe for reading without O_NONBLOCK waits for a writer, and there is none here.
    // O_CLOEXEC is not passed either, so the flag checked below has to come from the helper.
    auto pipe = open_beneath(dir.fd.get(), "pipe", O_RDONLY | O_NONBLOCK);
    ASSERT_TRUE(pipe.ok());
    EXPECT_NE(::fcntl(pipe.fd.get(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(::fcntl(dir.fd.get(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST_F(Beneath, MakesFoldersWithoutFollowingLinks) {
    EXPECT_EQ(make_dirs_beneath(dir.fd.get(), "a/b/c"), 0);
    EXPECT_TRUE(std::filesystem::is_directory(base / "a/b/c"));
    std::filesystem::create_directory_symlink(temp.path() / "outside", base / "link");
    EXPECT_EQ(make_dirs_beneath(dir.fd.get(), "link/x"), ELOOP);
    // The error alone would not show that nothing was created behind the link.
    EXPECT_FALSE(std::filesystem::exists(temp.path() / "outside/x"));
    EXPECT_EQ(make_dirs_beneath(dir.fd.get(), "../x"), EXDEV);
    EXPECT_EQ(make_dirs_beneath(dir.fd.get(), "dir/file/x"), ENOTDIR);
}

// "/a/bc" starts with the text "/a/b" but has a different second name, so it is not inside. A
// trailing slash on the base makes no difference.
TEST(PathWithin, ComparesWholeComponents) {
    EXPECT_TRUE(path_within("/a/b", "/a/b"));
    EXPECT_TRUE(path_within("/a/b/c", "/a/b"));
    EXPECT_TRUE(path_within("/a/b/c", "/a/b/"));
    EXPECT_FALSE(path_within("/a/bc", "/a/b"));
    EXPECT_FALSE(path_within("/a", "/a/b"));
}

// There are three answers: a missing path gives nullopt, which is not the same as false. /proc is
// no link but is the root of a mount.
TEST(LinkOrMount, SeesLinksAndMountRoots) {
    qv::test::TempDir temp;
    std::filesystem::create_symlink("x", temp.path() / "l");
    EXPECT_EQ(is_link_or_mount(temp.path() / "l"), true);
    EXPECT_EQ(is_link_or_mount(temp.path()), false);
    EXPECT_EQ(is_link_or_mount(temp.path() / "missing"), std::nullopt);
    EXPECT_EQ(is_link_or_mount("/proc"), true);
}

TEST(Platform, Constants) {
    // Has to stay relative: the harness joins it to the game folder, and joining an absolute path
    // with `/` would drop the folder.
    EXPECT_EQ(kJavaRelative, "runtime/java/bin/java");
    EXPECT_EQ(kJvmLibraryRelative, "runtime/java/lib/server/libjvm.so");
    EXPECT_EQ(kClasspathSeparator, ":");
    EXPECT_EQ(kOsName, "linux");
}

}  // namespace
}  // namespace qv::platform
