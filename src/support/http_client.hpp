#pragma once
// The one HTTP client of the launcher (libcurl underneath). Every subsystem
// talks HTTP through it: one request at a time per call, many calls at once
// from different threads on the same client. Redirects are never followed,
// nothing is ever printed by libcurl, and header values flagged sensitive never
// leave the request.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.hpp"

namespace qv::http {

enum class Method { Get, Post };

struct Header {
    std::string name;
    std::string value;
    // A secret (bearer token, key): kept out of every diagnostic and log line.
    bool sensitive = false;
};

// Reply header fields, names lower-cased, in the order they arrived.
using Fields = std::vector<std::pair<std::string, std::string>>;

// The first field with this name (case-insensitive), if any.
std::optional<std::string_view> find_field(const Fields& fields, std::string_view name);

struct Request {
    Method method = Method::Get;
    std::string url;  // http or https only
    std::vector<Header> headers;
    // Sent only with Post. The client adds no Content-Type of its own: the
    // caller names it in `headers`.
    std::optional<std::string> body;
    // Asks for the bytes from this offset on ("Range: bytes=N-"); GET only.
    std::optional<std::uint64_t> range_start;
    // Replaces the client's total time-out for this call.
    std::optional<std::chrono::milliseconds> timeout;
    // A body longer than this (declared or received) stops with too_large.
    std::optional<std::uint64_t> max_body;
    // Polled while the transfer runs; true stops it with cancelled.
    std::function<bool()> cancelled;
};

enum class Failure {
    none,         // the whole reply arrived (a 204 has no body to read)
    no_reply,     // no final reply head: connection, TLS, time-out, bad request
    body_failed,  // the head arrived but the body did not complete
    cancelled,    // the cancel check or the sink stopped the transfer
    too_large,    // the body went past the request's max_body
};

std::string_view failure_name(Failure failure);

struct Response {
    // The final (non-1xx) reply head arrived, up to its blank line.
    bool head_received = false;
    int status = 0;
    Fields headers;
    // The body, unless a sink took it.
    std::string body;
    bool body_complete = false;
    Failure failure = Failure::none;
    // The failure came from a time limit (total or idle).
    bool timed_out = false;
    // Plain words for a log line; never a header value, never the body.
    std::string diagnostic;

    bool ok() const noexcept { return failure == Failure::none; }
    std::optional<std::string_view> header(std::string_view name) const { return find_field(headers, name); }
};

// Streams a reply instead of collecting its body. Returning false from either
// call stops the transfer (Failure::cancelled).
class Sink {
public:
    virtual ~Sink() = default;
    virtual bool on_head(int status, const Fields& headers) = 0;
    virtual bool on_data(std::string_view bytes) = 0;
};

struct Options {
    // From the start of connecting until the body has been read. None: no limit.
    std::optional<std::chrono::milliseconds> total_timeout;
    std::optional<std::chrono::milliseconds> connect_timeout;
    // Longest stretch without a byte moving either way (waiting for the reply,
    // or between two reads of the body).
    std::optional<std::chrono::milliseconds> idle_timeout;
    // None: the request carries no User-Agent header at all.
    std::optional<std::string> user_agent;
};

class Client {
public:
    // Fails only when libcurl cannot be set up.
    static Result<std::shared_ptr<Client>> create(Options options);

    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Sends one request and waits for its outcome. Safe to call from several
    // threads at once; connections of finished calls are kept for reuse.
    Response perform(const Request& request, Sink* sink = nullptr) const;

    const Options& options() const noexcept;

private:
    struct Impl;
    explicit Client(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace qv::http
