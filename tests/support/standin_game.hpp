#pragma once
// The stand-in game of the launch tests: a small Java program (standin/Game.java)
// built into a jar with the tests and started by the real `java` of Debian's
// headless JDK through a wrapper placed as the pack's Java executable.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_content.hpp"
#include "scratch.hpp"

extern char** environ;

namespace qv::test {

inline std::filesystem::path standin_game_jar() { return QV_STANDIN_JAR; }

// The JDK the wrapper hands over to.
inline std::string standin_jdk() {
    if (const char* jdk = std::getenv("QV_STANDIN_JDK"); jdk && *jdk) return jdk;
    return "/usr/lib/jvm/java-17-openjdk-amd64";
}

// The pack's Java executable in tests: a UTF-8 locale so non-ASCII arguments
// reach the program intact, then the real JVM with every argument unchanged.
inline std::string standin_java_wrapper() {
    return "#!/bin/sh\n"
           "LC_ALL=C.UTF-8\nexport LC_ALL\n"
           "exec \"${QV_STANDIN_JDK:-/usr/lib/jvm/java-17-openjdk-amd64}/bin/java\" \"$@\"\n";
}

// A version document that starts the stand-in: its class is loaded from the
// agent jar, which -javaagent puts on the class path.
inline nlohmann::json standin_version_document() {
    return {
        {"id", "1.21.1-neoforge"},
        {"mainClass", "standin.Game"},
        {"assetIndex", {{"id", "17"}}},
        {"arguments",
         {{"jvm", {"-Djava.library.path=${natives_directory}", "-Dminecraft.launcher.brand=${launcher_name}", "-cp",
                   "${classpath}"}},
          {"game",
           {"--username", "${auth_player_name}", "--version", "${version_name}", "--gameDir", "${game_directory}",
            "--uuid", "${auth_uuid}", "--accessToken", "${auth_access_token}", "--userType", "${user_type}"}}}},
        {"libraries", nlohmann::json::array()},
    };
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes, unsigned mode = 0644) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    std::filesystem::permissions(path, static_cast<std::filesystem::perms>(mode));
}

// The runtime, agent and version document of a game folder for the stand-in.
inline void install_standin_game(const std::filesystem::path& game_dir) {
    write_file(game_dir / "runtime/java/bin/java", standin_java_wrapper(), 0755);
    std::filesystem::create_directories(game_dir / "runtime");
    std::filesystem::copy_file(standin_game_jar(), game_dir / "runtime/authlib-injector.jar",
                               std::filesystem::copy_options::overwrite_existing);
    write_file(game_dir / "versions/1.21.1-neoforge/1.21.1-neoforge.json", standin_version_document().dump());
}

// The small pack with the stand-in as its Java runtime and sign-in agent.
inline ManifestBuilder standin_pack(const std::string& jar_bytes,
                                    const std::string& version_document = standin_version_document().dump()) {
    ManifestBuilder pack;
    pack.file("runtime/java/bin/java", standin_java_wrapper())
        .file("runtime/java/lib/server/libjvm.so", std::string(4096, '\x7f'))
        .file("runtime/java/lib/modules", "stand-in java modules image\n")
        .file("runtime/authlib-injector.jar", jar_bytes)
        .file("versions/1.21.1-neoforge/1.21.1-neoforge.json", version_document)
        .file("instance/mods/embercrest-core.jar", "PK stand-in Embercrest core mod\n");
    return pack;
}

// What the stand-in recorded in its working folder; nullopt before it has.
inline std::optional<nlohmann::json> standin_record(const std::filesystem::path& working_dir) {
    if (!std::filesystem::exists(working_dir / "standin-record.json")) return std::nullopt;
    auto parsed = nlohmann::json::parse(read_file(working_dir / "standin-record.json"), nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
}

// Runs a program to its end with extra "NAME=value" entries in the environment;
// the raw wait status, or -1 when it could not start.
inline int run_program(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                       const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    for (const auto& entry : extra_env) env.push_back(entry);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

}  // namespace qv::test
