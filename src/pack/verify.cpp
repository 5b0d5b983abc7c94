/*
 * Proves before a launch that the pack on disk is what a freshly fetched manifest describes, and
 * hands back the checked files still open. verify_pack runs the steps in order: manifest, required
 * entries and runtime paths, quarantine of foreign mods, audit, hashing, second audit; the first
 * failure ends it with its text. lock_pack_files spreads the hashing over workers, each with its
 * own FileChecker, which fill one Slot per entry by index. The filled slots become a
 * PackFileLocks, whose release compares each file with the stamp taken when it was hashed, logs
 * differences and closes it.
 */
#include "pack/verify.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>

#include "pack/audit.hpp"
#include "pack/entry_check.hpp"
#include "pack/path_rules.hpp"
#include "pack/quarantine.hpp"
#include "support/crypto.hpp"
#include "support/log.hpp"
#include "support/task.hpp"

namespace qv::pack {
namespace {

// The catch-all text: used when the HTTP client cannot be made, when a worker throws, and when the
// game folder cannot be opened for an empty list.
constexpr std::string_view kVerifyFailed = "Ошибка проверки сборки";
constexpr std::string_view kConfiguredPathMismatch =
    "Настройка Java или агента не соответствует пути доверенной сборки";
constexpr std::string_view kTrustedRuntimeMissing = "Доверенная среда Java не установлена. Восстановите сборку.";
constexpr std::string_view kConfiguredUnresolved = "Настройка Java не соответствует доверенной сборке";
constexpr std::string_view kRuntimeOutside = "Java или агент авторизации находятся вне доверенной сборки";
constexpr std::string_view kCannotCheckFile = "Не удалось проверить файл";
constexpr std::string_view kNotRegular = "Ожидался обычный файл сборки";

// More threads than this gain nothing: the page cache and the disk run out first.
constexpr std::size_t kMaxVerifyThreads = 8;

Error error(std::string_view text) { return fail(std::string(text)); }

std::string missing_or_busy(const std::string& path) {
    return "Файл сборки отсутствует или занят: " + path + ". Проверьте сборку.";
}

// The game runs while every pack file stays open: a pack with more files than
// the process may open cannot launch, and the player must be told why.
std::string too_many_files(std::size_t files) {
    // The limit is read again here only for the text. If it cannot be read or is unlimited, the
    // message gives the file count alone.
    rlimit limit{};
    const bool known = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
    return "Файлов в сборке больше, чем лаунчеру разрешено открыть одновременно (файлов: " + std::to_string(files) +
           (known ? ", лимит: " + std::to_string(limit.rlim_cur) : std::string()) +
           "). Увеличьте лимит открытых файлов (ulimit -n) и повторите.";
}

// EMFILE is the limit of this process, ENFILE that of the whole system; both lead to the same
// advice.
bool out_of_descriptors(int error) { return error == EMFILE || error == ENFILE; }

std::string changed(const std::string& path) {
    return "Файл сборки изменён: " + path + ". Проверьте и восстановите сборку.";
}

// Component by component: repeated separators and "." carry no name.
std::vector<std::string> names_of(const std::filesystem::path& path) {
    // "/g//java/./bin" gives "/", "g", "java", "bin". A ".." is kept as a name, so a path that
    // detours through one does not compare equal to the direct path.
    std::vector<std::string> names;
    for (const auto& part : path) {
        const std::string name = part.string();
        if (name.empty() || name == ".") continue;
        names.push_back(name);
    }
    return names;
}

bool same_components(const std::filesystem::path& a, const std::filesystem::path& b) {
    return names_of(a) == names_of(b);
}

// Compares paths byte for byte. When several entries are absent, the first in
// kRequiredRuntimeEntries is the one named.
Result<void> check_required_entries(const std::vector<Entry>& files) {
    for (std::string_view required : kRequiredRuntimeEntries) {
        const bool listed =
            std::any_of(files.begin(), files.end(), [&](const Entry& entry) { return entry.path == required; });
        if (!listed)
            return fail("В доверенном манифесте отсутствует обязательный файл: " + std::string(required));
    }
    return {};
}

// Compares the configured path with the manifest's location twice: first as written, then with
// both resolved on disk. The expected path is resolved first, so a runtime that is not installed
// gets the advice to restore the pack and not the text about a wrong setting.
Result<void> check_trusted_runtime(const std::filesystem::path& game_dir, const std::filesystem::path& configured,
                                   std::string_view manifest_path) {
    const std::filesystem::path expected = TRY(validate_pack_path(game_dir, manifest_path));
    if (!same_components(configured, expected)) return error(kConfiguredPathMismatch);
    const auto real_expected = platform::canonical_path(expected);
    if (!real_expected) return error(kTrustedRuntimeMissing);
    const auto real_configured = platform::canonical_path(configured);
    if (!real_configured) return error(kConfiguredUnresolved);
    if (!same_components(*real_configured, *real_expected)) return error(kRuntimeOutside);
    return {};
}

// Stops at the first audit that fails. verify_pack calls it before and after the hashing, so it
// has to give the same verdict on an unchanged folder.
Result<void> audit_pass(const std::filesystem::path& game_dir, const std::vector<Entry>& files,
                        const FsFault& fault) {
    TRY(audit_mods(game_dir, files, fault));
    TRY(audit_java_runtime(game_dir, files, fault));
    return audit_scripts(game_dir, files, fault);
}

// What one `files` entry holds once checked.
struct Slot {
    // Holds no descriptor until every check of the entry has passed.
    platform::UniqueFd fd;
    platform::FileStamp stamp;
};

// Checks entries one at a time with its own buffer and digest.
class FileChecker {
public:
    FileChecker(const PackPaths& paths, const FileIo& io, std::size_t files) : paths_(paths), io_(io), files_(files) {}

