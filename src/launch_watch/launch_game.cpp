#include "launch_watch/launch_game.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

#include "auth/session.hpp"
#include "launch_watch/server_list.hpp"
#include "pack/manifest.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "support/atomic_file.hpp"
#include "support/json_strict.hpp"
#include "support/log.hpp"
#include "support/settings.hpp"

namespace qv::launch {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "quorvale_lib::launch";
// The version document is a pack file: bounded like the manifest that lists it.
constexpr std::size_t kVersionDocumentLimit = pack::kMaxPayloadBytes;

// The whole file; a read failure gives `missing`, a file over the limit `too_large`.
Result<std::string> read_whole(const fs::path& path, std::size_t limit, std::string_view missing,
                               std::string_view too_large) {
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return fail(std::string(missing));
    std::string text;
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(std::string(missing));
        if (n == 0) return text;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > limit) return fail(std::string(too_large));
    }
}

// Parses the version document (not the pack manifest): the shared name comes
// from the failure the player sees, "Некорректный манифест".
Result<nlohmann::json> manifest_parse_error(std::string_view text) {
    JsonLimits limits;
    limits.allow_duplicate_keys = true;
    limits.max_bytes = kVersionDocumentLimit;
    auto parsed = parse_json_strict(text, limits);
    if (!parsed) return fail(std::string(kVersionInvalidText));
    return std::move(*parsed);
}

struct BrokerStart {
    std::string url;
    std::string key;
    std::unique_ptr<BrokerTask> task;
};

Result<BrokerStart> start_broker(const LaunchHost& host, const auth::AuthState& auth, const std::string& account_uuid) {
    pack::GameSettings settings = TRY(host.game_settings());
    std::array<std::uint8_t, 32> random{};
    if (!secure_random(random)) return fail(std::string(kRandomText));
    BrokerStart start;
    start.key = to_hex_lower(random);
    auto keys = Ed25519KeyPair::generate();
    if (!keys) return fail(std::string(kKeyText));
    auto listener = open_loopback_listener();
    if (!listener) return fail(std::string(kListenerText));
    auto address = local_address(listener->get());
    if (!address) return fail(std::string(kAddressText));
    start.url = "http://" + *address;
    BrokerContext context;
    context.listener = std::move(*listener);
    context.broker_key = start.key;
    context.account_uuid = account_uuid;
    context.settings = std::move(settings);
    context.keys = std::make_shared<const Ed25519KeyPair>(std::move(*keys));
    context.session = auth.session;
    context.client = auth.client;
    context.now_ms = auth.clock;
    context.time_limit = host.broker_limit;
    auto task = BrokerTask::start(std::move(context));
    if (!task) return fail(std::string(kListenerText));
    start.task = std::move(*task);
    return start;
}

