#include "pack/job_context.hpp"

#include <sys/stat.h>

#include <chrono>

#include "pack/entry_check.hpp"

namespace qv::pack {
namespace {

constexpr std::string_view kCannotCreateCache = "Не удалось создать кеш";
constexpr std::string_view kReadFailed = "Ошибка чтения сборки";

}  // namespace

int JobShared::make_folder(const JobContext& job, const std::string& relative, const std::string& shown) {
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

void JobShared::published(const std::string& relative) {
    std::lock_guard lock(mutex_);
    dirty_.insert(relative);
}

std::vector<std::string> JobShared::take_published() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out(dirty_.begin(), dirty_.end());
    dirty_.clear();
    return out;
}

Result<int> JobShared::cache_folder(const JobContext& job) {
    std::lock_guard lock(mutex_);
    if (!cache_checked_) {
        cache_checked_ = true;
        cache_error_ = prepare_cache(job);
    }
    if (cache_error_) return fail(*cache_error_);
    return cache_fd_.get();
}

bool JobShared::claim_digest(const std::string& digest, const task::OrderedRun& run) {
    std::unique_lock lock(mutex_);
    auto [it, fresh] = digests_.emplace(digest, false);
    if (fresh) return true;
    done_.wait(lock, [&] { return digests_[digest] || run.has_failed(); });
    return false;
}

void JobShared::digest_done(const std::string& digest) {
    {
        std::lock_guard lock(mutex_);
        digests_[digest] = true;
    }
    done_.notify_all();
}

void JobShared::wake_waiters() {
    { std::lock_guard lock(mutex_); }
    done_.notify_all();
}

bool JobShared::take_connection(const JobContext& job) {
    std::unique_lock lock(mutex_);
    while (connections_in_use_ >= kRepairConnections) {
        if (job.run.stopping(job.item)) return false;
        done_.wait_for(lock, std::chrono::milliseconds(50));
    }
    connections_in_use_ += 1;
    return true;
}

void JobShared::give_connection() {
    {
        std::lock_guard lock(mutex_);
        connections_in_use_ -= 1;
    }
    done_.notify_all();
}

std::optional<std::string> JobShared::prepare_cache(const JobContext& job) {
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

void start_writeback(int fd) {
    // A hint only: a failure here shows again in the flush.
    (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

Result<void> check_stop(const JobContext& job) {
    TRY(check_cancelled(job.cancel));
    // Another entry failed: this one ends quietly, its text is not the run's.
    if (job.run.stopping(job.item)) return error(kStoppedText);
    return {};
}

std::string shown(const JobContext& job, std::string_view relative) {
    if (relative.empty()) return job.game_dir.string();
    return (job.game_dir / std::string(relative)).string();
}

std::string cache_relative(const Entry& entry) { return std::string(kCacheFolder) + "/" + entry.sha256; }

// Pack targets are opened under Links::strict, so the open itself refuses
// links and mount crossings on the way; the path rules then name the refusal.
Result<bool> verify_file(const JobContext& job, std::string_view relative, const Entry& entry,
                         platform::Links links, CheckedCache* keep) {
    TRY(check_stop(job));
    const std::string path_shown = shown(job, relative);
    auto opened = job.io.open_beneath(FsOp::open, job.game_fd, relative, kReadFlags, 0, links, path_shown);
    if (!opened.ok()) {
        if (links == platform::Links::strict) TRY(job.paths.refusal_after_open(relative, opened.error));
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

    HashScratch scratch;
    if (!TRY(content_matches(job.io, opened.fd.get(), size, entry, path_shown, scratch, kReadFailed,
                             [&job] { return check_stop(job); })))
        return false;
    if (keep != nullptr) {
        auto stamp = platform::stamp_of(opened.fd.get());
        if (!stamp) return error(kCannotStat);
        keep->fd = std::move(opened.fd);
        keep->stamp = *stamp;
    }
    return true;
}

}  // namespace qv::pack
