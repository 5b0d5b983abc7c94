/*
 * The build decides where the three service addresses come from: a release build returns
 * constants, the local profile reads an environment variable for each service. A value that
 * is_local_service_base() refuses gives way to the built-in address, and local_services_problem()
 * is the separate call that reports it.
 */
#include "support/settings.hpp"

#include <cstdlib>

namespace qv::settings {
namespace {

#ifdef QV_LOCAL_PROFILE
struct LocalBase {
    std::string_view variable;
    std::string_view fallback;
};

// Read once: every part of the launcher must see the same address.
std::string_view local_base(const LocalBase& which) {
    const char* value = std::getenv(std::string(which.variable).c_str());
    if (value == nullptr || !is_local_service_base(value)) return which.fallback;
    // This view points into the environment block; the callers copy it into a string at once.
    return value;
}

// The static is set on the first call, so views of it stay valid and later changes to the
// environment have no effect.
const std::string& account_base() {
    static const std::string base(local_base({kAccountServiceVariable, kDefaultAccountServiceBase}));
    return base;
}
const std::string& content_base() {
    static const std::string base(local_base({kContentServiceVariable, kDefaultContentDeliveryBase}));
    return base;
}
const std::string& status_base() {
    static const std::string base(local_base({kStatusServiceVariable, kDefaultStatusServiceBase}));
    return base;
}
#endif

}  // namespace

bool is_local_service_base(std::string_view text) {
    constexpr std::string_view prefix = "http://127.0.0.1:";
    if (!text.starts_with(prefix)) return false;
    const std::string_view port = text.substr(prefix.size());
    // Five digits at most keep the sum below 100000, so it cannot overflow. Refusing a leading
    // zero also rules out port 0.
    if (port.empty() || port.size() > 5 || port.front() == '0') return false;
    unsigned value = 0;
    for (const char c : port) {
        // Also refuses a trailing slash or path, as in 8080/.
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value <= 65535;
}

#ifdef QV_LOCAL_PROFILE
std::string_view account_service_base() { return account_base(); }
std::string_view content_delivery_base() { return content_base(); }
std::string_view status_service_base() { return status_base(); }

// Names the first bad variable in this order; an unset one is no problem.
std::optional<std::string> local_services_problem() {
    for (const std::string_view variable : {kAccountServiceVariable, kContentServiceVariable, kStatusServiceVariable}) {
        const char* value = std::getenv(std::string(variable).c_str());
        if (value != nullptr && !is_local_service_base(value))
            return std::string(variable) + " must be http://127.0.0.1:<port>, not \"" + value + "\"";
    }
    return std::nullopt;
}
#else
std::string_view account_service_base() { return kDefaultAccountServiceBase; }
std::string_view content_delivery_base() { return kDefaultContentDeliveryBase; }
std::string_view status_service_base() { return kDefaultStatusServiceBase; }
std::optional<std::string> local_services_problem() { return std::nullopt; }
#endif

}  // namespace qv::settings
