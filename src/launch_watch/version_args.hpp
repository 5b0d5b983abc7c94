#pragma once
// The Java command line from the pack's version document: the placeholder
// table, argument selection by rules, substitution, the classpath and the
// text of the two argument files. Pure computation apart from the classpath's
// existence checks.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/result.hpp"

namespace qv::launch {

inline constexpr std::string_view kVersionName = "1.21.1-neoforge";
inline constexpr std::string_view kDefaultMainClass = "cpw.mods.bootstraplauncher.BootstrapLauncher";
// A value bound for an argument file holds a control character: a line break
// there would add an option of the document's choosing.
inline constexpr std::string_view kControlCharacterText =
    "Параметры запуска в файлах сборки содержат управляющие символы";

// Name to value, in insertion order; names are unique.
class LaunchPlaceholders {
public:
    void set(std::string name, std::string value);
    // Null when the name is not in the table.
    const std::string* find(std::string_view name) const;
    const std::vector<std::pair<std::string, std::string>>& entries() const noexcept { return entries_; }

private:
    std::vector<std::pair<std::string, std::string>> entries_;
};

struct LaunchArguments {
    std::string argument_file_text;
    std::vector<std::string> jvm_arguments;
    std::string classpath_lines;
};

// A path as text for the command line and its files. On Linux a backslash is
// an ordinary file-name character, so only invalid UTF-8 is replaced.
std::string normalize_path_text(const std::filesystem::path& path);

// Fails only when the classpath does (a library path the pack's path rules
// refuse, with their text).
Result<LaunchPlaceholders> build_launch_placeholders(const std::filesystem::path& game_dir,
                                                     const std::filesystem::path& instance_dir,
                                                     const nlohmann::json& document, const std::string& player_name,
                                                     const std::string& uuid_without_hyphens,
                                                     const std::string& access_token);

// `kind` is "jvm" or "game".
std::vector<std::string> collect_version_arguments(const nlohmann::json& document, std::string_view kind);

// Replaces every "${name}" of a name in the table in one left-to-right pass,
// linear in the text; inserted values are never scanned again, so a value
// that holds a reference stays as it is.
std::string substitute_argument(std::string_view text, const LaunchPlaceholders& table);

// The classpath text: existing library files (client jars left out), then the
// version jar, joined with the platform separator. Each path first passes the
// pack's path rules below the game folder; the first refusal is the result.
Result<std::string> build_classpath(const std::filesystem::path& game_dir, const nlohmann::json& document);

// Refuses a control character in any value bound for the argument files (the
// document's JVM arguments, the main class, the classpath).
Result<LaunchArguments> build_launch_arguments(const nlohmann::json& document, const LaunchPlaceholders& table,
                                               std::uint32_t memory_gb);

// The document's game arguments, substituted; refused like the JVM arguments.
Result<std::vector<std::string>> build_game_arguments(const nlohmann::json& document, const LaunchPlaceholders& table);

// A byte below 0x20 or 0x7F.
bool has_control_character(std::string_view text);

// The quoting of an argument-file option line: a line with a space goes into
// double quotes with each inner double quote escaped; others stay unchanged.
std::string quote_argument_line(std::string_view line);

// A program argument for the argument file, read back by the JVM's argument
// file parser exactly as given: always in double quotes, with backslash,
// double quote and the line breaks escaped.
std::string quote_program_argument(std::string_view argument);

}  // namespace qv::launch
