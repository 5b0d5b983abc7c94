/*
 * Swaps the launcher's executable for a staged one, waits for the new one to confirm that it
 * started, and puts the old one back when it does not. `run_update_helper` reads and checks the
 * job, then `Helper::run` goes through the protected part and hands a failure to `recover`. Two
 * flags and a child pid in `Helper` say how far the swap got, and `recover` undoes just that much.
 * Before the backup is copied back, a record is written beside it; while that record exists, the
 * next helper or launcher start can finish the copy through `finish_restore`.
 */
#include "update/helper.hpp"

#include "update/install.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "support/atomic_file.hpp"
#include "support/crypto.hpp"
#include "support/file_io.hpp"
#include "support/json_strict.hpp"
#include "support/result.hpp"
#include "update/release_check.hpp"
#include "update/update_paths.hpp"

namespace qv::update {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t kBlock = 65536;
// One MiB (1048576 bytes), the limit for both the job file and the restore record.
constexpr std::size_t kMaxJobBytes = 1 << 20;

using Job = UpdateJob;

std::string system_text(int error) { return std::strerror(error); }

// Gives nothing unless all eight fields are present with the right type, so the rest of the helper
// never sees a half-filled job.
std::optional<Job> read_job(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text;
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad() || text.size() > kMaxJobBytes) return std::nullopt;
    JsonLimits limits;
    limits.max_depth = 2;
    limits.max_bytes = kMaxJobBytes;
    auto parsed = parse_json_strict(text, limits);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const auto& object = parsed.value();

    Job job;
    const auto backup = get_string(object, "backup");
    const auto cwd = get_string(object, "cwd");
    const auto health = get_string(object, "health");
    const auto pid = get_u64(object, "pid");
    const auto sha256 = get_string(object, "sha256");
    const auto staged = get_string(object, "staged");
    const auto target = get_string(object, "target");
    const auto version = get_string(object, "version");
    if (!backup || !cwd || !health || !pid || !sha256 || !staged || !target || !version) return std::nullopt;
    // Refused rather than cut to 32 bits: 4294967297 would otherwise become pid 1 and the helper
    // would wait for the wrong process.
    if (*pid > UINT32_MAX) return std::nullopt;
    job.backup = *backup;
    job.cwd = *cwd;
    job.health = *health;
    job.pid = static_cast<std::uint32_t>(*pid);
    job.sha256 = *sha256;
    job.staged = *staged;
    job.target = *target;
    job.version = *version;
    return job;
}

// Works on the text of the path and follows no links: "/opt/q/x/../app" becomes "/opt/q/app". A
// failure gives an empty path, which `paths_expected` refuses.
std::filesystem::path full_path(const std::filesystem::path& path) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(path, ec);
    if (ec) return {};
    return absolute.lexically_normal();
}

// All four files must sit directly in the target's folder, each under its own
// name. Folders compare exactly: Linux file names are case-sensitive.
bool paths_expected(Job& job, std::filesystem::path& base) {
    // The job's paths are replaced in place, so all later steps use the same absolute paths that
    // were checked here.
    job.target = full_path(job.target);
    job.staged = full_path(job.staged);
    job.backup = full_path(job.backup);
    job.health = full_path(job.health);
    base = job.target.parent_path();
    const std::array<const std::filesystem::path*, 4> all = {&job.target, &job.staged, &job.backup, &job.health};
    for (const auto* path : all) {
        // A path ending in a slash has no file name and is refused, as is one in a subfolder or a
        // parent folder.
        if (path->empty() || !path->has_filename() || path->parent_path() != base) return false;
    }
    // Compares each of the six pairs once. With two equal names, one step would overwrite a file
    // that another still needs, such as the backup landing on the staged file.
    for (std::size_t i = 0; i < all.size(); ++i)
        for (std::size_t j = i + 1; j < all.size(); ++j)
            if (*all[i] == *all[j]) return false;
    return !base.empty();
}

// Follows links, so a dangling link counts as absent, and so does a path that cannot be examined.
bool file_exists(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

void write_log(const std::filesystem::path& path, const std::string& line) {
    // Truncates, so the log holds the latest result alone. A log that cannot be opened is skipped
    // without changing the outcome.
    platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.valid()) return;
    (void)write_all(fd.get(), line + "\n");
}

