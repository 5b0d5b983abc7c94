// The pack's version document as the launch reads it, turned into the Java
// command line against a small game folder: rules, values, the legacy
// argument string, libraries and the main class. Nothing may throw, every
// reference to a known placeholder is replaced, no classpath option reaches
// the command line, and the argument file keeps its fixed head with the game
// arguments strictly after it.
#include <algorithm>
#include <fstream>

#include "auth/records.hpp"
#include "fuzz_support.hpp"
#include "launch_watch/java_files.hpp"
#include "launch_watch/version_args.hpp"
#include "support/json_strict.hpp"

namespace {

namespace fs = std::filesystem;

struct Folder {
    fs::path game;
    fs::path instance;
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
        // Files the seeds name, so the classpath has entries to find.
        touch(f.game / "libraries/org/example/lib/1.0/lib-1.0.jar");
        touch(f.game / "libraries/net/minecraft/client/1.21.1/minecraft-1.21.1-client.jar");
        touch(f.game / "versions/1.21.1-neoforge/1.21.1-neoforge.jar");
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qv::JsonLimits limits;
    limits.allow_duplicate_keys = true;
    auto document = qv::parse_json_strict(qv::fuzz::text_of(data, size), limits);
    if (!document) return 0;

    const Folder& f = folder();
    const auto table = qv::launch::prepare_placeholders(f.game, f.instance, *document, f.session);
    // A value holding "$" could spell a reference of its own once inserted.
    bool plain_values = true;
    for (const auto& [name, value] : table.entries())
        if (value.find('$') != std::string::npos) plain_values = false;

    constexpr std::uint32_t kMemory = 6;
    const auto arguments = qv::launch::build_launch_arguments(*document, table, kMemory);
    for (const auto& argument : arguments.jvm_arguments) {
        QV_FUZZ_CHECK(argument != "-cp" && argument != "-classpath" && argument != "--class-path");
        if (plain_values) QV_FUZZ_CHECK(!references_known(argument, table));
    }
    QV_FUZZ_CHECK(arguments.argument_file_text.starts_with(
        "-Xms512M\n-Xmx6G\n-DlegacyClassPath.file=legacy_classpath.txt\n"));

    std::vector<std::string> game;
    for (const auto& argument : qv::launch::collect_version_arguments(*document, "game")) {
        game.push_back(qv::launch::substitute_argument(argument, table));
        if (plain_values) QV_FUZZ_CHECK(!references_known(game.back(), table));
    }
    // The game arguments are cut off at the option lines' end after the game.
    const std::string file = qv::launch::argument_file_with_program_arguments(arguments.argument_file_text, game);
    QV_FUZZ_CHECK(file.starts_with(arguments.argument_file_text));
    // Each argument stays on its line: line breaks inside values are escaped.
    const std::string_view tail = std::string_view(file).substr(arguments.argument_file_text.size());
    QV_FUZZ_CHECK(tail.find('\r') == std::string_view::npos);
    QV_FUZZ_CHECK(static_cast<std::size_t>(std::count(tail.begin(), tail.end(), '\n')) <= game.size() + 1);
    if (!game.empty()) QV_FUZZ_CHECK(tail.size() > 1 && tail.back() == '\n');
    return 0;
}
