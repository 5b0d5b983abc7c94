/*
 * Tests how one process per folder becomes primary and how later starts pass it their arguments
 * and working directory. Most cases play both sides in the test process: start_primary takes the
 * role, another SingleInstance::start reaches it, and its listener thread delivers into an Inbox
 * that the test waits on. Where a real process death or exit code matters, spawn runs the helper
 * program and pipes connect it to the test. Raw sockets replace the client where the bytes
 * themselves are under test. Cases that start an instance use a fresh scratch folder, so their
 * lock and socket files do not meet.
 */
#include "shell/single_instance.hpp"

#include <gtest/gtest.h>

#include "scratch.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <spawn.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qv::shell {
namespace {

namespace fs = std::filesystem;
using qv::test::TempDir;
using namespace std::chrono_literals;

// The helper program starts with the same id and the tests spell out the lock and socket names
// built from it, so a change here has to be made there too.
constexpr std::string_view kId = "com.quorvale.launcher";

struct Received {
    std::vector<std::string> argv;
    std::string cwd;
};

// Collects hand-overs from the listener thread.
class Inbox {
public:
    // The returned function holds a bare pointer to this inbox, so the inbox has to be declared
    // before the primary and thus destroyed after it.
    SingleInstance::Handover callback() {
        return [this](std::vector<std::string> argv, std::string cwd) {
            std::lock_guard lock(mutex_);
            items_.push_back({std::move(argv), std::move(cwd)});
            cv_.notify_all();
        };
    }
    // Returns a copy of the count-th item, counted from 1, once that many have come: wait_for(2)
    // gives items_[1] even if a third is there. Items stay in place, so asking again gives the
    // same one. count must be at least 1; nullopt means the limit ran out.
    std::optional<Received> wait_for(std::size_t count, std::chrono::milliseconds limit = 5s) {
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, limit, [&] { return items_.size() >= count; })) return std::nullopt;
        return items_[count - 1];
    }
    std::size_t size() {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Received> items_;
};

// Failures are recorded with ADD_FAILURE because a fatal ASSERT needs a void function. Callers
// have to check for null before using the result.
std::unique_ptr<SingleInstance> start_primary(const fs::path& folder) {
    auto started = SingleInstance::start(kId, {"quorvale"}, "/", folder);
    if (!started) {
        ADD_FAILURE() << started.error();
        return nullptr;
    }
    EXPECT_FALSE(started->handed_over());
    return std::move(started->primary);
}

// argv[0] must be a path, since posix_spawn does not search PATH. A descriptor of -1 leaves that
// stream inherited, and a result of -1 means nothing was started.
pid_t spawn(const std::vector<std::string>& args, int stdout_fd = -1, int stdin_fd = -1) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on the copy, so a pipe opened with O_CLOEXEC reaches the child as
    // this stream and under no other number.
    if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
    if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdin_fd, STDIN_FILENO);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// A normal end gives the exit code, 0 to 255; a signal gives its negated number, so a SIGKILL
// reads as -9. The call reaps the child, so it works once for each pid.
int wait_exit_code(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// Kills and reaps a child the test did not get to end itself.
struct ChildGuard {
    pid_t pid = -1;
    ~ChildGuard() {
        // Skips a failed spawn and a child already reaped. kill with -1 would signal every process
        // this user may signal.
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            wait_exit_code(pid);
        }
    }
};