// A zombie counts as ended: the launcher is gone once it has exited, whether
// or not its parent has collected it.
bool proc_state_ended(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    if (!in) return true;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name sits in parentheses and may itself contain spaces or a ")", so the last one
    // is searched for. In "42 (a) b) S 1" the state is the S two characters after it.
    const auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) return true;
    const char state = text[close + 2];
    return state == 'Z' || state == 'X';
}

// True when the process is gone (or never existed) within `limit`.
bool wait_for_exit(std::uint32_t id, milliseconds limit) {
    // Neither 0 nor a number above INT_MAX can name a single process as a positive `pid_t`, so
    // there is nothing to wait for.
    if (id == 0 || id > static_cast<std::uint32_t>(INT_MAX)) return true;
    const auto pid = static_cast<pid_t>(id);
    const auto deadline = Clock::now() + limit;
    // The descriptor stays bound to this one process, so a later process that gets the same pid
    // cannot be mistaken for it. Errors other than ESRCH lead to the /proc loop below.
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) {
        platform::UniqueFd owned(fd);
        for (;;) {
            // Worked out again on each round, so interruptions by signals do not lengthen the
            // wait.
            const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
            pollfd entry{owned.get(), POLLIN, 0};
            // Clamped at zero because `poll` takes a negative timeout as "wait without end".
            const int rc = ::poll(&entry, 1, static_cast<int>(std::max<long long>(left, 0)));
            if (rc > 0) return true;  // readable once the process has exited
            if (rc < 0 && errno == EINTR) continue;
            if (rc < 0) break;  // fall back to watching /proc
            return false;
        }
    } else if (errno == ESRCH) {
        return true;
    }
    for (;;) {
        // Looked at before the deadline, so even a limit of zero gets one real check.
        if (proc_state_ended(pid)) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(milliseconds(20));
    }
}

// True when our child has ended (and is now reaped).
bool child_ended(pid_t pid) {
    int status = 0;
    for (;;) {
        const pid_t rc = ::waitpid(pid, &status, WNOHANG);
        if (rc < 0 && errno == EINTR) continue;
        // While the child runs, `waitpid` gives 0 and this is false. An error, such as no such
        // child, counts as ended. After a true result the pid may belong to another process, so it
        // must not be signalled again.
        return rc == pid || rc < 0;
    }
}

// Reads from the descriptor's current position to the end, so it expects a freshly opened file.
// Working on the descriptor ties the digest to that file and not to whatever the name points at
// later.
Result<std::string> hash_fd(int fd) {
    Sha256 hasher;
    std::vector<std::uint8_t> buffer(kBlock);
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail("Cannot read the staged file: " + system_text(errno));
        if (n == 0) break;
        hasher.update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
    }
    return to_hex_lower(hasher.finish());
}

// For "/opt/q/app", pid 4321 and n 0 this gives "/opt/q/.app.tmp-4321-0". Staying in the same
// folder lets the final rename replace the file in one step, and the pid lets `copy_owner` find
// out whose copy it is.
std::filesystem::path copy_temp_name(const std::filesystem::path& to, pid_t pid, unsigned n) {
    return to.parent_path() /
           ("." + to.filename().string() + ".tmp-" + std::to_string(pid) + "-" + std::to_string(n));
}

// The pid in ".<name>.tmp-<pid>-<n>", when `file` is such a copy of `name`.
std::optional<pid_t> copy_owner(std::string_view file, const std::string& name) {
    const std::string prefix = "." + name + ".tmp-";
    if (!file.starts_with(prefix)) return std::nullopt;
    // Traced for ".app.tmp-4321-0" and "app": "4321-0" is left, the dash is at 4, and the result
    // is 4321.
    file.remove_prefix(prefix.size());
    const auto dash = file.find('-');
    if (dash == 0 || dash == std::string_view::npos || dash + 1 == file.size()) return std::nullopt;
    const std::string_view pid_text = file.substr(0, dash);
    const std::string_view count = file.substr(dash + 1);
    auto digits = [](std::string_view text) {
        // Ten digits at most keep `stoll` from overflowing: 9999999999 still fits a long long and
        // is then refused for being above INT_MAX. A second dash in the count fails the digit test
        // too.
        return text.find_first_not_of("0123456789") == std::string_view::npos && text.size() <= 10;
    };
    if (!digits(pid_text) || !digits(count)) return std::nullopt;
    const long long pid = std::stoll(std::string(pid_text));
    if (pid > INT_MAX) return std::nullopt;
    return static_cast<pid_t>(pid);
}

