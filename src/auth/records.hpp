#pragma once
// The account records the launcher keeps from the account service's replies.
// Field names follow the service's JSON keys.
//
// Reading is all-or-nothing. A JSON object is read by key (exact keys,
// unknown keys skipped), a JSON array by position in declaration order; any
// other value fails. Unsigned 64-bit fields accept only what the JSON parser
// keeps as an unsigned integer: no sign, no fraction, no exponent, at most
// 2^64-1. Values built in code must therefore use unsigned integers.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/result.hpp"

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

// The latest launcher release the account service announces. Only read; the
// self-update checks the values.
struct Release {
    std::string version;
    std::string url;
    std::string sha256;
    std::uint64_t size = 0;
    std::string signature;

    bool operator==(const Release&) const = default;
};

// Readers. A failure's text is a diagnostic for developers (it names a key,
// never a value); callers replace it with their own message.
Result<Session> read_session(const nlohmann::json& value);
Result<Profile> read_profile(const nlohmann::json& value);
Result<Playtime> read_playtime(const nlohmann::json& value);
Result<Release> read_release(const nlohmann::json& value);

// Compact JSON text of the profile, keys in declaration order, absent
// optional fields as null. Never fails.
std::string serialize_profile(const Profile& profile);
// The same eleven members as a JSON object value (keys then sort by byte).
nlohmann::json profile_to_value(const Profile& profile);

}  // namespace qv::auth
