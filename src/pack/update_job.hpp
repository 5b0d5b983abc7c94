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

// Everything the steps of one run share.
struct JobContext {
    const std::filesystem::path& game_dir;
    int game_fd;  // the game folder, opened once per run
    const std::atomic<bool>& cancel;
    const FileIo& io;
};

// The pack job's HTTP client: the env's connect and idle limits, no total
// limit (a file may be 2 GiB), no redirects.
Result<std::shared_ptr<http::Client>> make_pack_client(const PackEnv& env);

Result<UpdateCounts> update_pack(const std::filesystem::path& game_dir, bool repair, const std::string& source,
                                 const std::atomic<bool>& cancel, StatusCell& status, const PackEnv& env);

// True when the file (relative to the game folder) exists with the entry's
// size and digest; false when it is absent or differs.
Result<bool> verify_cached_file(const JobContext& job, std::string_view relative, const Entry& entry,
                                platform::Links links = platform::Links::refuse);

// Downloads the entry by digest into pack-cache, verified before it is renamed in.
Result<void> download_to_cache(const JobContext& job, const Entry& entry, const std::string& source,
                               const http::Client& client);

// Copies the valid cache entry over the target (relative to the game folder).
Result<void> install_from_cache(const JobContext& job, std::string_view target_relative, const Entry& entry);

}  // namespace qv::pack