// Copies `from` over `to` through a new file beside `to` and a rename, so `to`
// is never half written and a running executable at `to` is never written
// into. The copy keeps the permission bits of `from`.
Result<void> copy_via_temp(const std::filesystem::path& from, const std::filesystem::path& to,
                           const std::function<void(std::string_view)>& step) {
    const std::string what = "Cannot copy " + from.string() + " to " + to.string() + ": ";
    platform::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.valid()) return fail(what + system_text(errno));
    struct stat info {};
    if (::fstat(in.get(), &info) != 0) return fail(what + system_text(errno));

    static std::atomic<unsigned> counter{0};
    const auto temp = copy_temp_name(to, ::getpid(), counter++);
    // O_EXCL refuses a name that already exists, so no other file is written into. The copy stays
    // private to its owner until the final permission bits are set.
    platform::UniqueFd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!out.valid()) return fail(what + system_text(errno));
    step("copy created");
    // Takes the error as an argument, so it is read from `errno` before the close and the unlink
    // can change it.
    auto abandon = [&](int error) {
        out.reset();
        ::unlink(temp.c_str());
        return fail(what + system_text(error));
    };
    std::vector<char> buffer(kBlock);
    bool begun = false;
    for (;;) {
        const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return abandon(errno);
        if (n == 0) break;
        if (const int error = write_all(out.get(), buffer.data(), static_cast<std::size_t>(n))) return abandon(error);
        if (!begun) step("copy begun");
        begun = true;
    }
    // Set by `fchmod` because the mode given to `open` is narrowed by the umask.
    if (::fchmod(out.get(), info.st_mode & 0777) != 0) return abandon(errno);
    // The data must reach the disk before the rename; otherwise a power cut could leave the final
    // name on an incomplete file.
    if (const int error = sync_file(out.get())) return abandon(error);
    // The descriptor is given up by the close, so this path only removes the file instead of going
    // through `abandon`.
    if (const int error = out.close(); error != 0) {
        ::unlink(temp.c_str());
        return fail(what + system_text(error));
    }
    step("copy written");
    if (::rename(temp.c_str(), to.c_str()) != 0) {
        // Saved first, since the unlink may overwrite `errno`.
        const int error = errno;
        ::unlink(temp.c_str());
        return fail(what + system_text(error));
    }
    return {};
}

// A rename is recorded in the folder, so the folder needs a flush of its own before the new name
// is sure to survive a power cut.
bool flush_folder(const std::filesystem::path& folder) { return sync_dir(folder) == 0; }

// What a helper that began copying the backup back had to say: the version
// that failed and the failure text.
struct RestoreRecord {
    std::string version;
    std::string text;
};

std::filesystem::path restore_record_path(const std::filesystem::path& executable) {
    return executable.parent_path() / kRestoreName;
}

// The version goes on the first line and the failure text after it, the layout
// `read_restore_record` expects. The temporary name follows the pattern of the copies, so
// leftovers are found by `remove_stale_update_copies`.
Result<void> write_restore_record(const std::filesystem::path& path, const RestoreRecord& record) {
    static std::atomic<unsigned> counter{0};
    return write_file_atomic_via(path, copy_temp_name(path, ::getpid(), counter++),
                                 record.version + "\n" + record.text + "\n", 0644);
}

std::optional<RestoreRecord> read_restore_record(const std::filesystem::path& path) {
    // O_NOFOLLOW makes a symbolic link under this name fail to open, so the record cannot be read
    // from elsewhere.
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid()) return std::nullopt;
    std::string text;
    std::array<char, 4096> buffer{};
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        text.append(buffer.data(), static_cast<std::size_t>(n));
        if (text.size() > kMaxJobBytes) return std::nullopt;
    }
    RestoreRecord record;
    const auto end = text.find('\n');
    // "2.1\nCannot start\n" gives version "2.1" and text "Cannot start" once the last newline is
    // dropped. With no newline at all, the whole content is the version and the text stays empty.
    record.version = text.substr(0, end);
    if (end != std::string::npos) record.text = text.substr(end + 1);
    while (!record.text.empty() && record.text.back() == '\n') record.text.pop_back();
    return record;
}

