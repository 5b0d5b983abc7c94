/*
 * Builds a zip report inside the game folder from the user's comment, prepared report items and
 * selected game files. build_report_archive checks the folder, creates a new file exclusively and
 * opens libzip on it through sink_callback. write_entries then passes each text through redaction
 * to write_archive_entry, which removes known secrets and keeps the bytes in EntryContext. libzip
 * compresses and writes them only in zip_close, so the sink, the descriptor and the context must
 * all outlive that call.
 */
#include "diagnostics/archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <memory>

#include "diagnostics/redact.hpp"
#include "pack/audit.hpp"
#include "platform/paths.hpp"
#include "support/file_io.hpp"

namespace qv::diagnostics {
namespace fs = std::filesystem;
using platform::UniqueFd;

namespace {

// libzip writes through this sink straight into the file we created
// exclusively: no temporary file, no rename, and what was written stays.
struct FdSink {
    // Borrowed from the UniqueFd in build_report_archive, which closes it after libzip has
    // finished.
    int fd = -1;
    // Holds the latest failure until libzip asks for it with ZIP_SOURCE_ERROR.
    zip_error_t error{};
};

// libzip calls this for each operation on the archive file. A negative result signals failure,
// with the cause left in sink->error; a write returns the number of bytes taken, and most other
// commands return 0.
zip_int64_t sink_callback(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    auto* sink = static_cast<FdSink*>(state);
    switch (command) {
        case ZIP_SOURCE_SUPPORTS:
            return ZIP_SOURCE_SUPPORTS_WRITABLE;
        case ZIP_SOURCE_STAT: {
            auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &sink->error);
            if (!st) return -1;
            zip_stat_init(st);
            st->valid = ZIP_STAT_SIZE;
            // The file has just been created, so libzip is told it is empty.
            st->size = 0;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&sink->error, data, length);
        case ZIP_SOURCE_BEGIN_WRITE:
            if (::lseek(sink->fd, 0, SEEK_SET) < 0) {
                zip_error_set(&sink->error, ZIP_ER_SEEK, errno);
                return -1;
            }
            return 0;
        case ZIP_SOURCE_WRITE:
            // write_all gives 0 on success or an error number, which is stored so libzip can
            // report the cause.
            if (const int error = write_all(sink->fd, data, static_cast<std::size_t>(length))) {
                zip_error_set(&sink->error, ZIP_ER_WRITE, error);
                return -1;
            }
            return static_cast<zip_int64_t>(length);
        // libzip goes back to fill in entry headers once sizes and checksums are known, so the
        // sink must be able to seek while writing.
        case ZIP_SOURCE_SEEK_WRITE: {
            auto* args = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, length, &sink->error);
            if (!args) return -1;
            if (::lseek(sink->fd, args->offset, args->whence) < 0) {
                zip_error_set(&sink->error, ZIP_ER_SEEK, errno);
                return -1;
            }
            return 0;
        }
        case ZIP_SOURCE_TELL_WRITE: {
            const off_t at = ::lseek(sink->fd, 0, SEEK_CUR);
            if (at < 0) {
                zip_error_set(&sink->error, ZIP_ER_TELL, errno);
                return -1;
            }
            return at;
        }
        case ZIP_SOURCE_COMMIT_WRITE:
            // A failed sync is returned as a failed commit, which makes zip_close fail as well.
            if (const int error = sync_file(sink->fd)) {
                zip_error_set(&sink->error, ZIP_ER_WRITE, error);
                return -1;
            }
            return 0;
        // A failed write keeps what reached the file; nothing is ever removed.
        case ZIP_SOURCE_ROLLBACK_WRITE:
        case ZIP_SOURCE_REMOVE:
        case ZIP_SOURCE_OPEN:
        case ZIP_SOURCE_CLOSE:
        case ZIP_SOURCE_FREE:
        case ZIP_SOURCE_SEEK:
            return 0;
        // Zero bytes read means end of data: there is no older archive content to offer.
        case ZIP_SOURCE_READ:
        case ZIP_SOURCE_TELL:
            return 0;
        default:
            zip_error_set(&sink->error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
    }
}

// The open archive and what every entry shares.
struct EntryContext {
    zip_t* zip = nullptr;
    std::uint64_t total = 0;
    DosTime modified;
    const KnownSecrets* secrets = nullptr;
    // libzip reads entry contents only when the archive is closed.
    std::deque<std::string> contents;
};

Result<void> write_archive_entry(EntryContext& context, const std::string& name, std::string content) {
    // Runs before the size is counted, so the budget applies to the text that is really stored.
    if (context.secrets) content = context.secrets->remove_from(std::move(content));
    // An entry that would pass the budget is left out and still counts as success. With 10 bytes
    // left, a 12-byte entry is skipped and a later 8-byte one still goes in.
    if (context.total + content.size() > kArchiveBudget) return ok();
    context.total += content.size();
    // A deque does not move its elements on push_back, so the pointers already given to libzip
    // stay valid. A vector could move short strings, whose bytes lie inside the string object.
    context.contents.push_back(std::move(content));
    const std::string& stored = context.contents.back();
    // The final 0 tells libzip not to free the buffer; context.contents owns it.
    zip_source_t* source = zip_source_buffer(context.zip, stored.data(), stored.size(), 0);
    if (!source) return fail(std::string(kArchiveErrorText));
    const zip_int64_t index = zip_file_add(context.zip, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
        // libzip takes over the source only when zip_file_add succeeds, so after a failure it must
        // be freed here.
        zip_source_free(source);
        return fail(std::string(kArchiveErrorText));
    }
    const auto at = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(context.zip, at, ZIP_CM_DEFLATE, 6) != 0 ||
        zip_file_set_dostime(context.zip, at, context.modified.time, context.modified.date, 0) != 0) {
        return fail(std::string(kArchiveErrorText));
    }
    return ok();
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool is_config_file(const fs::directory_entry& entry) {
    std::error_code ec;
    // symlink_status looks at the link itself, so a link to a regular file is not accepted.
    if (entry.symlink_status(ec).type() != fs::file_type::regular || ec) return false;
    static constexpr std::string_view kExtensions[] = {".json", ".toml", ".yaml", ".txt", ".cfg", ".yml", ".properties"};
    const std::string extension = entry.path().extension().string();
    return std::find(std::begin(kExtensions), std::end(kExtensions), extension) != std::end(kExtensions);
}

bool is_txt_file(const fs::directory_entry& entry) { return entry.path().extension().string() == ".txt"; }

// Depth-first below `root`, never through links; `max_depth` counts the root as 0.
template <class Visit>
void walk(const fs::path& root, int max_depth, Visit&& visit) {
    // A missing or unreadable root sets ec, and the loop ends without a visit. A later iteration
    // error stops the walk but keeps what was visited.
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code kind_ec;
        const bool folder = it->symlink_status(kind_ec).type() == fs::file_type::directory;
        // Entries directly in the root have depth 0. With max_depth 2, the folder mods/a gives 0 +
        // 1 and is entered, while mods/a/b gives 1 + 1 and is visited but not entered.
        if (folder && it.depth() + 1 >= max_depth) it.disable_recursion_pending();
        if (!visit(*it)) return;
    }
}

