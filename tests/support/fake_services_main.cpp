// qv-fake-services: the local profile's stand-in services on loopback, on free
// ports unless told otherwise. Once all three listen it prints their addresses
// as NAME=http://127.0.0.1:PORT lines (the environment of the local-profile
// launcher) and then "ready"; it ends on SIGTERM/SIGINT.
#include <signal.h>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <string_view>

#include "fake_services.hpp"

namespace {

// Goes to standard error, so that standard output carries only the address lines and "ready",
// which a parent process parses.
void usage() {
    std::cerr << "usage: qv-fake-services [--account-port N] [--content-port N] [--status-port N]\n"
                 "                        [--release-version V] [--publisher-key PEM | --unsigned]\n"
                 "                        [--stand-in-game JAR [--version-document FILE] [--pack-filler FILES BYTES]]\n"
                 "                        [--issued-tokens FILE]\n"
                 "                        [--invitations-optional]\n"
                 "Ports default to free ones; the addresses are printed before \"ready\".\n"
                 "The status service switches with POST /control/status: online, offline or down.\n";
}

// Takes the text only when from_chars consumes all of it: "80x" stops at the x, an empty string is
// no number, and 65536 does not fit the 16-bit port. 0 passes and picks a free port.
bool parse_port(std::string_view text, std::uint16_t& port) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

int main(int argc, char** argv) {
    qv::test::FakeServices::Ports ports;
    qv::test::FakeServiceOptions options;

    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // The two switches without a value are matched before this is tested, so they may stand
        // last; any other last argument ends in the usage text.
        const bool has_value = i + 1 < argc;
        if (arg == "--unsigned") {
            options.publisher_key.reset();
        } else if (arg == "--invitations-optional") {
            options.invitations_optional = true;
        } else if (!has_value) {
            usage();
            return 2;
        } else if (arg == "--account-port" && parse_port(argv[i + 1], ports.account)) {
            // A number that parse_port refuses makes this condition false; no later branch takes
            // the option, so the chain ends in usage and exit status 2.
            ++i;
        } else if (arg == "--content-port" && parse_port(argv[i + 1], ports.content)) {
            ++i;
        } else if (arg == "--status-port" && parse_port(argv[i + 1], ports.status)) {
            ++i;
        } else if (arg == "--release-version") {
            options.release_version = argv[++i];
        } else if (arg == "--pack-filler" && i + 2 < argc) {
            // Count first, then total bytes. The i + 2 test guarantees that both arguments exist;
            // with only one the option falls through to usage.
            options.filler_files = std::strtoull(argv[++i], nullptr, 10);
            options.filler_bytes = std::strtoull(argv[++i], nullptr, 10);
        } else if (arg == "--stand-in-game") {
            options.standin_game_jar = argv[++i];
        } else if (arg == "--version-document") {
            options.version_document = argv[++i];
        } else if (arg == "--issued-tokens") {
            options.issued_tokens_file = argv[++i];
        } else if (arg == "--publisher-key") {
            options.publisher_key = argv[++i];
        } else {
            usage();
            return 2;
        }
    }

    // Blocked before any server thread starts, so only sigwait sees them. A
    // shell may start us with SIGINT ignored; an ignored signal never arrives.
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGINT, SIG_DFL);
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    // New threads inherit the mask of the thread that creates them, so the servers' threads leave
    // both signals pending for sigwait.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    std::unique_ptr<qv::test::FakeServices> services;
    try {
        services = std::make_unique<qv::test::FakeServices>(ports, options);
    } catch (const std::exception& error) {
        std::cerr << "qv-fake-services: " << error.what() << "\n";
        return 1;
    }
    // endl flushes. Output to a pipe is buffered, and a parent waiting for "ready" would otherwise
    // see nothing while sigwait blocks.
    std::cout << services->environment_lines() << "ready" << std::endl;

    int received = 0;
    // A nonzero result is an error number and no signal was taken, so the wait is repeated.
    while (sigwait(&signals, &received) != 0) {
    }
    services.reset();
    return 0;
}