TEST(SingleInstance, SecondStartHandsItsArgumentsToThePrimary) {
    TempDir dir;
    Inbox inbox;  // outlives the primary that calls into it
    const fs::path folder = dir.path() / "run";
    auto primary = start_primary(folder);
    ASSERT_TRUE(primary);
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // start created the folder itself, with the owner-only mode it demands of an existing one.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Hand-overs that arrive before the callback is set are kept for it.
    auto early = SingleInstance::start(kId, {"quorvale", "--early"}, "/early", folder);
    ASSERT_TRUE(early) << early.error();
    EXPECT_TRUE(early->handed_over());

    primary->set_handover(inbox.callback());
    // Multi-byte text, an empty argument, a quote and a backslash must all survive the JSON
    // encoding unchanged.
    const std::vector<std::string> argv = {"quorvale", "--flag", "Привет мир", "", "a\"b\\c"};
    auto second = SingleInstance::start(kId, argv, "/home/игрок/папка", folder);
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(second->handed_over());

    const auto first = inbox.wait_for(1);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->argv, (std::vector<std::string>{"quorvale", "--early"}));
    EXPECT_EQ(first->cwd, "/early");
    const auto got = inbox.wait_for(2);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->argv, argv);
    EXPECT_EQ(got->cwd, "/home/игрок/папка");
}

// SIGKILL leaves the primary no chance to clean up, so the next start meets its socket file with
// nobody behind it.
TEST(SingleInstance, KilledPrimaryNeverBlocksTheNextStart) {
    TempDir dir;
    Inbox inbox;  // outlives the primary that calls into it
    const fs::path folder = dir.path() / "run";
    int out[2];
    int in[2];
    // Without O_CLOEXEC the helper would inherit in[1], the write end of its own stdin, and could
    // not see that stream close.
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    // The parent closes its copies of the child's ends right after this. Otherwise the read below
    // would not end if the helper died before printing.
    const pid_t child = spawn({QV_SINGLE_INSTANCE_HELPER, "primary", folder.string()}, out[1], in[0]);
    ::close(out[1]);
    ::close(in[0]);
    ChildGuard guard{child};
    ASSERT_GT(child, 0);
    char ready[32] = {};
    const ssize_t n = ::read(out[0], ready, sizeof ready);
    ::close(out[0]);
    ASSERT_EQ(std::string(ready, n > 0 ? static_cast<std::size_t>(n) : 0), "primary\n");

    ::kill(std::exchange(guard.pid, -1), SIGKILL);
    // The guard gave up the pid just before, because this wait reaps the child. It also makes sure
    // the process is gone before the next start.
    EXPECT_EQ(wait_exit_code(child), -SIGKILL);
    ::close(in[1]);
    ASSERT_TRUE(fs::exists(folder / "com.quorvale.launcher.sock"));  // left behind

    auto primary = start_primary(folder);
    ASSERT_TRUE(primary);
    primary->set_handover(inbox.callback());

    // A real second process ends with 0 once it has handed over.
    const pid_t second = spawn({QV_SINGLE_INSTANCE_HELPER, "second", folder.string(), "--x", "y"});
    ASSERT_GT(second, 0);
    // The test thread is blocked here, so the answer must come from the primary's own listener
    // thread.
    EXPECT_EQ(wait_exit_code(second), 0);
    const auto got = inbox.wait_for(1);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->argv, (std::vector<std::string>{"--x", "y"}));
    EXPECT_EQ(got->cwd, "/helper/cwd");
}

TEST(SingleInstance, LockDoesNotPassToChildProcesses) {
    TempDir dir;
    const fs::path folder = dir.path() / "run";
    auto primary = start_primary(folder);
    ASSERT_TRUE(primary);
    // Started while the primary holds its lock, so a descriptor without close-on-exec would be
    // inherited and keep an flock alive after the reset below.
    ChildGuard child{spawn({"/bin/sleep", "30"})};
    ASSERT_GT(child.pid, 0);
    primary.reset();

    // Had the child inherited the lock, this start would wait for an answer.
    auto next = SingleInstance::start(kId, {}, "/", folder, 500ms);
    ASSERT_TRUE(next) << next.error();
    EXPECT_FALSE(next->handed_over());
}

