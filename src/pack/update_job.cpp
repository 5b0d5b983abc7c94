#include "pack/update_job.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <linux/fs.h>
#include <sys/ioctl.h>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pack/path_rules.hpp"
#include "support/crypto.hpp"

namespace qv::pack {
namespace {

constexpr std::string_view kNoClient = "Не удалось подготовить загрузку";
constexpr std::string_view kCannotOpenPackFile = "Не удалось прочитать файл сборки";
constexpr std::string_view kCannotStat = "Не удалось проверить размер";
constexpr std::string_view kReadFailed = "Ошибка чтения сборки";
constexpr std::string_view kCannotCreateCache = "Не удалось создать кеш";
constexpr std::string_view kCacheUnavailable = "Кеш недоступен";
constexpr std::string_view kGameDirUnavailable = "Папка сборки недоступна";
constexpr std::string_view kCacheOutside = "Кеш выходит за папку сборки";
constexpr std::string_view kDownloadBroken = "Загрузка сборки прервалась. Повторите установку.";
constexpr std::string_view kBadStatus = "Сервер не вернул файл сборки. Повторите установку.";
constexpr std::string_view kSizeMismatch = "Размер загружаемого файла не совпадает";
constexpr std::string_view kCannotCreateDownload = "Не удалось создать файл загрузки";
constexpr std::string_view kNoSpace = "Недостаточно места для сборки";
constexpr std::string_view kDownloadDamaged = "Скачанный файл повреждён. Повторите установку.";
constexpr std::string_view kCannotFlushDownload = "Не удалось сохранить загруженный файл";
constexpr std::string_view kCannotStoreInCache = "Не удалось сохранить файл в кеш";
constexpr std::string_view kBadTarget = "Некорректный путь";
constexpr std::string_view kCannotCreateFolder = "Не удалось создать папку";
constexpr std::string_view kCannotCreateTemp = "Не удалось создать временный файл";
constexpr std::string_view kCacheReadFailed = "Ошибка чтения кеша";
constexpr std::string_view kChecksumMismatch = "Контрольная сумма файла не совпала";
constexpr std::string_view kCannotFlushFile = "Не удалось сохранить файл";
constexpr std::string_view kCannotKeepDamaged = "Не удалось сохранить повреждённый файл";
constexpr std::string_view kDamagedUnavailable = "Повреждённый файл недоступен";
constexpr std::string_view kCannotReadDamaged = "Не удалось прочитать повреждённый файл";
constexpr std::string_view kCannotFlushBackup = "Не удалось сохранить резервную копию";
constexpr std::string_view kCannotReplace = "Не удалось заменить файл. Закройте игру и повторите.";

constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY;
constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY;
// A download stays open after its flush: the installation shares or copies
// the bytes that were hashed, through this descriptor.
constexpr int kDownloadFlags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY;

Error error(std::string_view text) { return fail(std::string(text)); }

}  // namespace

// What the threads of one run share besides the context's fixed parts.
class JobShared {
public:
    std::atomic<bool> abort{false};
    std::atomic<bool> no_reflink{false};

    // Creates the folder (relative to the game folder) with its parents the
    // first time this run needs it; 0 or an errno. The folder holding each
    // new level is flushed with the others, so a new folder is as durable as
    // the files renamed into it.
    int make_folder(const JobContext& job, const std::string& relative, const std::string& shown) {
        {
            std::lock_guard lock(mutex_);
            if (made_.count(relative) != 0) return 0;
        }
        std::vector<std::string> created;
        const int failed = job.io.make_dirs(job.game_fd, relative, shown, &created);
        std::lock_guard lock(mutex_);
        for (const auto& level : created) {
            const auto slash = level.rfind('/');
            dirty_.insert(slash == std::string::npos ? std::string() : level.substr(0, slash));
        }
        if (failed) return failed;
        made_.insert(relative);
        return 0;
    }

    // A rename landed in this folder: it is flushed before the run ends.
    void published(const std::string& relative) {
        std::lock_guard lock(mutex_);
        dirty_.insert(relative);
    }
    std::vector<std::string> take_published() {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out(dirty_.begin(), dirty_.end());
        dirty_.clear();
        return out;
    }

    // The cache folder, made and proven inside the game folder once per run.
    Result<int> cache_folder(const JobContext& job) {
        std::lock_guard lock(mutex_);
        if (!cache_checked_) {
            cache_checked_ = true;
            cache_error_ = prepare_cache(job);
        }
        if (cache_error_) return fail(*cache_error_);
        return cache_fd_.get();
    }

