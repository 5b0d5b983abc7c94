#include <sys/ioctl.h>
#include <sys/stat.h>

#include <linux/fs.h>

#include <algorithm>
#include <thread>

#include "pack/job_context.hpp"
#include "support/crypto.hpp"

namespace qv::pack {
namespace {

constexpr std::string_view kNoSpace = "Недостаточно места для сборки";
constexpr std::string_view kBadTarget = "Некорректный путь";
constexpr std::string_view kCannotCreateFolder = "Не удалось создать папку";
constexpr std::string_view kCannotCreateTemp = "Не удалось создать временный файл";
constexpr std::string_view kCacheReadFailed = "Ошибка чтения кеша";
constexpr std::string_view kChecksumMismatch = "Контрольная сумма файла не совпала";
constexpr std::string_view kCannotKeepDamaged = "Не удалось сохранить повреждённый файл";
constexpr std::string_view kDamagedUnavailable = "Повреждённый файл недоступен";
constexpr std::string_view kCannotReadDamaged = "Не удалось прочитать повреждённый файл";
constexpr std::string_view kCannotFlushBackup = "Не удалось сохранить резервную копию";
constexpr std::string_view kCannotReplace = "Не удалось заменить файл. Закройте игру и повторите.";

std::span<const std::uint8_t> bytes_of(const char* data, std::size_t size) {
    return {reinterpret_cast<const std::uint8_t*>(data), size};
}


Result<void> keep_damaged_copy(const JobContext& job, int dir_fd, const std::string& name, int backup_fd,
                               const std::string& target_shown, const std::string& backup_shown) {
    auto source = job.io.open_beneath(FsOp::open, dir_fd, name, kReadFlags, 0, platform::Links::refuse, target_shown);
    if (!source.ok()) return error(kDamagedUnavailable);
    std::vector<char> buffer(kBlockSize);
    while (true) {
        TRY(check_stop(job));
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
        TRY(check_stop(job));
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

// Puts the checked bytes into the new temporary file `out.temp_name`: a
// reflink where the file system shares blocks, else a copy. Never a hard
// link: an installed file edited in place would change the cache entry too,
// and the cache could no longer restore it. The file stays open, unflushed,
// in `out.temp`.
Result<void> fill_temporary(const JobContext& job, const Entry& entry, CheckedCache& cache, PendingInstall& out) {
    const int dir_fd = out.dir.get();
    const std::string& temp_name = out.temp_name;
    const std::string& temp_shown = out.temp_shown;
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
            out.temp = std::move(temp.fd);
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
    out.temp = std::move(temp.fd);
    return copy_into(job, cache.fd.get(), out.temp.get(), entry, cache_shown, temp_shown);
}

}  // namespace

PendingInstall::~PendingInstall() {
    if (temp_name.empty() || !dir.valid()) return;
    temp.reset();
    remove_quietly(dir.get(), temp_name);
}

Result<void> prepare_install(const JobContext& job, std::string_view target_relative, const Entry& entry,
                             CheckedCache& bytes, PendingInstall& out) {
    const auto slash = target_relative.rfind('/');
    if (slash == std::string_view::npos || slash == 0) return error(kBadTarget);
    out.parent = std::string(target_relative.substr(0, slash));
    out.name = std::string(target_relative.substr(slash + 1));
    if (out.name.empty()) return error(kBadTarget);
    out.target_shown = shown(job, target_relative);
    if (job.shared.make_folder(job, out.parent, shown(job, out.parent)) != 0) return error(kCannotCreateFolder);
    auto dir = job.io.open_beneath(FsOp::open, job.game_fd, out.parent, O_PATH | O_DIRECTORY, 0,
                                   platform::Links::strict, shown(job, out.parent));
    if (!dir.ok()) return error(kCannotCreateFolder);
    out.dir = std::move(dir.fd);

    out.stamp = time_stamp();
    out.temp_name = partial_name(out.name, out.stamp);
    out.temp_shown = out.target_shown + out.temp_name.substr(out.name.size());
    // The runtime's programs must stay runnable on a file system with modes.
    out.program = target_relative.starts_with("runtime/java/bin/") || target_relative == "runtime/java/lib/jspawnhelper";
    return fill_temporary(job, entry, bytes, out);
}

Result<void> finish_install(const JobContext& job, PendingInstall& install) {
    const int dir_fd = install.dir.get();
    if (job.io.sync(install.temp.get(), install.temp_shown) != 0) return error(kCannotFlushFile);
    if (install.temp.close() != 0) return error(kCannotFlushFile);
    if (install.program && ::fchmodat(dir_fd, install.temp_name.c_str(), 0755, 0) != 0)
        return error(kCannotCreateTemp);
    TRY(check_stop(job));
    struct stat st{};
    if (::fstatat(dir_fd, install.name.c_str(), &st, 0) == 0)
        TRY(keep_backup(job, dir_fd, install.name, install.stamp, install.target_shown, install.parent));
    TRY(check_stop(job));
    if (job.io.rename_at(dir_fd, install.temp_name, dir_fd, install.name, install.target_shown) != 0)
        return error(kCannotReplace);
    // Renamed: the temporary name is the target's now.
    install.temp_name.clear();
    job.shared.published(install.parent);
    return {};
}

Result<void> install_checked(const JobContext& job, std::string_view target_relative, const Entry& entry,
                             CheckedCache& cache) {
    PendingInstall install;
    TRY(prepare_install(job, target_relative, entry, cache, install));
    return finish_install(job, install);
}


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

}  // namespace qv::pack