TEST(SingleInstance, UnreachablePrimaryFailsTheSecondStart) {
    TempDir dir;
    const fs::path folder = dir.path() / "run";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    // Someone holds the lock but nobody listens.
    const int held = ::open((folder / "com.quorvale.launcher.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    // flock belongs to the open file description, so this lock shuts out the start below even
    // though both are in one process.
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

    auto started = SingleInstance::start(kId, {"quorvale"}, "/", folder, 300ms);
    ::close(held);
    ASSERT_FALSE(started);
    EXPECT_NE(started.error().find("does not answer"), std::string::npos) << started.error();
}

TEST(SingleInstance, RefusesAnUnsafeFolder) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& folder, const fs::path& base)> prepare;
        const char* error_part;
    };
    // mkdir's mode is narrowed by the umask: with 022, 0770 would become 0750, hence the separate
    // chmod. Each error_part names the expected reason, so a refusal for another cause fails the
    // case.
    const Case cases[] = {
        {"open to others", [](const fs::path& f, const fs::path&) { ::mkdir(f.c_str(), 0755); }, "mode 0755"},
        {"group writable", [](const fs::path& f, const fs::path&) {
             ::mkdir(f.c_str(), 0700);
             ::chmod(f.c_str(), 0770);
         }, "mode 0770"},
        {"a link to a private folder",
         [](const fs::path& f, const fs::path& base) {
             ::mkdir((base / "real").c_str(), 0700);
             // The link's target has mode 0700, so the link itself is the one thing left to
             // refuse.
             fs::create_directory_symlink(base / "real", f);
         },
         "is a link"},
        {"a file", [](const fs::path& f, const fs::path&) { std::ofstream(f) << "x"; }, "is not a folder"},
        {"lock file is a link",
         [](const fs::path& f, const fs::path& base) {
             ::mkdir(f.c_str(), 0700);
             // The target does not exist; an open with O_CREAT that followed the link would create
             // it and succeed.
             fs::create_symlink(base / "target", f / "com.quorvale.launcher.lock");
         },
         "cannot be opened"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path folder = dir.path() / "run";
        c.prepare(folder, dir.path());
        auto started = SingleInstance::start(kId, {}, "/", folder);
        ASSERT_FALSE(started);
        EXPECT_NE(started.error().find(c.error_part), std::string::npos) << started.error();
    }
}

// Connects as a raw client, sends `bytes`, and reports whether an ack came.
bool raw_exchange(const fs::path& socket_path, const std::string& bytes) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The copy stops one byte short of the zeroed array, so the path stays terminated.
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return false;
    }
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char ack = 0;
    // recv gives 1 for an ack and 0 when the listener closes without one. The shutdown before it
    // lets the listener see the end of a short message instead of waiting for more.
    const bool acked = ::recv(fd, &ack, 1, 0) == 1;
    ::close(fd);
    return acked;
}

// Puts the body's length in front as four bytes, highest first: 200 bytes give 00 00 00 c8.
std::string framed(const std::string& body) {
    const auto n = static_cast<std::uint32_t>(body.size());
    return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                       static_cast<char>(n)} +
           body;
}

// A primary that delivers its hand-overs into an inbox.
class SingleInstanceListener : public ::testing::Test {
protected:
    void SetUp() override {
        primary = start_primary(folder);
        ASSERT_TRUE(primary);
        primary->set_handover(inbox.callback());
    }

    // Member order matters: folder is built from dir, and primary, declared last, is destroyed
    // first, while inbox and the scratch folder still exist.
    TempDir dir;
    Inbox inbox;  // outlives the primary that calls into it
    const fs::path folder = dir.path() / "run";
    std::unique_ptr<SingleInstance> primary;
};

