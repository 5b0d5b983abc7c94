#pragma once
// Downloading a validated release next to the executable, resuming a partial
// file with an HTTP range request.
#include <chrono>
#include <filesystem>

#include "auth/records.hpp"
#include "shell/app.hpp"
#include "support/result.hpp"

namespace qv::update {

struct DownloadLimits {
    std::chrono::milliseconds connect{10000};
    // From the start of the request until the body has been read.
    std::chrono::milliseconds total{300000};
};

// The pending file's path in `folder`.
std::filesystem::path pending_path(const std::filesystem::path& folder);

// Downloads `release.url` into the pending file of `folder`, resuming what is
// already there, reporting progress after every chunk. Returns the pending
// path once its size and digest equal the release record. A complete file
// with a wrong size or digest is deleted; an interrupted one stays.
Result<std::filesystem::path> download_release(shell::App& app, const auth::Release& release,
                                               const std::filesystem::path& folder, const DownloadLimits& limits = {});

}  // namespace qv::update
