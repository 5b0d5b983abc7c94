// Starting children with real processes: what they inherit and how a start fails.
#include "platform/process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/paths.hpp"
#include "scratch.hpp"

namespace qv::platform {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;

// A signal may interrupt waitpid, which is no result yet, so it is called again. A normal exit
// gives the exit code, an end by signal gives -1.
int wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reads until end of file, which a pipe reports only once each copy of its write end is closed.
// Callers must therefore close their own copy first.
std::string read_all(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    return text;
}

// Runs `spec` with its standard output on a pipe and returns what it printed.
std::string output_of(ProcessSpec spec) {
    int fds[2];
    // With O_CLOEXEC the raw pipe ends vanish at exec, and the child keeps only the copy placed on
    // its standard output.
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd read_end(fds[0]), write_end(fds[1]);
    spec.stdout_fd = write_end.get();
    auto pid = spawn_process(spec);
    // Our copy of the write end has to go before reading, or read_all would wait forever for an
    // end of file.
    write_end.reset();
    if (!pid) return "not started: " + pid.error();
    // Reading comes before waiting: a child that fills the pipe blocks until someone drains it,
    // and would never exit if we waited first.
    std::string text = read_all(read_end.get());
    wait_for(*pid);
    return text;
}

// The environment holds nothing but PATH, so scripts behave the same whatever the tests were
// started with.
ProcessSpec shell(const std::string& script) {
    ProcessSpec spec;
    spec.program = "/bin/sh";
    spec.argv = {"sh", "-c", script};
    spec.env = {"PATH=/usr/bin:/bin"};
    return spec;
}

TEST(EnvironmentWith, ReplacesOnlyTheExactName) {
    // Holds A twice, a longer name that begins with A, and an entry without an equals sign. Both
    // A=1 and A=3 go, while AB=2 and the bare A stay because they do not define A.
    const std::vector<std::string> env = {"A=1", "AB=2", "A=3", "B=4", "A"};
    EXPECT_THAT(environment_with(env, "A", std::nullopt), ElementsAre("AB=2", "B=4", "A"));
    // The new value goes to the end and may itself contain an equals sign. An empty value still
    // defines the name, as C= below shows, whereas nullopt only removes.
    EXPECT_THAT(environment_with(env, "A", "x=y"), ElementsAre("AB=2", "B=4", "A", "A=x=y"));
    EXPECT_THAT(environment_with(env, "C", ""), ElementsAre("A=1", "AB=2", "A=3", "B=4", "A", "C="));
}

// The game runs with a private mask while the launcher's own stays as it was.
TEST(SpawnProcess, TheMaskIsTheChildsAlone) {
    test::TempDir dir;
    auto spec = shell("umask; echo x > made");
    spec.cwd = dir.path();
    spec.umask = 077;
    // The mask can only be read by setting it, so it is set to a dummy value and put back at once.
    const mode_t before = ::umask(022);
    ::umask(before);
    // The shell creates files with mode 0666, and 0666 without the bits of 077 leaves 0600, which
    // is what the next check expects.
    EXPECT_EQ(output_of(spec), "0077\n");
    EXPECT_EQ(fs::status(dir.path() / "made").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    const mode_t after = ::umask(022);
    ::umask(after);
    EXPECT_EQ(after, before);
}

TEST(SpawnProcess, ChildStartsWithDefaultSignalsAndNothingBlocked) {
    struct sigaction ignore{}, previous{};
    // Ignored signals and the blocked mask both survive exec, so a child would inherit them unless
    // the start resets them.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGUSR1, &ignore, &previous);
    sigset_t blocked, old_mask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask);
    // Runs grep directly, with no shell between, so /proc/self/status describes the very process
    // that was started.
    ProcessSpec spec;
    spec.program = "/bin/grep";
    spec.argv = {"grep", "-E", "^Sig(Ign|Blk)", "/proc/self/status"};
    // The output is collected while SIGUSR1 is still ignored and SIGUSR2 still blocked; restoring
    // them earlier would make the check pass for nothing.
    const std::string text = output_of(spec);
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_EQ(text, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

// Our standard output and error handed over crosswise: neither may land on
// the other's slot before it has been passed on.
TEST(SpawnProcess, StandardStreamsMayBeSwapped) {
    int out_pipe[2], err_pipe[2];
    ASSERT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
    // Keeps the real streams so they can be restored before any assertion prints; until then,
    // output of the test itself would land in the pipes.
    const int saved_out = ::dup(STDOUT_FILENO);
    const int saved_err = ::dup(STDERR_FILENO);
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::dup2(err_pipe[1], STDERR_FILENO);
    // The child's standard output is our descriptor 2, which is err_pipe, so to-out must arrive
    // there and to-err in out_pipe. The readlink shows that standard input is /dev/null when the
    // spec names none.
    auto spec = shell("echo to-out; echo to-err >&2; readlink /proc/$$/fd/0 >&2");
    spec.stdout_fd = STDERR_FILENO;
    spec.stderr_fd = STDOUT_FILENO;
    auto pid = spawn_process(spec);
    ::dup2(saved_out, STDOUT_FILENO);
    ::dup2(saved_err, STDERR_FILENO);
    ::close(saved_out);
    ::close(saved_err);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    ASSERT_TRUE(pid) << pid.error();
    // Waiting before reading works here because the few bytes printed fit into the pipe's buffer.
    EXPECT_EQ(wait_for(*pid), 0);
    EXPECT_EQ(read_all(out_pipe[0]), "to-err\n/dev/null\n");
    EXPECT_EQ(read_all(err_pipe[0]), "to-out\n");
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
}

// Like execvp: a name without "/" tries each PATH folder in turn, passing
// over one where it cannot run; without the search it is never looked up.
TEST(SpawnProcess, FindsTheProgramOnTheSearchPathOnlyWhenAsked) {
    test::TempDir dir;
    fs::create_directories(dir.path() / "first");
    fs::create_directories(dir.path() / "second");
    // This copy gets no execute permission, so the search meets a missing folder, then a file it
    // may not run, then the good one in second.
    std::ofstream(dir.path() / "first" / "qv-tool") << "#!/bin/sh\necho first\n";
    std::ofstream(dir.path() / "second" / "qv-tool") << "#!/bin/sh\necho second\n";
    fs::permissions(dir.path() / "second" / "qv-tool", fs::perms::owner_all);
    test::ScopedEnv path("PATH", (dir.path() / "missing").string() + ":" + (dir.path() / "first").string() + ":" +
                                     (dir.path() / "second").string());
    ProcessSpec spec;
    spec.program = "qv-tool";
    spec.argv = {"qv-tool"};
    spec.search_path = true;
    EXPECT_EQ(output_of(spec), "second\n");
    // A bare name is now an ordinary relative path, and no such file lies in the working folder.
    spec.search_path = false;
    EXPECT_EQ(output_of(spec), "not started: " + std::string(std::strerror(ENOENT)));
    // Only a folder where it cannot run: the refusal is what is reported.
    fs::remove(dir.path() / "second" / "qv-tool");
    // The search now meets ENOENT, EACCES and ENOENT in that order. The refusal is remembered and
    // wins over the later missing file.
    spec.search_path = true;
    EXPECT_EQ(output_of(spec), "not started: " + std::string(std::strerror(EACCES)));
}

TEST(SpawnProcess, RefusalsAndFailuresToStart) {
    test::TempDir dir;
    std::ofstream(dir.path() / "plain") << "not executable";
    struct Case {
        const char* name;
        ProcessSpec spec;
        std::string error;
    };
    // Starts from a spec that would succeed and changes one thing, so the error can only come from
    // that change.
    auto with = [](auto change) {
        auto spec = shell("exit 0");
        change(spec);
        return spec;
    };
    // The strings with a NUL carry an explicit length, as the plain constructor would stop at the
    // NUL and the case would test nothing. The later rows pass on the system's own error text,
    // whether the folder or the program is at fault.
    const std::vector<Case> cases = {
        {"NUL in an argument", with([](ProcessSpec& s) { s.argv[2] = std::string("ok\0rm", 5); }), "NUL in an argument"},
        {"NUL in the environment", with([](ProcessSpec& s) { s.env.push_back(std::string("A=1\0B=2", 7)); }),
         "NUL in the environment"},
        {"NUL in the program", with([](ProcessSpec& s) { s.program = std::string("/bin/sh\0x", 9); }),
         "NUL in the program path"},
        {"NUL in the folder", with([&](ProcessSpec& s) { s.cwd = std::string("/tmp\0x", 6); }),
         "NUL in the working folder"},
        {"no arguments", with([](ProcessSpec& s) { s.argv.clear(); }), std::strerror(EINVAL)},
        {"missing program", with([&](ProcessSpec& s) { s.program = dir.path() / "missing"; }), std::strerror(ENOENT)},
        {"not executable", with([&](ProcessSpec& s) { s.program = dir.path() / "plain"; }), std::strerror(EACCES)},
        {"missing folder", with([&](ProcessSpec& s) { s.cwd = dir.path() / "gone"; }), std::strerror(ENOENT)},
    };
    for (const auto& c : cases) {
        auto pid = spawn_process(c.spec);
        // A failed start gives an error and no process id, even when the failure shows only at
        // exec or on entering the folder.
        ASSERT_FALSE(pid) << c.name;
        EXPECT_EQ(pid.error(), c.error) << c.name;
    }
    // A child that could not start was collected: nothing is left to wait for.
    EXPECT_LE(::waitpid(-1, nullptr, WNOHANG), 0);
}

}  // namespace
}  // namespace qv::platform