    // Entries that share a digest: the first one fetches it into the cache,
    // the others wait for it and then find the cache entry valid.
    bool claim_digest(const std::string& digest) {
        std::unique_lock lock(mutex_);
        auto [it, fresh] = digests_.emplace(digest, false);
        if (fresh) return true;
        done_.wait(lock, [&] { return digests_[digest] || abort.load(); });
        return false;
    }
    void digest_done(const std::string& digest) {
        {
            std::lock_guard lock(mutex_);
            digests_[digest] = true;
        }
        done_.notify_all();
    }
    void wake_waiters() {
        { std::lock_guard lock(mutex_); }
        done_.notify_all();
    }

    // One of the run's connections, for one download; false when the run
    // stopped while waiting for it.
    bool take_connection(const std::atomic<bool>& cancel) {
        std::unique_lock lock(mutex_);
        while (connections_in_use_ >= kRepairConnections) {
            if (cancel.load() || abort.load()) return false;
            done_.wait_for(lock, std::chrono::milliseconds(50));
        }
        connections_in_use_ += 1;
        return true;
    }
    void give_connection() {
        {
            std::lock_guard lock(mutex_);
            connections_in_use_ -= 1;
        }
        done_.notify_all();
    }

private:
    std::optional<std::string> prepare_cache(const JobContext& job) {
        const std::filesystem::path cache_dir = job.game_dir / std::string(kCacheFolder);
        if (job.io.inject(FsOp::mkdir, cache_dir.string()) != 0) return std::string(kCannotCreateCache);
        // The game folder exists: the manifest was saved in it.
        const std::string name(kCacheFolder);
        if (::mkdirat(job.game_fd, name.c_str(), platform::kPrivateDirMode) == 0) dirty_.insert(std::string());
        else if (errno != EEXIST) return std::string(kCannotCreateCache);
        const auto canonical_cache = platform::canonical_path(cache_dir);
        if (!canonical_cache) return std::string(kCacheUnavailable);
        const auto canonical_game = platform::canonical_path(job.game_dir);
        if (!canonical_game) return std::string(kGameDirUnavailable);
        if (!platform::path_within(*canonical_cache, *canonical_game)) return std::string(kCacheOutside);
        // The cache may be a link as long as it stays inside; the open proves it again.
        auto cache =
            platform::open_beneath(job.game_fd, kCacheFolder, O_PATH | O_DIRECTORY, 0, platform::Links::beneath);
        if (!cache.ok()) return std::string(cache.error == EXDEV ? kCacheOutside : kCacheUnavailable);
        cache_fd_ = std::move(cache.fd);
        return std::nullopt;
    }

