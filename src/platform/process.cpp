#include "platform/process.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/paths.hpp"

extern char** environ;

namespace qv::platform {

std::vector<std::string> current_environment() {
    std::vector<std::string> env;
    for (char** entry = environ; entry && *entry; ++entry) env.emplace_back(*entry);
    return env;
}

std::vector<std::string> environment_with(std::vector<std::string> env, std::string_view name,
                                          const std::optional<std::string_view>& value) {
    std::erase_if(env, [&](const std::string& entry) {
        return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=';
    });
    if (value) env.push_back(std::string(name) + "=" + std::string(*value));
    return env;
}

namespace {

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

void reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Where exec looks for the program: the program itself, or each PATH entry
// joined with its name, as execvp would try them.
std::vector<std::string> exec_candidates(const ProcessSpec& spec) {
    const std::string& program = spec.program.native();
    if (!spec.search_path || program.find('/') != std::string::npos) return {program};
    const char* path = ::getenv("PATH");
    std::string_view dirs = path ? path : "/bin:/usr/bin";
    std::vector<std::string> out;
    for (;;) {
        const auto colon = dirs.find(':');
        const std::string_view dir = dirs.substr(0, colon);
        out.push_back(dir.empty() ? program : std::string(dir) + "/" + program);
        if (colon == std::string_view::npos) break;
        dirs.remove_prefix(colon + 1);
    }
    return out;
}

// Everything the child needs, made before the fork: after it only
// async-signal-safe calls may run, as another thread may have held a lock
// (the allocator's among them) at that moment.
struct ChildPlan {
    std::vector<const char*> candidates;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const char* cwd = nullptr;
    ProcessGroup group = ProcessGroup::inherit;
    int umask = -1;
    int streams[3] = {-1, -1, -1};  // descriptors to pass in; -1 inherits
    int report_fd = -1;
};

bool retry_next_candidate(int error) {
    return error == ENOENT || error == ENOTDIR || error == EACCES || error == ESTALE || error == ENODEV ||
           error == ETIMEDOUT;
}

[[noreturn]] void exec_child(const ChildPlan& plan) {
    // Default handlers: the launcher ignores SIGPIPE and catches others, the
    // child must not inherit that (ignored signals survive an exec).
    struct sigaction reset{};
    reset.sa_handler = SIG_DFL;
    sigemptyset(&reset.sa_mask);
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) (void)::sigaction(signal_number, &reset, nullptr);
    int error = 0;
    if (plan.group == ProcessGroup::own_session && ::setsid() < 0) error = errno;
    if (!error && plan.group == ProcessGroup::own_group && ::setpgid(0, 0) != 0) error = errno;
    if (!error && plan.umask >= 0) ::umask(static_cast<mode_t>(plan.umask));
    if (!error && plan.cwd && ::chdir(plan.cwd) != 0) error = errno;
    // A source that is itself a standard stream moves out of the way first,
    // so no dup2 below overwrites another's source or keeps close-on-exec.
    int streams[3] = {plan.streams[0], plan.streams[1], plan.streams[2]};
    for (int slot = 0; slot < 3 && !error; ++slot)
        if (streams[slot] >= 0 && streams[slot] < 3 && (streams[slot] = ::fcntl(streams[slot], F_DUPFD_CLOEXEC, 3)) < 0)
            error = errno;
    for (int slot = 0; slot < 3 && !error; ++slot)
        if (streams[slot] >= 0 && ::dup2(streams[slot], slot) < 0) error = errno;
    // Only the three standard streams pass, whatever a library opened without
    // close-on-exec; the report pipe closes with the exec as well.
    if (!error && ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) error = errno;
    if (!error) {
        sigset_t empty;
        sigemptyset(&empty);
        (void)::pthread_sigmask(SIG_SETMASK, &empty, nullptr);
        bool denied = false;
        for (const char* candidate : plan.candidates) {
            ::execve(candidate, plan.argv, plan.envp);
            error = errno;
            if (error == EACCES) denied = true;
            if (!retry_next_candidate(error)) break;
        }
        if (denied && retry_next_candidate(error)) error = EACCES;
    }
    ssize_t n;
    do n = ::write(plan.report_fd, &error, sizeof error);
    while (n < 0 && errno == EINTR);
    ::_exit(127);
}

// exec takes the texts as mutable for historical reasons only; it never writes them.
std::vector<char*> pointers(const std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (const auto& text : texts) out.push_back(const_cast<char*>(text.c_str()));
    out.push_back(nullptr);
    return out;
}

}  // namespace

