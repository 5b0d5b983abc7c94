/*
 * Turns the version document and the player's data into the texts and argument lists of a Java
 * launch. build_launch_placeholders fills the name table, with the classpath from build_classpath
 * among its values; build_launch_arguments and build_game_arguments then pick arguments from the
 * document, substitute the table's values and check each result for control characters. The table
 * must therefore be complete before either of them runs. Fields of the document with an unexpected
 * JSON type are mostly treated as absent, while a refused path or a control character ends the
 * work with an error.
 */
#include "launch_watch/version_args.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include "pack/path_rules.hpp"
#include "platform/paths.hpp"
#include "support/settings.hpp"

namespace qv::launch {

using nlohmann::json;

// Overwrites a held name in place, so it keeps its position and the table never has two values for
// one name.
void LaunchPlaceholders::set(std::string name, std::string value) {
    for (auto& [key, held] : entries_) {
        if (key == name) {
            held = std::move(value);
            return;
        }
    }
    entries_.emplace_back(std::move(name), std::move(value));
}

// The pointer leads into the table's own storage: a later set may reallocate the entries or
// replace the value, so use the result before changing the table.
const std::string* LaunchPlaceholders::find(std::string_view name) const {
    for (const auto& [key, value] : entries_)
        if (key == name) return &value;
    return nullptr;
}

namespace {

// Length of the valid UTF-8 sequence at `i`, or 0.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = byte(i);
    if (c < 0x80) return 1;
    std::size_t n = 0;
    unsigned min = 0;
    unsigned cp = 0;
    // Lead bytes C0 and C1 could only start overlong forms, and F5 upwards would exceed U+10FFFF,
    // so they fall through to 0. The mask keeps the payload bits of the lead byte: for E2 82 AC,
    // cp starts at 2, becomes 0x82 after the second byte and 0x20AC after the third.
    if (c >= 0xC2 && c <= 0xDF) n = 2, cp = c & 0x1F, min = 0x80;
    else if (c >= 0xE0 && c <= 0xEF) n = 3, cp = c & 0x0F, min = 0x800;
    else if (c >= 0xF0 && c <= 0xF4) n = 4, cp = c & 0x07, min = 0x10000;
    else return 0;
    // A sequence cut off by the end of the text is invalid; this also keeps the loop below inside
    // the view.
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    // The lead byte alone does not rule out everything: E0 80 80 decodes to 0, below the
    // three-byte minimum of 0x800, and ED A0 80 decodes to the surrogate D800.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

// Gives null for a non-object as well as for a missing key, so callers can walk down a document of
// unknown shape without a type check at each level.
const json* member(const json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::string string_or(const json* value, std::string_view fallback) {
    return value && value->is_string() ? value->get<std::string>() : std::string(fallback);
}

// A link counts by its target, so a dangling one is absent. An error during the lookup also counts
// as absent instead of being thrown.
bool exists_following_links(const std::filesystem::path& path) {
    std::error_code ec;
    (void)std::filesystem::status(path, ec);
    return !ec && std::filesystem::exists(path, ec);
}

// A rule matches only if it names this platform; one without an os name never does. A missing or
// non-string action counts as permission, since only "disallow" turns a platform match down.
bool rule_matches_platform(const json& rule) {
    const json* os = member(rule, "os");
    const json* name = os ? member(*os, "name") : nullptr;
    if (!name || !name->is_string() || name->get_ref<const std::string&>() != platform::kOsName) return false;
    const json* action = member(rule, "action");
    return !(action && action->is_string() && action->get_ref<const std::string&>() == "disallow");
}

// No rules array means the entry is taken, but an empty array means it is not, because then no
// rule can match. A "features" member in one rule excludes the entry before platforms are looked
// at, whatever the other rules say.
bool ruled_entry_taken(const json& entry) {
    const json* rules = member(entry, "rules");
    if (!rules || !rules->is_array()) return true;
    for (const json& rule : *rules)
        if (member(rule, "features")) return false;
    for (const json& rule : *rules)
        if (rule_matches_platform(rule)) return true;
    return false;
}

// The value may be one string or an array of them; items of another type are skipped without an
// error.
void append_value(const json& entry, std::vector<std::string>& out) {
    const json* value = member(entry, "value");
    if (!value) return;
    if (value->is_string()) {
        out.push_back(value->get<std::string>());
    } else if (value->is_array()) {
        for (const json& item : *value)
            if (item.is_string()) out.push_back(item.get<std::string>());
    }
}

// Empty pieces are kept: "a  b" split at one space gives "a", "" and "b", and an empty text gives
// one empty piece. The separator must not be empty, or start would never advance and the loop
// would not end.
std::vector<std::string> split_keep_empty(std::string_view text, std::string_view separator) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (true) {
        const std::size_t at = text.find(separator, start);
        if (at == std::string_view::npos) {
            pieces.emplace_back(text.substr(start));
            return pieces;
        }
        pieces.emplace_back(text.substr(start, at - start));
        start = at + separator.size();
    }
}

std::string join(const std::vector<std::string>& pieces, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i) out += separator;
        out += pieces[i];
    }
    return out;
}

}  // namespace