std::vector<fs::path> list_config_files(const fs::path& base) {
    std::vector<fs::path> found;
    walk(base / "config", 5, [&](const fs::directory_entry& entry) {
        if (is_config_file(entry)) found.push_back(entry.path());
        // Returning false ends the walk as soon as 100 files are found.
        return found.size() < 100;
    });
    return found;
}

std::vector<fs::path> list_crash_reports(const fs::path& base) {
    struct Report {
        fs::path path;
        fs::file_time_type written;
    };
    std::vector<Report> reports;
    std::error_code ec;
    for (fs::directory_iterator it(base / "crash-reports", ec), end; !ec && it != end; it.increment(ec)) {
        if (!is_txt_file(*it)) continue;
        std::error_code time_ec;
        const auto written = it->last_write_time(time_ec);
        // A report whose time cannot be read has no place in the order, so it is left out.
        if (time_ec) continue;
        reports.push_back({it->path(), written});
    }
    // Newest first; reports with equal times keep the order in which the directory gave them.
    std::stable_sort(reports.begin(), reports.end(), [](const Report& a, const Report& b) { return a.written > b.written; });
    std::vector<fs::path> newest;
    for (std::size_t i = 0; i < reports.size() && i < 3; ++i) newest.push_back(reports[i].path);
    return newest;
}