    // Leaves `slot` untouched on failure; the descriptor then closes with the local `opened`. The
    // descriptor that was hashed is the one kept, so the file is not looked up by name a second
    // time.
    Result<void> check(const Entry& entry, Slot& slot) {
        // The manifest's paths passed their text rules when it was accepted.
        const std::string shown = (paths_.game_dir() / entry.path).string();

        // Read-only, close-on-exec, never through a link or into another
        // mount (the open carries the path rules' link checks); a pipe cannot block.
        auto opened = io_.open_beneath(FsOp::open, paths_.fd(), entry.path, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0,
                                       platform::Links::strict, shown);
        if (!opened.ok()) {
            // Running out of descriptors says nothing about the file, so it is told apart before
            // the path rules or the "missing or busy" text can blame the entry.
            if (out_of_descriptors(opened.error)) return fail(too_many_files(files_));
            TRY(paths_.refusal_after_open(entry.path, opened.error));
            // ELOOP is how the open reports a symbolic link it may not follow; a link is not a
            // regular file of the pack.
            if (opened.error == ELOOP) return error(kNotRegular);
            return fail(missing_or_busy(entry.path));
        }
        struct stat st{};
        // An injected fault short-circuits the real fstat and takes the same error path.
        if (io_.inject(FsOp::stat, shown) != 0 || ::fstat(opened.fd.get(), &st) != 0) return error(kCannotCheckFile);
        if (!S_ISREG(st.st_mode)) return error(kNotRegular);
        // Taken before the first byte is read; a stamp taken only afterwards could not reveal a
        // write during the hashing.
        const platform::FileStamp before = platform::stamp_from_stat(st);

        const bool same = TRY(content_matches(io_, opened.fd.get(), static_cast<std::uint64_t>(st.st_size), entry,
                                              shown, scratch_, kVerifyFailed));
        if (!same) return fail(changed(entry.path));
        // Written while we read it: what was hashed is not what is there.
        const auto after = platform::stamp_of(opened.fd.get());
        if (!after || *after != before) return fail(changed(entry.path));

        // Handed over only now, with the stamp that release() will later compare against.
        slot.fd = std::move(opened.fd);
        slot.stamp = *after;
        return {};
    }

private:
    // Borrowed: both must outlive the checker. lock_pack_files declares them before its checkers
    // for that reason.
    const PackPaths& paths_;
    const FileIo& io_;
    std::size_t files_;
    // Reused from file to file, so one checker must never serve two threads at once.
    HashScratch scratch_;
};

// Zero in the env means one thread per core, from 1 to kMaxVerifyThreads; a value set in the env
// is not held to that maximum. Neither exceeds the number of entries: 16 cores and 3 entries give
// 8, then 3. An empty list still gives 1.
std::size_t thread_count(const PackEnv& env, std::size_t entries) {
    std::size_t threads = env.verify_threads;
    if (threads == 0) threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMaxVerifyThreads);
    return std::max<std::size_t>(1, std::min(threads, entries));
}

// Drops the fraction, so logged phases may add up to less than the total: three phases of 1.6 ms
// show as 1, 1 and 1 with a total of 4.
std::uint64_t whole_ms(std::chrono::steady_clock::duration d) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

PackFileLocks::PackFileLocks(std::filesystem::path game_dir, std::vector<HeldPackFile> files)
    : game_dir_(std::move(game_dir)), files_(std::move(files)) {}

PackFileLocks::~PackFileLocks() { release(); }

// The exchange leaves `other` with an empty list, so its destructor neither logs nor closes
// anything.
PackFileLocks::PackFileLocks(PackFileLocks&& other) noexcept
    : game_dir_(std::move(other.game_dir_)), files_(std::exchange(other.files_, {})) {}

// Files already held are released first, with their warnings, before the new list replaces them.
// Without the self check an object assigned to itself would close its own files.
PackFileLocks& PackFileLocks::operator=(PackFileLocks&& other) noexcept {
    if (this != &other) {
        release();
        game_dir_ = std::move(other.game_dir_);
        files_ = std::exchange(other.files_, {});
    }
    return *this;
}

void PackFileLocks::release() noexcept {
    constexpr std::size_t kNamedAtMost = 20;
    std::size_t touched = 0;
    for (auto& file : files_) {
        bool same = false;
        try {
            const auto now_open = platform::stamp_of(file.fd.get());
            const auto now_named = platform::stamp_of_path(game_dir_ / file.path);
            // Two questions: does the held descriptor still show the recorded stamp, and does the
            // name still lead to that same file? A replaced file can pass the first and fail the
            // second. A stamp that cannot be taken counts as a difference.
            same = now_open && *now_open == file.stamp && now_named && now_named->same_file(file.stamp);
            if (!same && ++touched <= kNamedAtMost)
                log::warn(kPackLogTarget, "Pack file replaced or changed while the game ran: " + file.path);
        } catch (...) {
            // A warning that cannot be built must not keep a file open.
        }
        // Outside the try block, so the descriptor is closed whether or not the comparison or the
        // warning threw.
        file.fd.reset();
    }
    // With 25 touched files, 20 are named and one more line gives the total of 25; with exactly 20
    // that line is left out.
    if (touched > kNamedAtMost) {
        try {
            log::warn(kPackLogTarget, "Pack files replaced or changed while the game ran: " +
                                          std::to_string(touched) + " in all");
        } catch (...) {
        }
    }
    files_.clear();
}

Result<PackFileLocks> lock_pack_files(const std::filesystem::path& game_dir, const std::vector<Entry>& files,
                                      const PackEnv& env) {
    // Plainly too many to hold at once: say so before hashing anything.
    rlimit limit{};
    // Equality is refused too, because the process needs descriptors for other things as well. A
    // count just below the limit passes here and can still meet EMFILE in FileChecker::check,
    // which returns the same text.
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && files.size() >= limit.rlim_cur)
        return fail(too_many_files(files.size()));
    const PackPaths paths(game_dir);
    // Without the game folder no entry can be opened, so the first one is reported as missing.
    if (paths.fd() < 0) return fail(files.empty() ? std::string(kVerifyFailed) : missing_or_busy(files.front().path));
    const FileIo io(env.fault);

