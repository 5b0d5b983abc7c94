/*
 * Serves scripted replies over HTTP/1.x on the loopback interface, so a client can be exercised
 * against real sockets, delays and broken responses. One thread accepts connections and gives each
 * one it keeps a thread of its own, which parses a request, records it in the log, runs the
 * matching handler, writes the reply and repeats until the connection ends. Routes, log and
 * connection list have separate mutexes, and handlers run with none of them held. The threads
 * share a stop flag and a wake pipe: one byte written to the pipe and never read ends their polls.
 */
#include "fake_http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <exception>
#include <system_error>

namespace qv::test {
namespace {

// A connection beyond this many is accepted and closed at once, without a reply.
constexpr std::size_t kMaxConnections = 64;
// Tested between reads while the blank line is still missing, so a head can run over by up to one
// 16384-byte read.
constexpr std::size_t kMaxHeadBytes = 64 * 1024;
constexpr std::size_t kMaxBodyBytes = 16 * 1024 * 1024;
// At this size the log drops its oldest entry, so request_count() stays at 4096 and a wait for
// more than that can only time out.
constexpr std::size_t kMaxLogEntries = 4096;
// Limits a single wait for bytes, not a whole request: new bytes start a new wait.
constexpr int kIdleLimitMs = 60'000;

// Changes A to Z alone and ignores the locale, so other bytes in a header pass through unchanged.
char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = lower_ascii(c);
    return out;
}

// The result points into the caller's text, which must outlive it.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Both names are lowered before comparing, so either side may use any case. Of repeated headers
// the first one counts.
std::optional<std::string> find(const Fields& fields, std::string_view name) {
    const std::string key = lower(name);
    for (const auto& [n, v] : fields) {
        if (lower(n) == key) return v;
    }
    return std::nullopt;
}

std::string_view reason_phrase(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 204:
            return "No Content";
        case 206:
            return "Partial Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 413:
            return "Content Too Large";
        case 416:
            return "Range Not Satisfiable";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

// Loops because send() may take only part of the data. MSG_NOSIGNAL turns a write to a closed peer
// into an error return, where SIGPIPE would by default end the whole test process. False means the
// connection is no longer usable.
bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

struct ParsedHead {
    std::string method;
    std::string target;
    std::string version;
    Fields headers;
};

// Takes the head without its closing blank line. Header names are stored in lower case and values
// trimmed: "Host: a" becomes "host" and "a". Returns nullopt, answered with 400, for a bad request
// line or a header without a name or colon.
std::optional<ParsedHead> parse_head(std::string_view head) {
    ParsedHead parsed;
    auto line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    // Splitting at the first and last space leaves inner spaces in the target: "GET /a b HTTP/1.1"
    // gives "/a b". With a single space both positions are equal and the line is rejected.
    auto first = line.find(' ');
    auto last = line.rfind(' ');
    if (first == std::string_view::npos || last == first) return std::nullopt;
    parsed.method = std::string(line.substr(0, first));
    parsed.target = std::string(line.substr(first + 1, last - first - 1));
    parsed.version = std::string(line.substr(last + 1));
    if (parsed.method.empty() || parsed.target.empty() || parsed.version.rfind("HTTP/", 0) != 0) return std::nullopt;

    // Without a line break the head is just a request line, and the header loop does not run.
    std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
        auto end = head.find("\r\n", pos);
        if (end == std::string_view::npos) end = head.size();
        std::string_view field = head.substr(pos, end - pos);
        pos = end + 2;
        if (field.empty()) continue;
        auto colon = field.find(':');
        if (colon == std::string_view::npos || colon == 0) return std::nullopt;
        parsed.headers.emplace_back(lower(field.substr(0, colon)), std::string(trim(field.substr(colon + 1))));
    }
    return parsed;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const { return find(headers, name); }

// With exceptions turned off, a malformed body yields a discarded value, which the caller can test
// with is_discarded().
nlohmann::json RecordedRequest::json() const { return nlohmann::json::parse(body, nullptr, false); }

Reply Reply::json(int status, const nlohmann::json& value) {
    Reply reply;
    reply.status = status;
    reply.headers.emplace_back("Content-Type", "application/json");
    reply.body = value.dump();
    return reply;
}

Reply Reply::text(int status, std::string body, std::string content_type) {
    Reply reply;
    reply.status = status;
    reply.headers.emplace_back("Content-Type", std::move(content_type));
    reply.body = std::move(body);
    return reply;
}

// serve() adds "Content-Length: 0" where the status calls for one, so the client need not wait for
// a close to know the reply is over.
Reply Reply::empty(int status) {
    Reply reply;
    reply.status = status;
    return reply;
}

Reply Reply::redirect(std::string location, int status) {
    Reply reply;
    reply.status = status;
    reply.headers.emplace_back("Location", std::move(location));
    return reply;
}

// The request is still recorded and its handler run; serve() then closes the connection without
// sending a byte.
Reply Reply::no_reply() {
    Reply reply;
    reply.close_without_reply = true;
    return reply;
}

// The bytes go out exactly as given and the connection closes after them. Status, headers and body
// are ignored, but a stall before the head still applies.
Reply Reply::raw_bytes(std::string bytes) {
    Reply reply;
    reply.raw = std::move(bytes);
    return reply;
}

Reply& Reply::with_header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
}

Reply& Reply::stalled_before_head(std::chrono::milliseconds delay) {
    stall_before_head = delay;
    return *this;
}

// Sends the head and the first `after` bytes, waits, then sends the rest. Without `after` the
// split is at half: a 10-byte body goes out as 5 and 5. A value beyond the body is cut to its
// size, so the wait then follows the last byte.
Reply& Reply::stalled_mid_body(std::chrono::milliseconds delay, std::optional<std::size_t> after) {
    stall_mid_body = delay;
    stall_after = after;
    return *this;
}

// A length above the body size makes serve() close after the body, so the client sees an early
// end: 100 declared with 10 sent leaves it 90 short. A Content-Length among the reply's own
// headers takes precedence over this value.
Reply& Reply::with_declared_length(std::size_t length) {
    declared_length = length;
    return *this;
}

Reply& Reply::closing() {
    close_after = true;
    return *this;
}

// Binds a port but never listens on it, so connecting is refused while the port stays reserved and
// no other socket can be given it. The port field is left at zero, which makes the system choose a
// free one.
RefusingPort::RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // Saved first because close() may overwrite errno.
        int error = errno;
        ::close(fd_);
        throw std::system_error(error, std::generic_category(), "bind 127.0.0.1:0");
    }
    port_ = ntohs(address.sin_port);
}