// Everything up to a created process; what it made for the game lands in
// `resources`, which the caller releases on failure.
Result<GameProcess> start_game_process(const LaunchHost& host, const auth::AuthState& auth, std::uint32_t ram_gb,
                                       LaunchResources& resources) {
    const auto session = TRY(auth::fetch_profile(auth));
    if (session.profile.needsNickname) return fail(std::string(kNeedNicknameText));
    const pack::GameSettings settings = TRY(host.game_settings());
    const fs::path instance = settings.game_dir / "instance";
    TRY(update_server_list(instance, settings.server_address, kServerDisplayName));
    const std::string text = TRY(read_whole(settings.game_dir / "versions/1.21.1-neoforge/1.21.1-neoforge.json",
                                            kVersionDocumentLimit, kVersionMissingText, kVersionInvalidText));
    const auto document = TRY(manifest_parse_error(text));
    const auto table = TRY(prepare_natives_dir(settings.game_dir, instance, document, session));
    const auto arguments = TRY(build_launch_arguments(document, table, game_memory_gb(ram_gb)));
    const auto game_arguments = TRY(build_game_arguments(document, table));
    // The document's JVM options travel in the owner-only argument file, in
    // their place ahead of the launcher's late options: whatever they hold
    // (the access token included) stays off the command line.
    std::vector<std::string> leading_options = arguments.jvm_arguments;
    for (std::string_view option : kLateJvmOptions) leading_options.emplace_back(option);
    resources.argument_files = TRY(write_java_args(instance, arguments.argument_file_text, arguments.classpath_lines,
                                                   game_arguments, leading_options));

    BrokerStart broker = TRY(start_broker(host, auth, session.profile.uuid));
    resources.broker_url = broker.url;
    resources.broker_key = broker.key;
    resources.broker_task = std::move(broker.task);
    resources.secrets = auth.game_secrets;
    resources.secrets->set({resources.broker_key, session.accessToken});

    const fs::path file_name = resources.argument_files.path.filename();
    if (file_name.empty()) return fail(std::string(kArgumentFileText));
    const std::string argument_file = "@" + normalize_path_text(file_name);

    if (platform::make_private_dirs(instance / "logs") != 0) return fail(std::string(kLogFolderText));
    platform::UniqueFd log(
        ::open((instance / "logs/launcher_jvm.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!log.valid()) return fail(std::string(kLogCreateText));

    GameCommand command;
    command.program = settings.java;
    command.environment = platform::current_environment();
    strip_java_env(command.environment);
    command.arguments = java_command_arguments(settings, argument_file);
    command.umask = 077;
    command.working_dir = instance;
    command.environment =
        platform::environment_with(std::move(command.environment), "QUORVALE_BROKER_URL", resources.broker_url);
    command.environment =
        platform::environment_with(std::move(command.environment), "QUORVALE_BROKER_KEY", resources.broker_key);
    platform::UniqueFd duplicate(::fcntl(log.get(), F_DUPFD_CLOEXEC, 3));
    if (!duplicate.valid()) return fail(std::string(kLogDuplicateText));
    command.stdout_fd = duplicate.get();
    command.stderr_fd = log.get();
    auto child = spawn_game(command);
    if (!child) {
        log::warn(kLogTarget, "Java process could not be started: " + child.error());
        resources.broker_task.reset();  // cancelled at once
        return fail(std::string(kSpawnText));
    }
    resources.crash_logs = crash_log_paths(instance, child->pid());
    return std::move(*child);
}

Result<void> wait_until_started(GameProcess& child, std::chrono::nanoseconds limit) {
    const auto started = std::chrono::steady_clock::now();
    while (true) {
        int code = 0;
        switch (child.poll(code)) {
            case GameProcess::State::failed:
                child.kill_and_reap();
                return fail(std::string(kWatchText));
            case GameProcess::State::exited: return fail(early_exit_text(code));
            case GameProcess::State::running: break;
        }
        if (std::chrono::steady_clock::now() - started >= limit) return {};
        std::this_thread::sleep_for(kStartWatchStep);
    }
}

template <class F>
void guarded(const char* step, F&& f) noexcept {
    try {
        f();
    } catch (const std::exception& e) {
        log::error(kLogTarget, std::string("game exit watch: ") + step + " failed: " + e.what());
    } catch (...) {
        log::error(kLogTarget, std::string("game exit watch: ") + step + " failed");
    }
}

}  // namespace

std::vector<std::string> java_command_arguments(const pack::GameSettings& settings, const std::string& argument_file) {
    return {
        "-javaagent:" + normalize_path_text(settings.agent) + "=" + settings.auth_base + "/api/yggdrasil/",
        "-Dauthlibinjector.noLogFile=true",
        "-Dauthlibinjector.noShowServerName=true",
        "-Dstdout.encoding=UTF-8",
        "-Dstderr.encoding=UTF-8",
        argument_file,
    };
}

std::uint32_t game_memory_gb(std::uint32_t ram_gb) { return std::clamp<std::uint32_t>(ram_gb, 6, 16); }

void write_launch_state(const std::optional<fs::path>& logs_dir, std::string_view text) {
    if (!logs_dir) return;
    try {
        (void)platform::make_private_dirs(*logs_dir);
        const std::string content =
            std::string(settings::kProductName) + " " + std::string(settings::kVersion) + "\n" + std::string(text) + "\n";
        (void)write_file_direct(*logs_dir / "launch-state.txt", content);
    } catch (...) {
    }
}

std::string early_exit_text(int code) {
    return "Java завершилась до запуска игры (код " + std::to_string(code) +
           "). Откройте багрепорт и сохраните архив диагностики.";
}

void LaunchResources::release() noexcept {
    if (broker_task) broker_task->cancel();
    broker_task.reset();
    (void)remove_secret_arguments(argument_files);
    argument_files.close();
    // A JVM crash writes the expanded command line, token included, into its
    // crash log, which outlives the game.
    try {
        const std::vector<std::string> values = secrets ? secrets->values() : std::vector<std::string>{};
        for (const fs::path& path : crash_logs) {
            if (auto scrubbed = scrub_crash_log(path, values); !scrubbed)
                log::warn(kLogTarget, "crash log not scrubbed: " + scrubbed.error());
        }
    } catch (...) {
        log::warn(kLogTarget, "crash log not scrubbed");
    }
    crash_logs.clear();
    broker_url.clear();
    broker_key.clear();
    if (secrets) secrets->clear();
    secrets.reset();
}

GameExit game_exit_of(std::optional<int> code) {
    GameExit exit;
    exit.code = code;
    exit.success = code && *code == 0;
    if (exit.success) {
        exit.message = std::string(kGameEndedText);
    } else {
        exit.message = "Игра завершилась с ошибкой (код " + (code ? std::to_string(*code) : std::string("неизвестен")) +
                       "). Откройте багрепорт и сохраните архив.";
    }
    return exit;
}

nlohmann::json GameExit::payload() const {
    // Keys in this order: code, message, success.
    return {{"code", code ? nlohmann::json(*code) : nlohmann::json(nullptr)}, {"message", message}, {"success", success}};
}

void watch_game_exit(GameExitWatch watch) noexcept {
    std::optional<int> code;
    guarded("wait", [&] { code = watch.child.wait(); });
    guarded("pack files", [&] { watch.pack_files.release(); });
    guarded("launch resources", [&] { watch.resources.release(); });
    if (watch.game_running) watch.game_running->store(false);
    GameExit exit = game_exit_of(code);
    guarded("state file", [&] {
        if (watch.logs_dir) (void)write_file_direct(*watch.logs_dir / "launch-state.txt", exit.message);
    });
    guarded("event", [&] {
        if (watch.emit_game_exit) watch.emit_game_exit(exit.payload());
    });
    guarded("game mode", [&] {
        if (watch.leave_game_mode) watch.leave_game_mode();
    });
}

Result<void> launch_game(const LaunchHost& host, pack::PackFileLocks pack_files, const auth::AuthState& auth,
                         std::uint32_t ram_gb) {
    std::optional<fs::path> logs_dir;
    if (auto settings = host.game_settings()) logs_dir = settings->game_dir / "instance/logs";
    write_launch_state(logs_dir, kPreparingText);

    LaunchResources resources;
    auto finish_failed = [&](std::string text) -> Result<void> {
        resources.release();
        auth.game_running->store(false);
        write_launch_state(logs_dir, text);
        pack_files.release();
        return fail(std::move(text));
    };

    Result<GameProcess> child = [&]() -> Result<GameProcess> {
        try {
            return start_game_process(host, auth, ram_gb, resources);
        } catch (const std::exception& e) {
            log::error(kLogTarget, std::string("launch preparation failed: ") + e.what());
            return fail(std::string(kSpawnText));
        }
    }();
    if (!child) return finish_failed(child.error());

    if (auto watched = wait_until_started(*child, host.start_watch); !watched) return finish_failed(watched.error());

    write_launch_state(logs_dir, kJavaStartedText);
    if (host.enter_game_mode) host.enter_game_mode();
    GameExitWatch watch{std::move(*child), std::move(pack_files), std::move(resources), auth.game_running, logs_dir,
                        host.emit_game_exit, host.leave_game_mode};
    // A thread of its own: the game may run for hours, and no pool may starve it.
    std::thread([watch = std::move(watch)]() mutable { watch_game_exit(std::move(watch)); }).detach();
    return {};
}

}  // namespace qv::launch
