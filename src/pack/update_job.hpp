#pragma once
// The body of every pack check and repair: each manifest file is checked on
// disk by size and SHA-256; a repair installs what is wrong from the
// content-addressed cache, downloading into the cache first when needed,
// through a temporary file beside the target and a backup of a replaced file.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "pack/manifest.hpp"
#include "pack/pack_env.hpp"
#include "pack/pack_state.hpp"
#include "support/http_client.hpp"
#include "support/result.hpp"

namespace qv::pack {

struct UpdateCounts {
    std::uint64_t missing = 0;
    std::uint64_t repaired = 0;
    bool operator==(const UpdateCounts&) const = default;
};

inline constexpr std::string_view kCacheFolder = "pack-cache";
inline constexpr std::string_view kDownloadPath = "/downloads/pack/";

// Connections a repair downloads over at once.
inline constexpr std::size_t kRepairConnections = 4;
// Threads a repair runs on: while some wait for their flushes and copy into
// place, the connections go on downloading. A flush mostly waits for the
// file system's journal commit, which flushes waiting at the same time
// share, so more of them waiting at once means fewer commits in all.
inline constexpr std::size_t kRepairThreads = 4 * kRepairConnections;

// The pack job's HTTP client: the env's connect and idle limits, no total
// limit (a file may be 2 GiB), no redirects.
Result<std::shared_ptr<http::Client>> make_pack_client(const PackEnv& env);

Result<UpdateCounts> update_pack(const std::filesystem::path& game_dir, bool repair, const std::string& source,
                                 const std::atomic<bool>& cancel, StatusCell& status, const PackEnv& env);

}  // namespace qv::pack