RefusingPort::~RefusingPort() { ::close(fd_); }

std::string RefusingPort::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

FakeHttpServer::FakeHttpServer(std::uint16_t port) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
    // Must be set before bind(): it lets a fixed port be taken again while connections of an
    // earlier server linger in TIME_WAIT.
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_fd_, 64) != 0) {
        int error = errno;
        ::close(listen_fd_);
        throw std::system_error(error, std::generic_category(), "listen on 127.0.0.1:" + std::to_string(port));
    }
    // Reads the port back, since with `port` 0 the system has picked one.
    socklen_t length = sizeof address;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);

    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        int error = errno;
        ::close(listen_fd_);
        throw std::system_error(error, std::generic_category(), "pipe");
    }
    wake_read_ = pipe_fds[0];
    wake_write_ = pipe_fds[1];
    // Started last, because accept_loop() uses the listening socket and the pipe at once.
    acceptor_ = std::thread([this] { accept_loop(); });
}

// The pipe is closed only after stop() has joined the threads that poll it.
FakeHttpServer::~FakeHttpServer() {
    stop();
    ::close(wake_read_);
    ::close(wake_write_);
}

std::string FakeHttpServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// The first call does the work and later ones return at once. Order matters: joining the acceptor
// first means no connection can be added while the rest are shut down and joined. A handler that
// is still running is waited for, and stop() must not be called from a handler, as that thread
// would have to join itself.
void FakeHttpServer::stop() {
    if (stopping_.exchange(true)) return;
    // The pipe stays readable from now on: every poll in every thread wakes.
    char byte = 1;
    [[maybe_unused]] auto written = ::write(wake_write_, &byte, 1);
    if (acceptor_.joinable()) acceptor_.join();
    ::close(listen_fd_);
    {
        // A thread blocked in send() to a client that reads nothing wakes here.
        std::lock_guard guard(connections_mutex_);
        for (auto& connection : connections_) ::shutdown(connection->fd, SHUT_RDWR);
    }
    // The list is emptied under the lock and the joins happen outside it. Each descriptor is
    // closed only once its thread has ended.
    std::list<std::unique_ptr<Connection>> remaining;
    {
        std::lock_guard guard(connections_mutex_);
        remaining.swap(connections_);
    }
    for (auto& connection : remaining) {
        if (connection->thread.joinable()) connection->thread.join();
        ::close(connection->fd);
    }
}