void push_crash_reports(std::vector<fs::path>& candidates, const fs::path& base) {
    for (auto& path : list_crash_reports(base)) candidates.push_back(std::move(path));
}

// Selections can overlap: logs/launch-state.txt is added for both logs and java. Sorting comes
// first because std::unique removes only neighbouring duplicates.
void dedup_paths(std::vector<fs::path>& paths) {
    std::sort(paths.begin(), paths.end(), [](const fs::path& a, const fs::path& b) { return a.compare(b) < 0; });
    paths.erase(std::unique(paths.begin(), paths.end(), [](const fs::path& a, const fs::path& b) { return a.compare(b) == 0; }),
                paths.end());
}

std::string list_mod_files(const fs::path& base) {
    std::string listing;
    int lines = 0;
    walk(base / "mods", 2, [&](const fs::directory_entry& entry) {
        std::error_code ec;
        if (entry.symlink_status(ec).type() != fs::file_type::regular || ec) return true;
        std::error_code size_ec;
        std::uintmax_t size = entry.file_size(size_ec);
        // A mod whose size cannot be read is still listed, with 0 bytes.
        if (size_ec) size = 0;
        // The break goes before each line except the first, so the listing has no trailing line
        // feed.
        if (lines > 0) listing += "\n";
        listing += pack::display_text(entry.path().filename().string()) + "\t" + std::to_string(size) + " bytes";
        return ++lines < 2000;
    });
    return listing;
}

