#pragma once
// What the launch writes before Java starts: a private natives folder per
// launch, the two Java argument files held open while the game runs, the
// child environment without injected Java options, and the secrets taken out
// of the JVM's crash log once the game has ended.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/records.hpp"
#include "launch_watch/version_args.hpp"
#include "platform/paths.hpp"
#include "support/result.hpp"

namespace qv::launch {

inline constexpr std::string_view kArgumentFileName = "jvm_args.txt";
inline constexpr std::string_view kClasspathFileName = "legacy_classpath.txt";

inline constexpr std::string_view kNativesRandomText = "Не удалось подготовить среду нативных библиотек";
inline constexpr std::string_view kNativesCreateText = "Не удалось создать отдельную папку нативных библиотек";
inline constexpr std::string_view kArgsReplaceText = "Не удалось заменить параметры Java. Завершите игру.";
inline constexpr std::string_view kArgsCreateText = "Не удалось безопасно создать параметры Java";
inline constexpr std::string_view kArgsWriteText = "Не удалось записать параметры Java";

// The two argument files, `jvm_args.txt` first, open for writing until the
// game has ended. Everything the version document puts on the Java command
// line (its JVM options before the option lines, the game arguments with the
// access token after the main class) lives in `jvm_args.txt`, never on a
// command line; `remove_secret_arguments` cuts the file back to `kept_text`,
// the option lines.
struct JavaArgumentFiles {
    std::filesystem::path path;
    std::vector<platform::UniqueFd> handles;
    std::string kept_text;

    void close() noexcept { handles.clear(); }
};

// Fails when the classpath does (a library path the path rules refuse).
Result<LaunchPlaceholders> prepare_placeholders(const std::filesystem::path& game_dir,
                                                const std::filesystem::path& instance_dir,
                                                const nlohmann::json& document, const auth::Session& session);

// The table of `prepare_placeholders` with `natives_directory` set to a new
// folder "launch-natives/<32 hex digits>" below the instance folder.
Result<LaunchPlaceholders> prepare_natives_dir(const std::filesystem::path& game_dir,
                                               const std::filesystem::path& instance_dir,
                                               const nlohmann::json& document, const auth::Session& session);

// The text of `jvm_args.txt`: the leading JVM options, each on a line of its
// own, then the option lines, then the game arguments; every option and
// argument of ours is quoted for the JVM's argument-file reader.
std::string argument_file_with_program_arguments(std::string_view argument_file_text,
                                                 const std::vector<std::string>& game_arguments,
                                                 const std::vector<std::string>& leading_options = {});

// Deletes and creates anew both files (owner-only, close-on-exec), writes and
// flushes them and keeps them open. Until `remove_secret_arguments`, a
// termination signal to the launcher cuts `jvm_args.txt` as the game's end
// would.
Result<JavaArgumentFiles> write_java_args(const std::filesystem::path& instance_dir,
                                          std::string_view argument_file_text, std::string_view classpath_lines,
                                          const std::vector<std::string>& game_arguments = {},
                                          const std::vector<std::string>& leading_options = {});

// Cuts `jvm_args.txt` through its held handle back to the option lines, so no
// access token stays on disk after the game. False when that failed (or the
// handle is gone).
bool remove_secret_arguments(JavaArgumentFiles& files) noexcept;

// The option lines ("-Xms512M" and the three lines after it) of an argument
// file we wrote; nullopt when there are none.
std::optional<std::string> kept_option_lines(std::string_view text);

// At the launcher's start: a `jvm_args.txt` that a killed launcher left with
// the game arguments in it is cut back to its option lines (to nothing when
// it has none). Links and other users' files are left alone. False when a
// file was there but could not be cut.
bool cut_leftover_argument_file(const std::filesystem::path& instance_dir);

// Crash logs above this size are left as they are (and logged): a JVM's
// crash log is far smaller, and the scrub holds the whole text in memory.
inline constexpr std::uintmax_t kCrashLogLimit = 64 * 1024 * 1024;

// Where the JVM of process `pid` writes its crash log: its default name in the
// working folder (the instance), then the temporary folder it falls back to.
std::vector<std::filesystem::path> crash_log_paths(const std::filesystem::path& instance_dir, pid_t pid);

// Rewrites a crash log (atomically, owner-only) with every form of each secret
// replaced by the report's hidden-value text. True when it was rewritten, false
// when it is absent or holds none of them; an error for a link, another
// user's file, anything but a regular file, one above the limit, or a failed
// read or write.
Result<bool> scrub_crash_log(const std::filesystem::path& path, const std::vector<std::string>& secrets);

// SIGTERM, SIGINT and SIGHUP first cut the argument file of a running game,
// then end the launcher as before. Once, at the start.
void install_termination_cut();

// Removes, in this order, JAVA_TOOL_OPTIONS, _JAVA_OPTIONS, JDK_JAVA_OPTIONS and
// CLASSPATH from an environment of "NAME=value" entries.
void strip_java_env(std::vector<std::string>& environment);

}  // namespace qv::launch
