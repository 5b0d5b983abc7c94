#include "launch_watch/server_list.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/paths.hpp"
#include "support/atomic_file.hpp"

namespace qv::launch {

namespace {

// The backup is made once. Its name is never followed: a link there (even a
// dangling one) refuses the backup instead of writing where it points.
Result<void> write_backup(const std::filesystem::path& backup, std::string_view original) {
    struct stat st{};
    if (::lstat(backup.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) return fail(std::string(kServerListBackupText));
        return {};
    }
    if (errno != ENOENT) return fail(std::string(kServerListBackupText));
    if (!write_file_exclusive(backup, original, 0644)) return fail(std::string(kServerListBackupText));
    return {};
}

Result<void> replace_list(const std::filesystem::path& folder, std::string_view bytes) {
    const std::filesystem::path temp = folder / ("servers.quorvale-" + std::to_string(::getpid()) + ".tmp");
    const std::filesystem::path target = folder / "servers.dat";
    if (!write_file_atomic_via(target, temp, bytes, 0644)) {
        // Also a leftover of an earlier process with our id that blocked the
        // creation: the next launch starts clean.
        (void)::unlink(temp.c_str());
        return fail(std::string(kServerListSaveText));
    }
    return {};
}

}  // namespace

Result<void> update_server_list(const std::filesystem::path& folder, std::string_view address,
                                std::string_view display_name) {
    const std::filesystem::path path = folder / "servers.dat";
    std::string original;
    bool existed = true;
    {
        platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd.valid()) {
            if (errno != ENOENT) return fail(std::string(kServerListReadText));
            existed = false;
        } else {
            struct stat st{};
            if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(std::string(kServerListReadText));
            // Read one byte past the limit so a file that grows meanwhile is still caught.
            char buffer[65536];
            while (true) {
                const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) return fail(std::string(kServerListReadText));
                if (n == 0) break;
                original.append(buffer, static_cast<std::size_t>(n));
                if (original.size() > kServerListLimit) return fail(std::string(kServerListTooLargeText));
            }
        }
    }
    if (existed && original.empty()) return fail(std::string(kServerListCorruptText));
    const auto edit = TRY(edit_server_list(original, address, display_name));
    if (!edit.changed) return {};
    auto bytes = nbt::write_root(edit.root);
    if (!bytes) return fail(std::string(kServerListPrepareText));
    if (existed) TRY(write_backup(folder / "servers.dat.quorvale-backup", original));
    return replace_list(folder, *bytes);
}

}  // namespace qv::launch