// Puts the backup back over the executable; the record goes only once the
// copy has reached the disk, so a restore cut short is always seen again.
Result<void> restore_backup(const std::filesystem::path& backup, const std::filesystem::path& target,
                            const std::function<void(std::string_view)>& step) {
    // The backup is copied and not moved, so a failed or interrupted restore can be repeated from
    // the same source.
    TRY(copy_via_temp(backup, target, step));
    if (!flush_folder(target.parent_path()))
        return fail("Cannot flush " + target.parent_path().string() + ": " + system_text(errno));
    ::unlink(restore_record_path(target).c_str());
    // The result is not needed: if the removal is lost in a power cut, the restore is merely done
    // once more.
    flush_folder(target.parent_path());
    return {};
}

// A restore that a killed helper began, finished from whatever runs next.
Result<std::optional<RestoreRecord>> finish_restore(const std::filesystem::path& backup,
                                                    const std::filesystem::path& target,
                                                    const std::function<void(std::string_view)>& step) {
    // Three outcomes: no record gives an empty optional, a finished restore gives its record, and
    // an unreadable record or a failed copy gives an error and leaves the record in place.
    const auto record_path = restore_record_path(target);
    struct stat info {};
    if (::lstat(record_path.c_str(), &info) != 0) return std::optional<RestoreRecord>{};
    // Read before the restore, because `restore_backup` deletes the file when it succeeds.
    auto record = read_restore_record(record_path);
    if (!record) return fail("Cannot read " + record_path.string());
    TRY(restore_backup(backup, target, step));
    return std::optional<RestoreRecord>(std::move(*record));
}

// One update attempt, meant for a single call of `run`. The flags start out false and are set
// right after the step they stand for, so `recover` can rely on them whichever step failed.
class Helper {
public:
    Helper(Job job, std::filesystem::path base, const HelperTimings& timings)
        : job_(std::move(job)), log_(base / kResultLogName), timings_(timings) {}

