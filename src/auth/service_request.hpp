#pragma once
// The one way the core calls the account service: one request, its reply
// turned into a JSON value or into the message the user sees.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "auth/auth_state.hpp"
#include "support/http_client.hpp"
#include "support/result.hpp"

namespace qv::auth {

inline constexpr std::string_view kServiceUnavailableText =
    "Сервис Quorvale недоступен. Проверьте подключение и повторите.";
inline constexpr std::string_view kBadReplyText = "Сервис вернул некорректный ответ.";
inline constexpr std::string_view kServiceFailedText = "Ошибка сервиса Quorvale";

struct ServiceError {
    enum class Kind {
        Transport,  // no reply arrived
        Service,    // a reply arrived: not a success, or its body is not JSON
    };
    Kind kind = Kind::Transport;
    std::uint16_t status = 0;  // the reply's status; 0 for Transport
    std::string text;          // what the user sees
};

// The reply's JSON value, or the failure with its kind and status.
class [[nodiscard]] ServiceResult {
public:
    ServiceResult(nlohmann::json value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit
    ServiceResult(ServiceError error) : v_(std::in_place_index<1>, std::move(error)) {}    // NOLINT: implicit

    bool ok() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }
    nlohmann::json& value() & { return std::get<0>(v_); }
    const nlohmann::json& value() const& { return std::get<0>(v_); }
    nlohmann::json&& value() && { return std::get<0>(std::move(v_)); }
    const ServiceError& error() const { return std::get<1>(v_); }

private:
    std::variant<nlohmann::json, ServiceError> v_;
};

// Sends `method` to the service root followed by `path` (which begins with
// "/"). A body goes out as compact JSON with "Content-Type: application/json";
// a bearer token as "Authorization: Bearer <token>", kept out of every log.
// Takes no lock and never touches the session; nothing is retried.
ServiceResult send_service_request(const AuthState& state, http::Method method, std::string_view path,
                                   const std::optional<nlohmann::json>& body = std::nullopt,
                                   const std::optional<std::string>& bearer = std::nullopt);

// The body of a reply that arrived whole with `status`: its JSON value on a
// 2xx status, otherwise the failure carrying the service's "message".
ServiceResult read_service_reply(int status, std::string_view body);

// The same request, its failure reduced to the message text.
Result<nlohmann::json> service_request(const AuthState& state, http::Method method, std::string_view path,
                                       const std::optional<nlohmann::json>& body = std::nullopt,
                                       const std::optional<std::string>& bearer = std::nullopt);

}  // namespace qv::auth
