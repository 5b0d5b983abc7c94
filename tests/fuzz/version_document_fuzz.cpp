// The pack's version document as the launch reads it, turned into the Java
// command line against a small game folder: rules, values, the legacy
// argument string, libraries, the main class, hostile paths, control
// characters and nested openers. Nothing may throw; every reference to a
// known placeholder is replaced; no classpath option, no document value and
// no secret reaches the command line; every classpath entry lies inside the
// game folder; each option and argument is one line of the argument file;
// and substitution stays linear in its input.
#include <algorithm>
#include <chrono>
#include <fstream>

#include "auth/records.hpp"
#include "fuzz_support.hpp"
#include "launch_watch/java_files.hpp"
#include "launch_watch/launch_game.hpp"
#include "launch_watch/version_args.hpp"
#include "support/json_strict.hpp"

namespace {

namespace fs = std::filesystem;

struct Folder {
    fs::path game;
    fs::path instance;
    fs::path canonical_game;
    qv::auth::Session session;
};

void touch(const fs::path& file) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "jar";
}

const Folder& folder() {
    static const Folder made = [] {
        Folder f;
        f.game = qv::fuzz::scratch_dir() / "game";
        f.instance = f.game / "instance";
        // Files the seeds name, so the classpath has entries to find, and one
        // outside the game folder for the hostile paths to aim at.
        touch(f.game / "libraries/org/example/lib/1.0/lib-1.0.jar");
        touch(f.game / "libraries/net/minecraft/client/1.21.1/minecraft-1.21.1-client.jar");
        touch(f.game / "versions/1.21.1-neoforge/1.21.1-neoforge.jar");
        touch(qv::fuzz::scratch_dir() / "outside.jar");
        fs::create_directory_symlink(qv::fuzz::scratch_dir(), f.game / "libraries/out");
        f.canonical_game = fs::canonical(f.game);
        f.session.accessToken = "fuzz-access-token";
        f.session.profile.uuid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
        f.session.profile.nickname = "Ember_Tester";
        return f;
    }();
    return made;
}

bool references_known(std::string_view argument, const qv::launch::LaunchPlaceholders& table) {
    for (const auto& [name, value] : table.entries())
        if (argument.find("${" + name + "}") != std::string_view::npos) return true;
    return false;
}

bool inside(const fs::path& path, const fs::path& base) {
    const auto [b, p] = std::mismatch(base.begin(), base.end(), path.begin(), path.end());
    return b == base.end();
}

// Substitution of the input's text many times over: one pass is a few
// milliseconds even under the sanitizers, a rescanning one takes many seconds.
void check_linear_substitution(std::string_view text, const qv::launch::LaunchPlaceholders& table) {
    if (text.find("${") == std::string_view::npos) return;
    std::string long_text;
    while (long_text.size() < 256 * 1024) long_text += text;
    const auto start = std::chrono::steady_clock::now();
    (void)qv::launch::substitute_argument(long_text, table);
    QV_FUZZ_CHECK(std::chrono::steady_clock::now() - start < std::chrono::seconds(2));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Folder& f = folder();
    qv::JsonLimits limits;
    limits.allow_duplicate_keys = true;
    auto document = qv::parse_json_strict(qv::fuzz::text_of(data, size), limits);
    if (!document) return 0;

    auto table = qv::launch::prepare_placeholders(f.game, f.instance, *document, f.session);
    // Refused by the path rules: nothing was built.
    if (!table) return 0;
    check_linear_substitution(qv::fuzz::text_of(data, size), *table);
    // A value holding "$" could spell a reference of its own once inserted.
    bool plain_values = true;
    for (const auto& [name, value] : table->entries())
        if (value.find('$') != std::string::npos) plain_values = false;

    // Every classpath entry is a file inside the game folder.
    const std::string& classpath = *table->find("classpath");
    if (!classpath.empty()) {
        std::size_t start = 0;
        while (true) {
            const std::size_t end = classpath.find(qv::platform::kClasspathSeparator, start);
            const std::string entry = classpath.substr(start, end == std::string::npos ? end : end - start);
            QV_FUZZ_CHECK(inside(fs::weakly_canonical(entry), f.canonical_game));
            if (end == std::string::npos) break;
            start = end + 1;
        }
    }

    constexpr std::uint32_t kMemory = 6;
    auto arguments = qv::launch::build_launch_arguments(*document, *table, kMemory);
    if (!arguments) {
        QV_FUZZ_CHECK(arguments.error() == qv::launch::kControlCharacterText);
        return 0;
    }
    for (const auto& argument : arguments->jvm_arguments) {
        QV_FUZZ_CHECK(argument != "-cp" && argument != "-classpath" && argument != "--class-path");
        QV_FUZZ_CHECK(!qv::launch::has_control_character(argument));
        if (plain_values) QV_FUZZ_CHECK(!references_known(argument, *table));
    }
    QV_FUZZ_CHECK(arguments->argument_file_text.starts_with(
        "-Xms512M\n-Xmx6G\n-DlegacyClassPath.file=legacy_classpath.txt\n"));
    QV_FUZZ_CHECK(std::count(arguments->argument_file_text.begin(), arguments->argument_file_text.end(), '\n') == 3);

    auto game = qv::launch::build_game_arguments(*document, *table);
    if (!game) {
        QV_FUZZ_CHECK(game.error() == qv::launch::kControlCharacterText);
        return 0;
    }
    if (plain_values)
        for (const auto& argument : *game) QV_FUZZ_CHECK(!references_known(argument, *table));

    // The command line holds the launcher's own options and the argument
    // file's name only: no secret and nothing of the document's.
    qv::pack::GameSettings settings;
    settings.java = f.game / "runtime/java/bin/java";
    settings.agent = f.game / "runtime/authlib-injector.jar";
    settings.auth_base = "http://127.0.0.1:1";
    const auto command_line = qv::launch::java_command_arguments(settings, "@jvm_args.txt");
    QV_FUZZ_CHECK(command_line.size() == 6 && command_line.back() == "@jvm_args.txt");
    for (const auto& argument : command_line)
        QV_FUZZ_CHECK(argument.find(f.session.accessToken) == std::string::npos);

    // In the argument file each option and argument stays on its line, and
    // the cut at the game's end keeps only the option lines.
    std::vector<std::string> leading = arguments->jvm_arguments;
    for (std::string_view option : qv::launch::kLateJvmOptions) leading.emplace_back(option);
    const std::string file =
        qv::launch::argument_file_with_program_arguments(arguments->argument_file_text, *game, leading);
    QV_FUZZ_CHECK(file.find('\r') == std::string::npos);
    QV_FUZZ_CHECK(static_cast<std::size_t>(std::count(file.begin(), file.end(), '\n')) <=
                  leading.size() + 3 + game->size() + 1);
    QV_FUZZ_CHECK(qv::launch::kept_option_lines(file) == arguments->argument_file_text);
    return 0;
}
