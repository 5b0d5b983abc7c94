#pragma once
// A scriptable HTTP/1.1 server on 127.0.0.1 for tests and the local stand-in
// services. Plain sockets, one thread per connection, keep-alive, bounded
// request sizes. Routes answer with scripted replies, including broken ones.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv::test {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
    std::string method;
    std::string target;  // as sent, query included
    std::string path;    // target without the query
    Fields headers;      // names lower-cased, in arrival order
    std::string body;
    std::uint64_t connection = 0;  // ordinal of the accepted connection, from 1

    std::optional<std::string> header(std::string_view name) const;
    bool has_header(std::string_view name) const { return header(name).has_value(); }
    // The body parsed as JSON; a discarded value when it is not JSON.
    nlohmann::json json() const;
};

struct Reply {
    int status = 200;
    Fields headers;
    std::string body;

    // Faults.
    std::chrono::milliseconds stall_before_head{0};  // silence before the status line
    std::chrono::milliseconds stall_mid_body{0};     // silence after `stall_after` body bytes
    std::optional<std::size_t> stall_after;          // default: half the body
    std::optional<std::size_t> declared_length;      // Content-Length to announce instead of the body's
    bool close_without_reply = false;
    bool close_after = false;        // "Connection: close" and hang up after the reply
    std::optional<std::string> raw;  // exact bytes on the wire instead of a built reply; then hang up

    static Reply json(int status, const nlohmann::json& value);
    static Reply text(int status, std::string body, std::string content_type = "text/plain; charset=utf-8");
    static Reply empty(int status);
    static Reply redirect(std::string location, int status = 302);
    static Reply no_reply();
    static Reply raw_bytes(std::string bytes);

    Reply& with_header(std::string name, std::string value);
    Reply& stalled_before_head(std::chrono::milliseconds delay);
    Reply& stalled_mid_body(std::chrono::milliseconds delay, std::optional<std::size_t> after = std::nullopt);
    // Announces this length; a shorter body is followed by a hang-up.
    Reply& with_declared_length(std::size_t length);
    Reply& closing();
};

using Handler = std::function<Reply(const RecordedRequest&)>;

// A loopback port held bound but not listening: every connection to it is
// refused, and no other test can take the port while this lives.
class RefusingPort {
public:
    RefusingPort();  // throws std::system_error
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;

    std::uint16_t port() const noexcept { return port_; }
    std::string base_url() const;

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

class FakeHttpServer {
public:
    // Port 0 picks a free one. Throws std::system_error when it cannot listen.
    explicit FakeHttpServer(std::uint16_t port = 0);
    ~FakeHttpServer();
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    std::uint16_t port() const noexcept { return port_; }
    std::string base_url() const;  // "http://127.0.0.1:<port>", no trailing slash

    // Exact routes win over prefix routes; the longest prefix wins; a method
    // of "*" matches any. Registering the same method and path again replaces
    // the earlier route. Unrouted requests get 404.
    void route(std::string method, std::string path, Handler handler);
    void route(std::string method, std::string path, Reply reply);
    void route_prefix(std::string method, std::string prefix, Handler handler);
    void route_prefix(std::string method, std::string prefix, Reply reply);

    std::vector<RecordedRequest> requests() const;
    std::size_t request_count() const;
    void clear_requests();
    std::size_t connections_accepted() const noexcept { return accepted_.load(); }
    // Waits until at least `count` requests are logged.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

    // Stops listening, wakes every stall and closes every connection. Idempotent.
    void stop();

private:
    struct Route {
        std::string method;
        std::string path;
        bool prefix = false;
        Handler handler;
    };
    struct Connection {
        int fd = -1;
        std::uint64_t ordinal = 0;
        std::thread thread;
        std::atomic<bool> done{false};
    };

    void accept_loop();
    void serve(Connection& connection);
    Reply dispatch(const RecordedRequest& request) const;
    bool pause(std::chrono::milliseconds delay) const;  // false when stopping
    void add_route(Route route);
    void record(const RecordedRequest& request);
    void reap_finished();

    std::uint16_t port_ = 0;
    int listen_fd_ = -1;
    int wake_read_ = -1;
    int wake_write_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> accepted_{0};

    mutable std::mutex routes_mutex_;
    std::vector<Route> routes_;

    mutable std::mutex log_mutex_;
    mutable std::condition_variable log_changed_;
    std::deque<RecordedRequest> log_;

    std::mutex connections_mutex_;
    std::list<std::unique_ptr<Connection>> connections_;

    std::thread acceptor_;
};

}  // namespace qv::test
