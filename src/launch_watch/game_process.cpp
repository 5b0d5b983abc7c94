#include "launch_watch/game_process.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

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

struct SpawnSetup {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attributes{};
    bool actions_ready = false;
    bool attributes_ready = false;
    ~SpawnSetup() {
        if (actions_ready) posix_spawn_file_actions_destroy(&actions);
        if (attributes_ready) posix_spawnattr_destroy(&attributes);
    }
};

}  // namespace

Result<GameProcess> spawn_game(const GameCommand& command) {
    if (has_nul(command.program.native())) return fail("NUL in the program path");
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

    SpawnSetup setup;
    int rc = posix_spawn_file_actions_init(&setup.actions);
    if (rc != 0) return fail(std::strerror(rc));
    setup.actions_ready = true;
    rc = posix_spawnattr_init(&setup.attributes);
    if (rc != 0) return fail(std::strerror(rc));
    setup.attributes_ready = true;

    // Its own session (no terminal of ours), an empty signal mask and default
    // handlers: the launcher may ignore SIGPIPE, the game must not inherit that.
    sigset_t empty, all;
    sigemptyset(&empty);
    sigfillset(&all);
    short flags = POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if ((rc = posix_spawnattr_setflags(&setup.attributes, flags)) != 0 ||
        (rc = posix_spawnattr_setsigmask(&setup.attributes, &empty)) != 0 ||
        (rc = posix_spawnattr_setsigdefault(&setup.attributes, &all)) != 0)
        return fail(std::strerror(rc));

    if (!command.working_dir.empty() &&
        (rc = posix_spawn_file_actions_addchdir_np(&setup.actions, command.working_dir.c_str())) != 0)
        return fail(std::strerror(rc));
    if (command.stdout_fd >= 0 && (rc = posix_spawn_file_actions_adddup2(&setup.actions, command.stdout_fd, 1)) != 0)
        return fail(std::strerror(rc));
    if (command.stderr_fd >= 0 && (rc = posix_spawn_file_actions_adddup2(&setup.actions, command.stderr_fd, 2)) != 0)
        return fail(std::strerror(rc));
    // Only the three standard streams pass, whatever a library opened without
    // close-on-exec.
    if ((rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3)) != 0) return fail(std::strerror(rc));

    pid_t pid = -1;
    rc = posix_spawn(&pid, argv[0], &setup.actions, &setup.attributes, argv.data(), envp.data());
    if (rc != 0) return fail(std::strerror(rc));
    return GameProcess(pid);
}

}  // namespace qv::launch
