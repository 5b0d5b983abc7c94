#include "lib/run.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "auth/auth_state.hpp"
#include "desktop/desktop.hpp"
#include "lib/app_config.hpp"
#include "launch_watch/java_files.hpp"
#include "lib/commands.hpp"
#include "pack/game_settings.hpp"
#include "pack/pack_state.hpp"
#include "platform/paths.hpp"
#include "shell/gtk/host.hpp"
#include "shell/log_sink.hpp"
#include "shell/single_instance.hpp"
#include "support/settings.hpp"

namespace qv::app {
namespace {

constexpr std::size_t kContextStack = 8388608;

struct ContextJob {
    const shell::AssetTable* page;
    const shell::AssetTable* icons;
    std::optional<shell::ShellContext> context;
    bool failed = false;
};

void* build_context_thread(void* data) {
    auto* job = static_cast<ContextJob*>(data);
    try {
        job->context = build_app_context(*job->page, *job->icons);
    } catch (...) {
        job->failed = true;
    }
    return nullptr;
}

[[noreturn]] void fatal(const std::string& text, int code = 1) {
    std::cerr << text << std::endl;
    std::fflush(nullptr);
    std::_Exit(code);
}

std::string current_dir() {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    return ec ? std::string() : cwd.string();
}

}  // namespace

int run(const std::vector<std::string>& argv) {
    // A log write to a closed pipe must not end the launcher.
    signal(SIGPIPE, SIG_IGN);
    // A local build pointed at a bad stand-in address would quietly talk to
    // the built-in one instead.
    if (auto problem = settings::local_services_problem()) fatal("error while running the application: " + *problem, 2);
    // The single-instance guard acts first: a second start hands over and ends
    // before it opens a log or a window.
    auto guard = shell::SingleInstance::start(settings::kIdentifier, argv, current_dir());
    if (!guard) fatal("error while running the application: " + guard.error());
    if (guard->handed_over()) return 0;
    // A launcher ended while its game ran may have left the game's arguments,
    // the access token among them, in the argument file; from now on a
    // termination signal cuts them as the game's end would.
    if (auto game = pack::resolve_game_dir()) (void)launch::cut_leftover_argument_file(game->game_dir / "instance");
    launch::install_termination_cut();
    // Verification before a launch holds one descriptor per pack file.
    platform::raise_open_file_limit();

    // Never destroyed: command tasks may still be running when the loop ends,
    // and destroying the app would wait for them (and their replies would reach
    // a dead shell). The process ends with _Exit right after run() returns.
    shell::GtkApp& app = *new shell::GtkApp();
    guard->primary->set_handover([&app](std::vector<std::string>, std::string) {
        app.post_main([&app] { desktop::show_main_window(app); });
    });

    auto auth = auth::AuthState::create();
    if (!auth) fatal("error while running the application: " + auth.error());
    app.manage(std::move(auth.value()));
    app.manage(pack::PackManager::create());

    shell::LogSink sink(shell::default_log_dir() / shell::kLogFileName);
    sink.install();

    shell::ShellHooks hooks;
    hooks.setup = desktop::setup_desktop;
    hooks.window_event = desktop::handle_window_event;
    hooks.command = dispatch_command;

    ContextJob job{&embedded_page(), &embedded_icons(), std::nullopt};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextStack);
    pthread_t thread;
    if (pthread_create(&thread, &attr, build_context_thread, &job) != 0)
        fatal("unable to create thread with 8MiB stack");
    pthread_attr_destroy(&attr);
    pthread_join(thread, nullptr);
    if (job.failed || !job.context) fatal("The generated application context failed during creation", 101);

    auto result = app.run(std::move(*job.context), std::move(hooks));
    if (!result) fatal("error while running the application: " + result.error());
    return *result;
}

}  // namespace qv::app
