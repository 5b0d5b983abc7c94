#pragma once
// The check before every launch: the signed manifest afresh, the trusted
// Java runtime and sign-in agent, foreign mods into quarantine, no foreign
// runtime files or scripts, and every pack file hashed through a descriptor
// that stays open until the game has ended.
//
// Linux cannot keep another program of the same user from changing a file
// that we hold open; the held descriptors keep the verified content readable
// for us, and at release every file that was replaced or written meanwhile is
// logged.
#include <array>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "pack/manifest.hpp"
#include "pack/pack_env.hpp"
#include "platform/paths.hpp"
#include "support/result.hpp"

namespace qv::pack {

inline constexpr std::string_view kPackLogTarget = "quorvale_lib::pack";

// The runtime files a launch depends on, in the order they are looked for.
inline constexpr std::array<std::string_view, 4> kRequiredRuntimeEntries = {
    platform::kJavaRelative, platform::kJvmLibraryRelative, platform::kJavaModulesRelative, platform::kAgentRelative};

// One verified pack file, held open read-only and close-on-exec.
struct HeldPackFile {
    std::string path;  // the manifest path
    platform::UniqueFd fd;
    platform::FileStamp stamp;  // as it was when its digest matched
};

// The held files of one verification, in manifest order. Whoever owns the
// list releases it once the game has ended; dropping it releases it too.
class PackFileLocks {
public:
    PackFileLocks() = default;
    PackFileLocks(std::filesystem::path game_dir, std::vector<HeldPackFile> files);
    ~PackFileLocks();
    PackFileLocks(PackFileLocks&& other) noexcept;
    PackFileLocks& operator=(PackFileLocks&& other) noexcept;
    PackFileLocks(const PackFileLocks&) = delete;
    PackFileLocks& operator=(const PackFileLocks&) = delete;

    std::size_t size() const noexcept { return files_.size(); }
    bool empty() const noexcept { return files_.empty(); }
    const std::vector<HeldPackFile>& files() const noexcept { return files_; }

    // Closes the files in list order, first logging a warning for every file
    // whose name now leads elsewhere or whose content was written while held.
    // Afterwards nothing is held; a second call does nothing.
    void release() noexcept;

private:
    std::filesystem::path game_dir_;
    std::vector<HeldPackFile> files_;
};

// Opens, checks and hashes every `files` entry and keeps it open; the first
// failure by manifest order decides the text, and every descriptor opened so
// far is closed before it is returned. Large packs are hashed on several
// threads (`env.verify_threads`).
Result<PackFileLocks> lock_pack_files(const std::filesystem::path& game_dir, const std::vector<Entry>& files,
                                      const PackEnv& env);

// The whole check before a launch. Blocking: network and file work.
Result<PackFileLocks> verify_pack(const std::filesystem::path& game_dir, const std::string& source,
                                  const std::filesystem::path& java, const std::filesystem::path& agent,
                                  const PackEnv& env = PackEnv::standard());

// What the launch hands to the blocking pool: its own copies of the inputs,
// one verification, and the result unchanged.
class VerifyPackTask {
public:
    VerifyPackTask(std::filesystem::path game_dir, std::string source, std::filesystem::path java,
                   std::filesystem::path agent, PackEnv env = PackEnv::standard());
    Result<PackFileLocks> operator()();

private:
    std::filesystem::path game_dir_;
    std::string source_;
    std::filesystem::path java_;
    std::filesystem::path agent_;
    PackEnv env_;
};

}  // namespace qv::pack
