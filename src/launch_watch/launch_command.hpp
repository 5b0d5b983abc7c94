#pragma once
// The Play command: serialised against pack jobs, it claims the game, asks the
// service whether play is open, verifies the pack and hands over to the launch
// routine. Every failure after the claim gives the claim back.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "auth/auth_state.hpp"
#include "launch_watch/launch_game.hpp"
#include "pack/pack_env.hpp"
#include "pack/pack_state.hpp"
#include "pack/verify.hpp"
#include "support/task.hpp"

namespace qv::launch {

inline constexpr std::string_view kCheckPackFirstText = "Сначала проверьте или восстановите сборку";
inline constexpr std::string_view kAlreadyRunningText = "Игра уже запущена";
inline constexpr std::string_view kGameDisabledText =
    "Сервер готовится к подключению Quorvale. Запуск будет доступен после переноса авторизации.";
inline constexpr std::string_view kVerifyFaultText = "Ошибка проверки сборки";

struct LaunchConfig {
    std::uint32_t ram_gb = 0;
};

// {"ram_gb": N} (other keys ignored) or [N], N a JSON integer 0..4294967295.
std::optional<LaunchConfig> read_launch_config(const nlohmann::json& value);

// Holds the game-running flag from the moment it was set; gives it back when
// dropped unless the game was started.
class GameRunningClaim {
public:
    explicit GameRunningClaim(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
    ~GameRunningClaim() {
        if (!keep) flag_->store(false);
    }
    GameRunningClaim(const GameRunningClaim&) = delete;
    GameRunningClaim& operator=(const GameRunningClaim&) = delete;
    bool keep = false;

private:
    std::shared_ptr<std::atomic<bool>> flag_;
};

struct LaunchCommandInputs {
    LaunchHost host;
    std::function<std::string()> pack_source = [] { return pack::default_pack_source(); };
    pack::PackEnv env = pack::PackEnv::standard();
    // Where the verification runs while the command waits (none: on the
    // caller); an exception means it did not complete normally.
    task::BlockingPool blocking;
};

Result<void> launch_minecraft(pack::PackManager& pack, const auth::AuthState& auth,
                              const LaunchCommandInputs& inputs, LaunchConfig config);

}  // namespace qv::launch
