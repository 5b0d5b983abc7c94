#pragma once
// The signed pack manifest: fetched from the pack source, accepted only from
// the built-in source with the publisher's Ed25519 signature and this pack's
// identity, checked entry by entry, and saved as the verified payload.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "pack/pack_env.hpp"
#include "support/http_client.hpp"
#include "support/result.hpp"

namespace qv::pack {

struct Entry {
    std::string path;
    std::uint64_t size = 0;
    std::string sha256;

    bool operator==(const Entry&) const = default;
};

struct Manifest {
    std::vector<Entry> files;
    std::vector<Entry> defaults;
};

inline constexpr std::size_t kMaxEnvelopeBytes = 8388608;
inline constexpr std::size_t kMaxPayloadBytes = 6291456;
inline constexpr std::size_t kMaxEntries = 100000;
inline constexpr std::uint64_t kMaxEntrySize = 2147483648ull;
inline constexpr std::uint64_t kMaxPackSize = 21474836480ull;
inline constexpr std::string_view kManifestFileName = "pack-manifest.json";
inline constexpr std::string_view kManifestPath = "/api/launcher/v1/pack";

// The decoded publisher key (trimmed, strict standard Base64).
Result<std::vector<std::uint8_t>> publisher_key(std::string_view key_text);

// The payload bytes of a signed envelope once signature and identity hold.
Result<std::string> verify_manifest_signature(std::string_view envelope, const PackEnv& env);

// The typed manifest from verified payload bytes; repeated list or entry keys
// and every shape or type error give the damaged-manifest text.
Result<Manifest> parse_manifest(std::string_view payload);

// Entry count, defaults folders, path rules, duplicate paths ignoring case,
// digest form and size limits, in manifest order (files, then defaults).
Result<void> check_manifest(const std::filesystem::path& game_dir, const Manifest& manifest);

// Writes, flushes and closes the open temporary file `temp_fd` (named
// `temp_name` in the folder `dir_fd`), then renames it to the saved copy.
Result<void> save_pack_manifest(std::string_view payload, const std::atomic<bool>& cancel, int dir_fd,
                                const std::string& temp_name, platform::UniqueFd temp_fd, const FileIo& io);

// The whole fetch: download, trust, verify, check, save.
Result<Manifest> fetch_pack_manifest(const std::filesystem::path& game_dir, const std::string& source,
                                     const http::Client& client, const std::atomic<bool>& cancel, const PackEnv& env);

// Unicode lower case of UTF-8 text (full mappings, root locale).
std::string unicode_lower(std::string_view text);

}  // namespace qv::pack