// Opens a candidate for reading and checks again, on the open file, that it
// is a regular file inside the base: the name may have changed since.
UniqueFd open_inside(const fs::path& base, const fs::path& candidate) {
    // O_NONBLOCK keeps the open from waiting on a named pipe, which the S_ISREG test then rejects;
    // O_NOCTTY keeps a terminal from becoming the controlling one.
    UniqueFd fd(::open(candidate.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd.valid()) return {};
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    std::error_code ec;
    // The link in /proc names the file that was actually opened, with symbolic links resolved. It
    // can be compared with base because the caller has made base canonical.
    const fs::path real = fs::read_symlink("/proc/self/fd/" + std::to_string(fd.get()), ec);
    if (ec || !platform::path_within(real, base)) return {};
    return fd;
}

// Reads up to length bytes, going on after short reads and interrupted calls. If the file ends
// early, out shrinks to what was read and the result is still true. pread leaves the file position
// alone, so json_form and excerpt_form can use the same descriptor in turn.
bool read_exact_at(int fd, std::string& out, off_t offset, std::size_t length) {
    out.resize(length);
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n = ::pread(fd, out.data() + done, length - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    out.resize(done);
    return true;
}

// The JSON form of a game file, when it is small, valid UTF-8 and valid JSON.
std::optional<std::string> json_form(int fd) {
    struct stat st {};
    // A file larger than the window is not read at all here; write_entries then falls back to
    // excerpt_form.
    if (::fstat(fd, &st) != 0 || st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > kFileWindow) return std::nullopt;
    std::string bytes;
    if (!read_exact_at(fd, bytes, 0, static_cast<std::size_t>(st.st_size))) return std::nullopt;
    if (pack::display_text(bytes) != bytes) return std::nullopt;
    auto redacted = redact_secrets(bytes);
    if (!redacted) return std::nullopt;
    return std::move(*redacted);
}

// The last window of a file, a cut first line dropped, through the line rule.
std::optional<std::string> excerpt_form(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size < 0) return std::nullopt;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // A file 500 bytes longer than the window is read from offset 500; one that fits is read from
    // 0.
    const std::uint64_t start = size > kFileWindow ? size - kFileWindow : 0;
    std::string bytes;
    if (!read_exact_at(fd, bytes, static_cast<off_t>(start), static_cast<std::size_t>(std::min(size, kFileWindow))))
        return std::nullopt;
    std::string text = pack::display_text(bytes);
    // The window may begin inside a line or even inside a UTF-8 character, so everything up to the
    // first line feed goes. Without a line feed the excerpt is empty.
    if (size > kFileWindow) {
        const auto line_feed = text.find('\n');
        text = line_feed == std::string::npos ? std::string() : text.substr(line_feed + 1);
    }
    return redact_text(text);
}

// Names what the selection asks for without checking that it exists; write_entries skips what it
// cannot open.
std::vector<fs::path> candidate_files(const fs::path& base, const Selection& selection) {
    std::vector<fs::path> candidates;
    auto add = [&](std::initializer_list<const char*> names) {
        for (const char* name : names) candidates.push_back(base / name);
    };
    if (selection.logs) add({"logs/launcher_jvm.log", "logs/latest.log", "logs/debug.log", "logs/launch-state.txt"});
    if (selection.java) add({"jvm_args.txt", "legacy_classpath.txt", "logs/launch-state.txt"});
    if (selection.minecraft) add({"options.txt", "optionsof.txt", "optionsshaders.txt"});
    if (selection.configs)
        for (auto& path : list_config_files(base)) candidates.push_back(std::move(path));
    if (selection.crashes) push_crash_reports(candidates, base);
    dedup_paths(candidates);
    return candidates;
}

// The comment and the report items come first, so they have the first claim on the size budget. A
// game file that cannot be read is skipped, whereas an error while adding an entry ends the whole
// run.
Result<void> write_entries(EntryContext& context, const fs::path& base, const Selection& selection,
                           std::string_view comment, const std::vector<ReportItem>& items) {
    TRY(write_archive_entry(context, "report.txt", std::string(kReportHeader) + redact_text(comment) + "\n"));
    for (const auto& item : items) {
        std::string content;
        // This item passes neither redactor, but write_archive_entry still removes the known
        // secrets from it.
        if (item.name == "account.json") {
            content = item.content;
        } else if (ends_with(item.name, ".json")) {
            // A report item that cannot be redacted as JSON fails the archive; a game file in the
            // same position becomes an excerpt.
            content = TRY(redact_secrets(item.content));
        } else {
            content = redact_text(item.content);
        }
        TRY(write_archive_entry(context, item.name, std::move(content)));
    }
    for (const auto& candidate : candidate_files(base, selection)) {
        // A first check by name, before anything is opened; open_inside repeats it on the open
        // file.
        if (!is_file_inside(base, candidate)) continue;
        std::string name = to_archive_name(candidate.lexically_relative(base));
        UniqueFd fd = open_inside(base, candidate);
        if (!fd.valid()) continue;
        std::optional<std::string> content;
        if (ends_with(name, ".json")) content = json_form(fd.get());
        if (!content) {
            content = excerpt_form(fd.get());
            if (!content) continue;
            // The excerpt may be only part of the JSON, so config/a.json is stored as
            // config/a.json.excerpt.txt.
            if (ends_with(name, ".json")) name += ".excerpt.txt";
        }
        if (auto entry = write_archive_entry(context, name, std::move(*content)); !entry) return entry;
    }
    if (selection.pack) {
        if (auto entry = write_archive_entry(context, "pack/inventory.txt", list_mod_files(base)); !entry) return entry;
    }
    return ok();
}

}  // namespace

// Joins the path components with "/", whatever the platform's separator. A backslash becomes %5C,
// so an unpacker cannot take it for a separator, and a component of dots such as ".." becomes
// %2E%2E. Percent signs are escaped too, which keeps results distinct: a\b gives a%5Cb, while a
// file really named a%5Cb gives a%255Cb.
std::string to_archive_name(const fs::path& relative) {
    std::string name;
    for (const auto& part : relative) {
        std::string component = pack::display_text(part.string());
        if (component.empty()) continue;
        std::string escaped;
        if (component == "." || component == "..") {
            for (std::size_t i = 0; i < component.size(); ++i) escaped += "%2E";
        } else {
            for (char c : component) {
                if (c == '\\') escaped += "%5C";
                else if (c == '%') escaped += "%25";
                else escaped.push_back(c);
            }
        }
        if (!name.empty()) name.push_back('/');
        name += escaped;
    }
    return name;
}

// Counts the bytes that are not UTF-8 continuation bytes (binary 10xxxxxx), which is one per code
// point. "Да" takes four bytes and counts as 2.
std::size_t count_characters(std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// tm_mon counts from 0, hence the + 1. 7 March at 14:05 gives 07.0314.05.
std::string archive_stamp(const std::tm& local) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%02d.%02d%d.%02d", local.tm_mday, local.tm_mon + 1, local.tm_hour, local.tm_min);
    return buffer;
}

