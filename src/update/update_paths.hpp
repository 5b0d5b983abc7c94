#pragma once
// Names of everything the self-update keeps beside the launcher executable,
// its environment variables and the helper's command line. Names that carry a
// Windows ending on Windows (the backup copy) take the Linux form here; the
// helper is the launcher executable itself started in helper mode, so there is
// no separate script file on Linux.
#include <string_view>

namespace qv::update {

// The verified download, moved onto the executable by the helper.
inline constexpr std::string_view kPendingName = "Quorvale-update.pending";
// The helper's instructions (compact JSON).
inline constexpr std::string_view kJobName = "Quorvale-update-job.json";
// The copy of the replaced executable; never deleted.
inline constexpr std::string_view kBackupName = "Quorvale.previous";
// Present while the helper copies the backup back: the executable may still
// be the version that failed. Removed once the previous one is in place.
inline constexpr std::string_view kRestoreName = "Quorvale-update.restore";
// One line with the helper's outcome.
inline constexpr std::string_view kResultLogName = "update-result.log";
// Health marker: prefix, 32 lower-case hex characters, suffix.
inline constexpr std::string_view kMarkerPrefix = "Quorvale-update-";
inline constexpr std::string_view kMarkerSuffix = ".ready";

// Set by the helper for the new launcher: the full path of its health marker.
inline constexpr const char* kHealthEnv = "QUORVALE_UPDATE_HEALTH";
// Set by the helper for a restored launcher: the version that failed.
inline constexpr const char* kFailedEnv = "QUORVALE_FAILED_UPDATE";

// argv[1] that turns the launcher into the update helper, followed by
// kJobPathSwitch and the job file's path.
inline constexpr std::string_view kHelperSwitch = "--update-helper";
inline constexpr std::string_view kJobPathSwitch = "-JobPath";

// The running executable as the kernel knows it; spawning it runs exactly the
// code that is running now, even when the file was replaced meanwhile.
inline constexpr std::string_view kSelfExe = "/proc/self/exe";

}  // namespace qv::update
