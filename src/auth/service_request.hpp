#pragma once
// The one way the core calls the account service: one request, its reply
// turned into a JSON value or into the message the user sees.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "auth/auth_state.hpp"
#include "support/http_client.hpp"
#include "support/result.hpp"

namespace qv::auth {

inline constexpr std::string_view kServiceUnavailableText =
    "Сервис Quorvale недоступен. Проверьте подключение и повторите.";
inline constexpr std::string_view kBadReplyText = "Сервис вернул некорректный ответ.";
inline constexpr std::string_view kServiceFailedText = "Ошибка сервиса Quorvale";

// Sends `method` to the service root followed by `path` (which begins with
// "/"). A body goes out as compact JSON with "Content-Type: application/json";
// a bearer token as "Authorization: Bearer <token>", kept out of every log.
// Takes no lock and never touches the session; nothing is retried.
// A failure's code tells what happened: `unreachable` when no reply arrived,
// `refused` for a 401 or 403 reply, `rejected` for any other; with a reply its
// status is kept too.
Result<nlohmann::json> send_service_request(const AuthState& state, http::Method method, std::string_view path,
                                            const std::optional<nlohmann::json>& body = std::nullopt,
                                            const std::optional<std::string>& bearer = std::nullopt);

// The body of a reply that arrived whole with `status`: its JSON value on a
// 2xx status, otherwise the failure carrying the service's "message".
Result<nlohmann::json> read_service_reply(int status, std::string_view body);

// The same request, its failure reduced to the message text alone.
Result<nlohmann::json> service_request(const AuthState& state, http::Method method, std::string_view path,
                                       const std::optional<nlohmann::json>& body = std::nullopt,
                                       const std::optional<std::string>& bearer = std::nullopt);

}  // namespace qv::auth
