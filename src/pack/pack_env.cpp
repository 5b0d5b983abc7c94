/*
 * Fills a job environment with the build's publisher key, pack source and server identity, leaving
 * time limits at their defaults.
 */
#include "pack/pack_env.hpp"

#include "pack/game_settings.hpp"
#include "support/settings.hpp"

#include <string>

namespace qv::pack {

PackEnv PackEnv::standard() {
    PackEnv env;
    env.publisher_key_text = std::string(settings::kPublisherKey);
    env.builtin_source = default_pack_source();
    env.server_id = std::string(settings::kServerIdentity);
    return env;
}

}  // namespace qv::pack
