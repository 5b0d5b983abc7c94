#include "launch_watch/launch_command.hpp"

#include <mutex>

#include "auth/service_request.hpp"
#include "auth/session.hpp"
#include "support/json_strict.hpp"

namespace qv::launch {

std::optional<LaunchConfig> read_launch_config(const nlohmann::json& value) {
    const nlohmann::json* ram = nullptr;
    if (value.is_object()) {
        auto it = value.find("ram_gb");
        if (it == value.end()) return std::nullopt;
        ram = &*it;
    } else if (value.is_array() && value.size() == 1) {
        ram = &value[0];
    } else {
        return std::nullopt;
    }
    if (!ram->is_number_integer()) return std::nullopt;
    auto number = as_u64(*ram);
    if (!number || *number > UINT32_MAX) return std::nullopt;
    return LaunchConfig{static_cast<std::uint32_t>(*number)};
}

Result<void> launch_minecraft(pack::PackManager& pack, const auth::AuthState& auth,
                              const LaunchCommandInputs& inputs, LaunchConfig config) {
    std::unique_lock job(*pack.job_lock);
    {
        std::lock_guard status(pack.status->mutex);
        if (pack.status->value.active || !pack.status->value.ready) return fail(std::string(kCheckPackFirstText));
    }
    std::optional<GameRunningClaim> claim;
    {
        auto session = auth.lock_session();
        bool expected = false;
        if (!auth.game_running->compare_exchange_strong(expected, true)) return fail(std::string(kAlreadyRunningText));
        claim.emplace(auth.game_running);
    }

    const nlohmann::json configuration = TRY(auth::service_request(auth, http::Method::Get, "/configuration"));
    const nlohmann::json* enabled = get_member(configuration, "gameEnabled");
    if (!enabled || !enabled->is_boolean() || !enabled->get<bool>()) return fail(std::string(kGameDisabledText));

    const pack::GameSettings settings = TRY(inputs.host.game_settings());

    std::optional<Result<pack::PackFileLocks>> verified;
    try {
        verified.emplace(task::run_blocking(
            inputs.blocking, [job = pack::VerifyPackTask(settings.game_dir, inputs.pack_source(), settings.java,
                                                         settings.agent, inputs.env)]() mutable { return job(); }));
    } catch (...) {
        return fail(std::string(kVerifyFaultText));
    }
    if (!*verified) {
        std::lock_guard status(pack.status->mutex);
        pack.status->value.ready = false;
        pack.status->value.error = verified->error();
        return fail(verified->error());
    }
    pack::PackFileLocks locks = std::move(verified->value());

    if (auto profile = auth::fetch_profile(auth); !profile) {
        locks.release();
        return std::move(profile).take_error();
    }
    TRY(launch_game(inputs.host, std::move(locks), auth, config.ram_gb));
    claim->keep = true;
    return {};
}

}  // namespace qv::launch
