#pragma once
// Real processes for the self-update tests: starting the test host and small
// shell scripts, waiting for them, and an ended-but-unreaped process.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "scratch.hpp"
#include "platform/process.hpp"

namespace qv::test {

inline std::filesystem::path update_test_host() { return QV_UPDATE_TEST_HOST; }

inline void write_executable(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    std::filesystem::permissions(path, std::filesystem::perms(0755));
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

inline bool is_executable(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && (info.st_mode & S_IXUSR) != 0;
}

// Polls until `done` holds or the limit passes; the limit only guards
// against a hang.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

inline char process_state(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? '\0' : text[close + 2];
}

inline bool process_gone(pid_t pid) {
    const char state = process_state(pid);
    return state == '\0' || state == 'Z' || state == 'X';
}

struct Started {
    pid_t pid = -1;
    // Waits for the exit code (-signal for a signal death); kills it after
    // the guard limit.
    int wait() {
        int status = 0;
        const bool ended = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
        if (!ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1000;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }
};

inline Started start(std::vector<std::string> argv,
                     std::vector<std::pair<std::string, std::optional<std::string>>> env = {},
                     std::optional<std::filesystem::path> cwd = std::nullopt) {
    platform::ProcessSpec spec;
    spec.program = argv.front();
    spec.argv = std::move(argv);
    spec.env = platform::current_environment();
    for (const auto& [name, value] : env) spec.env = platform::environment_with(std::move(spec.env), name, value);
    spec.cwd = std::move(cwd);
    auto pid = platform::spawn_process(spec);
    return {pid.ok() ? pid.value() : -1};
}

// A child that has exited and that nobody has collected yet.
class Zombie {
public:
    Zombie() : child_(start({"/bin/true"})) {
        eventually([&] { return process_state(child_.pid) == 'Z'; });
    }
    ~Zombie() { child_.wait(); }
    Zombie(const Zombie&) = delete;
    Zombie& operator=(const Zombie&) = delete;
    pid_t pid() const { return child_.pid; }

private:
    Started child_;
};

}  // namespace qv::test
