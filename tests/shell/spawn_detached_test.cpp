/*
 * Points the test's own stdout and stderr at a pipe while spawn_detached runs, then checks that
 * the shell it started had its three standard streams on /dev/null and left nothing in the pipe.
 */
#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "scratch.hpp"

namespace qv::platform {
namespace {

using namespace std::chrono_literals;

// Programs opened for the user (xdg-open and what it starts) print nothing
// into the launcher's terminal and read nothing from it.
TEST(SpawnDetached, ChildGetsNullStandardStreams) {
    test::TempDir dir;
    const auto report = dir.path() / "fds";
    int pipe_fds[2];
    // O_NONBLOCK keeps the final read from hanging on an empty pipe.
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK), 0);
    const int saved_out = ::dup(STDOUT_FILENO);
    const int saved_err = ::dup(STDERR_FILENO);
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    ::dup2(pipe_fds[1], STDERR_FILENO);
    // The script writes under a temporary name and renames it, so a report that exists is
    // complete.
    const auto started = spawn_detached(
        {"sh", "-c", "echo noise; echo noise >&2; fds=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2); "
                     "printf '%s\\n' \"$fds\" > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"",
         report.string()});
    ::dup2(saved_out, STDOUT_FILENO);
    ::dup2(saved_err, STDERR_FILENO);
    ::close(saved_out);
    ::close(saved_err);
    ::close(pipe_fds[1]);
    ASSERT_TRUE(started) << started.error();

    for (int i = 0; i < 100 && !std::filesystem::exists(report); ++i) std::this_thread::sleep_for(50ms);
    std::ifstream in(report);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "/dev/null\n/dev/null\n/dev/null\n");
    char byte = 0;
    // 0 is end of file and -1 an empty pipe; 1 would be a byte of the noise.
    EXPECT_LE(::read(pipe_fds[0], &byte, 1), 0) << "the child wrote into our output";
    ::close(pipe_fds[0]);
}

}  // namespace
}  // namespace qv::platform
