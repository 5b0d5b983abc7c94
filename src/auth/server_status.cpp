#include "auth/server_status.hpp"

#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "support/http_client.hpp"
#include "support/json_strict.hpp"
#include "support/settings.hpp"

namespace qv::auth {
namespace {

using Json = nlohmann::json;

// No status document nests anywhere near this deep.
constexpr std::size_t kMaxReplyDepth = 64;

ServerStatus offline(const StatusSettings& settings, std::int64_t players_max) {
    ServerStatus status;
    status.players_max = players_max;
    status.host = settings.host;
    return status;
}

// An integer member that fits a signed 64-bit number, negative ones included.
std::optional<std::int64_t> integer_member(const Json* object, std::string_view key) {
    const Json* value = object ? get_member(*object, key) : nullptr;
    return value ? as_i64(*value) : std::nullopt;
}

// Unicode lower-casing turns no non-ASCII character into one of the ASCII
// letters of "hosting" (only U+212A becomes "k", and U+0130 becomes "i" with
// a combining dot after it, which breaks the word), so ASCII lower-casing
// finds exactly the same matches.
bool names_hosting(const Json& reply) {
    const Json* version = get_object(reply, "version");
    std::optional<std::string> name = version ? get_string(*version, "name_clean") : std::nullopt;
    if (!name) return false;
    for (char& c : *name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return name->find("hosting") != std::string::npos;
}

}  // namespace

StatusSettings StatusSettings::standard() {
    StatusSettings settings;
    settings.base_address = std::string(settings::status_service_base());
    settings.host = std::string(settings::kGameServerHost);
    settings.user_agent = std::string(settings::kProductName) + "/" + std::string(settings::kVersion);
    return settings;
}

ServerStatus query_server_status(const StatusSettings& settings) {
    // Not the account client: its own user agent and limit. Like every client
    // of ours it follows no redirect, so a 3xx answer counts as offline.
    http::Options options;
    options.total_timeout = settings.timeout;
    options.user_agent = settings.user_agent;
    auto client = http::Client::create(std::move(options));
    if (!client) return offline(settings, kDefaultPlayersMax);

    const auto started = std::chrono::steady_clock::now();
    http::Request request;
    request.method = http::Method::Get;
    request.url = settings.base_address + std::string(kStatusPath) + settings.host;
    request.max_body = settings.max_reply_bytes;
    const http::Response response = client.value()->perform(request);
    if (!response.head_received || !response.ok() || response.status < 200 || response.status > 299) {
        return offline(settings, 0);
    }
    std::optional<ServerStatus> status = read_status_reply(response.body, settings);
    if (!status) return offline(settings, 0);
    status->ping_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    return *status;
}

std::optional<ServerStatus> read_status_reply(std::string_view body, const StatusSettings& settings) {
    JsonLimits limits;
    limits.max_depth = kMaxReplyDepth;
    limits.max_bytes = static_cast<std::size_t>(settings.max_reply_bytes);
    limits.allow_duplicate_keys = true;
    auto parsed = parse_json_strict(body, limits);
    if (!parsed) return std::nullopt;
    const Json& reply = parsed.value();

    // JSON of another shape is no failure: the defaults apply.
    const Json* players = get_object(reply, "players");
    ServerStatus status;
    const bool flag = get_bool(reply, "online").value_or(false);
    status.players_online = integer_member(players, "online").value_or(0);
    status.players_max = integer_member(players, "max").value_or(kDefaultPlayersMax);
    status.online = flag && status.players_max > 0 && !names_hosting(reply);
    status.host = settings.host;
    return status;
}

std::string serialize_server_status(const ServerStatus& status) {
    nlohmann::ordered_json out;
    out["online"] = status.online;
    out["players_online"] = status.players_online;
    out["players_max"] = status.players_max;
    out["ping_ms"] = status.ping_ms;
    out["host"] = status.host;
    return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace qv::auth