    // The exit code is 0 only for a confirmed update; a failure gives 1 even when the old
    // executable was restored.
    int run() {
        auto outcome = protected_part();
        if (outcome) {
            write_log(log_, "Update confirmed");
            return 0;
        }
        return recover(outcome.error());
    }

private:
    // Each early return hands its text to `recover`. Up to the backup step a failure leaves
    // nothing of this update to undo; from there on the target is put back from the backup.
    Result<void> protected_part() {
        step("waiting for the launcher");
        // On a timeout `old_stopped_` stays false, so `recover` does not start a second launcher
        // beside the one still running.
        if (!wait_for_exit(job_.pid, timings_.launcher_wait)) return fail("Launcher did not stop");
        old_stopped_ = true;
        step("launcher stopped");

        // A helper killed while restoring left the failed version in place:
        // the previous one goes back first, or it would become the backup.
        if (TRY(finish_restore(job_.backup, job_.target, step_))) step("interrupted restore finished");

        // This one descriptor serves the hash, the permission change and the identity check after
        // the rename, so all three concern the same file.
        platform::UniqueFd staged(::open(job_.staged.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (!staged.valid()) return fail("Cannot read the staged file: " + system_text(errno));
        // An exact text comparison, so the job must carry the digest in lower-case hex.
        if (TRY(hash_fd(staged.get())) != job_.sha256) return fail("Update hash changed");
        step("staged checked");

        // Copied and not moved, so the target name keeps a working executable until the rename
        // below replaces it.
        TRY(copy_via_temp(job_.target, job_.backup, step_));
        // Set only after a successful copy; otherwise `recover` could restore from a backup that
        // this run did not make.
        backup_made_ = true;
        step("backup made");

        // The new file takes the old one's permission bits and can always be
        // run by its owner.
        struct stat target_info {};
        if (::stat(job_.target.c_str(), &target_info) != 0)
            return fail("Cannot read " + job_.target.string() + ": " + system_text(errno));
        // A target with mode 0644 gives the new file 0744, and one with 0755 gives 0755.
        if (::fchmod(staged.get(), (target_info.st_mode & 0777) | S_IXUSR) != 0)
            return fail("Cannot make the staged file executable: " + system_text(errno));
        step("staged runnable");
        if (::rename(job_.staged.c_str(), job_.target.c_str()) != 0)
            return fail("Cannot move " + job_.staged.string() + " to " + job_.target.string() + ": " +
                        system_text(errno));
        // What now sits at the target must be the very file that was hashed.
        struct stat hashed {};
        struct stat placed {};
        // Device and inode number together identify a file, so a staged file exchanged between the
        // hash and the rename shows up as a different pair.
        if (::fstat(staged.get(), &hashed) != 0 || ::stat(job_.target.c_str(), &placed) != 0 ||
            hashed.st_dev != placed.st_dev || hashed.st_ino != placed.st_ino)
            return fail("Update hash changed");
        staged.reset();
        step("new in place");

        platform::ProcessSpec spec;
        spec.program = job_.target;
        spec.argv = {job_.target.string()};
        spec.cwd = job_.cwd;
        // Tells the new launcher which file to create as its sign of a good start; the loop below
        // looks for that same path.
        spec.env = platform::environment_with(platform::current_environment(), kHealthEnv, job_.health.string());
        // As leader of its own group the child's pid is also the group id, which `recover` needs
        // to kill the whole group.
        spec.group = platform::ProcessGroup::own_group;
        auto started = platform::spawn_process(spec);
        if (!started) return fail("Cannot start " + job_.target.string() + ": " + started.error());
        new_process_ = started.value();
        step("new started");

        step("health wait");
        bool confirmed = false;
        // The longest wait is rounds times pause: 50 rounds of 200 ms would give about 10 seconds.
        // With zero rounds the marker is not looked for and the update fails.
        for (int round = 0; round < timings_.health_rounds; ++round) {
            std::this_thread::sleep_for(timings_.health_pause);
            // The marker first: a launcher that confirms and exits within one
            // round still counts as confirmed.
            if (file_exists(job_.health)) {
                confirmed = true;
                break;
            }
            if (child_ended(*new_process_)) {
                // The child has been reaped, so its pid is forgotten here and `recover` cannot
                // signal an unrelated process.
                new_process_.reset();
                step("replacement exited");
                // It may have confirmed between the two looks.
                confirmed = file_exists(job_.health);
                break;
            }
        }
        if (!confirmed) return fail("New launcher did not confirm startup");
        step("confirmed");
        return {};
    }

    // Undoes the update in a fixed order: stop the new process, restore the backup, start the old
    // launcher, write the log. `text` begins as the cause of the failure and grows with what was
    // done about it.
    int recover(std::string text) {
        if (new_process_ && !child_ended(*new_process_)) {
            // Its group too: whatever it started goes with it.
            ::kill(-*new_process_, SIGKILL);
            ::kill(*new_process_, SIGKILL);
            // The kill takes effect asynchronously, so the child is polled until it can be reaped
            // or `stop_wait` runs out.
            const auto deadline = Clock::now() + timings_.stop_wait;
            bool ended = child_ended(*new_process_);
            while (!ended && Clock::now() < deadline) {
                std::this_thread::sleep_for(milliseconds(10));
                ended = child_ended(*new_process_);
            }
            // With the replacement still alive, the executable is left as it is and no old
            // launcher is started beside it.
            if (!ended) {
                write_log(log_, text + "; replacement process did not stop, backup preserved");
                return 1;
            }
            step("replacement stopped");
        }
        if (backup_made_) {
            // Whatever runs next finishes the restore should this helper die
            // before it is done. Without the record the restore still goes on.
            (void)write_restore_record(restore_record_path(job_.target), {job_.version, text});
            step("restore recorded");
            bool restored = false;
            // Every failed attempt is followed by a pause, the last one included. With zero
            // attempts the restore counts as failed.
            for (int attempt = 0; attempt < timings_.restore_attempts; ++attempt) {
                if (restore_backup(job_.backup, job_.target, step_)) {
                    restored = true;
                    break;
                }
                std::this_thread::sleep_for(timings_.restore_pause);
            }
            // The old launcher is not started here, since the target may still be the failed
            // version. If the record was written it stays behind, and the next helper or launcher
            // start tries the restore again.
            if (!restored) {
                write_log(log_, text + "; could not restore executable, backup preserved");
                return 1;
            }
            text += "; previous executable restored";
            step("restored");
        }
        // Reached without a backup too, for example after a hash mismatch: the target was not
        // replaced then, so the old launcher can simply be started again.
        if (old_stopped_ && file_exists(job_.target)) {
            platform::ProcessSpec spec;
            spec.program = job_.target;
            spec.argv = {job_.target.string()};
            spec.cwd = job_.cwd;
            // The restarted launcher learns which version failed and is not asked to confirm its
            // start.
            spec.env = platform::environment_with(
                platform::environment_with(platform::current_environment(), kHealthEnv, std::nullopt), kFailedEnv,
                job_.version);
            spec.group = platform::ProcessGroup::own_group;
            // A restart that cannot start still leaves the log line behind.
            (void)platform::spawn_process(spec);
            step("old restarted");
        }
        // Written last, so the line holds the cause and, where it happened, the note that the
        // executable was restored.
        write_log(log_, text);
        return 1;
    }

    void step(std::string_view name) const { step_(name); }

    Job job_;
    std::filesystem::path log_;
    HelperTimings timings_;
    // Built from `timings_`, so it must stay declared after it: members are initialised in the
    // order of declaration.
    std::function<void(std::string_view)> step_ = timings_.at_step ? timings_.at_step : [](std::string_view) {};
    // True once the launcher was seen to be gone; until then `recover` starts nothing.
    bool old_stopped_ = false;
    bool backup_made_ = false;
    // Holds the replacement's pid from its start until `protected_part` sees it exit; `recover`
    // stops whatever is still set here.
    std::optional<pid_t> new_process_;
};

}  // namespace

void remove_stale_update_copies(const std::filesystem::path& folder, const std::filesystem::path& executable_name) {
    // These three are the files written through a temporary copy: the executable, the backup and
    // the restore record.
    const std::array<std::string, 3> names = {executable_name.filename().string(), std::string(kBackupName),
                                              std::string(kRestoreName)};
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    // A folder that cannot be read, or an error along the way, ends the loop quietly; cleaning up
    // must not stop an update.
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string file = it->path().filename().string();
        for (const auto& name : names) {
            const auto owner = copy_owner(file, name);
            if (!owner) continue;
            // A copy of a helper that still runs is its to finish.
            if (*owner == ::getpid() || (*owner > 0 && !proc_state_ended(*owner))) continue;
            // Looks at the entry itself and removes regular files only, so a link or folder with a
            // matching name stays.
            struct stat info {};
            if (::lstat(it->path().c_str(), &info) == 0 && S_ISREG(info.st_mode)) ::unlink(it->path().c_str());
        }
    }
}

