#pragma once
// Every built-in address and key of the launcher lives here. The local profile
// (QV_LOCAL_PROFILE) points everything at the stand-in services on loopback so
// the product can be run and tested without the private servers.
#include <optional>
#include <string>
#include <string_view>

namespace qv::settings {

inline constexpr std::string_view kProductName = "Quorvale";
inline constexpr std::string_view kVersion = "1.2.0-beta.3";
inline constexpr std::string_view kIdentifier = "com.quorvale.launcher";

#ifdef QV_LOCAL_PROFILE
inline constexpr bool kLocalProfile = true;
// The stand-in services take free ports and say which (the variables below);
// these are used where a variable is not set.
inline constexpr std::string_view kDefaultAccountServiceBase = "http://127.0.0.1:18741";
inline constexpr std::string_view kDefaultContentDeliveryBase = "http://127.0.0.1:18742";
inline constexpr std::string_view kDefaultStatusServiceBase = "http://127.0.0.1:18743";
inline constexpr std::string_view kContentDeliveryHost = "127.0.0.1";
// The test publisher of the stand-in services (tests/support/fixtures).
inline constexpr std::string_view kPublisherKey = "kEPKYJHePALNO4+NKGezxk33O6nX0D3HQ7w4tRyWuTg=\n";
#else
inline constexpr bool kLocalProfile = false;
inline constexpr std::string_view kDefaultAccountServiceBase = "https://id.quorvale.net";
inline constexpr std::string_view kDefaultContentDeliveryBase = "https://cdn.quorvale.net";
inline constexpr std::string_view kContentDeliveryHost = "cdn.quorvale.net";
inline constexpr std::string_view kDefaultStatusServiceBase = "https://api.mcstatus.io";
// Supplied with the release build (-DQV_PUBLISHER_KEY=...); the fallback key
// has no private half anywhere, so such a build trusts nothing.
#ifdef QV_PUBLISHER_KEY_TEXT
inline constexpr std::string_view kPublisherKey = QV_PUBLISHER_KEY_TEXT "\n";
#else
inline constexpr std::string_view kPublisherKey = "6Uu8Rs9HaaGJ7MLyp47xdJMwZ+3EcHlxnx8WsuTOOjo=\n";
#endif
#endif

// The service addresses: the built-in ones, or in the local profile those
// the environment gives in these variables.
inline constexpr std::string_view kAccountServiceVariable = "QUORVALE_ACCOUNT_SERVICE";
inline constexpr std::string_view kContentServiceVariable = "QUORVALE_CONTENT_SERVICE";
inline constexpr std::string_view kStatusServiceVariable = "QUORVALE_STATUS_SERVICE";
std::string_view account_service_base();
std::string_view content_delivery_base();
std::string_view status_service_base();

// Local profile: what is wrong with the service addresses in the environment,
// if anything. A release build reads no environment and answers nothing.
std::optional<std::string> local_services_problem();
// Whether `text` is an address the local profile accepts for a stand-in
// service: http://127.0.0.1:<port>, the port 1-65535 without leading zeros.
bool is_local_service_base(std::string_view text);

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
