#pragma once
// Handing a verified download to the update helper: the job file beside the
// executable, the helper started in a session of its own, the shell asked to
// exit.
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "auth/records.hpp"
#include "shell/app.hpp"
#include "support/result.hpp"

namespace qv::update {

inline constexpr std::string_view kRestartingText = "Перезапускаем лаунчер…";

// What the helper needs; every path lies in the executable's folder except
// `cwd`.
struct UpdateJob {
    std::filesystem::path backup;
    std::filesystem::path cwd;
    std::filesystem::path health;
    std::uint32_t pid = 0;
    std::string sha256;
    std::filesystem::path staged;
    std::filesystem::path target;
    std::string version;
};

// The job as a JSON object; nullopt when a path or text is not valid UTF-8
// (JSON strings cannot carry it).
std::optional<nlohmann::json> job_value(const UpdateJob& job);
// Compact text: no spaces, no line breaks, keys in byte order.
std::string job_to_text(const nlohmann::json& value);

// "Quorvale-update-" + 32 lower-case hex characters from the secure random
// source + ".ready"; nullopt when the source cannot be read.
std::optional<std::string> new_marker_name();

struct InstallPlan {
    auth::Release release;
    std::filesystem::path executable;  // as the kernel reports it
    std::filesystem::path folder;      // the executable's folder
    std::filesystem::path pending;     // the verified download
    // What runs as the helper: the running executable itself.
    std::filesystem::path helper_program;
};

// Writes the job, starts the helper and asks the shell to exit with 0. The
// run always ends here: with "Перезапускаем лаунчер…" once the helper runs,
// else with the failure's text.
Error install_update(shell::App& app, const InstallPlan& plan);

}  // namespace qv::update
