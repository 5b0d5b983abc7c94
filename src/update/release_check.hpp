#pragma once
// Checks of the announced launcher release: the record's values, its origin,
// the publisher's signature; the digest of the running executable; the
// progress event all of the self-update sends.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/records.hpp"
#include "shell/app.hpp"
#include "support/result.hpp"
#include "update/semver.hpp"

namespace qv::update {

inline constexpr std::string_view kUpdateEvent = "qv-update";
inline constexpr std::uint64_t kMinReleaseSize = 1024;
inline constexpr std::uint64_t kMaxReleaseSize = 209715200;

// Where a release may be downloaded from. Only tests against a plain loopback
// server use anything but https on port 443 of the content-delivery host.
struct ReleaseOrigin {
    std::string scheme = "https";
    std::string host;  // compared in lower case
    std::uint16_t port = 443;
};

// https, the built-in content-delivery host, 443.
ReleaseOrigin default_release_origin();

// "version\nurl\nsha256\nsize", each exactly as received.
std::string release_signed_text(const auth::Release& release);

// The record's checks in order; the first failure decides. Returns the
// release's parsed version.
Result<SemVer> validate_release(const auth::Release& release, const std::vector<std::uint8_t>& publisher_key);
Result<SemVer> validate_release(const auth::Release& release, const std::vector<std::uint8_t>& publisher_key,
                                const ReleaseOrigin& origin);


// SHA-256 of the file as 64 lower-case hex characters, read in 64 KiB blocks.
// Blocking.
Result<std::string> hash_launcher_file(const std::filesystem::path& path);

// The running executable as the kernel reports it.
Result<std::filesystem::path> running_executable_path();

// Sends qv-update {message, progress}; progress null when absent. A failed
// emit is ignored.
void emit_update_progress(shell::App& app, std::string_view message, std::optional<double> progress);

}  // namespace qv::update
