/*
 * Downloads one pack entry into a temporary file of the cache folder and later moves it to its
 * final name there, the entry's SHA-256. `fetch_download` lets the HTTP client drive a
 * `DownloadSink`, which creates the file, counts and hashes the bytes, and records the first
 * reason to stop. Only after size and digest match does the open descriptor pass to `Download`,
 * whose destructor removes the temporary file. `store_download` must come after a successful
 * fetch; it flushes, renames and hands the same descriptor on to the caller.
 */
#include <charconv>
#include <optional>

#include "pack/job_context.hpp"
#include "support/crypto.hpp"

namespace qv::pack {
namespace {

constexpr std::string_view kDownloadBroken = "Загрузка сборки прервалась. Повторите установку.";
constexpr std::string_view kBadStatus = "Сервер не вернул файл сборки. Повторите установку.";
constexpr std::string_view kSizeMismatch = "Размер загружаемого файла не совпадает";
constexpr std::string_view kCannotCreateDownload = "Не удалось создать файл загрузки";
constexpr std::string_view kNoSpace = "Недостаточно места для сборки";
constexpr std::string_view kDownloadDamaged = "Скачанный файл повреждён. Повторите установку.";
constexpr std::string_view kCannotFlushDownload = "Не удалось сохранить загруженный файл";
constexpr std::string_view kCannotStoreInCache = "Не удалось сохранить файл в кеш";

// A download stays open after its flush: the installation shares or copies
// the bytes that were hashed, through this descriptor.
constexpr int kDownloadFlags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY;

// Accepts only a whole decimal number with blanks around it: " 120 " gives 120, while "12a", "+5",
// an empty text and a value beyond 64 bits give nullopt.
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
            // A wrong or unreadable length ends the transfer before a file exists. A response
            // without the header goes on, and the byte count decides later.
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
            // Counted and compared before the write, so the file never grows past the entry's
            // size: with size 100 and 90 received, a block of 20 makes 110 and is not written. A
            // short body is noticed only after the transfer.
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

}  // namespace

Download::~Download() {
    // An open descriptor marks ownership of the temporary name. After `store_download` has moved
    // it out, or when no fetch succeeded, nothing is removed.
    if (!bytes.fd.valid()) return;
    bytes.fd.reset();
    remove_quietly(cache_fd, temp_name);
}

Result<void> fetch_download(const JobContext& job, const Entry& entry, const std::string& source,
                            const http::Client& client, Download& out) {
    TRY(check_stop(job));
    const int cache = TRY(job.shared.cache_folder(job));
    const std::filesystem::path cache_dir = job.game_dir / std::string(kCacheFolder);

    const std::string stamp = time_stamp();
    const std::string temp_name = partial_name(entry.sha256, stamp);
    const std::string temp_shown = (cache_dir / temp_name).string();
    DownloadSink sink(job, entry, cache, temp_name, temp_shown);

    http::Request request;
    request.url = source + std::string(kDownloadPath) + entry.sha256;
    request.cancelled = [&job] { return job.run.stopping(job.item); };
    // Waits for a free connection. A false return has taken none, so this exit must stay ahead of
    // `Slot`, which gives one back.
    if (!job.shared.take_connection(job)) return error(kStoppedText);
    // The lambda bounds the life of `Slot`: the connection is returned as soon as the transfer
    // ends, even by an exception, and not held during the checks below.
    const http::Response response = [&] {
        struct Slot {
            JobShared& shared;
            ~Slot() { shared.give_connection(); }
        } slot{job.shared};
        return client.perform(request, &sink);
    }();

    auto failed = [&](std::string_view text) -> Result<void> {
        // Read before the reset clears it. If the exclusive create failed, the name may belong to
        // another file and is left alone.
        const bool created = sink.file.valid();
        sink.file.reset();
        if (created) remove_quietly(cache, temp_name);
        return error(text);
    };
    // Checked first so that the sink's own, more exact text wins over the client's general
    // failure.
    if (sink.failure) return failed(*sink.failure);
    if (response.failure == http::Failure::cancelled) return failed(kStoppedText);
    if (!response.ok() || !response.head_received) return failed(kDownloadBroken);
    if (!sink.file.valid()) return failed(kBadStatus);
    if (sink.received != entry.size || to_hex_lower(sink.hasher.finish()) != entry.sha256)
        return failed(kDownloadDamaged);
    // Taken after the last write: `fill_temporary` compares file identity, size and modification
    // time with it and refuses bytes changed since.
    auto stamp_now = platform::stamp_of(sink.file.get());
    if (!stamp_now) return failed(kCannotFlushDownload);
    start_writeback(sink.file.get());
    out.cache_fd = cache;
    out.temp_name = temp_name;
    out.temp_shown = temp_shown;
    out.bytes.stamp = *stamp_now;
    out.bytes.fd = std::move(sink.file);
    return {};
}

// A failure leaves the temporary file to the download's destructor.
Result<void> store_download(const JobContext& job, const Entry& entry, Download& download, CheckedCache& keep) {
    // The flush precedes the rename, so a crash cannot leave a cut-short file under the digest's
    // name.
    if (job.io.sync(download.bytes.fd.get(), download.temp_shown) != 0) return error(kCannotFlushDownload);
    TRY(check_stop(job));
    if (job.io.rename_at(download.cache_fd, download.temp_name, download.cache_fd, entry.sha256,
                         download.temp_shown) != 0)
        return error(kCannotStoreInCache);
    job.shared.published(std::string(kCacheFolder));
    // Renamed: the file is the cache entry now and no longer ours to remove.
    keep.fd = std::move(download.bytes.fd);
    // A failure here leaves the renamed entry in the cache, since `download` no longer holds a
    // descriptor.
    auto stamp_now = platform::stamp_of(keep.fd.get());
    if (!stamp_now) return error(kCannotStoreInCache);
    keep.stamp = *stamp_now;
    return {};
}

}  // namespace qv::pack
