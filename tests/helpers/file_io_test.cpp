/*
 * Exercises the low-level file helpers: names for partial files, the sweep that deletes partials
 * left by ended processes, complete writes and injected faults. A partial's name carries the id of
 * its process, so the tests need one id that is surely dead, which ended_pid() makes, and one that
 * is alive, their own. Pipes, /dev/full and symbolic links supply the real system behaviour the
 * helpers must cope with.
 */
#include "support/file_io.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "scratch.hpp"

namespace {

namespace fs = std::filesystem;

// A process id that surely names no running process: a child that has ended
// and been collected.
pid_t ended_pid() {
    // The child leaves with _exit() so that it does not flush buffers or run exit handlers copied
    // from the test process.
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    // Until it is collected, an ended child remains a zombie whose id still counts as existing, so
    // the wait has to come before the id is used.
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

void touch(const fs::path& path) { std::ofstream(path, std::ios::binary) << "x"; }

TEST(FileIo, PartialNamesCarryOurProcessAndTheStamp) {
    const std::string pid = std::to_string(::getpid());
    EXPECT_EQ(qv::partial_name("pack-manifest"), "pack-manifest.quor-partial-" + pid);
    EXPECT_EQ(qv::partial_name("core.jar", "17"), "core.jar.quor-partial-" + pid + "-17");
    // Our own leftovers are never taken for those of an ended job.
    EXPECT_FALSE(qv::partial_of_ended_job(qv::partial_name("core.jar", "17")));
}

TEST(FileIo, OnlyWellFormedPartialsOfEndedProcessesCountAsEnded) {
    const std::string dead = std::to_string(ended_pid());
    // The twenty nines do not fit in 64 bits and must be refused, not wrapped to some other id. In
    // "partial--17" the id is empty, and 0 names no single process.
    const struct {
        std::string name;
        bool ended;
    } cases[] = {
        {"core.jar.quor-partial-" + dead, true},
        {"core.jar.quor-partial-" + dead + "-1700000000123456789", true},
        {"pack-manifest.quor-partial-" + dead, true},
        {".quor-partial-" + dead, false},                  // no name before the mark
        {"core.jar.quor-partial-" + dead + "-17a", false},  // a tail that is not a stamp
        {"core.jar.quor-partial--17", false},
        {"core.jar.quor-partial-0", false},
        {"core.jar.quor-partial-99999999999999999999", false},
        {"core.jar.quor-backup-" + dead, false},
        // Process 1 always runs (and answers EPERM, which is not proof of an end).
        {"core.jar.quor-partial-1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(qv::partial_of_ended_job(c.name), c.ended) << c.name;
}

TEST(FileIo, SweepRemovesEndedPartialsBelowButKeepsLiveOnesAndNeverFollowsLinks) {
    qv::test::TempDir root("qv-file-io");
    qv::test::TempDir outside("qv-file-io-outside");
    const std::string dead = std::to_string(ended_pid());
    const fs::path deep = root.path() / "a" / "b";
    fs::create_directories(deep);
    touch(root.path() / ("top.jar.quor-partial-" + dead + "-5"));
    touch(deep / ("mod.jar.quor-partial-" + dead));
    touch(deep / qv::partial_name("live.jar", "5"));
    touch(deep / "mod.jar");
    touch(outside.path() / ("far.jar.quor-partial-" + dead));
    fs::create_directory_symlink(outside.path(), root.path() / "link");

    auto dir = qv::open_dir(root.path());
    ASSERT_TRUE(dir.ok());
    // Both sweeps get this one descriptor, so the second also shows that a listing already read
    // can be swept again.
    qv::UniqueFd listing(::openat(dir.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(listing.valid());
    qv::remove_ended_partials_below(listing.get(), 1);
    EXPECT_FALSE(fs::exists(root.path() / ("top.jar.quor-partial-" + dead + "-5")));
    // Two levels down is past the depth asked for.
    EXPECT_TRUE(fs::exists(deep / ("mod.jar.quor-partial-" + dead)));
    qv::remove_ended_partials_below(listing.get(), 2);
    EXPECT_FALSE(fs::exists(deep / ("mod.jar.quor-partial-" + dead)));
    // Kept because its name holds this running process's id, although it lies beside the partial
    // just removed.
    EXPECT_TRUE(fs::exists(deep / qv::partial_name("live.jar", "5")));
    EXPECT_TRUE(fs::exists(deep / "mod.jar"));
    EXPECT_TRUE(fs::exists(outside.path() / ("far.jar.quor-partial-" + dead)));
}

TEST(FileIo, WriteAllReportsTheFailureOfAFullDevice) {
    qv::UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(full.valid());
    // /dev/full opens normally but fails writes with ENOSPC; write_all() hands back that error
    // number itself, and 0 for success.
    EXPECT_EQ(qv::write_all(full.get(), "bytes"), ENOSPC);
    EXPECT_EQ(qv::write_all(full.get(), ""), 0);  // nothing to write reaches no device
}

TEST(FileIo, WriteAllPutsEveryByteThroughShortWrites) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    qv::UniqueFd read_end(ends[0]), write_end(ends[1]);
    // More than a pipe holds at once: the writer must come back for the rest.
    const std::string text(1 << 20, 'q');
    std::string got;
    const pid_t reader = ::fork();
    if (reader == 0) {
        // The child inherits both ends. Were its own write end left open, read() would never
        // report the end of the data and the loop would hang.
        write_end.reset();
        char buffer[4096];
        std::size_t total = 0;
        ssize_t n;
        while ((n = ::read(read_end.get(), buffer, sizeof buffer)) > 0) total += static_cast<std::size_t>(n);
        ::_exit(total == (1u << 20) ? 0 : 1);
    }
    // With the parent's copy closed, a reader that dies early breaks the pipe instead of leaving
    // the writer blocked on a full one.
    read_end.reset();
    EXPECT_EQ(qv::write_all(write_end.get(), text), 0);
    // Closing the last write end is what ends the reader's loop; waiting for the child first would
    // leave both processes stuck.
    write_end.reset();
    int status = 0;
    ASSERT_EQ(::waitpid(reader, &status, 0), reader);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(FileIo, AnInjectedFaultStopsTheCallBeforeItRuns) {
    qv::test::TempDir root("qv-file-io");
    // The function returns the error number to inject, or 0 to let the call go ahead. Here only a
    // rename shown as "b" fails, so the later rename to "c" goes through.
    const qv::FsFault fault = [](qv::FsOp op, const std::string& shown) {
        return op == qv::FsOp::rename && shown == "b" ? EXDEV : 0;
    };
    const qv::FileIo io(fault);
    auto dir = qv::open_dir(root.path());
    ASSERT_TRUE(dir.ok());
    touch(root.path() / "a");
    EXPECT_EQ(io.rename_at(dir.fd.get(), "a", dir.fd.get(), "b", "b"), EXDEV);
    EXPECT_TRUE(fs::exists(root.path() / "a"));
    EXPECT_EQ(io.rename_at(dir.fd.get(), "a", dir.fd.get(), "c", "c"), 0);
    EXPECT_TRUE(fs::exists(root.path() / "c"));
}

}  // namespace