// A route with the same method, path and kind is replaced in place, so a test can change a reply
// while the server runs. The new one applies from the next lookup; a handler already running is
// not affected.
void FakeHttpServer::add_route(Route route) {
    std::lock_guard guard(routes_mutex_);
    for (auto& existing : routes_) {
        if (existing.method == route.method && existing.path == route.path && existing.prefix == route.prefix) {
            existing = std::move(route);
            return;
        }
    }
    routes_.push_back(std::move(route));
}

void FakeHttpServer::route(std::string method, std::string path, Handler handler) {
    add_route({std::move(method), std::move(path), false, std::move(handler)});
}

// The lambda keeps the reply and returns a copy for each request, so one script can be served
// repeatedly.
void FakeHttpServer::route(std::string method, std::string path, Reply reply) {
    route(std::move(method), std::move(path), [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

void FakeHttpServer::route_prefix(std::string method, std::string prefix, Handler handler) {
    add_route({std::move(method), std::move(prefix), true, std::move(handler)});
}

void FakeHttpServer::route_prefix(std::string method, std::string prefix, Reply reply) {
    route_prefix(std::move(method), std::move(prefix),
                 [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
    std::lock_guard guard(log_mutex_);
    return {log_.begin(), log_.end()};
}

std::size_t FakeHttpServer::request_count() const {
    std::lock_guard guard(log_mutex_);
    return log_.size();
}

void FakeHttpServer::clear_requests() {
    std::lock_guard guard(log_mutex_);
    log_.clear();
}

// Counts entries since the last clear_requests() and returns at once if enough are there. Requests
// are logged before their handler runs, so this can return while a reply is still held back.
bool FakeHttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(log_mutex_);
    return log_changed_.wait_for(lock, timeout, [&] { return log_.size() >= count; });
}

void FakeHttpServer::record(const RecordedRequest& request) {
    {
        std::lock_guard guard(log_mutex_);
        if (log_.size() >= kMaxLogEntries) log_.pop_front();
        log_.push_back(request);
    }
    log_changed_.notify_all();
}

// Sleeps on the wake pipe so that stop() can cut the delay short. True means the delay is over and
// the reply may go on; false means the server is stopping. A zero or negative delay only checks
// the stop flag.
bool FakeHttpServer::pause(std::chrono::milliseconds delay) const {
    if (delay.count() <= 0) return !stopping_.load();
    const auto deadline = std::chrono::steady_clock::now() + delay;
    while (!stopping_.load()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return true;
        // The time left was cut to whole milliseconds, so the poll below adds one: 1.9 ms left
        // reads as 1 and waits 2, avoiding a wake-up just before the deadline.
        pollfd wake{wake_read_, POLLIN, 0};
        ::poll(&wake, 1, static_cast<int>(left.count()) + 1);
    }
    return false;
}

Reply FakeHttpServer::dispatch(const RecordedRequest& request) const {
    // Copied out under the lock and called after it is released, so a handler may block or add
    // routes without holding up other connections.
    Handler handler;
    {
        std::lock_guard guard(routes_mutex_);
        auto method_matches = [&](const Route& route) { return route.method == "*" || route.method == request.method; };
        const Route* best = nullptr;
        // There is no break, so when a "*" route and a method route share a path, the one later in
        // the list wins.
        for (const auto& route : routes_) {
            if (!route.prefix && method_matches(route) && route.path == request.path) best = &route;
        }
        // Prefixes count only when no exact path matched. The longest wins: for "/a/b/c", "/a/b/"
        // beats "/a/". On equal length the earlier route stays.
        for (const auto& route : routes_) {
            if (best != nullptr && !best->prefix) break;
            if (route.prefix && method_matches(route) && request.path.rfind(route.path, 0) == 0 &&
                (best == nullptr || route.path.size() > best->path.size()))
                best = &route;
        }
        if (best != nullptr) handler = best->handler;
    }
    if (!handler) return Reply::text(404, "not found");
    try {
        return handler(request);
    } catch (const std::exception& error) {
        return Reply::text(500, std::string("handler failed: ") + error.what());
    }
}

// Joins and closes connections whose threads have finished. It runs when a new connection arrives,
// so finished ones keep their descriptors until then or until stop().
void FakeHttpServer::reap_finished() {
    std::list<std::unique_ptr<Connection>> finished;
    {
        std::lock_guard guard(connections_mutex_);
        for (auto it = connections_.begin(); it != connections_.end();) {
            if ((*it)->done.load()) {
                finished.push_back(std::move(*it));
                it = connections_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& connection : finished) {
        if (connection->thread.joinable()) connection->thread.join();
        ::close(connection->fd);
    }
}

void FakeHttpServer::accept_loop() {
    while (!stopping_.load()) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Checked before the listening socket, so a stop wins over a client that is waiting to
        // connect.
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & POLLIN) == 0) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Numbered from the accept, so a connection dropped at the limit also uses up a number.
        const std::size_t ordinal = ++accepted_;
        // Called before the lock is taken, since it locks the same mutex, and before the limit is
        // tested, so finished connections do not count towards it.
        reap_finished();

        std::lock_guard guard(connections_mutex_);
        if (connections_.size() >= kMaxConnections) {
            ::close(fd);
            continue;
        }
        auto connection = std::make_unique<Connection>();
        connection->fd = fd;
        connection->ordinal = ordinal;
        // The thread keeps this reference. The object lives on the heap, so its address holds when
        // its pointer moves between lists.
        Connection& ref = *connection;
        connections_.push_back(std::move(connection));
        ref.thread = std::thread([this, &ref] {
            serve(ref);
            // The owner closes the descriptor after joining, so stop() never
            // touches a number that was reused.
            ::shutdown(ref.fd, SHUT_RDWR);
            // Comes last: once this is set, reap_finished() may join the thread and destroy the
            // connection.
            ref.done.store(true);
        });
    }
}

// Handles requests in sequence on one connection. Bytes read beyond a request stay in the buffer
// and start the next one, so pipelined requests work. Returning ends the connection.
void FakeHttpServer::serve(Connection& connection) {
    const int fd = connection.fd;
    std::string buffer;

    // Reads more bytes into the buffer; false on end, error, idle limit or stop.
    auto fill = [&]() -> bool {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake_read_, POLLIN, 0}};
        int ready = ::poll(fds, 2, kIdleLimitMs);
        if (ready <= 0 || fds[1].revents != 0) return false;
        char chunk[16384];
        ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(got));
        return true;
    };
    // For requests that cannot be framed or are too large. They never reach the log or a handler,
    // and the connection closes because the start of a next request is unknown.
    auto refuse = [&](int status) {
        Reply reply = Reply::text(status, std::string(reason_phrase(status)));
        std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason_phrase(status)) +
                          "\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" +
                          reply.body;
        send_all(fd, out);
    };

    while (!stopping_.load()) {
        std::size_t head_end;
        while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
            if (buffer.size() > kMaxHeadBytes) return refuse(431);
            if (!fill()) return;
        }
        auto head = parse_head(std::string_view(buffer).substr(0, head_end));
        if (!head) return refuse(400);
        buffer.erase(0, head_end + 4);

        // Only bodies with a Content-Length can be read; a chunked one would be mistaken for the
        // next request.
        if (find(head->headers, "transfer-encoding")) return refuse(501);
        std::size_t body_length = 0;
        if (auto declared = find(head->headers, "content-length")) {
            auto text = trim(*declared);
            // The whole value must be a number in range: "12x", "-5", an empty value or one too
            // big for size_t gets 400. A valid number above 16 MiB gets 413.
            auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), body_length);
            if (ec != std::errc() || end != text.data() + text.size()) return refuse(400);
            if (body_length > kMaxBodyBytes) return refuse(413);
        }
        // The interim reply is sent only while part of the body is missing, as a client may hold
        // the body back until it arrives.
        if (body_length > buffer.size()) {
            auto expect = find(head->headers, "expect");
            if (expect && lower(trim(*expect)) == "100-continue" && !send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n"))
                return;
        }
        while (buffer.size() < body_length) {
            if (!fill()) return;
        }

        RecordedRequest request;
        request.method = head->method;
        request.target = head->target;
        // Routes match without the query: "/a?b=1" gives "/a". With no "?" the whole target is
        // taken.
        request.path = head->target.substr(0, head->target.find('?'));
        request.headers = std::move(head->headers);
        request.body = buffer.substr(0, body_length);
        request.connection = connection.ordinal;
        buffer.erase(0, body_length);
        record(request);

        Reply reply = dispatch(request);
        // Tested before the delay, so a hang-up is immediate.
        if (reply.close_without_reply) return;
        if (!pause(reply.stall_before_head)) return;
        if (reply.raw) {
            send_all(fd, *reply.raw);
            return;
        }

        auto connection_header = request.header("connection");
        const std::string connection_value = connection_header ? lower(*connection_header) : std::string();
        // HTTP/1.1 stays open unless told "close"; other versions close unless told "keep-alive".
        // The whole header value is compared, ignoring case.
        bool keep_alive = head->version == "HTTP/1.1" ? connection_value != "close" : connection_value == "keep-alive";
        // The client still expects bytes that will not come; staying open would leave it waiting,
        // or let it read the next reply as the rest of this body.
        const bool short_body = reply.declared_length && *reply.declared_length > reply.body.size();
        if (reply.close_after || short_body) keep_alive = false;

        std::string out =
            "HTTP/1.1 " + std::to_string(reply.status) + " " + std::string(reason_phrase(reply.status)) + "\r\n";
        bool has_length = false;
        for (const auto& [name, value] : reply.headers) {
            if (lower(name) == "content-length") has_length = true;
            out += name + ": " + value + "\r\n";
        }
        // These statuses carry no body, so no length is added for them, nor for an empty 204.
        const bool bodyless_status = reply.status < 200 || reply.status == 304;
        if (!has_length && !bodyless_status && !(reply.status == 204 && reply.body.empty()))
            out += "Content-Length: " + std::to_string(reply.declared_length.value_or(reply.body.size())) + "\r\n";
        if (!keep_alive) out += "Connection: close\r\n";
        out += "\r\n";
        // HEAD gets the same headers as GET, including the length of the body that is left out.
        std::string_view body = request.method == "HEAD" ? std::string_view() : std::string_view(reply.body);
        // Without a mid-body stall, head and body go out together. With one, the head is sent on
        // its own first, so the client has it before the wait.
        if (reply.stall_mid_body.count() == 0) {
            out.append(body);
            body = {};
        }
        if (!send_all(fd, out)) return;

        if (!body.empty()) {
            if (reply.stall_mid_body.count() > 0) {
                const std::size_t first = std::min(reply.stall_after.value_or(body.size() / 2), body.size());
                if (!send_all(fd, body.substr(0, first))) return;
                if (!pause(reply.stall_mid_body)) return;
                body.remove_prefix(first);
            }
            if (!send_all(fd, body)) return;
        }
        if (!keep_alive) return;
    }
}

}  // namespace qv::test
