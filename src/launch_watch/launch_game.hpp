#pragma once
// The launch routine: everything the game needs, the Java process, the start
// watch of 1.8 seconds, and the exit watch that undoes the launch once the
// game has ended.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/auth_state.hpp"
#include "launch_watch/broker.hpp"
#include "launch_watch/game_process.hpp"
#include "launch_watch/java_files.hpp"
#include "pack/game_settings.hpp"
#include "pack/verify.hpp"
#include "support/result.hpp"

namespace qv::launch {

inline constexpr std::string_view kPreparingText = "Подготовка запуска";
inline constexpr std::string_view kJavaStartedText = "Процесс Java запущен";
inline constexpr std::string_view kNeedNicknameText = "Сначала выберите игровой ник.";
inline constexpr std::string_view kVersionMissingText = "Файлы тестовой сборки не готовы";
inline constexpr std::string_view kVersionInvalidText = "Некорректный манифест";
inline constexpr std::string_view kRandomText = "Ошибка генератора ключей";
inline constexpr std::string_view kKeyText = "Ошибка ключа запуска";
inline constexpr std::string_view kListenerText = "Не удалось запустить проверку входа";
inline constexpr std::string_view kAddressText = "Ошибка адреса проверки";
inline constexpr std::string_view kArgumentFileText = "Некорректные параметры Java";
inline constexpr std::string_view kLogFolderText = "Не удалось подготовить журнал игры";
inline constexpr std::string_view kLogCreateText = "Не удалось создать журнал игры";
inline constexpr std::string_view kLogDuplicateText = "Ошибка журнала";
inline constexpr std::string_view kSpawnText = "Не удалось запустить Java 21";
inline constexpr std::string_view kWatchText = "Не удалось проверить процесс Java";
inline constexpr std::string_view kGameEndedText = "Игра завершена";

// Written after the document's JVM options, so they win over them: no
// native-library lookup on the system path, and no performance-data file
// (it would hold the whole command line in /tmp while the game runs).
inline constexpr std::array<std::string_view, 2> kLateJvmOptions = {"-Djna.nosys=true", "-XX:-UsePerfData"};

inline constexpr std::chrono::nanoseconds kStartWatch = std::chrono::seconds(1) + std::chrono::nanoseconds(800000000);
inline constexpr std::chrono::milliseconds kStartWatchStep{40};

// What the launch needs from the shell and the world; the command fills it
// from the application, tests with recorders.
struct LaunchHost {
    std::function<void()> enter_game_mode;
    std::function<void()> leave_game_mode;
    // Sends `qv-game-exit`; failures are the host's to ignore.
    std::function<void(const nlohmann::json&)> emit_game_exit;
    std::function<Result<pack::GameSettings>()> game_settings = [] { return pack::resolve_game_dir(); };
    std::chrono::nanoseconds start_watch = kStartWatch;
    std::chrono::milliseconds broker_limit = kBrokerTimeLimit;
};

// "Quorvale <version>", the text and a line feed, replacing the file; the
// folder is created. Does nothing without a folder; failures are ignored.
void write_launch_state(const std::optional<std::filesystem::path>& logs_dir, std::string_view text);

// The text of a Java process that ended during the start watch.
std::string early_exit_text(int code);

// What lives exactly as long as the game.
struct LaunchResources {
    std::string broker_url;
    std::string broker_key;
    std::unique_ptr<BrokerTask> broker_task;
    JavaArgumentFiles argument_files;
    // Where a report learns the secrets handed to this game; cleared on release.
    std::shared_ptr<auth::GameSecrets> secrets;
    // Where the game's JVM would write its crash log; set once it has started.
    std::vector<std::filesystem::path> crash_logs;

    // Cancels the broker, removes the game arguments from the argument file
    // and closes both files, then takes the secrets out of a crash log the
    // game's JVM left. Only once the game has ended. Safe to call twice.
    void release() noexcept;
};

// The outcome of a finished game for the page and the launch state file.
struct GameExit {
    std::optional<int> code;  // none: waiting failed
    std::string message;
    bool success = false;
    nlohmann::json payload() const;
};
GameExit game_exit_of(std::optional<int> code);

struct GameExitWatch {
    GameProcess child;
    pack::PackFileLocks pack_files;
    LaunchResources resources;
    std::shared_ptr<std::atomic<bool>> game_running;
    std::optional<std::filesystem::path> logs_dir;
    std::function<void(const nlohmann::json&)> emit_game_exit;
    std::function<void()> leave_game_mode;
};

// Waits for the game's end, then releases the pack files, the broker and the
// argument files, clears the flag, writes the end state, tells the page and
// leaves game mode. Every step runs even when an earlier one fails.
void watch_game_exit(GameExitWatch watch) noexcept;

// Runs the routine; success once the process has stayed up for the start
// watch. The exit watch then runs on a thread of its own.
Result<void> launch_game(const LaunchHost& host, pack::PackFileLocks pack_files, const auth::AuthState& auth,
                         std::uint32_t ram_gb);

// The Java command line after the program: the launcher's fixed options and
// the argument-file reference. Nothing from the version document is on it;
// its options and arguments are all inside the argument file.
std::vector<std::string> java_command_arguments(const pack::GameSettings& settings, const std::string& argument_file);

// ram_gb clamped to 6..16.
std::uint32_t game_memory_gb(std::uint32_t ram_gb);

}  // namespace qv::launch
