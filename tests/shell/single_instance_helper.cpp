// A separate process for the single-instance tests.
//   single_instance_helper primary <folder>         become primary, print "primary", live until stdin closes
//   single_instance_helper second <folder> [args]   start like the launcher does
// Exit codes: 0 handed over, 3 became primary when "second", 1 failure (text on stderr).
#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

#include "shell/single_instance.hpp"

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string mode = argv[1];
    const std::vector<std::string> args(argv + 3, argv + argc);
    auto started = qv::shell::SingleInstance::start("com.quorvale.launcher", args, "/helper/cwd", argv[2]);
    if (!started) {
        std::fprintf(stderr, "%s\n", started.error().c_str());
        return 1;
    }
    if (started->handed_over()) return mode == "second" ? 0 : 3;
    if (mode == "second") return 3;
    std::printf("primary\n");
    std::fflush(stdout);
    // The test holds the other end: if it dies, so does this helper.
    char byte;
    while (::read(STDIN_FILENO, &byte, 1) != 0) {
    }
    return 0;
}
