#pragma once
// What the launch writes before Java starts: a private natives folder per
// launch, the two Java argument files held open while the game runs, and the
// child environment without injected Java options.
#include <cstdint>
#include <filesystem>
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
// game has ended. The game arguments (the access token among them) follow
// the main class in `jvm_args.txt` from byte `secret_offset` on, so they never
// appear on a command line; `remove_secret_arguments` cuts them off.
struct JavaArgumentFiles {
    std::filesystem::path path;
    std::vector<platform::UniqueFd> handles;
    std::uint64_t secret_offset = 0;

    void close() noexcept { handles.clear(); }
};

LaunchPlaceholders prepare_placeholders(const std::filesystem::path& game_dir, const std::filesystem::path& instance_dir,
                                        const nlohmann::json& document, const auth::Session& session);

// The table of `prepare_placeholders` with `natives_directory` set to a new
// folder "launch-natives/<32 hex digits>" below the instance folder.
Result<LaunchPlaceholders> prepare_natives_dir(const std::filesystem::path& game_dir,
                                               const std::filesystem::path& instance_dir,
                                               const nlohmann::json& document, const auth::Session& session);

// The text of `jvm_args.txt`: the option lines, then each game argument on a
// line of its own, quoted for the JVM's argument-file reader.
std::string argument_file_with_program_arguments(std::string_view argument_file_text,
                                                 const std::vector<std::string>& game_arguments);

// Deletes and creates anew both files (owner-only, close-on-exec), writes and
// flushes them and keeps them open.
Result<JavaArgumentFiles> write_java_args(const std::filesystem::path& instance_dir,
                                          std::string_view argument_file_text, std::string_view classpath_lines,
                                          const std::vector<std::string>& game_arguments = {});

// Truncates `jvm_args.txt` through its held handle to the option lines, so no
// access token stays on disk after the game. False when that failed (or the
// handle is gone).
bool remove_secret_arguments(JavaArgumentFiles& files) noexcept;

// Removes, in this order, JAVA_TOOL_OPTIONS, _JAVA_OPTIONS, JDK_JAVA_OPTIONS and
// CLASSPATH from an environment of "NAME=value" entries.
void strip_java_env(std::vector<std::string>& environment);

}  // namespace qv::launch
