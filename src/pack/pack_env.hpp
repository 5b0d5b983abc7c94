#pragma once
// What a pack job depends on besides its arguments: the trusted publisher and
// source, the network time limits, and a seam for file-system faults that
// permissions cannot provoke (a full disk, a failed flush, a failed rename).
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/paths.hpp"

namespace qv::pack {

// `link` is asked before an installation shares the cache entry's blocks
// (a reflink); failing it makes the installation copy.
enum class FsOp { create, open, stat, read, write, sync, rename, mkdir, link };

// Called before each file operation with the path it touches; a non-zero
// errno makes the operation fail with it instead of running.
using FsFault = std::function<int(FsOp op, const std::string& path)>;

struct PackEnv {
    // Standard Base64 of the publisher's Ed25519 key, white space allowed around it.
    std::string publisher_key_text;
    // The only pack source a manifest is accepted from.
    std::string builtin_source;
    std::string server_id;
    std::chrono::milliseconds connect_timeout{5000};
    // Longest wait for a reply, and between two reads of its body.
    std::chrono::milliseconds idle_timeout{120000};
    FsFault fault;
    // The pre-launch verification's wait for a reply and for each read, and
    // its limit for connecting.
    std::chrono::milliseconds verify_timeout{15000};
    // Threads that hash pack files before a launch; 0 chooses from the
    // machine. `fault` is then called from all of them.
    std::size_t verify_threads = 0;

    // The built-in values of this build.
    static PackEnv standard();
};

// Block size of every read, hash and copy of a pack job.
inline constexpr std::size_t kBlockSize = 65536;

// Thin wrappers over the system calls a job makes, each asking the fault seam
// first. They return 0 or an errno.
class FileIo {
public:
    explicit FileIo(const FsFault& fault) : fault_(fault) {}

    platform::Opened open_beneath(FsOp op, int dir_fd, std::string_view relative, int flags, mode_t mode,
                                  platform::Links links, const std::string& shown) const;
    // Reads up to `size` bytes; the count, or -1 with `error` set.
    long read(int fd, void* buffer, std::size_t size, const std::string& shown, int& error) const;
    int write_all(int fd, const void* data, std::size_t size, const std::string& shown) const;
    int sync(int fd, const std::string& shown) const;
    int rename_at(int from_dir, const std::string& from, int to_dir, const std::string& to,
                  const std::string& shown) const;
    int fstat_size(int fd, std::uint64_t& size, bool& regular, const std::string& shown) const;
    // `created` receives each level made (see platform::make_dirs_beneath).
    int make_dirs(int dir_fd, std::string_view relative, const std::string& shown,
                  std::vector<std::string>* created = nullptr) const;
    int inject(FsOp op, const std::string& shown) const { return fault_ ? fault_(op, shown) : 0; }

private:
    const FsFault& fault_;
};

// Nanoseconds since 1970-01-01 UTC in decimal; "0" before that date.
std::string time_stamp();

// The temporary names of pack jobs: `<name>.quor-partial-<pid>` and then
// nothing or "-" with digits and "-". True when `name` has that form and its
// process no longer runs (never for this process). A reused process id keeps
// a leftover until that process ends, which is the safe side.
bool partial_of_ended_job(std::string_view name);

// Deletes from the open folder every file whose name starts with `prefix`
// and that `partial_of_ended_job` names. Failures are passed over.
void remove_ended_partials(int dir_fd, std::string_view prefix = {});

// The same in the open folder and every folder below it on the same mount,
// never through a link, at most `depth` levels down.
void remove_ended_partials_below(int dir_fd, int depth);

}  // namespace qv::pack
