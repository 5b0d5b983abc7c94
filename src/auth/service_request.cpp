#include "auth/service_request.hpp"

#include "support/json_strict.hpp"

namespace qv::auth {
namespace {

// Outer bounds on what a reply may hold; a reply past them is treated as
// unreadable rather than parsed, copied or written out again.
constexpr std::uint64_t kMaxReplyBytes = 16 * 1024 * 1024;
constexpr std::size_t kMaxReplyDepth = 256;

Error transport_error() { return fail(ErrorCode::unreachable, std::string(kServiceUnavailableText)); }

Error service_error(int status, std::string text) {
    const ErrorCode code = status == 401 || status == 403 ? ErrorCode::refused : ErrorCode::rejected;
    return fail(code, std::move(text), static_cast<std::uint16_t>(status));
}

}  // namespace

Result<nlohmann::json> send_service_request(const AuthState& state, http::Method method, std::string_view path,
                                            const std::optional<nlohmann::json>& body,
                                            const std::optional<std::string>& bearer) {
    if (!state.client) return transport_error();

    http::Request request;
    request.method = method;
    request.url = state.service_root() + std::string(path);
    request.max_body = kMaxReplyBytes;
    if (body) {
        // Values reach us parsed, so their text is valid UTF-8; replacing
        // instead of throwing keeps a stray byte from ending the command.
        request.body = body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        request.headers.push_back({"Content-Type", "application/json", false});
    }
    if (bearer) request.headers.push_back({"Authorization", "Bearer " + *bearer, true});

    const http::Response response = state.client->perform(request);
    if (!response.head_received) return transport_error();
    if (response.status == 204) return nlohmann::json(nullptr);
    if (response.failure != http::Failure::none) return service_error(response.status, std::string(kBadReplyText));
    return read_service_reply(response.status, response.body);
}

Result<nlohmann::json> read_service_reply(int status, std::string_view body) {
    // Exactly one JSON value: no byte order mark, nothing hidden behind a NUL.
    auto parsed = parse_json_strict(body, {.max_depth = kMaxReplyDepth,
                                           .max_bytes = kMaxReplyBytes,
                                           .allow_duplicate_keys = true});
    if (!parsed) return service_error(status, std::string(kBadReplyText));
    nlohmann::json value = std::move(parsed).value();
    if (status >= 200 && status <= 299) return value;

    if (value.is_object()) {
        auto message = value.find("message");
        if (message != value.end() && message->is_string()) {
            return service_error(status, message->get<std::string>());
        }
    }
    return service_error(status, std::string(kServiceFailedText));
}

Result<nlohmann::json> service_request(const AuthState& state, http::Method method, std::string_view path,
                                       const std::optional<nlohmann::json>& body,
                                       const std::optional<std::string>& bearer) {
    auto result = send_service_request(state, method, path, body, bearer);
    if (!result) return fail(result.error());
    return result;
}

}  // namespace qv::auth