    // Sized before the workers start: each writes only the slot of its own index, so the vector
    // needs no lock and never reallocates under them.
    std::vector<Slot> slots(files.size());
    const std::size_t threads = thread_count(env, files.size());
    std::vector<FileChecker> checkers;
    checkers.reserve(threads);
    for (std::size_t t = 0; t < threads; ++t) checkers.emplace_back(paths, io, files.size());

    // The first failure by manifest order is the text; the slots close
    // whatever they still hold when they go.
    task::OrderedRun run(files.size());
    TRY(run.run_each(threads, [&](std::size_t worker, std::size_t i) -> Result<void> {
        try {
            return checkers[worker].check(files[i], slots[i]);
        } catch (...) {
            // Whatever the checker threw becomes an ordinary failure of this entry, and no
            // exception leaves the worker.
            slots[i].fd.reset();
            return error(kVerifyFailed);
        }
    }));
    std::vector<HeldPackFile> held;
    held.reserve(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        // Walking the slots by index restores manifest order, whichever worker finished first.
        held.push_back(HeldPackFile{files[i].path, std::move(slots[i].fd), slots[i].stamp});
    }
    return PackFileLocks(game_dir, std::move(held));
}

Result<PackFileLocks> verify_pack(const std::filesystem::path& game_dir, const std::string& source,
                                  const std::filesystem::path& java, const std::filesystem::path& agent,
                                  const PackEnv& env) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();

    http::Options options;
    // No redirects (never followed by the client), and one limit for
    // connecting, waiting for the reply and each read.
    options.connect_timeout = env.verify_timeout;
    options.idle_timeout = env.verify_timeout;
    auto client = http::Client::create(options);
    if (!client) return error(kVerifyFailed);

    // A verification cannot be stopped.
    const std::atomic<bool> never_cancelled{false};
    const Manifest manifest = TRY(fetch_pack_manifest(game_dir, source, *client.value(), never_cancelled, env));
    const auto& files = manifest.files;

    // Runs before any file is moved or hashed, so an unusable manifest or a wrong Java setting
    // fails early and leaves the mods folder as it was.
    TRY(check_required_entries(files));
    TRY(check_trusted_runtime(game_dir, java, platform::kJavaRelative));
    TRY(check_trusted_runtime(game_dir, agent, platform::kAgentRelative));
    const auto manifest_time = Clock::now();

    // Must come before the audit, which would otherwise meet the foreign mods that this step moves
    // away.
    TRY(quarantine_foreign_mods(game_dir, files, env.fault));
    const auto prepare_time = Clock::now();

    TRY(audit_pass(game_dir, files, env.fault));
    // Held across the second audit; if that one fails, the destructor of `locks` closes every file
    // on the way out.
    PackFileLocks locks = TRY(lock_pack_files(game_dir, files, env));
    // Files that appeared while the pack was being hashed.
    TRY(audit_pass(game_dir, files, env.fault));

    // The sum of the sizes in the manifest, for the log line only.
    std::uint64_t bytes = 0;
    for (const auto& entry : files) bytes += entry.size;
    const auto now = Clock::now();
    log::info(kPackLogTarget, "Pack launch verification: files=" + std::to_string(files.size()) +
                                  ", bytes=" + std::to_string(bytes) +
                                  ", manifest_ms=" + std::to_string(whole_ms(manifest_time - start)) +
                                  ", prepare_ms=" + std::to_string(whole_ms(prepare_time - manifest_time)) +
                                  ", verify_ms=" + std::to_string(whole_ms(now - prepare_time)) +
                                  ", total_ms=" + std::to_string(whole_ms(now - start)));
    return locks;
}

VerifyPackTask::VerifyPackTask(std::filesystem::path game_dir, std::string source, std::filesystem::path java,
                               std::filesystem::path agent, PackEnv env)
    : game_dir_(std::move(game_dir)),
      source_(std::move(source)),
      java_(std::move(java)),
      agent_(std::move(agent)),
      env_(std::move(env)) {}

// Good for one call: the inputs are cleared afterwards, and a second call would run with empty
// paths and an empty source.
Result<PackFileLocks> VerifyPackTask::operator()() {
    auto result = verify_pack(game_dir_, source_, java_, agent_, env_);
    game_dir_.clear();
    source_.clear();
    java_.clear();
    agent_.clear();
    return result;
}

}  // namespace qv::pack
