#include "diagnostics/checks.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "diagnostics/redact.hpp"
#include "pack/audit.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "support/settings.hpp"

extern char** environ;

namespace qv::diagnostics {
namespace {

using platform::UniqueFd;

// What one stream's reader collected; shared with the thread, which may
// outlive the check when a program left behind keeps the pipe open.
struct StreamCapture {
    std::mutex mutex;
    std::condition_variable done_cv;
    std::string kept;
    bool done = false;
};

void read_stream(int fd, std::size_t keep, const std::shared_ptr<StreamCapture>& capture) {
    UniqueFd owned(fd);
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(owned.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard lock(capture->mutex);
        const std::size_t room = keep - std::min(keep, capture->kept.size());
        capture->kept.append(buffer, std::min(room, static_cast<std::size_t>(n)));
    }
    std::lock_guard lock(capture->mutex);
    capture->done = true;
    capture->done_cv.notify_all();
}

std::vector<std::string> child_environment(const std::vector<std::string>& unset) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        const std::string_view name = entry.substr(0, entry.find('='));
        if (std::find(unset.begin(), unset.end(), name) != unset.end()) continue;
        env.emplace_back(entry);
    }
    return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (auto& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

void kill_group(pid_t pid) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
}

void reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

struct Pipe {
    UniqueFd read_end;
    UniqueFd write_end;
};

bool make_pipe(Pipe& pipe) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    pipe.read_end.reset(fds[0]);
    pipe.write_end.reset(fds[1]);
    return true;
}

// Starts the program in a process group of its own with the null device as
// input and the two pipes as output. The pid, or -1.
pid_t start(CheckCommand& command, const Pipe& out, const Pipe& err) {
    std::vector<std::string> argv;
    argv.push_back(command.program);
    for (auto& a : command.args) argv.push_back(a);
    for (const auto& a : argv)
        if (a.find('\0') != std::string::npos || argv[0].empty()) return -1;
    std::vector<std::string> env = child_environment(command.unset_env);
    auto argv_ptrs = pointers(argv);
    auto env_ptrs = pointers(env);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.write_end.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, err.write_end.get(), 2);
    posix_spawnattr_t attr;
    platform::init_spawn_attributes(attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv_ptrs[0], &actions, &attr, argv_ptrs.data(), env_ptrs.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Waits for a reader until the deadline; its bytes, or nothing when it is
// still blocked on a pipe that something left behind holds open.
std::string collect(const std::shared_ptr<StreamCapture>& capture, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(capture->mutex);
    capture->done_cv.wait_until(lock, deadline, [&] { return capture->done; });
    return capture->done ? capture->kept : std::string();
}

std::string read_small_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string text;
    char buffer[4096];
    while (in && text.size() < 65536) {
        in.read(buffer, sizeof buffer);
        text.append(buffer, static_cast<std::size_t>(in.gcount()));
    }
    return text;
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r')) text.pop_back();
    return text;
}

// os-release's value of `key`, quotes removed.
std::string os_release_value(const std::string& text, std::string_view key) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind(std::string(key) + "=", 0) != 0) continue;
        std::string value = line.substr(key.size() + 1);
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        return value;
    }
    return {};
}

// MemTotal and MemAvailable of /proc/meminfo, as the file gives them.
std::string meminfo_lines() {
    std::istringstream lines(read_small_file("/proc/meminfo"));
    std::string line;
    std::string out;
    while (std::getline(lines, line)) {
        if (line.rfind("MemTotal:", 0) == 0 || line.rfind("MemAvailable:", 0) == 0) out += line + "\n";
    }
    return out;
}

// One block per DRM card: the driver, the PCI vendor and device, and the
// modes of its connected outputs.
std::string drm_devices() {
    namespace fs = std::filesystem;
    std::string out;
    std::error_code ec;
    std::vector<fs::path> cards;
    for (fs::directory_iterator it("/sys/class/drm", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind("card", 0) == 0 && name.find('-') == std::string::npos) cards.push_back(it->path());
    }
    std::sort(cards.begin(), cards.end());
    for (const auto& card : cards) {
        out += "Card: " + card.filename().string() + "\n";
        std::error_code link_ec;
        const fs::path driver = fs::read_symlink(card / "device" / "driver", link_ec);
        out += "Driver: " + (link_ec ? std::string("-") : driver.filename().string()) + "\n";
        out += "Vendor: " + trimmed(read_small_file(card / "device" / "vendor")) + "\n";
        out += "Device: " + trimmed(read_small_file(card / "device" / "device")) + "\n";
        std::vector<fs::path> outputs;
        std::error_code list_ec;
        for (fs::directory_iterator it(card, list_ec), end; !list_ec && it != end; it.increment(list_ec)) {
            if (it->path().filename().string().rfind(card.filename().string() + "-", 0) == 0) outputs.push_back(it->path());
        }
        std::sort(outputs.begin(), outputs.end());
        for (const auto& output : outputs) {
            if (trimmed(read_small_file(output / "status")) != "connected") continue;
            std::string modes = trimmed(read_small_file(output / "modes"));
            const std::string first = modes.substr(0, modes.find('\n'));
            out += "Output: " + output.filename().string() + " " + first + "\n";
        }
    }
    if (cards.empty()) out += "DRM: -\n";
    return out;
}

