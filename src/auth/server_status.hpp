#pragma once
// Whether the game server is online, asked of a public server-status service.
// Every failure is an offline answer, never an error.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::auth {

struct ServerStatus {
    bool online = false;
    std::int64_t players_online = 0;
    std::int64_t players_max = 0;
    std::uint64_t ping_ms = 0;
    std::string host;

    bool operator==(const ServerStatus&) const = default;
};

struct StatusSettings {
    // Scheme and host of the status service, no trailing slash.
    std::string base_address;
    // The game server's host: asked about, and the `host` of every answer.
    std::string host;
    std::string user_agent;
    // The whole query, from connecting until the body has been read.
    std::chrono::milliseconds timeout{4000};
    // A longer reply is not read; the server then counts as offline.
    std::uint64_t max_reply_bytes = 1024 * 1024;

    // The built-in service, the game server's host, "Quorvale/<version>", 4 s.
    static StatusSettings standard();
};

inline constexpr std::string_view kStatusPath = "/v2/status/java/";
inline constexpr std::int64_t kDefaultPlayersMax = 30;

// One GET with a client built for this call only.
ServerStatus query_server_status(const StatusSettings& settings);

// What a status body says (ping_ms left 0); nullopt when it is no JSON.
std::optional<ServerStatus> read_status_reply(std::string_view body, const StatusSettings& settings);

// Compact JSON, keys in field order: online, players_online, players_max,
// ping_ms, host.
std::string serialize_server_status(const ServerStatus& status);

}  // namespace qv::auth
