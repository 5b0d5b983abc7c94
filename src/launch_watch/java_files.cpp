#include "launch_watch/java_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "launch_watch/game_process.hpp"
#include "pack/path_rules.hpp"
#include "platform/paths.hpp"
#include "support/crypto.hpp"

namespace qv::launch {

namespace {

// Creates a new file of our own (never through a link), writes all of it and
// flushes it; the handle stays open for the caller.
Result<platform::UniqueFd> replace_and_hold(const std::filesystem::path& path, std::string_view text) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(std::string(kArgsReplaceText));
    platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return fail(std::string(kArgsCreateText));
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(std::string(kArgsWriteText));
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0) return fail(std::string(kArgsWriteText));
    return fd;
}

}  // namespace

LaunchPlaceholders prepare_placeholders(const std::filesystem::path& game_dir, const std::filesystem::path& instance_dir,
                                        const nlohmann::json& document, const auth::Session& session) {
    std::string uuid;
    for (char c : session.profile.uuid)
        if (c != '-') uuid += c;
    return build_launch_placeholders(game_dir, instance_dir, document, session.profile.nickname, uuid,
                                     session.accessToken);
}

Result<LaunchPlaceholders> prepare_natives_dir(const std::filesystem::path& game_dir,
                                               const std::filesystem::path& instance_dir,
                                               const nlohmann::json& document, const auth::Session& session) {
    LaunchPlaceholders table = prepare_placeholders(game_dir, instance_dir, document, session);
    const std::filesystem::path base = instance_dir / "launch-natives";
    if (auto safe = pack::ensure_safe_dir(game_dir, base); !safe) return std::move(safe).take_error();
    std::array<std::uint8_t, 16> bytes{};
    if (!secure_random(bytes)) return fail(std::string(kNativesRandomText));
    const std::filesystem::path folder = base / to_hex_lower(bytes);
    if (platform::make_private_dirs(folder) != 0) return fail(std::string(kNativesCreateText));
    if (auto safe = pack::ensure_safe_dir(game_dir, folder); !safe) return std::move(safe).take_error();
    table.set("natives_directory", normalize_path_text(folder));
    return table;
}

std::string argument_file_with_program_arguments(std::string_view argument_file_text,
                                                 const std::vector<std::string>& game_arguments) {
    std::string text(argument_file_text);
    // A "--name value" pair shares its line, so that whatever hides a line
    // by its key word (the diagnostic report) hides the value with it.
    const auto is_name = [](const std::string& word) { return word.starts_with("--"); };
    for (std::size_t i = 0; i < game_arguments.size(); ++i) {
        text += '\n';
        text += quote_program_argument(game_arguments[i]);
        if (is_name(game_arguments[i]) && i + 1 < game_arguments.size() && !is_name(game_arguments[i + 1])) {
            text += ' ';
            text += quote_program_argument(game_arguments[++i]);
        }
    }
    // The reader drops an empty quoted last word that no line break ends.
    if (!game_arguments.empty()) text += '\n';
    return text;
}

Result<JavaArgumentFiles> write_java_args(const std::filesystem::path& instance_dir,
                                          std::string_view argument_file_text, std::string_view classpath_lines,
                                          const std::vector<std::string>& game_arguments) {
    JavaArgumentFiles files;
    files.path = instance_dir / std::string(kArgumentFileName);
    files.secret_offset = argument_file_text.size();
    const std::string arguments = argument_file_with_program_arguments(argument_file_text, game_arguments);
    auto jvm = replace_and_hold(files.path, arguments);
    if (!jvm) return std::move(jvm).take_error();
    files.handles.push_back(std::move(*jvm));
    auto classpath = replace_and_hold(instance_dir / std::string(kClasspathFileName), classpath_lines);
    if (!classpath) return std::move(classpath).take_error();  // closes the first handle too
    files.handles.push_back(std::move(*classpath));
    return files;
}

bool remove_secret_arguments(JavaArgumentFiles& files) noexcept {
    if (files.handles.empty() || !files.handles.front().valid()) return false;
    const int fd = files.handles.front().get();
    int rc;
    do rc = ::ftruncate(fd, static_cast<off_t>(files.secret_offset));
    while (rc != 0 && errno == EINTR);
    return rc == 0 && ::fsync(fd) == 0;
}

void strip_java_env(std::vector<std::string>& environment) {
    for (std::string_view name : {"JAVA_TOOL_OPTIONS", "_JAVA_OPTIONS", "JDK_JAVA_OPTIONS", "CLASSPATH"})
        remove_environment_variable(environment, name);
}

}  // namespace qv::launch
