/*
 * Checks that a path names a saved report and then hands it to the given file shower. Instance,
 * folder and file are all resolved first, so the comparisons work on real locations and not on
 * links.
 */
#include "diagnostics/show_report.hpp"

#include <sys/stat.h>

#include "diagnostics/archive.hpp"
#include "platform/paths.hpp"

namespace qv::diagnostics {
namespace fs = std::filesystem;

Result<void> show_report_file(const std::function<Result<pack::GameSettings>()>& game_settings, std::string_view path,
                              const FileShower& show) {
    auto instance = platform::canonical_path(TRY(game_settings()).game_dir / "instance");
    if (!instance) return fail(std::string(kGameFolderText));
    auto folder = platform::canonical_path(*instance / "diagnostics");
    if (!folder) return fail(std::string(kDiagnosticsFolderText));
    // A NUL inside the path would end it early in the C calls below.
    if (path.empty() || path.find('\0') != std::string_view::npos) return fail(std::string(kArchiveMissingText));
    auto file = platform::canonical_path(fs::path(std::string(path)));
    if (!file) return fail(std::string(kArchiveMissingText));

    struct stat st {};
    const bool regular = ::stat(file->c_str(), &st) == 0 && S_ISREG(st.st_mode);
    // If the diagnostics folder is a link to somewhere else, its resolved parent is no longer the
    // instance and the request is refused.
    if (folder->parent_path() != *instance || !regular || file->parent_path() != *folder ||
        file->extension().string() != ".zip") {
        return fail(std::string(kNotReportText));
    }
    // A resolved Linux path has no prefix to strip: the file manager gets it as it is.
    if (!show(*file)) return fail(std::string(kShowFailedText));
    return ok();
}

}  // namespace qv::diagnostics
