#pragma once
// The account records the launcher keeps from the account service's replies.
// Field names follow the service's JSON keys.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qv::auth {

// Time played on one game server.
struct Playtime {
    std::string serverId;
    std::string serverName;
    std::uint64_t milliseconds = 0;

    bool operator==(const Playtime&) const = default;
};

struct Profile {
    std::optional<std::uint64_t> registeredAt;  // milliseconds since the Unix epoch
    std::vector<Playtime> playtime;
    std::string uuid;
    std::string nickname;
    std::string login;
    bool needsNickname = false;
    std::string model;
    std::optional<std::string> skinUrl;
    std::optional<std::string> capeUrl;
    std::uint64_t passwordChangeAvailableAt = 0;  // 0: now
    std::uint64_t nicknameChangeAvailableAt = 0;  // 0: now

    bool operator==(const Profile&) const = default;
};

// Holds both tokens: never logged, never written anywhere but the saved
// sign-in (and there only the refresh token).
struct Session {
    std::string accessToken;
    std::string refreshToken;
    std::uint64_t expiresAt = 0;  // milliseconds since the Unix epoch
    Profile profile;

    bool operator==(const Session&) const = default;
};

}  // namespace qv::auth
