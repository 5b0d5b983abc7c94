/*
 * Downloads a release into the pending file of a folder and returns its path once length and
 * SHA-256 match the release record. `download_release` owns the running digest and byte count.
 * `probe_partial` sets them from what an earlier attempt left on disk, and `PendingSink` carries
 * them on by reference while the reply streams in, or resets them when the server sends the whole
 * file. The order matters: probe, then request, then flush, then compare.
 */
#include "update/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "platform/paths.hpp"
#include "support/crypto.hpp"
#include "support/file_io.hpp"
#include "support/http_client.hpp"
#include "support/task.hpp"
#include "update/release_check.hpp"
#include "update/update_paths.hpp"

namespace qv::update {
namespace {

constexpr std::size_t kReadBlock = 65536;

constexpr std::string_view kPrepareFailed = "Не удалось подготовить загрузку";
constexpr std::string_view kNoReply = "Не удалось скачать обновление";
constexpr std::string_view kServerError = "Сервер обновления вернул ошибку";
constexpr std::string_view kBadResume = "Некорректная докачка обновления";
constexpr std::string_view kNoFolderAccess = "Нет доступа к папке лаунчера";
// This text and `kCorrupt` ask the user to press Retry: here the next attempt can go on from the
// kept file, there it starts over because the file is deleted.
constexpr std::string_view kInterrupted = "Загрузка обновления прервалась. Нажмите Повторить.";
constexpr std::string_view kSizeMismatch = "Размер обновления не совпадает";
constexpr std::string_view kSaveFailed = "Не удалось сохранить обновление";
constexpr std::string_view kCorrupt = "Обновление повреждено. Нажмите Повторить.";

// Visible ASCII as HTTP header values allow it: space to tilde, and tab.
bool visible_ascii(std::string_view text) {
    for (unsigned char c : text)
        if (!((c >= 0x20 && c < 0x7f) || c == '\t')) return false;
    return true;
}

// With 1000 bytes of 5000 held, "bytes 1000-4999/5000" passes: it begins with "bytes 1000-" and
// ends with "/5000".
bool content_range_matches(std::string_view value, std::uint64_t received, std::uint64_t size) {
    if (!visible_ascii(value)) return false;
    const std::string prefix = "bytes " + std::to_string(received) + "-";
    const std::string suffix = "/" + std::to_string(size);
    // The length comes first: with a value shorter than the suffix the subtraction below would
    // wrap round and `substr` would throw.
    return value.size() >= prefix.size() + suffix.size() && value.substr(0, prefix.size()) == prefix &&
           value.substr(value.size() - suffix.size()) == suffix;
}

// Hashes the partial file from the start. Any failure leaves nothing counted.
void probe_partial(const std::filesystem::path& path, std::uint64_t size, Sha256& digest, std::uint64_t& received) {
    // Without O_NONBLOCK, opening a named pipe that has no writer would hang here, before the file
    // type can be checked.
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) return;
    // Only a regular file can be a partial download; a device could be read
    // for ever.
    struct stat info {};
    // A file already as long as the release leaves nothing to ask for by range, so it is
    // downloaded afresh.
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) >= size)
        return;
    Sha256 hasher;
    std::uint64_t count = 0;
    std::vector<std::uint8_t> buffer(kReadBlock);
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return;
        if (n == 0) break;
        hasher.update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
        count += static_cast<std::uint64_t>(n);
        if (count >= size) return;  // grew meanwhile: not a partial file any more
    }
    // Handed over only after reading to the end; an earlier return leaves the caller's fresh
    // digest and zero count as they were.
    digest = std::move(hasher);
    received = count;
}

// Takes the reply as it streams: decides on the head, then counts, hashes,
// writes and reports each chunk before the next one is read.
class PendingSink final : public http::Sink {
public:
    // Holds `app`, `release`, `digest` and `received` by reference, so they must outlive the sink.
    PendingSink(shell::App& app, const auth::Release& release, std::filesystem::path path, Sha256& digest,
                std::uint64_t& received)
        : app_(app),
          release_(release),
          path_(std::move(path)),
          digest_(digest),
          received_(received) {
        progress_.total = release.size;
        progress_.label = "Скачиваем Quorvale " + release.version + "…";
    }

