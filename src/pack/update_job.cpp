#include "pack/update_job.hpp"

#include <fcntl.h>

#include "pack/job_context.hpp"

namespace qv::pack {
namespace {

constexpr std::string_view kNoClient = "Не удалось подготовить загрузку";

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
    const std::shared_ptr<http::Client> client = TRY(make_pack_client(env));
    const Manifest manifest = TRY(fetch_pack_manifest(game_dir, source, *client, cancel, env));

    // The game folder is resolved and opened once; every path below is
    // opened relative to it.
    const PackPaths paths(game_dir);
    if (paths.fd() < 0) return error(kGameDirUnavailable);
    const FileIo io(env.fault);
    JobShared shared;
    const auto& files = manifest.files;
    const auto& defaults = manifest.defaults;

    // Entries are checked here in manifest order; repairs run on the run's
    // threads and read as if the entries had run one after another. The first
    // failure freezes the status's path at the step that failed, while its
    // counts keep matching the disk.
    task::OrderedRun::Options options;
    options.threads = kRepairThreads;
    options.cancel = &cancel;
    options.watch = [&status](const task::Progress& progress, std::uint64_t repaired, bool downloading) {
        set_pack_status(status, progress.done, repaired, progress.total, progress.label, downloading);
    };
    options.on_failure = [&shared] { shared.wake_waiters(); };
    task::OrderedRun run(files.size() + defaults.size(), std::move(options));
    const JobContext job{game_dir, paths.fd(), cancel, io, paths, shared, run};
    remove_leftovers(job);

    std::uint64_t missing = 0;
    const http::Client& http = *client;

    // A download is copied into place before either file is flushed, and
    // both flushes follow together: the two files reach the disk in one
    // journal commit instead of one each.
    auto download_and_install = [&](const JobContext& at, const Entry& entry, CheckedCache& cache,
                                    bool first) -> Result<void> {
        Download download;
        run.busy_started(entry.path);
        auto fetched = fetch_download(at, entry, source, http, download);
        run.busy_ended();
        PendingInstall install;
        Result<void> prepared = fetched ? prepare_install(at, entry.path, entry, download.bytes, install) : fetched;
        if (install.temp.valid()) start_writeback(install.temp.get());
        // The download is kept in the cache even when its installation could
        // not be prepared: the next run installs it without the network.
        Result<void> stored = fetched ? store_download(at, entry, download, cache) : fetched;
        if (first) shared.digest_done(entry.sha256);
        TRY(std::move(stored));
        TRY(std::move(prepared));
        return finish_install(at, install);
    };
    auto repair_entry = [&](const JobContext& at, const Entry& entry, bool& downloading) -> Result<void> {
        CheckedCache cache;
        const bool first = shared.claim_digest(entry.sha256, run);
        auto cached = verify_file(at, cache_relative(entry), entry, platform::Links::beneath, &cache);
        if (cached && !cached.value()) {
            downloading = true;
            return download_and_install(at, entry, cache, first);
        }
        if (first) shared.digest_done(entry.sha256);
        TRY(std::move(cached));
        return install_checked(at, entry.path, entry, cache);
    };
    auto submit_repair = [&](const Entry& entry, std::size_t index) {
        run.hand_off([&, index, item = &entry] {
            // Not started before the run failed: it stays undone and uncounted.
            if (run.has_failed()) return;
            const JobContext at = job.at(index);
            bool downloading = false;
            if (auto done = repair_entry(at, *item, downloading); !done)
                run.failed(index, done.error(), item->path, downloading);
            else run.done(index, item->path, true);
        });
    };

    // Files are checked by size and digest; settings the player may have
    // changed (`defaults`) only by their presence.
    auto intact = [&](const JobContext& at, const Entry& entry, bool setting) -> Result<bool> {
        if (!setting) return verify_file(at, entry.path, entry, platform::Links::strict);
        auto present = platform::open_beneath(paths.fd(), entry.path, O_PATH, 0, platform::Links::strict);
        if (present.ok()) return true;
        TRY(paths.refusal_after_open(entry.path, present.error));
        return false;
    };
    // What needs a repair is counted as checked when it is installed.
    for (std::size_t index = 0; index < files.size() + defaults.size(); ++index) {
        const bool setting = index >= files.size();
        const Entry& entry = setting ? defaults[index - files.size()] : files[index];
        if (run.has_failed()) break;
        if (auto stop = check_cancelled(cancel); !stop) {
            run.failed(index, stop.error(), entry.path);
            break;
        }
        run.show(entry.path);
        auto ok = intact(job.at(index), entry, setting);
        if (!ok) {
            run.failed(index, ok.error(), entry.path);
            break;
        }
        if (ok.value()) {
            run.done(index, entry.path);
        } else if (!repair) {
            missing += 1;
            run.done(index, entry.path);
        } else {
            submit_repair(entry, index);
        }
    }
    run.wait();

    // What was published stays published: its folders are flushed even when
    // the run failed.
    auto flushed = flush_published(job);
    if (auto failure = run.failure()) return fail(std::move(*failure));
    TRY(std::move(flushed));
    return UpdateCounts{missing, run.changed()};
}

}  // namespace qv::pack