std::string normalize_path_text(const std::filesystem::path& path) {
    const std::string& raw = path.native();
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size();) {
        const std::size_t n = utf8_sequence(raw, i);
        // Only one byte is replaced by U+FFFD before decoding resumes, so a valid character right
        // after a bad byte survives: "a", FF, "b" becomes "a", U+FFFD, "b".
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(raw, i, n);
            i += n;
        }
    }
    return out;
}

Result<std::string> build_classpath(const std::filesystem::path& game_dir, const json& document) {
    // Every path the document names goes through the pack's own path rules,
    // so nothing outside the game folder (or behind a link) joins the classpath.
    const pack::PackPaths paths(game_dir);
    std::vector<std::string> entries;
    const auto add_if_present = [&](const std::string& relative) -> Result<void> {
        // A path the rules refuse ends the whole build with their error, whereas a permitted path
        // with no file behind it is merely left out of the classpath.
        const std::filesystem::path file = TRY(paths.validate(relative));
        if (exists_following_links(file)) entries.push_back(normalize_path_text(file));
        return {};
    };
    if (const json* list = member(document, "libraries"); list && list->is_array()) {
        for (const json& library : *list) {
            const json* downloads = member(library, "downloads");
            const json* artifact = downloads ? member(*downloads, "artifact") : nullptr;
            const json* path = artifact ? member(*artifact, "path") : nullptr;
            if (!path || !path->is_string()) continue;
            const std::string& text = path->get_ref<const std::string&>();
            // Both fragments have to occur in the path: "x/minecraft-1-client.jar" is skipped,
            // while "x/minecraft-1.jar" is kept. The game's own jar is added once, from the
            // versions folder below.
            if (text.find("minecraft-") != std::string::npos && text.find("-client.jar") != std::string::npos)
                continue;
            TRY(add_if_present("libraries/" + text));
        }
    }
    const std::string id = string_or(member(document, "id"), kVersionName);
    // The id comes from the document too, so this path is validated like the library paths. An id
    // of "a" gives versions/a/a.jar, placed after the libraries.
    TRY(add_if_present("versions/" + id + "/" + id + ".jar"));
    return join(entries, platform::kClasspathSeparator);
}

Result<LaunchPlaceholders> build_launch_placeholders(const std::filesystem::path& game_dir,
                                                     const std::filesystem::path& instance_dir, const json& document,
                                                     const std::string& player_name,
                                                     const std::string& uuid_without_hyphens,
                                                     const std::string& access_token) {
    // The one step here that can fail runs first, so no table is built for a refused path.
    std::string classpath = TRY(build_classpath(game_dir, document));
    LaunchPlaceholders table;
    table.set("auth_player_name", player_name);
    table.set("auth_uuid", uuid_without_hyphens);
    table.set("auth_access_token", access_token);
    table.set("user_type", "mojang");
    table.set("version_name", std::string(kVersionName));
    table.set("version_type", std::string(settings::kProductName));
    // Two roots are in use: the game directory and the natives lie with the instance, while assets
    // and libraries are taken from the game folder.
    table.set("game_directory", normalize_path_text(instance_dir));
    table.set("assets_root", normalize_path_text(game_dir / "assets"));
    const json* index = member(document, "assetIndex");
    table.set("assets_index_name", string_or(index ? member(*index, "id") : nullptr, "17"));
    table.set("natives_directory", normalize_path_text(instance_dir / "natives"));
    table.set("classpath", std::move(classpath));
    table.set("library_directory", normalize_path_text(game_dir / "libraries"));
    table.set("classpath_separator", std::string(platform::kClasspathSeparator));
    table.set("launcher_name", std::string(settings::kProductName));
    table.set("launcher_version", std::string(settings::kVersion));
    table.set("auth_xuid", "0");
    table.set("clientid", "0");
    table.set("user_properties", "{}");
    return table;
}

// An array under "arguments" decides the result even when it turns out empty after the rules. Only
// without such an array is the legacy string split at each single space, where a doubled space
// yields an empty argument.
std::vector<std::string> collect_version_arguments(const json& document, std::string_view kind) {
    std::vector<std::string> out;
    const json* arguments = member(document, "arguments");
    const json* list = arguments ? member(*arguments, kind) : nullptr;
    if (list && list->is_array()) {
        for (const json& element : *list) {
            if (element.is_string()) out.push_back(element.get<std::string>());
            else if (element.is_object() && ruled_entry_taken(element)) append_value(element, out);
        }
        return out;
    }
    if (const json* legacy = member(document, "minecraftArguments"); legacy && legacy->is_string())
        return split_keep_empty(legacy->get_ref<const std::string&>(), " ");
    return out;
}

