#pragma once
// The game's Java process: started without a shell in a session of its own,
// inheriting only the three standard streams (and, when asked, a file-creation
// mask of its own), and waited for by its id.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/result.hpp"

namespace qv::launch {

struct GameCommand {
    std::filesystem::path program;
    std::vector<std::string> arguments;  // after the program
    std::filesystem::path working_dir;
    std::vector<std::string> environment;  // "NAME=value"
    int stdout_fd = -1;                    // -1: inherited
    int stderr_fd = -1;
    // The child's file-creation mask; -1 keeps the launcher's. The launcher's
    // own mask is never touched.
    int umask = -1;
};

// The exit code as the launch reports it: the code of a normal exit, or the
// negated signal number when a signal ended the process.
int exit_code_of(int wait_status);

class GameProcess {
public:
    GameProcess() = default;
    explicit GameProcess(pid_t pid) : pid_(pid) {}
    GameProcess(GameProcess&& other) noexcept;
    GameProcess& operator=(GameProcess&& other) noexcept;
    GameProcess(const GameProcess&) = delete;
    GameProcess& operator=(const GameProcess&) = delete;
    // An unreaped child is left running; nothing here ever kills the game.
    ~GameProcess() = default;

    pid_t pid() const noexcept { return pid_; }

    enum class State { running, exited, failed };
    // Asks without waiting; `code` is set once it has exited.
    State poll(int& code);
    // Waits until it ends; nullopt when waiting failed.
    std::optional<int> wait();
    // SIGKILL to the process, then a wait; both failures ignored.
    void kill_and_reap() noexcept;

private:
    pid_t pid_ = -1;
    std::optional<int> code_;
};

// Starts the command. Fails with the system's text; an argument or variable
// holding a NUL byte is refused, as it would be cut short.
Result<GameProcess> spawn_game(const GameCommand& command);

}  // namespace qv::launch