std::string format_address(const sockaddr* address) {
    char host[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        ::inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
        return std::string(host) + ":" + std::to_string(ntohs(v4->sin_port));
    }
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(v6->sin6_port));
}

bool tcp_connects(const addrinfo& address, std::chrono::milliseconds timeout) {
    UniqueFd fd(::socket(address.ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return false;
    if (::connect(fd.get(), address.ai_addr, address.ai_addrlen) == 0) return true;
    if (errno != EINPROGRESS) return false;
    pollfd p{fd.get(), POLLOUT, 0};
    int rc;
    do {
        rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (rc < 0 && errno == EINTR);
    if (rc <= 0) return false;
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return false;
    return error == 0;
}

std::string host_of(std::string_view address) {
    auto scheme = address.find("://");
    if (scheme != std::string_view::npos) address.remove_prefix(scheme + 3);
    address = address.substr(0, address.find('/'));
    return std::string(address.substr(0, address.find(':')));
}

}  // namespace

std::string run_timed_check(CheckCommand command, const CheckLimits& limits) {
    Pipe out;
    Pipe err;
    if (!make_pipe(out) || !make_pipe(err)) return std::string(kCheckUnavailableText);
    const pid_t pid = start(command, out, err);
    out.write_end.reset();
    err.write_end.reset();
    if (pid < 0) return std::string(kCheckUnavailableText);

    auto out_capture = std::make_shared<StreamCapture>();
    auto err_capture = std::make_shared<StreamCapture>();
    try {
        std::thread(read_stream, out.read_end.release(), limits.kept_per_stream, out_capture).detach();
        std::thread(read_stream, err.read_end.release(), limits.kept_per_stream, err_capture).detach();
    } catch (...) {
        kill_group(pid);
        reap(pid);
        throw;
    }

    const auto started = std::chrono::steady_clock::now();
    for (;;) {
        // Asked without reaping: the unreaped child keeps its group's id from
        // being reused until the leftovers below are gone.
        siginfo_t info{};
        const int asked = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if (asked == 0 && info.si_pid == pid) break;
        // A failed question stops the program below like a finished one.
        if (asked < 0 && errno != EINTR) break;
        if (std::chrono::steady_clock::now() - started <= limits.time_limit) {
            std::this_thread::sleep_for(limits.poll_interval);
            continue;
        }
        kill_group(pid);
        reap(pid);
        return std::string(kCheckTimedOutText);
    }
    // Helpers the program left behind in its group would keep the pipes open.
    kill_group(pid);
    reap(pid);
    const auto deadline = started + limits.time_limit + std::chrono::seconds(1);
    std::string bytes = collect(out_capture, deadline);
    bytes += collect(err_capture, deadline);
    return redact_text(pack::display_text(bytes));
}

std::string system_info() {
    std::string text;
    const std::string os_release = read_small_file("/etc/os-release");
    text += "Caption: " + os_release_value(os_release, "PRETTY_NAME") + "\n";
    utsname names{};
    if (::uname(&names) == 0) text += "Version: " + std::string(names.release) + " " + names.machine + "\n";
    text += meminfo_lines();
    text += "\n" + run_timed_check({"lscpu", {}, {}}) + "\n";
    text += "\n" + drm_devices();
    text += "\n" + run_timed_check({"df", {"-l", "-B1", "-x", "tmpfs", "-x", "devtmpfs", "-x", "squashfs", "-x", "overlay",
                                          "--output=target,size,avail"}, {}}) + "\n";
    return redact_text(text);
}

std::vector<NetworkTarget> default_network_targets() {
    return {
        {std::string(settings::kGameServerHost), 25565},
        {host_of(settings::account_service_base()), 443},
        {std::string(settings::kContentDeliveryHost), 443},
    };
}

std::string check_network(const std::vector<NetworkTarget>& targets, std::chrono::milliseconds connect_timeout) {
    std::string text;
    for (const auto& target : targets) {
        text += target.host + ":" + std::to_string(target.port) + ": ";
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        const std::string port = std::to_string(target.port);
        if (::getaddrinfo(target.host.c_str(), port.c_str(), &hints, &found) != 0 || !found) {
            text += "DNS недоступен\n";
            continue;
        }
        std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
        std::vector<const addrinfo*> kept;
        for (const addrinfo* a = found; a && kept.size() < 3; a = a->ai_next) {
            if (a->ai_family == AF_INET || a->ai_family == AF_INET6) kept.push_back(a);
        }
        text += "DNS [";
        for (std::size_t i = 0; i < kept.size(); ++i) text += (i ? ", " : "") + format_address(kept[i]->ai_addr);
        text += "]; ";
        const bool reached =
            std::any_of(kept.begin(), kept.end(), [&](const addrinfo* a) { return tcp_connects(*a, connect_timeout); });
        text += reached ? "TCP доступен\n" : "TCP недоступен\n";
    }
    return text;
}

std::string java_version_check() {
    return run_timed_check({std::string(kJavaCommand), {"-version"}, {"JAVA_TOOL_OPTIONS", "_JAVA_OPTIONS", "JDK_JAVA_OPTIONS", "CLASSPATH"}});
}

}  // namespace qv::diagnostics
