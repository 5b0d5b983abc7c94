#pragma once
// Every built-in address and key of the launcher lives here. The local profile
// (QV_LOCAL_PROFILE) points everything at the stand-in services on loopback so
// the product can be run and tested without the private servers.
#include <string_view>

namespace qv::settings {

inline constexpr std::string_view kProductName = "Quorvale";
inline constexpr std::string_view kVersion = "1.2.0-beta.3";
inline constexpr std::string_view kIdentifier = "com.quorvale.launcher";

#ifdef QV_LOCAL_PROFILE
inline constexpr bool kLocalProfile = true;
inline constexpr std::string_view kAccountServiceBase = "http://127.0.0.1:18741";
inline constexpr std::string_view kContentDeliveryBase = "http://127.0.0.1:18742";
inline constexpr std::string_view kStatusServiceBase = "http://127.0.0.1:18743";
#else
inline constexpr bool kLocalProfile = false;
inline constexpr std::string_view kAccountServiceBase = "https://id.quorvale.net";
inline constexpr std::string_view kContentDeliveryBase = "https://cdn.quorvale.net";
inline constexpr std::string_view kStatusServiceBase = "https://api.mcstatus.io";
#endif

// The pack source: the content-delivery host with the edition's path.
inline constexpr std::string_view kPackSourcePath = "/beta/embercrest";
inline constexpr std::string_view kServerIdentity = "quorvale-embercrest";
inline constexpr std::string_view kGameServerHost = "play.quorvale.net";

}  // namespace qv::settings
