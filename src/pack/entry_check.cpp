#include "pack/entry_check.hpp"

namespace qv::pack {

Result<bool> content_matches(const FileIo& io, int fd, std::uint64_t size, const Entry& entry,
                             const std::string& shown, HashScratch& scratch, std::string_view read_failed,
                             const std::function<Result<void>()>& stop) {
    if (size != entry.size) return false;
    // A file given up half-way may have left bytes in the digest.
    scratch.hasher.finish();
    std::uint64_t count = 0;
    // One read past the size is enough to see that the file grew.
    while (count <= entry.size) {
        if (stop) TRY(stop());
        int read_error = 0;
        const long got = io.read(fd, scratch.buffer.data(), scratch.buffer.size(), shown, read_error);
        if (got < 0) return fail(std::string(read_failed));
        if (got == 0) break;
        const auto block = static_cast<std::size_t>(got);
        count += block;
        scratch.hasher.update(std::string_view(scratch.buffer.data(), block));
    }
    const std::string digest = to_hex_lower(scratch.hasher.finish());
    return count == entry.size && digest == entry.sha256;
}

}  // namespace qv::pack