TEST_F(SingleInstanceListener, MalformedMessagesAreDroppedAndTheListenerCarriesOn) {
    const fs::path sock = folder / "com.quorvale.launcher.sock";

    // The cut message keeps 4 length bytes and 6 of the 21 it announces. In the last one, 27
    // covers 21 bytes of valid JSON, the NUL, "junk" and the literal's own terminator.
    const std::string bad[] = {
        std::string("\xff\xff\xff\xff", 4),                      // far past the size bound
        framed("{not json"),
        framed(R"({"argv":"quorvale","cwd":"/"})"),
        framed(R"({"argv":["a",1],"cwd":"/"})"),
        framed(R"({"argv":[]})"),
        framed(R"({"argv":[],"cwd":"/"})").substr(0, 10),         // cut short
        framed(std::string("{\"argv\":[],\"cwd\":\"/\"}\0junk", 27)),  // bytes hidden behind a NUL
    };
    for (const auto& bytes : bad) EXPECT_FALSE(raw_exchange(sock, bytes));
    EXPECT_TRUE(raw_exchange(sock, framed(R"({"argv":["ok"],"cwd":"/c"})")));

    const auto got = inbox.wait_for(1);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->argv, (std::vector<std::string>{"ok"}));
    EXPECT_EQ(inbox.size(), 1u);
}

TEST_F(SingleInstanceListener, TricklingClientDoesNotBlockTheNextStart) {

    // A same-user client that announces a message and then sends one byte now and then.
    std::atomic<bool> done{false};
    // Announces 200 bytes but sends at most 60, one every 150 ms, so the message stays unfinished
    // for up to 9 seconds.
    std::thread trickler([&] {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, (folder / "com.quorvale.launcher.sock").c_str(), sizeof addr.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            const std::string prefix = framed(std::string(200, ' ')).substr(0, 4);
            ::send(fd, prefix.data(), prefix.size(), MSG_NOSIGNAL);
            for (int i = 0; i < 60 && !done.load(); ++i) {
                if (::send(fd, " ", 1, MSG_NOSIGNAL) != 1) break;
                std::this_thread::sleep_for(150ms);
            }
        }
        ::close(fd);
    });
    // Gives the trickler time to connect, so that the second start arrives behind it.
    std::this_thread::sleep_for(200ms);

    auto second = SingleInstance::start(kId, {"quorvale", "--second"}, "/", folder);
    // Stop and join come before the first ASSERT: a fatal one returns from the test, and
    // destroying a joinable thread ends the program.
    done.store(true);
    trickler.join();
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(second->handed_over());
    const auto got = inbox.wait_for(1);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->argv, (std::vector<std::string>{"quorvale", "--second"}));
}

TEST_F(SingleInstanceListener, OversizedArgumentListIsCutToFit) {

    const std::vector<std::string> argv(300, std::string(10000, 'a'));  // about 3 MB
    auto second = SingleInstance::start(kId, argv, "/cwd", folder);
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(second->handed_over());
    const auto got = inbox.wait_for(1);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->cwd, "/cwd");
    // More than 50 arguments means at least 510,000 bytes came through; fewer than 300 shows that
    // the list was cut.
    EXPECT_GT(got->argv.size(), 50u);
    EXPECT_LT(got->argv.size(), 300u);
    EXPECT_EQ(got->argv.front(), argv.front());
}

TEST(SingleInstance, DefaultFolderIsPerUser) {
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    // Copied, because the setenv calls below may invalidate the pointer from getenv.
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;

    ::setenv("XDG_RUNTIME_DIR", "/run/user/1000", 1);
    EXPECT_EQ(default_instance_folder(), fs::path("/run/user/1000/quorvale"));
    ::unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(default_instance_folder(), fs::path("/tmp/quorvale-" + std::to_string(::geteuid())));
    ::setenv("XDG_RUNTIME_DIR", "relative", 1);
    // A relative value is treated like an unset one.
    EXPECT_EQ(default_instance_folder(), fs::path("/tmp/quorvale-" + std::to_string(::geteuid())));

    if (saved) {
        ::setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
    } else {
        ::unsetenv("XDG_RUNTIME_DIR");
    }
}

}  // namespace
}  // namespace qv::shell