std::string substitute_argument(std::string_view text, const LaunchPlaceholders& table) {
    // A reference can only match when a name of the table follows "${" at
    // once, so the look for its "}" stops at the first byte no name holds and
    // never runs past the longest name: each byte is looked at a bounded
    // number of times, whatever the nesting of openers.
    std::array<bool, 256> name_byte{};
    // The longest name and the set of bytes used in names bound the search for a closing brace.
    std::size_t longest = 0;
    for (const auto& [name, value] : table.entries()) {
        longest = std::max(longest, name.size());
        for (char c : name) name_byte[static_cast<unsigned char>(c)] = true;
    }
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;  // text before this is in `out`
    std::size_t open = text.find("${");
    while (open != std::string_view::npos) {
        std::size_t end = open + 2;
        const std::size_t limit = std::min(text.size(), end + longest);
        while (end < limit && name_byte[static_cast<unsigned char>(text[end])]) ++end;
        // In "${x${user_type}" the scan from 0 stops at the second "$", which is no name byte, so
        // nothing is looked up. The search resumes at 2, finds the opener at 3 and resolves it,
        // giving "${x" followed by the value.
        const std::string* value =
            end < text.size() && text[end] == '}' ? table.find(text.substr(open + 2, end - open - 2)) : nullptr;
        if (value) {
            out.append(text, copied, open - copied);
            out += *value;
            // Moving past the brace before the next search keeps the inserted value out of the
            // scan, so a value containing "${" cannot trigger another replacement.
            copied = end + 1;
            open = text.find("${", copied);
        } else {
            // Not a reference: "${" stays, and the next one may start right
            // after it, so "${x${user_type}" still resolves its inner reference.
            open = text.find("${", open + 2);
        }
    }
    out.append(text.substr(copied));
    return out;
}

// The cast matters where char is signed: bytes of multi-byte UTF-8 characters would be negative
// there and fall below 0x20. Tabs are refused along with line breaks.
bool has_control_character(std::string_view text) {
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) return true;
    }
    return false;
}

static std::string main_class_line(std::string_view main_class) {
    // Written as it stands unless the argument-file reader would split it or
    // take part of it for a quote or a comment.
    if (main_class.find_first_of(" \"'#\\") == std::string_view::npos) return std::string(main_class);
    return quote_program_argument(main_class);
}

// For example, -Da="b c" becomes "-Da=\"b c\"".
std::string quote_argument_line(std::string_view line) {
    if (line.find(' ') == std::string_view::npos) return std::string(line);
    std::string out = "\"";
    for (char c : line) {
        if (c == '"') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

std::string quote_program_argument(std::string_view argument) {
    std::string out = "\"";
    for (char c : argument) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            // A line break turns into a backslash and a letter, so the quoted argument stays on
            // one line of the file.
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    out += '"';
    return out;
}

Result<LaunchArguments> build_launch_arguments(const json& document, const LaunchPlaceholders& table,
                                               std::uint32_t memory_gb) {
    LaunchArguments result;
    // A table without a classpath is no error; classpath_lines then stays empty.
    if (const std::string* classpath = table.find("classpath")) {
        // One entry per line: a line break inside a path would add an entry.
        if (has_control_character(*classpath)) return fail(std::string(kControlCharacterText));
        result.classpath_lines = join(split_keep_empty(*classpath, platform::kClasspathSeparator), "\n");
    }

    const std::vector<std::string> jvm = collect_version_arguments(document, "jvm");
    for (std::size_t i = 0; i < jvm.size(); ++i) {
        // Together with the loop's own step this skips the flag and the value after it. If the
        // flag is the last element, the index just runs past the end and the loop stops. The test
        // looks at the text before substitution.
        if (jvm[i] == "-cp" || jvm[i] == "-classpath" || jvm[i] == "--class-path") {
            ++i;  // the classpath travels in its own file
            continue;
        }
        result.jvm_arguments.push_back(substitute_argument(jvm[i], table));
        // The check follows the substitution because a control character may come from a table
        // value as well as from the document.
        if (has_control_character(result.jvm_arguments.back())) return fail(std::string(kControlCharacterText));
    }

    const std::string main_class = string_or(member(document, "mainClass"), kDefaultMainClass);
    if (has_control_character(main_class)) return fail(std::string(kControlCharacterText));
    // The main class has to be last, since Java takes what follows it as program arguments. With
    // memory_gb at 4 the second line is -Xmx4G. join adds no line break after the final line.
    const std::vector<std::string> lines = {
        "-Xms512M",
        "-Xmx" + std::to_string(memory_gb) + "G",
        quote_argument_line(substitute_argument("-DlegacyClassPath.file=legacy_classpath.txt", table)),
        main_class_line(main_class),
    };
    result.argument_file_text = join(lines, "\n");
    return result;
}

Result<std::vector<std::string>> build_game_arguments(const json& document, const LaunchPlaceholders& table) {
    std::vector<std::string> out;
    for (const auto& argument : collect_version_arguments(document, "game")) {
        out.push_back(substitute_argument(argument, table));
        // One bad argument fails the whole call, so no partial list reaches the caller.
        if (has_control_character(out.back())) return fail(std::string(kControlCharacterText));
    }
    return out;
}

}  // namespace qv::launch
