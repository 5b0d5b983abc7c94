/*
 * Starts the game as a child process and reduces its wait status to one exit code. The object from
 * spawn_game holds the child's id until poll or wait reaps it and stores the code. After that both
 * answer from the stored code, and kill_and_reap does nothing. Moving hands over id and code and
 * leaves the source empty.
 */
#include "launch_watch/game_process.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/process.hpp"

namespace qv::launch {

int exit_code_of(int wait_status) {
    // An exit with code 3 gives 3, while death by SIGKILL gives -9.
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
    // waitpid takes 0 or -1 as a whole set of children, so an empty object must stop here.
    if (pid_ <= 0) return State::failed;
    int status = 0;
    pid_t rc;
    do rc = ::waitpid(pid_, &status, WNOHANG);
    while (rc < 0 && errno == EINTR);
    if (rc < 0) return State::failed;
    // With WNOHANG, 0 means the child exists but has not ended.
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
    // Once reaped, the id may belong to another process, and kill with -1 would signal every
    // process it may reach.
    if (pid_ <= 0 || code_) return;
    (void)::kill(pid_, SIGKILL);
    (void)wait();
}

Result<GameProcess> spawn_game(const GameCommand& command) {
    platform::ProcessSpec spec;
    spec.program = command.program;
    spec.argv.reserve(command.arguments.size() + 1);
    // By convention argv[0] is the program itself, hence the extra reserved slot.
    spec.argv.push_back(command.program.native());
    spec.argv.insert(spec.argv.end(), command.arguments.begin(), command.arguments.end());
    spec.env = command.environment;
    if (!command.working_dir.empty()) spec.cwd = command.working_dir;
    spec.group = platform::ProcessGroup::own_session;
    spec.stdin_fd = platform::kInheritStream;
    spec.stdout_fd = command.stdout_fd >= 0 ? command.stdout_fd : platform::kInheritStream;
    spec.stderr_fd = command.stderr_fd >= 0 ? command.stderr_fd : platform::kInheritStream;
    spec.umask = command.umask;
    return GameProcess(TRY(platform::spawn_process(spec)));
}

}  // namespace qv::launch