// An empty result means either that nothing was pending or that the restore failed. In the second
// case the record is still there, so the next start tries again.
std::optional<std::string> finish_interrupted_restore(const std::filesystem::path& executable) {
    const auto folder = executable.parent_path();
    auto finished = finish_restore(folder / kBackupName, executable, [](std::string_view) {});
    if (!finished || !finished.value()) return std::nullopt;
    const auto& record = *finished.value();
    write_log(folder / kResultLogName, record.text + "; previous executable restored");
    return record.version;
}

// On success this does not return, because the restored executable replaces the process image. If
// `execv` fails it does return, and the caller goes on in the present process.
void resume_interrupted_restore(char** argv) {
    // Looked up before the restore, which puts another file under this path.
    auto executable = running_executable_path();
    if (!executable) return;
    const auto version = finish_interrupted_restore(executable.value());
    if (!version) return;
    // This process is the version that failed; the restored launcher takes
    // its place as the helper would have started it.
    ::unsetenv(kHealthEnv);
    ::setenv(kFailedEnv, version->c_str(), 1);
    ::execv(executable->c_str(), argv);
}

int run_update_helper(const std::filesystem::path& job_path, const HelperTimings& timings) {
    // Failures before the protected part write no log and start nothing.
    auto job = read_job(job_path);
    if (!job) {
        std::cerr << "Cannot read the update job" << std::endl;
        return 1;
    }
    std::filesystem::path base;
    if (!paths_expected(*job, base)) {
        std::cerr << "Unexpected update path" << std::endl;
        return 1;
    }
    // Runs after the path check, so `base` is the agreed folder, and before the job is moved into
    // `Helper`, which takes `target` with it.
    remove_stale_update_copies(base, job->target);
    Helper helper(std::move(*job), base, timings);
    return helper.run();
}

// An empty result means this is no helper call and the program should start normally; a number is
// the exit code to end with.
std::optional<int> maybe_run_update_helper(int argc, char** argv, const HelperTimings& timings) {
    if (argc < 2 || argv[1] == nullptr || std::string_view(argv[1]) != kHelperSwitch) return std::nullopt;
    // Nothing of the launcher stays open in here, whoever started us.
    ::close_range(3, ~0U, 0);
    // Exactly the program name, the two switches and a non-empty path are accepted. A malformed
    // helper call gives 1 and not an empty result, so it does not open a launcher by mistake.
    if (argc != 4 || std::string_view(argv[2]) != kJobPathSwitch || argv[3][0] == '\0') return 1;
    return run_update_helper(argv[3], timings);
}

}  // namespace qv::update