    std::mutex mutex_;
    std::condition_variable done_;
    std::unordered_set<std::string> made_;
    std::set<std::string> dirty_;
    std::unordered_map<std::string, bool> digests_;
    std::size_t connections_in_use_ = 0;
    bool cache_checked_ = false;
    std::optional<std::string> cache_error_;
    platform::UniqueFd cache_fd_;
};

namespace {

// A cache entry whose size and digest matched, still open, and how it was then.
struct CheckedCache {
    platform::UniqueFd fd;
    platform::FileStamp stamp;
};

// Another step of this run failed and stopped this one: that step's text is
// the run's, and this empty one is passed over.
constexpr std::string_view kStoppedByOther = "";

Result<void> check_stop(const JobContext& job) {
    if (auto stop = check_cancelled(job.cancel); !stop) return stop;
    if (job.shared.abort.load()) return error(kStoppedByOther);
    return {};
}

std::string_view stop_text(const JobContext& job) { return job.cancel.load() ? kStoppedText : kStoppedByOther; }

std::string shown(const JobContext& job, std::string_view relative) {
    if (relative.empty()) return job.game_dir.string();
    return (job.game_dir / std::string(relative)).string();
}

std::string cache_relative(const Entry& entry) { return std::string(kCacheFolder) + "/" + entry.sha256; }

std::string partial_name(std::string_view name, const std::string& stamp) {
    return std::string(name) + ".quor-partial-" + std::to_string(::getpid()) + "-" + stamp;
}

std::span<const std::uint8_t> bytes_of(const char* data, std::size_t size) {
    return {reinterpret_cast<const std::uint8_t*>(data), size};
}

// Removes a temporary name of ours; a failure leaves nothing worse behind.
void remove_quietly(int dir_fd, const std::string& name) { ::unlinkat(dir_fd, name.c_str(), 0); }

std::optional<std::uint64_t> parse_length(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// True when the file (relative to the game folder) exists with the entry's
// size and digest; false when it is absent or differs. A valid file stays
// open in `keep` when asked. Pack targets are opened under Links::strict, so
// the open itself refuses links and mount crossings on the way; the path
// rules then name the refusal.
Result<bool> verify_file(const JobContext& job, std::string_view relative, const Entry& entry,
                         platform::Links links, CheckedCache* keep = nullptr) {
    if (auto stop = check_stop(job); !stop) return std::move(stop).take_error();
    const std::string path_shown = shown(job, relative);
    auto opened = job.io.open_beneath(FsOp::open, job.game_fd, relative, kReadFlags, 0, links, path_shown);
    if (!opened.ok()) {
        if (links == platform::Links::strict) {
            if (auto refused = job.paths.refusal_after_open(relative, opened.error); !refused)
                return std::move(refused).take_error();
        }
        // A missing folder on the way means the file is missing too; a cache
        // that leads outside holds nothing usable (the download then says why).
        if (opened.error == ENOENT || opened.error == ENOTDIR) return false;
        if (opened.error == EXDEV && links == platform::Links::beneath) return false;
        return error(kCannotOpenPackFile);
    }
    std::uint64_t size = 0;
    bool regular = false;
    if (job.io.fstat_size(opened.fd.get(), size, regular, path_shown) != 0) return error(kCannotStat);
    // Folders, pipes and devices are never pack files; a pipe is never read.
    if (!regular) return error(kCannotOpenPackFile);
    if (size != entry.size) return false;

    std::vector<char> buffer(kBlockSize);
    Sha256 hasher;
    while (true) {
        if (auto stop = check_stop(job); !stop) return std::move(stop).take_error();
        int read_error = 0;
        const long got = job.io.read(opened.fd.get(), buffer.data(), buffer.size(), path_shown, read_error);
        if (got < 0) return error(kReadFailed);
        if (got == 0) break;
        hasher.update(bytes_of(buffer.data(), static_cast<std::size_t>(got)));
    }
    if (to_hex_lower(hasher.finish()) != entry.sha256) return false;
    if (keep != nullptr) {
        auto stamp = platform::stamp_of(opened.fd.get());
        if (!stamp) return error(kCannotStat);
        keep->fd = std::move(opened.fd);
        keep->stamp = *stamp;
    }
    return true;
}

// Streams one file download into its temporary file, hashing as it writes.
class DownloadSink : public http::Sink {
public:
    DownloadSink(const JobContext& job, const Entry& entry, int cache_fd, std::string temp_name, std::string temp_shown)
        : job_(job), entry_(entry), cache_fd_(cache_fd), temp_name_(std::move(temp_name)),
          temp_shown_(std::move(temp_shown)) {}

    bool on_head(int status, const http::Fields& headers) override {
        if (status != 200) return stop(kBadStatus);
        if (auto declared = http::find_field(headers, "content-length")) {
            auto length = parse_length(*declared);
            if (!length || *length != entry_.size) return stop(kSizeMismatch);
        }
        auto opened = job_.io.open_beneath(FsOp::create, cache_fd_, temp_name_, kDownloadFlags, 0644,
                                           platform::Links::refuse, temp_shown_);
        if (!opened.ok()) return stop(kCannotCreateDownload);
        file = std::move(opened.fd);
        return true;
    }

    bool on_data(std::string_view bytes) override {
        while (!bytes.empty()) {
            const std::string_view block = bytes.substr(0, kBlockSize);
            bytes.remove_prefix(block.size());
            if (auto stopped = check_stop(job_); !stopped) return stop(stopped.error());
            received += block.size();
            if (received > entry_.size) return stop(kSizeMismatch);
            hasher.update(block);
            if (job_.io.write_all(file.get(), block.data(), block.size(), temp_shown_) != 0) return stop(kNoSpace);
        }
        return true;
    }

    std::optional<std::string> failure;
    platform::UniqueFd file;
    Sha256 hasher;
    std::uint64_t received = 0;

private:
    bool stop(std::string_view text) {
        failure = std::string(text);
        return false;
    }

    const JobContext& job_;
    const Entry& entry_;
    int cache_fd_;
    std::string temp_name_;
    std::string temp_shown_;
};

// Downloads the entry by digest into pack-cache, verified before it is
// renamed in; the new entry stays open in `keep`.
Result<void> download_to_cache(const JobContext& job, const Entry& entry, const std::string& source,
                               const http::Client& client, CheckedCache& keep) {
    if (auto stop = check_stop(job); !stop) return stop;
    auto cache_fd = job.shared.cache_folder(job);
    if (!cache_fd) return std::move(cache_fd).take_error();
    const int cache = cache_fd.value();
    const std::filesystem::path cache_dir = job.game_dir / std::string(kCacheFolder);

    const std::string stamp = time_stamp();
    const std::string temp_name = partial_name(entry.sha256, stamp);
    const std::string temp_shown = (cache_dir / temp_name).string();
    DownloadSink sink(job, entry, cache, temp_name, temp_shown);

    http::Request request;
    request.url = source + std::string(kDownloadPath) + entry.sha256;
    request.cancelled = [&job] { return job.cancel.load() || job.shared.abort.load(); };
    if (!job.shared.take_connection(job.cancel)) return error(stop_text(job));
    const http::Response response = [&] {
        struct Slot {
            JobShared& shared;
            ~Slot() { shared.give_connection(); }
        } slot{job.shared};
        return client.perform(request, &sink);
    }();

    auto failed = [&](std::string_view text) -> Result<void> {
        const bool created = sink.file.valid();
        sink.file.reset();
        if (created) remove_quietly(cache, temp_name);
        return error(text);
    };
    if (sink.failure) return failed(*sink.failure);
    if (response.failure == http::Failure::cancelled) return failed(stop_text(job));
    if (!response.ok() || !response.head_received) return failed(kDownloadBroken);
    if (!sink.file.valid()) return failed(kBadStatus);
    if (sink.received != entry.size || to_hex_lower(sink.hasher.finish()) != entry.sha256)
        return failed(kDownloadDamaged);
    if (job.io.sync(sink.file.get(), temp_shown) != 0) return failed(kCannotFlushDownload);
    if (auto stop = check_stop(job); !stop) return failed(stop.error());
    if (job.io.rename_at(cache, temp_name, cache, entry.sha256, temp_shown) != 0) return failed(kCannotStoreInCache);
    job.shared.published(std::string(kCacheFolder));
    auto stamp_now = platform::stamp_of(sink.file.get());
    if (!stamp_now) return error(kCannotStoreInCache);
    keep.fd = std::move(sink.file);
    keep.stamp = *stamp_now;
    return {};
}

Result<void> keep_damaged_copy(const JobContext& job, int dir_fd, const std::string& name, int backup_fd,
                               const std::string& target_shown, const std::string& backup_shown) {
    auto source = job.io.open_beneath(FsOp::open, dir_fd, name, kReadFlags, 0, platform::Links::refuse, target_shown);
    if (!source.ok()) return error(kDamagedUnavailable);
    std::vector<char> buffer(kBlockSize);
    while (true) {
        if (auto stop = check_stop(job); !stop) return stop;
        int read_error = 0;
        const long got = job.io.read(source.fd.get(), buffer.data(), buffer.size(), target_shown, read_error);
        if (got < 0) return error(kCannotReadDamaged);
        if (got == 0) break;
        if (job.io.write_all(backup_fd, buffer.data(), static_cast<std::size_t>(got), backup_shown) != 0)
            return error(kCannotKeepDamaged);
    }
    if (job.io.sync(backup_fd, backup_shown) != 0) return error(kCannotFlushBackup);
    return check_stop(job);
}

// The backup is written under a temporary name and gets its own name only
// once it is complete and flushed: a crash never leaves a cut-short file that
// looks like a whole backup.
Result<void> keep_backup(const JobContext& job, int dir_fd, const std::string& name, const std::string& stamp,
                         const std::string& target_shown, const std::string& folder) {
    const std::string backup_name = name + ".quor-backup-" + stamp;
    const std::string temp_name = partial_name(name, stamp) + "-1";
    const std::string folder_shown = target_shown.substr(0, target_shown.size() - name.size());
    const std::string temp_shown = folder_shown + temp_name;
    auto backup = job.io.open_beneath(FsOp::create, dir_fd, temp_name, kCreateFlags, 0644, platform::Links::refuse,
                                      temp_shown);
    if (!backup.ok()) return error(kCannotKeepDamaged);
    auto copied = keep_damaged_copy(job, dir_fd, name, backup.fd.get(), target_shown, temp_shown);
    if (copied && backup.fd.close() != 0) copied = error(kCannotFlushBackup);
    backup.fd.reset();
    if (copied) {
        const int moved = job.io.inject(FsOp::rename, folder_shown + backup_name);
        if (moved != 0 || platform::rename_no_replace(dir_fd, temp_name, dir_fd, backup_name) != 0)
            copied = error(kCannotKeepDamaged);
    }
    if (!copied) {
        remove_quietly(dir_fd, temp_name);
        return copied;
    }
    job.shared.published(folder);
    return {};
}

// Fills the new temporary file with the cache entry's bytes by copying,
// hashing what is written.
Result<void> copy_into(const JobContext& job, int source_fd, int temp_fd, const Entry& entry,
                       const std::string& source_shown, const std::string& temp_shown) {
    if (::lseek(source_fd, 0, SEEK_SET) != 0) return error(kCacheReadFailed);
    std::vector<char> buffer(kBlockSize);
    Sha256 hasher;
    std::uint64_t written = 0;
    while (true) {
        if (auto stop = check_stop(job); !stop) return stop;
        int read_error = 0;
        const long got = job.io.read(source_fd, buffer.data(), buffer.size(), source_shown, read_error);
        if (got < 0) return error(kCacheReadFailed);
        if (got == 0) break;
        const auto size = static_cast<std::size_t>(got);
        if (job.io.write_all(temp_fd, buffer.data(), size, temp_shown) != 0) return error(kNoSpace);
        hasher.update(bytes_of(buffer.data(), size));
        written += size;
    }
    if (written != entry.size || to_hex_lower(hasher.finish()) != entry.sha256) return error(kChecksumMismatch);
    return {};
}

// Puts the checked cache entry's bytes under `temp_name` in `dir_fd`: a
// reflink where the file system shares blocks, else a copy. Never a hard
// link: an installed file edited in place would change the cache entry too,
// and the cache could no longer restore it. Each way ends with the data on disk.
Result<void> fill_temporary(const JobContext& job, int dir_fd, const std::string& temp_name, const Entry& entry,
                            CheckedCache& cache, const std::string& temp_shown) {
    const std::string cache_shown = shown(job, cache_relative(entry));
    // The bytes hashed are the bytes shared: the entry must not have been
    // written since.
    // Links and renames move the change time, writes the modification time.
    const auto now = platform::stamp_of(cache.fd.get());
    if (!now || !now->same_file(cache.stamp) || now->size != cache.stamp.size ||
        now->modified_ns != cache.stamp.modified_ns)
        return error(kChecksumMismatch);
    const bool may_share = job.io.inject(FsOp::link, temp_shown) == 0;

    if (may_share && !job.shared.no_reflink.load()) {
        // Only a try: the copy below creates the temporary file through the seam.
        auto temp = platform::open_beneath(dir_fd, temp_name, kCreateFlags, 0644, platform::Links::refuse);
        if (temp.ok() && ::ioctl(temp.fd.get(), FICLONE, cache.fd.get()) == 0) {
            if (job.io.sync(temp.fd.get(), temp_shown) != 0 || temp.fd.close() != 0) return error(kCannotFlushFile);
            return {};
        }
        // Not this file system (or not between these two files): the copy
        // below starts again with a fresh temporary file through the seam.
        if (temp.ok() && (errno == EOPNOTSUPP || errno == ENOTTY || errno == EINVAL || errno == ENOSYS ||
                          errno == EXDEV))
            job.shared.no_reflink.store(true);
        if (temp.ok()) {
            temp.fd.reset();
            remove_quietly(dir_fd, temp_name);
        }
    }
    auto temp =
        job.io.open_beneath(FsOp::create, dir_fd, temp_name, kCreateFlags, 0644, platform::Links::refuse, temp_shown);
    if (!temp.ok()) return error(kCannotCreateTemp);
    if (auto copied = copy_into(job, cache.fd.get(), temp.fd.get(), entry, cache_shown, temp_shown); !copied)
        return copied;
    if (job.io.sync(temp.fd.get(), temp_shown) != 0) return error(kCannotFlushFile);
    if (temp.fd.close() != 0) return error(kCannotFlushFile);
    return {};
}

// Installs the checked cache entry over the target (relative to the game
// folder) through a temporary file beside it, keeping a backup of a file
// that is replaced.
Result<void> install_checked(const JobContext& job, std::string_view target_relative, const Entry& entry,
                             CheckedCache& cache) {
    const auto slash = target_relative.rfind('/');
    if (slash == std::string_view::npos || slash == 0) return error(kBadTarget);
    const std::string parent(target_relative.substr(0, slash));
    const std::string name(target_relative.substr(slash + 1));
    if (name.empty()) return error(kBadTarget);
    const std::string target_shown = shown(job, target_relative);
    if (job.shared.make_folder(job, parent, shown(job, parent)) != 0) return error(kCannotCreateFolder);
    auto dir = job.io.open_beneath(FsOp::open, job.game_fd, parent, O_PATH | O_DIRECTORY, 0, platform::Links::strict,
                                   shown(job, parent));
    if (!dir.ok()) return error(kCannotCreateFolder);
    const int dir_fd = dir.fd.get();

    const std::string stamp = time_stamp();
    const std::string temp_name = partial_name(name, stamp);
    const std::string temp_shown = target_shown + temp_name.substr(name.size());
    auto filled = fill_temporary(job, dir_fd, temp_name, entry, cache, temp_shown);
    // The runtime's programs must stay runnable on a file system with modes.
    const bool program = target_relative.starts_with("runtime/java/bin/") ||
                         target_relative == "runtime/java/lib/jspawnhelper";
    if (filled && program && ::fchmodat(dir_fd, temp_name.c_str(), 0755, 0) != 0) filled = error(kCannotCreateTemp);
    auto replaced = [&]() -> Result<void> {
        if (!filled) return filled;
        if (auto stop = check_stop(job); !stop) return stop;
        struct stat st{};
        if (::fstatat(dir_fd, name.c_str(), &st, 0) == 0) {
            if (auto kept = keep_backup(job, dir_fd, name, stamp, target_shown, parent); !kept) return kept;
        }
        if (auto stop = check_stop(job); !stop) return stop;
        if (job.io.rename_at(dir_fd, temp_name, dir_fd, name, target_shown) != 0) return error(kCannotReplace);
        job.shared.published(parent);
        return {};
    }();
    if (!replaced) remove_quietly(dir_fd, temp_name);
    return replaced;
}

// Flushes every folder that received a rename in this run, a few at a time.
Result<void> flush_published(const JobContext& job) {
    const auto folders = job.shared.take_published();
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    auto work = [&] {
        for (std::size_t i = next.fetch_add(1); i < folders.size(); i = next.fetch_add(1)) {
            const auto links = folders[i] == kCacheFolder ? platform::Links::beneath : platform::Links::strict;
            // The empty name is the game folder itself.
            const std::string name = folders[i].empty() ? std::string(".") : folders[i];
            auto dir = platform::open_beneath(job.game_fd, name, O_RDONLY | O_DIRECTORY, 0, links);
            if (!dir.ok() || job.io.sync(dir.fd.get(), shown(job, folders[i])) != 0) failed = true;
        }
    };
    std::vector<std::thread> helpers;
    for (std::size_t t = 1; t < std::min(kRepairThreads, folders.size()); ++t) {
        try {
            helpers.emplace_back(work);
        } catch (...) {
            break;
        }
    }
    work();
    for (auto& helper : helpers) helper.join();
    if (failed) return error(kCannotFlushFile);
    return {};
}

// Runs the repairs of one run on a few threads, started when first needed.
class RepairPool {
public:
    explicit RepairPool(std::size_t threads) : limit_(threads) {}
    ~RepairPool() { finish(); }

    void submit(std::function<void()> task) {
        std::unique_lock lock(mutex_);
        queue_.push_back(std::move(task));
        if (threads_.size() < limit_ && idle_ == 0) {
            try {
                threads_.emplace_back([this] { run(); });
            } catch (...) {
                if (threads_.empty()) {
                    // No thread at all: the caller does the work itself.
                    auto job = std::move(queue_.back());
                    queue_.pop_back();
                    lock.unlock();
                    job();
                    return;
                }
            }
        }
        lock.unlock();
        ready_.notify_one();
    }

    void finish() {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        ready_.notify_all();
        for (auto& thread : threads_) thread.join();
        threads_.clear();
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        while (true) {
            ++idle_;
            ready_.wait(lock, [&] { return closing_ || !queue_.empty(); });
            --idle_;
            if (queue_.empty()) return;
            auto task = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            task();
            lock.lock();
        }
    }

    std::size_t limit_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    bool closing_ = false;
};

// Counters and status of one run; the first failure is the run's text and
// freezes the status's path at the step that failed, while its counts keep
// matching the disk.
class Progress {
public:
    Progress(StatusCell& status, std::uint64_t total, JobShared& shared)
        : status_(status), total_(total), shared_(shared), done_(static_cast<std::size_t>(total), kPending) {}

    // `downloading` stays true while any download of the run is under way.
    void report(const std::string& path) {
        std::lock_guard lock(mutex_);
        if (!failure_) set_pack_status(status_, checked_, repaired_, total_, path, downloads_ > 0);
    }
    void download_started(const std::string& path) {
        std::lock_guard lock(mutex_);
        downloads_ += 1;
        if (!failure_) set_pack_status(status_, checked_, repaired_, total_, path, true);
    }
    void download_ended() {
        std::lock_guard lock(mutex_);
        downloads_ -= 1;
    }
    // The counters move in manifest order: an entry counts once every entry
    // before it has finished, so they read as if the entries ran one after
    // another. Once the run has failed, repairs still under way when it
    // failed count as they finish: what was installed is counted.
    void finished(std::size_t index, const std::string& path, bool repaired) {
        std::lock_guard lock(mutex_);
        done_[index] = repaired ? kRepaired : kIntact;
        if (failure_) {
            checked_ += 1;
            if (repaired) repaired_ += 1;
            set_pack_status(status_, checked_, repaired_, total_, failure_path_, failure_downloading_);
            return;
        }
        while (counted_ < done_.size() && done_[counted_] != kPending) {
            checked_ += 1;
            if (done_[counted_] == kRepaired) repaired_ += 1;
            counted_ += 1;
        }
        set_pack_status(status_, checked_, repaired_, total_, path, downloads_ > 0);
    }
    // Of the failures of several entries at once, the first in manifest
    // order is the run's, as if the entries had run one after another.
    void fail(std::string text, const std::string& path, bool downloading, std::size_t index) {
        if (text.empty()) return;
        {
            std::lock_guard lock(mutex_);
            if (failure_ && index >= failure_index_) return;
            if (!failure_) {
                // Entries that finished out of order count from now on.
                for (std::size_t i = counted_; i < done_.size(); ++i) {
                    if (done_[i] == kPending) continue;
                    checked_ += 1;
                    if (done_[i] == kRepaired) repaired_ += 1;
                }
                counted_ = done_.size();
            }
            failure_ = std::move(text);
            failure_index_ = index;
            failure_path_ = path;
            failure_downloading_ = downloading;
            set_pack_status(status_, checked_, repaired_, total_, path, downloading);
        }
        shared_.abort.store(true);
        shared_.wake_waiters();
    }
    std::optional<std::string> failure() {
        std::lock_guard lock(mutex_);
        return failure_;
    }
    std::uint64_t repaired() {
        std::lock_guard lock(mutex_);
        return repaired_;
    }

private:
    std::mutex mutex_;
    StatusCell& status_;
    std::uint64_t total_;
    JobShared& shared_;
    std::uint64_t checked_ = 0;
    std::uint64_t repaired_ = 0;
    std::size_t downloads_ = 0;
    static constexpr char kPending = 0, kIntact = 1, kRepaired = 2;
    std::vector<char> done_;
    std::size_t counted_ = 0;
    std::optional<std::string> failure_;
    std::size_t failure_index_ = 0;
    std::string failure_path_;
    bool failure_downloading_ = false;
};

// Deletes the temporary files that killed jobs left in the cache and in the
// pack's folders, also in folders the current manifest no longer names.
// Files of jobs that still run are never touched.
void remove_leftovers(const JobContext& job) {
    // Bounds the walk's descriptors; pack folders are a few levels deep.
    constexpr int kMaxDepth = 64;
    auto sweep = [&](const std::string& folder, platform::Links links, int depth) {
        auto dir = platform::open_beneath(job.game_fd, folder, O_RDONLY | O_DIRECTORY, 0, links);
        if (dir.ok()) remove_ended_partials_below(dir.fd.get(), depth);
    };
    sweep(std::string(kCacheFolder), platform::Links::beneath, 0);
    for (const auto& root : pack_roots()) sweep(root, platform::Links::strict, kMaxDepth);
}

}  // namespace

Result<std::shared_ptr<http::Client>> make_pack_client(const PackEnv& env) {
    http::Options options;
    options.connect_timeout = env.connect_timeout;
    options.idle_timeout = env.idle_timeout;
    auto client = http::Client::create(options);
    if (!client) return error(kNoClient);
    return std::move(client).value();
}

Result<UpdateCounts> update_pack(const std::filesystem::path& game_dir, bool repair, const std::string& source,
                                 const std::atomic<bool>& cancel, StatusCell& status, const PackEnv& env) {
    auto client = make_pack_client(env);
    if (!client) return std::move(client).take_error();
    auto manifest = fetch_pack_manifest(game_dir, source, *client.value(), cancel, env);
    if (!manifest) return std::move(manifest).take_error();

    // The game folder is resolved and opened once; every path below is
    // opened relative to it.
    const PackPaths paths(game_dir);
    if (paths.fd() < 0) return error(kGameDirUnavailable);
    const FileIo io(env.fault);
    JobShared shared;
    const JobContext job{game_dir, paths.fd(), cancel, io, paths, shared};
    remove_leftovers(job);

    const auto& files = manifest.value().files;
    const auto& defaults = manifest.value().defaults;
    Progress progress(status, files.size() + defaults.size(), shared);
    std::uint64_t missing = 0;
    RepairPool pool(kRepairThreads);
    const http::Client& http = *client.value();

    auto repair_entry = [&](const Entry& entry, bool& downloading) -> Result<void> {
        CheckedCache cache;
        const bool first = shared.claim_digest(entry.sha256);
        auto cached = verify_file(job, cache_relative(entry), entry, platform::Links::beneath, &cache);
        Result<void> loaded;
        if (!cached) loaded = std::move(cached).take_error();
        else if (!cached.value()) {
            downloading = true;
            progress.download_started(entry.path);
            loaded = download_to_cache(job, entry, source, http, cache);
            progress.download_ended();
        }
        if (first) shared.digest_done(entry.sha256);
        if (!loaded) return loaded;
        return install_checked(job, entry.path, entry, cache);
    };
    auto submit_repair = [&](const Entry& entry, std::size_t index) {
        pool.submit([&, index, item = &entry] {
            if (shared.abort.load()) return;
            bool downloading = false;
            if (auto done = repair_entry(*item, downloading); !done)
                progress.fail(done.error(), item->path, downloading, index);
            else progress.finished(index, item->path, true);
        });
    };

    // Files are checked by size and digest; settings the player may have
    // changed (`defaults`) only by their presence.
    auto intact = [&](const Entry& entry, bool setting) -> Result<bool> {
        if (!setting) return verify_file(job, entry.path, entry, platform::Links::strict);
        auto present = platform::open_beneath(paths.fd(), entry.path, O_PATH, 0, platform::Links::strict);
        if (present.ok()) return true;
        if (auto refused = paths.refusal_after_open(entry.path, present.error); !refused)
            return std::move(refused).take_error();
        return false;
    };
    // Each entry is checked here in manifest order; what needs a repair goes
    // to the pool and is counted as checked when it is installed.
    for (std::size_t index = 0; index < files.size() + defaults.size(); ++index) {
        const bool setting = index >= files.size();
        const Entry& entry = setting ? defaults[index - files.size()] : files[index];
        if (shared.abort.load()) break;
        if (auto stop = check_cancelled(cancel); !stop) {
            progress.fail(stop.error(), entry.path, false, index);
            break;
        }
        progress.report(entry.path);
        auto ok = intact(entry, setting);
        if (!ok) {
            progress.fail(ok.error(), entry.path, false, index);
            break;
        }
        if (ok.value()) {
            progress.finished(index, entry.path, false);
        } else if (!repair) {
            missing += 1;
            progress.finished(index, entry.path, false);
        } else {
            submit_repair(entry, index);
        }
    }
    pool.finish();

    // What was published stays published: its folders are flushed even when
    // the run failed.
    auto flushed = flush_published(job);
    if (auto failure = progress.failure()) return fail(std::move(*failure));
    if (!flushed) return std::move(flushed).take_error();
    return UpdateCounts{missing, progress.repaired()};
}

}  // namespace qv::pack
