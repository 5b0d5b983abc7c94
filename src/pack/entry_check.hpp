#pragma once
// The one check of a file's content against its manifest entry, shared by the
// pack job and the check before a launch.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pack/manifest.hpp"
#include "pack/pack_env.hpp"
#include "support/crypto.hpp"
#include "support/result.hpp"

namespace qv::pack {

// One block of buffer and a digest, reused file after file by one thread.
struct HashScratch {
    std::vector<char> buffer = std::vector<char>(kBlockSize);
    Sha256 hasher;
};

// Whether the open file holds exactly the entry's bytes. `size` is the size
// the file was found to have: another size differs without a byte being read.
// Otherwise the file is read in blocks (`stop` is asked before each) and
// compared by length and SHA-256; a failed read gives `read_failed`.
Result<bool> content_matches(const FileIo& io, int fd, std::uint64_t size, const Entry& entry,
                             const std::string& shown, HashScratch& scratch, std::string_view read_failed,
                             const std::function<Result<void>()>& stop = {});

}  // namespace qv::pack
