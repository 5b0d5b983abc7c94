// A stand-in launcher for the self-update's end-to-end tests. Copied into a
// temporary folder it plays the launcher executable:
//   --update-helper -JobPath <job>      the update helper, with short time limits
//   self-update <account> <key> <port>  a start-up release check against loopback
//                                       services; exits with the code the shell
//                                       was asked for (3 when none)
//   (no arguments)                      with QV_TEST_HOST_MODE=confirm: the window
//                                       is ready, so the health marker is written
// In helper mode QV_TEST_STEPS names a file that receives each step's name, and
// QV_TEST_STOP_AT=<n> kills the helper with SIGKILL as it reaches step n.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "auth/auth_state.hpp"
#include "fake_app.hpp"
#include "update/helper.hpp"
#include "update/self_update.hpp"
#include "update/window_ready.hpp"

namespace {

using namespace std::chrono_literals;

qv::update::HelperTimings short_timings() {
    qv::update::HelperTimings timings;
    timings.launcher_wait = 3000ms;
    timings.health_rounds = 60;
    timings.health_pause = 50ms;
    timings.stop_wait = 2000ms;
    timings.restore_attempts = 40;
    timings.restore_pause = 10ms;
    const char* steps = std::getenv("QV_TEST_STEPS");
    const char* stop = std::getenv("QV_TEST_STOP_AT");
    if ((steps && *steps) || (stop && *stop)) {
        const std::string record = steps ? steps : "";
        const long stop_at = stop ? std::atol(stop) : 0;
        timings.at_step = [record, stop_at, reached = 0L](std::string_view step) mutable {
            if (!record.empty()) std::ofstream(record, std::ios::app) << step << "\n";
            if (++reached == stop_at) ::raise(SIGKILL);
        };
    }
    return timings;
}

int self_update(const std::string& account, const std::string& key, int port) {
    auto auth = qv::auth::AuthState::create(account);
    if (!auth) return 4;
    qv::update::UpdateOptions options;
    options.publisher_key = key;
    options.origin = {"http", "127.0.0.1", static_cast<std::uint16_t>(port)};
    int code = 3;
    {
        qv::test::FakeApp app;
        const auto result = qv::update::run_self_update(app, *auth.value(), options);
        std::cout << (result.ok() ? std::string("ok") : result.error()) << std::endl;
        app.drain();
        if (!app.exit_codes.empty()) code = app.exit_codes.front();
    }
    return code;
}

int confirm() {
    const auto folder = qv::update::running_executable_path().value().parent_path();
    const char* health = std::getenv("QUORVALE_UPDATE_HEALTH");
    std::ofstream(folder / "host-record.txt", std::ios::app) << "confirm health=" << (health ? health : "") << "\n";
    qv::test::FakeWindow window;
    const auto result = qv::update::confirm_window_ready(window);
    std::cout << (result.ok() ? std::string("ok") : result.error()) << std::endl;
    std::this_thread::sleep_for(300ms);
    return result.ok() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (auto code = qv::update::maybe_run_update_helper(argc, argv, short_timings())) return *code;
    qv::update::resume_interrupted_restore(argv);
    if (argc == 5 && std::string(argv[1]) == "self-update") return self_update(argv[2], argv[3], std::atoi(argv[4]));
    const char* mode = std::getenv("QV_TEST_HOST_MODE");
    if (mode && std::string(mode) == "confirm") return confirm();
    return 0;
}