    bool on_head(int status, const http::Fields& headers) override {
        if (status < 200 || status > 299) return stop(kServerError);
        bool append = false;
        if (status == 206) {
            const auto range = http::find_field(headers, "content-range");
            if (!range || !content_range_matches(*range, received_, release_.size)) return stop(kBadResume);
            // Appending is only right on top of the bytes already counted;
            // with none counted the file may hold anything, so start it afresh.
            append = received_ > 0;
        } else {
            // Any other 2xx reply is taken as the whole file, so the resumed bytes no longer count
            // and the file is truncated below.
            digest_ = Sha256();
            received_ = 0;
        }
        const int mode = append ? O_APPEND : O_TRUNC;
        fd_.reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | mode, 0644));
        if (!fd_.valid()) return stop(kNoFolderAccess);
        return true;
    }

    bool on_data(std::string_view bytes) override {
        if (bytes.empty()) return true;
        received_ += bytes.size();
        // Checked before the write, so a reply that is too long cannot push the file past the
        // release size.
        if (received_ > release_.size) return stop(kSizeMismatch);
        digest_.update(bytes);
        if (write_all(fd_.get(), bytes) != 0) return stop(kSaveFailed);
        // Resumed bytes are included: 1000 held plus a first chunk of 500, out of 5000, shows 30
        // percent.
        progress_.done = received_;
        emit_update_progress(app_, progress_.label, progress_.percent());
        return true;
    }

    // Flushes the file to disk and closes it.
    bool finish() {
        // No descriptor means this reply opened no file, so there is nothing to flush or confirm.
        if (!fd_.valid()) return false;
        if (sync_file(fd_.get()) != 0) return false;
        return fd_.close() == 0;
    }

    const std::optional<std::string_view>& error() const noexcept { return error_; }

private:
    bool stop(std::string_view text) {
        // Only a view is kept, so `text` must outlive the sink, as the constants above do.
        error_ = text;
        return false;
    }

    shell::App& app_;
    const auth::Release& release_;
    std::filesystem::path path_;
    Sha256& digest_;
    std::uint64_t& received_;
    task::Progress progress_;
    platform::UniqueFd fd_;
    std::optional<std::string_view> error_;
};

}  // namespace

std::filesystem::path pending_path(const std::filesystem::path& folder) { return folder / kPendingName; }

Result<std::filesystem::path> download_release(shell::App& app, const auth::Release& release,
                                               const std::filesystem::path& folder, const DownloadLimits& limits) {
    const auto path = pending_path(folder);

    http::Options options;
    options.connect_timeout = limits.connect;
    options.total_timeout = limits.total;
    auto client = http::Client::create(options);
    if (!client) return fail(std::string(kPrepareFailed));

    Sha256 digest;
    std::uint64_t received = 0;
    probe_partial(path, release.size, digest, received);

    http::Request request;
    request.url = release.url;
    if (received > 0) request.range_start = received;

    PendingSink sink(app, release, path, digest, received);
    const auto response = client.value()->perform(request, &sink);
    // The sink's own reason goes first, because the response checks below would replace it with a
    // more general text.
    if (sink.error()) return fail(std::string(*sink.error()));
    if (!response.head_received || response.failure == http::Failure::no_reply) return fail(std::string(kNoReply));
    // The partial file stays, and the next call hashes it and asks for the rest.
    if (!response.ok()) return fail(std::string(kInterrupted));
    if (!sink.finish()) return fail(std::string(kSaveFailed));

    // The digest is compared as text, so the release record must hold lower-case hex.
    if (received != release.size || to_hex_lower(digest.finish()) != release.sha256) {
        std::error_code ec;
        std::filesystem::remove(path, ec);
        return fail(std::string(kCorrupt));
    }
    return path;
}

}  // namespace qv::update
