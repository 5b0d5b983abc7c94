#include "pack/update_job.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <memory>
#include <optional>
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
constexpr std::string_view kCacheBroken =
    "Кеш сборки повреждён или отсутствует. Повторите подготовку тестового клиента.";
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

Error error(std::string_view text) { return fail(std::string(text)); }

std::string shown(const JobContext& job, std::string_view relative) {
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
        auto opened = job_.io.open_beneath(FsOp::create, cache_fd_, temp_name_, kCreateFlags, 0644,
                                           platform::Links::refuse, temp_shown_);
        if (!opened.ok()) return stop(kCannotCreateDownload);
        file = std::move(opened.fd);
        return true;
    }

    bool on_data(std::string_view bytes) override {
        while (!bytes.empty()) {
            const std::string_view block = bytes.substr(0, kBlockSize);
            bytes.remove_prefix(block.size());
            if (job_.cancel.load()) return stop(kStoppedText);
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

Result<void> keep_damaged_copy(const JobContext& job, int dir_fd, const std::string& name, int backup_fd,
                               const std::string& target_shown, const std::string& backup_shown) {
    auto source = job.io.open_beneath(FsOp::open, dir_fd, name, kReadFlags, 0, platform::Links::refuse, target_shown);
    if (!source.ok()) return error(kDamagedUnavailable);
    std::vector<char> buffer(kBlockSize);
    while (true) {
        if (auto stop = check_cancelled(job.cancel); !stop) return stop;
        int read_error = 0;
        const long got = job.io.read(source.fd.get(), buffer.data(), buffer.size(), target_shown, read_error);
        if (got < 0) return error(kCannotReadDamaged);
        if (got == 0) break;
        if (job.io.write_all(backup_fd, buffer.data(), static_cast<std::size_t>(got), backup_shown) != 0)
            return error(kCannotKeepDamaged);
    }
    if (job.io.sync(backup_fd, backup_shown) != 0) return error(kCannotFlushBackup);
    return check_cancelled(job.cancel);
}

Result<void> replace_checked_file(const JobContext& job, int dir_fd, const std::string& temp_name,
                                  platform::UniqueFd temp, const std::string& name, const Entry& entry,
                                  const std::string& stamp, const std::string& target_shown) {
    const std::string temp_shown = target_shown + temp_name.substr(name.size());
    {
        const std::string cache = cache_relative(entry);
        auto source = job.io.open_beneath(FsOp::open, job.game_fd, cache, kReadFlags, 0, platform::Links::beneath,
                                          shown(job, cache));
        if (!source.ok()) return error(kCacheUnavailable);
        std::vector<char> buffer(kBlockSize);
        Sha256 hasher;
        std::uint64_t written = 0;
        while (true) {
            if (auto stop = check_cancelled(job.cancel); !stop) return stop;
            int read_error = 0;
            const long got = job.io.read(source.fd.get(), buffer.data(), buffer.size(), shown(job, cache), read_error);
            if (got < 0) return error(kCacheReadFailed);
            if (got == 0) break;
            const auto size = static_cast<std::size_t>(got);
            if (job.io.write_all(temp.get(), buffer.data(), size, temp_shown) != 0) return error(kNoSpace);
            hasher.update(bytes_of(buffer.data(), size));
            written += size;
        }
        if (written != entry.size || to_hex_lower(hasher.finish()) != entry.sha256) return error(kChecksumMismatch);
        if (job.io.sync(temp.get(), temp_shown) != 0) return error(kCannotFlushFile);
        if (temp.close() != 0) return error(kCannotFlushFile);
    }
    if (auto stop = check_cancelled(job.cancel); !stop) return stop;

    struct stat st{};
    if (::fstatat(dir_fd, name.c_str(), &st, 0) == 0) {
        const std::string backup_name = name + ".quor-backup-" + stamp;
        const std::string backup_shown = target_shown + backup_name.substr(name.size());
        auto backup = job.io.open_beneath(FsOp::create, dir_fd, backup_name, kCreateFlags, 0644,
                                          platform::Links::refuse, backup_shown);
        if (!backup.ok()) return error(kCannotKeepDamaged);
        auto copied = keep_damaged_copy(job, dir_fd, name, backup.fd.get(), target_shown, backup_shown);
        backup.fd.reset();
        if (!copied) {
            remove_quietly(dir_fd, backup_name);
            return copied;
        }
    }
    if (auto stop = check_cancelled(job.cancel); !stop) return stop;
    if (job.io.rename_at(dir_fd, temp_name, dir_fd, name, target_shown) != 0) return error(kCannotReplace);
    return {};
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

Result<bool> verify_cached_file(const JobContext& job, std::string_view relative, const Entry& entry,
                                platform::Links links) {
    if (auto stop = check_cancelled(job.cancel); !stop) return std::move(stop).take_error();
    const std::string path_shown = shown(job, relative);
    auto opened = job.io.open_beneath(FsOp::open, job.game_fd, relative, kReadFlags, 0, links, path_shown);
    if (!opened.ok()) {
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
        if (auto stop = check_cancelled(job.cancel); !stop) return std::move(stop).take_error();
        int read_error = 0;
        const long got = job.io.read(opened.fd.get(), buffer.data(), buffer.size(), path_shown, read_error);
        if (got < 0) return error(kReadFailed);
        if (got == 0) break;
        hasher.update(bytes_of(buffer.data(), static_cast<std::size_t>(got)));
    }
    return to_hex_lower(hasher.finish()) == entry.sha256;
}

Result<void> download_to_cache(const JobContext& job, const Entry& entry, const std::string& source,
                               const http::Client& client) {
    if (auto stop = check_cancelled(job.cancel); !stop) return stop;

    const std::filesystem::path cache_dir = job.game_dir / std::string(kCacheFolder);
    std::error_code ec;
    if (job.io.inject(FsOp::mkdir, cache_dir.string()) != 0) return error(kCannotCreateCache);
    std::filesystem::create_directories(cache_dir, ec);
    if (ec) return error(kCannotCreateCache);
    const auto canonical_cache = platform::canonical_path(cache_dir);
    if (!canonical_cache) return error(kCacheUnavailable);
    const auto canonical_game = platform::canonical_path(job.game_dir);
    if (!canonical_game) return error(kGameDirUnavailable);
    if (!platform::path_within(*canonical_cache, *canonical_game)) return error(kCacheOutside);
    // The cache may be a link as long as it stays inside; the open proves it again.
    auto cache = platform::open_beneath(job.game_fd, kCacheFolder, O_PATH | O_DIRECTORY, 0, platform::Links::beneath);
    if (!cache.ok()) return error(cache.error == EXDEV ? kCacheOutside : kCacheUnavailable);

    const std::string stamp = time_stamp();
    const std::string temp_name = partial_name(entry.sha256, stamp);
    DownloadSink sink(job, entry, cache.fd.get(), temp_name, (cache_dir / temp_name).string());

    http::Request request;
    request.url = source + std::string(kDownloadPath) + entry.sha256;
    request.cancelled = [&job] { return job.cancel.load(); };
    const http::Response response = client.perform(request, &sink);

    auto failed = [&](std::string_view text) -> Result<void> {
        const bool created = sink.file.valid();
        sink.file.reset();
        if (created) remove_quietly(cache.fd.get(), temp_name);
        return error(text);
    };
    if (sink.failure) return failed(*sink.failure);
    if (response.failure == http::Failure::cancelled) return failed(kStoppedText);
    if (!response.ok() || !response.head_received) return failed(kDownloadBroken);
    if (!sink.file.valid()) return failed(kBadStatus);
    if (sink.received != entry.size || to_hex_lower(sink.hasher.finish()) != entry.sha256)
        return failed(kDownloadDamaged);
    if (job.io.sync(sink.file.get(), (cache_dir / temp_name).string()) != 0) return failed(kCannotFlushDownload);
    if (sink.file.close() != 0) {
        remove_quietly(cache.fd.get(), temp_name);
        return error(kCannotFlushDownload);
    }
    if (auto stop = check_cancelled(job.cancel); !stop) {
        remove_quietly(cache.fd.get(), temp_name);
        return stop;
    }
    if (job.io.rename_at(cache.fd.get(), temp_name, cache.fd.get(), entry.sha256, (cache_dir / temp_name).string()) !=
        0) {
        remove_quietly(cache.fd.get(), temp_name);
        return error(kCannotStoreInCache);
    }
    return {};
}

Result<void> install_from_cache(const JobContext& job, std::string_view target_relative, const Entry& entry) {
    auto cached = verify_cached_file(job, cache_relative(entry), entry, platform::Links::beneath);
    if (!cached) return std::move(cached).take_error();
    if (!cached.value()) return error(kCacheBroken);

    const auto slash = target_relative.rfind('/');
    if (slash == std::string_view::npos || slash == 0) return error(kBadTarget);
    const std::string_view parent = target_relative.substr(0, slash);
    const std::string name(target_relative.substr(slash + 1));
    const std::string target_shown = shown(job, target_relative);
    if (job.io.make_dirs(job.game_fd, parent, shown(job, parent)) != 0) return error(kCannotCreateFolder);
    auto dir = job.io.open_beneath(FsOp::open, job.game_fd, parent, O_PATH | O_DIRECTORY, 0, platform::Links::refuse,
                                   shown(job, parent));
    if (!dir.ok()) return error(kCannotCreateFolder);

    const std::string stamp = time_stamp();
    if (name.empty()) return error(kBadTarget);
    const std::string temp_name = partial_name(name, stamp);
    // The runtime's programs must stay runnable on a file system with modes.
    const bool program = target_relative.starts_with("runtime/java/bin/") ||
                         target_relative == "runtime/java/lib/jspawnhelper";
    auto temp = job.io.open_beneath(FsOp::create, dir.fd.get(), temp_name, kCreateFlags, program ? 0755 : 0644,
                                    platform::Links::refuse,
                                    target_shown + temp_name.substr(name.size()));
    if (!temp.ok()) return error(kCannotCreateTemp);
    auto replaced =
        replace_checked_file(job, dir.fd.get(), temp_name, std::move(temp.fd), name, entry, stamp, target_shown);
    if (!replaced) remove_quietly(dir.fd.get(), temp_name);
    return replaced;
}

Result<UpdateCounts> update_pack(const std::filesystem::path& game_dir, bool repair, const std::string& source,
                                 const std::atomic<bool>& cancel, StatusCell& status, const PackEnv& env) {
    auto client = make_pack_client(env);
    if (!client) return std::move(client).take_error();
    auto manifest = fetch_pack_manifest(game_dir, source, *client.value(), cancel, env);
    if (!manifest) return std::move(manifest).take_error();

    auto game = platform::open_dir(game_dir);
    if (!game.ok()) return error(kGameDirUnavailable);
    const FileIo io(env.fault);
    const JobContext job{game_dir, game.fd.get(), cancel, io};

    const auto& files = manifest.value().files;
    const auto& defaults = manifest.value().defaults;
    const std::uint64_t total = files.size() + defaults.size();
    UpdateCounts counts;
    std::uint64_t checked = 0;

    auto repair_entry = [&](const Entry& entry, std::string_view relative) -> Result<void> {
        auto cached = verify_cached_file(job, cache_relative(entry), entry, platform::Links::beneath);
        if (!cached) return std::move(cached).take_error();
        if (!cached.value()) {
            set_pack_status(status, checked, counts.repaired, total, entry.path, true);
            if (auto loaded = download_to_cache(job, entry, source, *client.value()); !loaded) return loaded;
        }
        if (auto installed = install_from_cache(job, relative, entry); !installed) return installed;
        counts.repaired += 1;
        return {};
    };

    for (const auto& entry : files) {
        if (auto stop = check_cancelled(cancel); !stop) return std::move(stop).take_error();
        if (auto target = validate_pack_path(game_dir, entry.path); !target) return std::move(target).take_error();
        set_pack_status(status, checked, counts.repaired, total, entry.path, false);
        auto intact = verify_cached_file(job, entry.path, entry);
        if (!intact) return std::move(intact).take_error();
        if (!intact.value()) {
            if (!repair) counts.missing += 1;
            else if (auto done = repair_entry(entry, entry.path); !done) return std::move(done).take_error();
        }
        checked += 1;
        set_pack_status(status, checked, counts.repaired, total, entry.path, false);
    }
    for (const auto& entry : defaults) {
        if (auto stop = check_cancelled(cancel); !stop) return std::move(stop).take_error();
        auto target = validate_pack_path(game_dir, entry.path);
        if (!target) return std::move(target).take_error();
        set_pack_status(status, checked, counts.repaired, total, entry.path, false);
        // Settings the player may have changed: only their presence counts.
        struct stat st{};
        if (::stat(target.value().c_str(), &st) != 0) {
            if (!repair) counts.missing += 1;
            else if (auto done = repair_entry(entry, entry.path); !done) return std::move(done).take_error();
        }
        checked += 1;
        set_pack_status(status, checked, counts.repaired, total, entry.path, false);
    }
    return counts;
}

}  // namespace qv::pack
