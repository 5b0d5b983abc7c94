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
inline constexpr std::string_view kContentDeliveryHost = "127.0.0.1";
inline constexpr std::string_view kStatusServiceBase = "http://127.0.0.1:18743";
// The test publisher of the stand-in services (tests/support/fixtures).
inline constexpr std::string_view kPublisherKey = "kEPKYJHePALNO4+NKGezxk33O6nX0D3HQ7w4tRyWuTg=\n";
#else
inline constexpr bool kLocalProfile = false;
inline constexpr std::string_view kAccountServiceBase = "https://id.quorvale.net";
inline constexpr std::string_view kContentDeliveryBase = "https://cdn.quorvale.net";
inline constexpr std::string_view kContentDeliveryHost = "cdn.quorvale.net";
inline constexpr std::string_view kStatusServiceBase = "https://api.mcstatus.io";
// Supplied with the release build (-DQV_PUBLISHER_KEY=...); the fallback key
// has no private half anywhere, so such a build trusts nothing.
#ifdef QV_PUBLISHER_KEY_TEXT
inline constexpr std::string_view kPublisherKey = QV_PUBLISHER_KEY_TEXT "\n";
#else
inline constexpr std::string_view kPublisherKey = "6Uu8Rs9HaaGJ7MLyp47xdJMwZ+3EcHlxnx8WsuTOOjo=\n";
#endif
#endif

// Linux builds ask for the Linux release; the same record and checks apply.
inline constexpr std::string_view kReleasePath = "/releases/latest-linux";

// Public pages the page can open in the browser.
inline constexpr std::string_view kSiteUrl = "https://quorvale.net";
inline constexpr std::string_view kTelegramUrl = "https://t.me/quorvale_bot";
inline constexpr std::string_view kDiscordUrl = "https://discord.gg/quorvale";

// The pack source: the content-delivery host with the edition's path.
inline constexpr std::string_view kPackSourcePath = "/beta/embercrest";
inline constexpr std::string_view kServerIdentity = "quorvale-embercrest";
inline constexpr std::string_view kGameServerHost = "play.quorvale.net";

}  // namespace qv::settings