Result<pid_t> spawn_process(const ProcessSpec& spec) {
    if (spec.program.empty() || spec.argv.empty()) return fail(std::strerror(EINVAL));
    if (has_nul(spec.program.native())) return fail("NUL in the program path");
    for (const auto& text : spec.argv)
        if (has_nul(text)) return fail("NUL in an argument");
    for (const auto& text : spec.env)
        if (has_nul(text)) return fail("NUL in the environment");
    if (spec.cwd && has_nul(spec.cwd->native())) return fail("NUL in the working folder");

    const auto argv = pointers(spec.argv);
    const auto envp = pointers(spec.env);
    const auto candidates = exec_candidates(spec);

    ChildPlan plan;
    for (const auto& candidate : candidates) plan.candidates.push_back(candidate.c_str());
    plan.argv = argv.data();
    plan.envp = envp.data();
    plan.cwd = spec.cwd ? spec.cwd->c_str() : nullptr;
    plan.group = spec.group;
    plan.umask = spec.umask;

    UniqueFd null_device;
    const int wanted[3] = {spec.stdin_fd, spec.stdout_fd, spec.stderr_fd};
    for (int slot = 0; slot < 3; ++slot) {
        if (wanted[slot] == kNullStream && !null_device.valid()) {
            null_device.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
            if (!null_device.valid()) return fail(std::strerror(errno));
        }
        plan.streams[slot] = wanted[slot] == kNullStream ? null_device.get() : wanted[slot] >= 0 ? wanted[slot] : -1;
    }

    // The child tells why it could not start through a pipe that its exec closes.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return fail(std::strerror(errno));
    UniqueFd report_read(report[0]), report_write(report[1]);
    plan.report_fd = report_write.get();

    // No handler of ours may run in the child before it has reset them.
    sigset_t all, previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = ::fork();
    if (pid == 0) exec_child(plan);
    const int fork_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0) return fail(std::strerror(fork_error));
    report_write.reset();

    int child_error = 0;
    ssize_t n;
    do n = ::read(report_read.get(), &child_error, sizeof child_error);
    while (n < 0 && errno == EINTR);
    if (n > 0) {
        reap(pid);
        return fail(std::strerror(child_error));
    }
    return pid;
}

Result<void> spawn_detached(const std::vector<std::string>& argv) {
    if (argv.empty() || argv[0].empty()) return fail(std::strerror(EINVAL));
    ProcessSpec spec;
    spec.program = argv[0];
    spec.search_path = true;
    spec.argv = argv;
    spec.env = current_environment();
    // What the program (and whatever it starts in turn) prints is not ours to
    // show in the launcher's terminal, and it must not read our input.
    spec.group = ProcessGroup::own_session;
    const pid_t pid = TRY(spawn_process(spec));
    std::thread([pid] { reap(pid); }).detach();
    return {};
}

namespace {

// What one stream's reader collected; shared with the thread, which may
// outlive the run when a program left behind keeps the pipe open.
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

// Waits for a reader until the deadline; its bytes, or nothing when it is
// still blocked on a pipe that something left behind holds open.
std::string collect(const std::shared_ptr<StreamCapture>& capture, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(capture->mutex);
    capture->done_cv.wait_until(lock, deadline, [&] { return capture->done; });
    return capture->done ? capture->kept : std::string();
}

void kill_group(pid_t pid) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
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

}  // namespace

Captured run_captured(ProcessSpec spec, const CaptureLimits& limits) {
    Pipe out;
    Pipe err;
    if (!make_pipe(out) || !make_pipe(err)) return {};
    spec.group = ProcessGroup::own_group;
    spec.stdin_fd = kNullStream;
    spec.stdout_fd = out.write_end.get();
    spec.stderr_fd = err.write_end.get();
    const auto started_process = spawn_process(spec);
    out.write_end.reset();
    err.write_end.reset();
    if (!started_process) return {};
    const pid_t pid = *started_process;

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
        Captured timed_out;
        timed_out.outcome = Captured::Outcome::timed_out;
        return timed_out;
    }
    // Helpers the program left behind in its group would keep the pipes open.
    kill_group(pid);
    reap(pid);
    const auto deadline = started + limits.time_limit + std::chrono::seconds(1);
    Captured finished;
    finished.outcome = Captured::Outcome::finished;
    finished.out = collect(out_capture, deadline);
    finished.err = collect(err_capture, deadline);
    return finished;
}

}  // namespace qv::platform
