#include "launch_watch/game_process.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/paths.hpp"

extern char** environ;

namespace qv::launch {

std::vector<std::string> current_environment() {
    std::vector<std::string> out;
    for (char** entry = environ; entry && *entry; ++entry) out.emplace_back(*entry);
    return out;
}

void remove_environment_variable(std::vector<std::string>& environment, std::string_view name) {
    std::erase_if(environment, [&](const std::string& entry) {
        return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=';
    });
}

void set_environment_variable(std::vector<std::string>& environment, const std::string& name,
                              const std::string& value) {
    remove_environment_variable(environment, name);
    environment.push_back(name + "=" + value);
}

int exit_code_of(int wait_status) {
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) return -WTERMSIG(wait_status);
    return -1;
}

GameProcess::GameProcess(GameProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), code_(std::exchange(other.code_, std::nullopt)) {}

GameProcess& GameProcess::operator=(GameProcess&& other) noexcept {
    pid_ = std::exchange(other.pid_, -1);
    code_ = std::exchange(other.code_, std::nullopt);
    return *this;
}

GameProcess::State GameProcess::poll(int& code) {
    if (code_) {
        code = *code_;
        return State::exited;
    }
    if (pid_ <= 0) return State::failed;
    int status = 0;
    pid_t rc;
    do rc = ::waitpid(pid_, &status, WNOHANG);
    while (rc < 0 && errno == EINTR);
    if (rc < 0) return State::failed;
    if (rc == 0) return State::running;
    code_ = exit_code_of(status);
    code = *code_;
    return State::exited;
}

std::optional<int> GameProcess::wait() {
    if (code_) return code_;
    if (pid_ <= 0) return std::nullopt;
    int status = 0;
    pid_t rc;
    do rc = ::waitpid(pid_, &status, 0);
    while (rc < 0 && errno == EINTR);
    if (rc < 0) return std::nullopt;
    code_ = exit_code_of(status);
    return code_;
}

void GameProcess::kill_and_reap() noexcept {
    if (pid_ <= 0 || code_) return;
    (void)::kill(pid_, SIGKILL);
    (void)wait();
}

namespace {

bool has_nul(const std::string& text) { return text.find('\0') != std::string::npos; }

// Between fork and exec only async-signal-safe calls: the launcher has many
// threads, and any of them may have held a lock at the fork.
[[noreturn]] void exec_child(const GameCommand& command, char* const* argv, char* const* envp, int report_fd) {
    // Default handlers, then an empty mask: the launcher may ignore SIGPIPE
    // or catch SIGTERM, the game must not inherit that.
    struct sigaction reset{};
    reset.sa_handler = SIG_DFL;
    sigemptyset(&reset.sa_mask);
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) (void)::sigaction(signal_number, &reset, nullptr);
    sigset_t empty;
    sigemptyset(&empty);
    (void)::sigprocmask(SIG_SETMASK, &empty, nullptr);
    int error = 0;
    if (::setsid() < 0) error = errno;
    if (!error && command.umask >= 0) ::umask(static_cast<mode_t>(command.umask));
    if (!error && !command.working_dir.empty() && ::chdir(command.working_dir.c_str()) != 0) error = errno;
    if (!error && command.stdout_fd >= 0 && ::dup2(command.stdout_fd, 1) < 0) error = errno;
    if (!error && command.stderr_fd >= 0 && ::dup2(command.stderr_fd, 2) < 0) error = errno;
    // Only the three standard streams pass, whatever a library opened without
    // close-on-exec; the report pipe closes with the exec as well.
    if (!error && ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) error = errno;
    if (!error) {
        ::execve(argv[0], argv, envp);
        error = errno;
    }
    ssize_t n;
    do n = ::write(report_fd, &error, sizeof error);
    while (n < 0 && errno == EINTR);
    ::_exit(127);
}

}  // namespace

Result<GameProcess> spawn_game(const GameCommand& command) {
    if (has_nul(command.program.native())) return fail("NUL in the program path");
    if (has_nul(command.working_dir.native())) return fail("NUL in the working folder");
    std::vector<std::string> argv_text;
    argv_text.push_back(command.program.native());
    for (const auto& argument : command.arguments) {
        if (has_nul(argument)) return fail("NUL in an argument");
        argv_text.push_back(argument);
    }
    for (const auto& entry : command.environment)
        if (has_nul(entry)) return fail("NUL in the environment");
    std::vector<char*> argv, envp;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = command.environment;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    // The child tells why it could not start through a pipe that its exec closes.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return fail(std::strerror(errno));
    platform::UniqueFd report_read(report[0]), report_write(report[1]);

    // No handler of ours may run in the child before it has reset them.
    sigset_t all, previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = ::fork();
    if (pid == 0) exec_child(command, argv.data(), envp.data(), report_write.get());
    const int fork_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0) return fail(std::strerror(fork_error));
    report_write = platform::UniqueFd();

    int child_error = 0;
    ssize_t n;
    do n = ::read(report_read.get(), &child_error, sizeof child_error);
    while (n < 0 && errno == EINTR);
    if (n > 0) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return fail(std::strerror(child_error));
    }
    return GameProcess(pid);
}

}  // namespace qv::launch
