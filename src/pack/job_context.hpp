#pragma once
// What the steps of one pack job share, and the steps themselves: checking a
// file against its entry, fetching into the cache, installing from it.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pack/manifest.hpp"
#include "pack/pack_env.hpp"
#include "pack/path_rules.hpp"
#include "pack/update_job.hpp"
#include "support/http_client.hpp"
#include "support/result.hpp"
#include "support/task.hpp"

namespace qv::pack {

// Texts more than one step of the job gives.
inline constexpr std::string_view kCannotOpenPackFile = "Не удалось прочитать файл сборки";
inline constexpr std::string_view kCannotStat = "Не удалось проверить размер";
inline constexpr std::string_view kCacheUnavailable = "Кеш недоступен";
inline constexpr std::string_view kGameDirUnavailable = "Папка сборки недоступна";
inline constexpr std::string_view kCacheOutside = "Кеш выходит за папку сборки";
inline constexpr std::string_view kCannotFlushFile = "Не удалось сохранить файл";

inline constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY;
inline constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY;

class JobShared;

// Everything the steps of one run share; `item` is the manifest entry a step
// works for, and its stop checks are that entry's.
struct JobContext {
    const std::filesystem::path& game_dir;
    int game_fd;  // the game folder, opened once per run
    const std::atomic<bool>& cancel;
    const FileIo& io;
    const PackPaths& paths;
    // Folders made and to flush, the cache folder, digests and connections.
    JobShared& shared;
    task::OrderedRun& run;
    std::size_t item = 0;

    JobContext at(std::size_t entry) const {
        JobContext copy = *this;
        copy.item = entry;
        return copy;
    }
};

// What the threads of one run share besides the context's fixed parts.
class JobShared {
public:
    std::atomic<bool> no_reflink{false};

    // Creates the folder (relative to the game folder) with its parents the
    // first time this run needs it; 0 or an errno. The folder holding each
    // new level is flushed with the others, so a new folder is as durable as
    // the files renamed into it.
    int make_folder(const JobContext& job, const std::string& relative, const std::string& shown);

    // A rename landed in this folder: it is flushed before the run ends.
    void published(const std::string& relative);
    std::vector<std::string> take_published();

    // The cache folder, made and proven inside the game folder once per run.
    Result<int> cache_folder(const JobContext& job);

    // Entries that share a digest: the first one fetches it into the cache,
    // the others wait for it (or for the run's failure) and then find the
    // cache entry valid.
    bool claim_digest(const std::string& digest, const task::OrderedRun& run);
    void digest_done(const std::string& digest);
    void wake_waiters();

    // One of the run's connections, for one download; false when the entry
    // must stop while waiting for it.
    bool take_connection(const JobContext& job);
    void give_connection();

private:
    std::optional<std::string> prepare_cache(const JobContext& job);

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

// A cache entry whose size and digest matched, still open, and how it was then.
struct CheckedCache {
    platform::UniqueFd fd;
    platform::FileStamp stamp;
};

inline Error error(std::string_view text) { return fail(std::string(text)); }

// The stop check before each step and block: the page's stop request, or the
// failure of the run.
Result<void> check_stop(const JobContext& job);

std::string shown(const JobContext& job, std::string_view relative);
std::string cache_relative(const Entry& entry);
// Removes a temporary name of ours; a failure leaves nothing worse behind.
inline void remove_quietly(int dir_fd, const std::string& name) { ::unlinkat(dir_fd, name.c_str(), 0); }

// True when the file (relative to the game folder) exists with the entry's
// size and digest; false when it is absent or differs. A valid file stays
// open in `keep` when asked.
Result<bool> verify_file(const JobContext& job, std::string_view relative, const Entry& entry,
                         platform::Links links, CheckedCache* keep = nullptr);

// Asks the kernel to start writing the file's data now, so that the flush
// that must follow waits less; it proves nothing by itself.
void start_writeback(int fd);

// A download whose size and digest matched, still under its temporary name in
// pack-cache and not yet flushed; the temporary file goes when this does,
// unless `store_download` moved it into the cache.
struct Download {
    CheckedCache bytes;
    int cache_fd = -1;
    std::string temp_name;
    std::string temp_shown;

    Download() = default;
    Download(const Download&) = delete;
    Download& operator=(const Download&) = delete;
    ~Download();
};

// Downloads the entry by digest into a temporary file of pack-cache, hashing
// as it writes.
Result<void> fetch_download(const JobContext& job, const Entry& entry, const std::string& source,
                            const http::Client& client, Download& out);

// Flushes the verified download and renames it onto its cache entry, which
// then stays open in `keep`.
Result<void> store_download(const JobContext& job, const Entry& entry, Download& download, CheckedCache& keep);

// An installation whose temporary file beside the target is filled but not
// yet flushed; the temporary file goes when this does, unless
// `finish_install` renamed it onto the target.
struct PendingInstall {
    platform::UniqueFd dir;
    platform::UniqueFd temp;
    std::string parent;
    std::string name;
    std::string stamp;
    std::string temp_name;
    std::string temp_shown;
    std::string target_shown;
    bool program = false;

    PendingInstall() = default;
    PendingInstall(const PendingInstall&) = delete;
    PendingInstall& operator=(const PendingInstall&) = delete;
    ~PendingInstall();
};

// Fills a new temporary file beside the target (relative to the game folder)
// with the checked bytes, hashing what it writes.
Result<void> prepare_install(const JobContext& job, std::string_view target_relative, const Entry& entry,
                             CheckedCache& bytes, PendingInstall& out);

// Flushes the filled temporary file and renames it onto the target, keeping
// a backup of a file that is replaced.
Result<void> finish_install(const JobContext& job, PendingInstall& install);

// Installs the checked cache entry over the target through a temporary file
// beside it: `prepare_install`, then `finish_install`.
Result<void> install_checked(const JobContext& job, std::string_view target_relative, const Entry& entry,
                             CheckedCache& cache);

// Flushes every folder that received a rename in this run, a few at a time.
Result<void> flush_published(const JobContext& job);

}  // namespace qv::pack