// Packs UTC into the two 16-bit zip fields: 2024-03-07 14:05:30 gives time 14<<11 | 5<<5 | 15 =
// 28847 and date 44<<9 | 3<<5 | 7 = 22631. Seconds are halved to fit five bits, so odd ones round
// down. The seven year bits cover 1980 to 2107; a moment outside them becomes midnight on 1
// January 1980.
DosTime dos_time_utc(std::chrono::system_clock::time_point moment) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(moment);
    std::tm utc{};
    if (!::gmtime_r(&seconds, &utc) || utc.tm_year < 80 || utc.tm_year > 207) return {0, static_cast<std::uint16_t>((1 << 5) | 1)};
    DosTime dos;
    dos.time = static_cast<std::uint16_t>((utc.tm_hour << 11) | (utc.tm_min << 5) | (utc.tm_sec / 2));
    dos.date = static_cast<std::uint16_t>(((utc.tm_year - 80) << 9) | ((utc.tm_mon + 1) << 5) | utc.tm_mday);
    return dos;
}

Result<std::string> build_report_archive(const fs::path& instance, const Selection& selection, std::string_view comment,
                                         const std::vector<ReportItem>& items, std::chrono::system_clock::time_point now,
                                         const KnownSecrets& secrets) {
    if (count_characters(comment) > kCommentLimit) return fail(std::string(kCommentTooLongText));
    auto resolved = platform::canonical_path(instance);
    if (!resolved) return fail(std::string(kGameFolderText));
    const fs::path base = *resolved;
    const fs::path folder = base / "diagnostics";
    if (platform::make_private_dirs(folder) != 0) return fail(std::string(kCreateFolderText));
    // Resolved again after creation, because diagnostics may be a link that leads out of the game
    // folder.
    auto real_folder = platform::canonical_path(folder);
    if (!real_folder) return fail(std::string(kDiagnosticsFolderText));
    if (!platform::path_within(*real_folder, base)) return fail(std::string(kFolderOutsideText));

    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    const std::string stamp = archive_stamp(local);

    UniqueFd file;
    fs::path archive;
    // O_EXCL makes each attempt fail if the name is taken, so an earlier report is never
    // overwritten. The second attempt ends in -2.zip, the third in -3.zip. Only EEXIST leads to
    // the next name; any other error ends the search.
    for (int n = 1; n <= kNamesPerMinute && !file.valid(); ++n) {
        archive = folder / ("Quorvale-" + stamp + (n == 1 ? std::string() : "-" + std::to_string(n)) + ".zip");
        file.reset(::open(archive.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!file.valid() && errno != EEXIST) return fail(std::string(kSaveText));
    }
    if (!file.valid()) return fail(std::string(kTooManyText));

    FdSink sink;
    sink.fd = file.get();
    zip_error_init(&sink.error);
    zip_error_t open_error;
    zip_error_init(&open_error);
    // libzip keeps the pointer to sink, so sink must stay in place until zip_close or zip_discard
    // is done.
    zip_source_t* source = zip_source_function_create(sink_callback, &sink, &open_error);
    zip_t* zip = source ? zip_open_from_source(source, ZIP_TRUNCATE, &open_error) : nullptr;
    zip_error_fini(&open_error);
    if (!zip) {
        // Opening takes over the source only on success, so a failed open leaves it to be freed
        // here.
        if (source) zip_source_free(source);
        zip_error_fini(&sink.error);
        return fail(std::string(kArchiveErrorText));
    }

    EntryContext context;
    context.zip = zip;
    context.modified = dos_time_utc(now);
    context.secrets = &secrets;
    auto written = write_entries(context, base, selection, comment, items);
    // Whatever happened, the entries added so far are written out.
    const bool closed = zip_close(zip) == 0;
    // A failed zip_close leaves the archive object allocated, and zip_discard releases it.
    if (!closed) zip_discard(zip);
    zip_error_fini(&sink.error);
    // An error from adding entries is reported ahead of one from closing, since it came first.
    TRY(std::move(written));
    // The descriptor is closed only now because zip_close writes through it. Its result counts
    // too, as some write errors appear only at close.
    if (!closed || file.close() != 0) return fail(std::string(kFinishText));
    return pack::display_text(archive.string());
}

}  // namespace qv::diagnostics
