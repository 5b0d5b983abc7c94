/*
 * Runs a small HTTP service on loopback that answers one kind of request with a signed proof for
 * the signed-in account. BrokerTask::start launches the accept loop, which admits a connection
 * only after the owner check and with a free slot, then gives it a detached thread. That thread
 * checks the request, fetches a ticket with the session's token, signs it and writes one reply
 * before closing. The threads share one BrokerShared, whose counter is raised before a thread
 * starts and lowered when it ends. cancel stops the accept loop through an eventfd and does not
 * wait for connection threads.
 */
#include "launch_watch/broker.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "auth/session.hpp"
#include "support/base64.hpp"
#include "support/json_strict.hpp"

namespace qv::launch {

namespace {

using Clock = std::chrono::steady_clock;

// Rounds down, so a rest of less than 1 ms already counts as expired. The cap of 1 << 30 ms, about
// 12 days, keeps the value within the int that poll takes.
int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Waits for `events` on `fd` until the deadline; false on time-out or error.
bool wait_for(int fd, short events, Clock::time_point deadline) {
    while (true) {
        const int left = remaining_ms(deadline);
        if (left == 0) return false;
        pollfd p{fd, events, 0};
        const int rc = ::poll(&p, 1, left);
        // A signal only restarts the wait; the time left is computed again, so repeated signals
        // cannot stretch the deadline.
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return false;
        // poll also returns a positive count for an error or hang-up on the descriptor. That
        // counts as ready here, and the caller's next recv or send reports the failure.
        return true;
    }
}

// One read of at most a piece; false on error, end of stream, time-out or overflow.
bool read_more(int fd, std::string& buffer, Clock::time_point deadline) {
    char piece[kBrokerReadPiece];
    while (true) {
        if (!wait_for(fd, POLLIN, deadline)) return false;
        const ssize_t n = ::recv(fd, piece, sizeof piece, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) return false;
        buffer.append(piece, static_cast<std::size_t>(n));
        // The size is tested after the append, so on overflow the buffer may hold up to one piece
        // more than the limit. Callers give up on false and do not use it.
        return buffer.size() <= kBrokerBufferLimit;
    }
}

// Code point at the start / end of valid UTF-8 text, with its length.
char32_t first_code_point(std::string_view s, std::size_t& length) {
    // The text must not be empty. The lead byte gives the length and the top bits, and each
    // following byte adds six more: C2 A0 becomes (0x02 << 6) | 0x20 = 0xA0, the no-break space.
    const auto c = static_cast<unsigned char>(s[0]);
    length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (length > s.size()) length = s.size();
    char32_t cp = length == 1 ? c : length == 2 ? (c & 0x1F) : length == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t i = 1; i < length; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
    return cp;
}

char32_t last_code_point(std::string_view s, std::size_t& length) {
    // Continuation bytes have the form 10xxxxxx, so stepping back over them finds the lead byte of
    // the last character.
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t ignored = 0;
    const char32_t cp = first_code_point(s.substr(start), ignored);
    length = s.size() - start;
    return cp;
}

// The code points of the Unicode White_Space property. The zero-width space U+200B is not among
// them and therefore stays in the text.
bool unicode_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Works on whole code points, so a multi-byte space is removed complete and never cut in half. The
// input must be valid UTF-8, which handle_proof_request checks for the entire header before it
// comes here.
std::string_view trim_white_space(std::string_view s) {
    std::size_t n = 0;
    while (!s.empty() && unicode_white_space(first_code_point(s, n))) s.remove_prefix(n);
    while (!s.empty() && unicode_white_space(last_code_point(s, n))) s.remove_suffix(n);
    return s;
}

// Folds only A to Z, which is enough for HTTP header names; bytes outside ASCII must match
// exactly.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Accepts one leading plus sign and then digits only; an empty text, a lone "+" or a minus sign
// gives nothing.
std::optional<std::uint64_t> parse_length(std::string_view text) {
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying. With value 1844674407370955161 the digit 5 still
        // fits and gives UINT64_MAX, while for the digit 6 the bound drops to 1844674407370955160
        // and the number is refused.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

bool lowercase_hex(std::string_view s, std::size_t length) {
    if (s.size() != length) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

bool string_member_is(const nlohmann::json& body, const char* key, const std::string& expected) {
    auto it = body.find(key);
    // The type test has to come before get_ref, which throws when the member is not a string.
    return it != body.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

// Exchanges the session's access token for a ticket and signs it together with the challenge. The
// caller holds the session lock for the whole call, since session refers to the shared object
// itself. Every failure, from an expired deadline to an unexpected reply, gives nothing.
std::optional<ProofReply> request_ticket(const BrokerContext& context, const auth::Session& session,
                                         const std::string& challenge, Clock::time_point deadline) {
    const Ed25519SpkiDer der = context.keys->spki_der();
    nlohmann::ordered_json body;
    body["publicKey"] = base64_encode(std::span<const std::uint8_t>(der.data(), der.size()));
    body["serverId"] = context.settings.server_id;
    http::Request request;
    request.method = http::Method::Post;
    request.url = context.settings.auth_base + "/api/launcher/v1/launch/tickets";
    request.headers.push_back({"Authorization", "Bearer " + session.accessToken, true});
    request.headers.push_back({"Content-Type", "application/json", false});
    request.body = body.dump();
    const int left = remaining_ms(deadline);
    if (left == 0) return std::nullopt;
    // The request gets the smaller of the time left and the usual request limit: with 3 s left it
    // may not take longer than 3 s. The cancel callback tests the same deadline while the request
    // is running.
    request.timeout = std::min(std::chrono::milliseconds(left), auth::AuthState::kRequestTimeout);
    request.cancelled = [deadline] { return Clock::now() >= deadline; };
    request.max_body = kTicketReplyLimit;
    const http::Response response = context.client->perform(request);
    if (!response.ok() || response.status < 200 || response.status > 299) return std::nullopt;
    JsonLimits limits;
    limits.max_bytes = kTicketReplyLimit;
    limits.allow_duplicate_keys = true;
    const auto reply = parse_json_strict(response.body, limits);
    if (!reply || !reply->is_object()) return std::nullopt;
    auto id = reply->find("ticketId");
    if (id == reply->end() || !id->is_string()) return std::nullopt;
    const std::string& ticket_id = id->get_ref<const std::string&>();
    if (ticket_id.size() > kTicketIdLimit) return std::nullopt;
    // The signature covers these four parts in this order, joined by single line feeds with none
    // at the end. Whoever verifies it must build exactly the same bytes, so a change here breaks
    // every proof.
    const std::string signed_text =
        ticket_id + "\n" + context.settings.server_id + "\n" + context.account_uuid + "\n" + challenge;
    auto signature = context.keys->sign(signed_text);
    if (!signature) return std::nullopt;
    return ProofReply{base64_encode(std::span<const std::uint8_t>(signature->data(), signature->size())), ticket_id};
}

bool write_all(int fd, std::string_view bytes, Clock::time_point deadline) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        if (!wait_for(fd, POLLOUT, deadline)) return false;
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
        // SIGPIPE would by default end the whole process.
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) return false;
        // send may take only part of the bytes, so the next round continues from the first one not
        // yet sent.
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Both ends of an accepted connection, as the kernel sees them.
struct Ends {
    sockaddr_storage local{};
    sockaddr_storage peer{};
};

std::optional<Ends> ends_of(int fd) {
    Ends ends;
    socklen_t size = sizeof ends.local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ends.local), &size) != 0) return std::nullopt;
    // getsockname has overwritten size with the length of the address it stored, so it must be set
    // to the full buffer again before the second call.
    size = sizeof ends.peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ends.peer), &size) != 0) return std::nullopt;
    // loopback_peer_owner reads both ends as sockaddr_in, which is valid only for AF_INET.
    if (ends.local.ss_family != AF_INET || ends.peer.ss_family != AF_INET) return std::nullopt;
    return ends;
}

// absent means that the source answered and knows no such socket; unavailable means that it gave
// no usable answer. Only the second lets loopback_peer_owner go on to the /proc tables.
enum class Lookup { found, absent, unavailable };

// Asks sock_diag for the one TCP socket whose own end is `peer` and whose
// other end is `local`: the peer's socket. A v4 peer may sit in a v6 socket
// (v4-mapped), so `family` selects how the addresses are written.
Lookup diag_owner(const sockaddr_in& local, const sockaddr_in& peer, int family, uid_t& owner) {
    platform::UniqueFd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!nl.valid()) return Lookup::unavailable;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = static_cast<std::uint8_t>(family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    // All state bits are set, so the lookup does not depend on which TCP state the peer's socket
    // is in.
    message.request.idiag_states = ~0u;
    // The question is put from the peer's side: its port is the source and the broker's own port
    // the destination. Swapped, the lookup would find the broker's socket and report the
    // launcher's own user for every caller.
    message.request.id.idiag_sport = peer.sin_port;
    message.request.id.idiag_dport = local.sin_port;
    // The no-cookie value tells the kernel to match by addresses and ports alone, since the peer
    // socket's cookie is not known here.
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    auto put = [family](__be32 (&field)[4], in_addr address) {
        if (family == AF_INET) {
            field[0] = address.s_addr;
        } else {
            // Writes the v4-mapped form ::ffff:a.b.c.d. The first two words stay zero from the
            // initialisation of message.
            field[2] = htonl(0xFFFF);
            field[3] = address.s_addr;
        }
    };
    put(message.request.id.idiag_src, peer.sin_addr);
    put(message.request.id.idiag_dst, local.sin_addr);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(nl.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof message))
        return Lookup::unavailable;
    alignas(nlmsghdr) char buffer[8192];
    // This lookup runs on the accept thread, so its wait is bounded; an unanswered question holds
    // up other connections for about half a second at most.
    const auto deadline = Clock::now() + std::chrono::milliseconds(500);
    while (true) {
        if (!wait_for(nl.get(), POLLIN, deadline)) return Lookup::unavailable;
        const ssize_t n = ::recv(nl.get(), buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return Lookup::unavailable;
        int left = static_cast<int>(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            // Only messages that carry the sequence number sent above belong to this question.
            if (h->nlmsg_seq != 1) continue;
            if (h->nlmsg_type == NLMSG_ERROR) {
                const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
                if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return Lookup::unavailable;
                // ENOENT is the kernel's answer that no such socket exists. Any other error means
                // that the lookup itself did not work.
                return error->error == -ENOENT ? Lookup::absent : Lookup::unavailable;
            }
            if (h->nlmsg_type == NLMSG_DONE) return Lookup::absent;
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                return Lookup::unavailable;
            const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            owner = found->idiag_uid;
            return Lookup::found;
        }
    }
}

// The same question put to /proc/net/tcp and tcp6, where sock_diag is missing.
Lookup proc_owner(const sockaddr_in& local, const sockaddr_in& peer, uid_t& owner) {
    auto word = [](std::uint32_t raw) {
        char text[9];
        std::snprintf(text, sizeof text, "%08X", raw);
        return std::string(text);
    };
    auto end_text = [&](const sockaddr_in& end, bool v6) {
        // In tcp6 a v4 peer appears as four words, two zero ones, the ffff marker and the address.
        // The port is printed in host order, so 8080 becomes 1F90.
        std::string address = v6 ? word(0) + word(0) + word(htonl(0xFFFF)) + word(end.sin_addr.s_addr)
                                 : word(end.sin_addr.s_addr);
        char port[6];
        std::snprintf(port, sizeof port, "%04X", ntohs(end.sin_port));
        return address + ":" + port;
    };
    bool read_any = false;
    for (const bool v6 : {false, true}) {
        std::ifstream table(v6 ? "/proc/net/tcp6" : "/proc/net/tcp");
        if (!table) continue;
        read_any = true;
        const std::string own = end_text(peer, v6);
        const std::string other = end_text(local, v6);
        std::string line;
        std::getline(table, line);  // column names
        while (std::getline(table, line)) {
            char slot[16], local_text[64], remote_text[64], state[8], queues[32], timer[32], retransmits[16];
            unsigned long uid = 0;
            // The user id is the eighth column. Each width is one less than its array to leave
            // room for the final zero, and a line that does not yield all eight fields is skipped.
            if (std::sscanf(line.c_str(), "%15s %63s %63s %7s %31s %31s %15s %lu", slot, local_text, remote_text, state,
                            queues, timer, retransmits, &uid) != 8)
                continue;
            if (own == local_text && other == remote_text) {
                owner = static_cast<uid_t>(uid);
                return Lookup::found;
            }
        }
    }
    // One readable table is enough for absent, so a system without tcp6 still gets a definite
    // answer.
    return read_any ? Lookup::absent : Lookup::unavailable;
}

// Only the launcher's own user may take a connection slot: a socket of
// another local account is closed before it can hold one.
bool peer_is_own_user(int connection) {
    // An owner that cannot be determined counts as a foreign one, and the connection is refused.
    const auto owner = loopback_peer_owner(connection);
    return owner && *owner == ::getuid();
}

// Ends a connection the broker does not serve, sending nothing. A close alone
// ends it only with the last copy of the descriptor: a child forked at this
// moment (the game's, until its exec) would keep it open and the caller
// waiting. shutdown acts on the connection itself.
void drop_connection(platform::UniqueFd connection) {
    ::shutdown(connection.get(), SHUT_RDWR);
}

// Held through shared_ptr by the accept loop and by each connection thread, so the context
// outlives the BrokerTask for as long as a connection is still being served. active counts the
// occupied slots.
struct BrokerShared {
    BrokerContext context;
    std::atomic<std::size_t> active{0};
};

void serve_broker_connection(platform::UniqueFd connection, std::shared_ptr<BrokerShared> shared) {
    const auto started = Clock::now();
    std::optional<ProofReply> reply;
    try {
        reply = handle_proof_request(connection.get(), shared->context, started + shared->context.time_limit);
    } catch (...) {
        // An exception leaving a thread function would end the process; here it becomes the same
        // refusal as a failed check.
        reply.reset();
    }
    // The reply may go out after the limit; its writing has a bound of its own.
    (void)write_all(connection.get(), broker_reply(reply), Clock::now() + shared->context.time_limit);
    ::shutdown(connection.get(), SHUT_RDWR);
    // The descriptor is closed before the slot is given back, so a new connection cannot take the
    // slot while this one is still open.
    connection.reset();
    shared->active.fetch_sub(1);
}

void run_broker_accept_loop(platform::UniqueFd listener, platform::UniqueFd wake,
                            std::shared_ptr<BrokerShared> shared) {
    while (true) {
        pollfd fds[2] = {{listener.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
        const int rc = ::poll(fds, 2, -1);
        if (rc < 0 && errno == EINTR) continue;
        // The wake descriptor is tested before the listener, so after a cancel no waiting
        // connection is accepted any more.
        if (rc < 0 || fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) {
            // An error or hang-up on the listener without POLLIN would make poll return at once
            // each time, so the loop ends instead of spinning.
            if (fds[0].revents) return;
            continue;
        }
        platform::UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!connection.valid()) {
            // The client may vanish between poll and accept. On the non-blocking listener that
            // shows as one of these errors and concerns a single connection, so the loop goes on.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        if (!peer_is_own_user(connection.get())) {
            drop_connection(std::move(connection));
            continue;
        }
        std::size_t active = shared->active.load();
        bool permitted = false;
        // A failed exchange loads the current count into active, so the limit is tested again
        // before each new try. With a limit of 2 and one connection open the count goes from 1 to
        // 2; the next caller finds 2 < 2 false and is dropped.
        while (active < shared->context.connections) {
            if (shared->active.compare_exchange_weak(active, active + 1)) {
                permitted = true;
                break;
            }
        }
        if (!permitted) {
            drop_connection(std::move(connection));
            continue;
        }
        try {
            std::thread(serve_broker_connection, std::move(connection), shared).detach();
        } catch (...) {
            // A thread that did not start never reaches its own decrement, so the slot is returned
            // here; otherwise it would stay occupied for good.
            shared->active.fetch_sub(1);
        }
    }
}

}  // namespace

// Every refusal has the same status and body, so the caller cannot tell from the reply which check
// failed.
std::string broker_reply(const std::optional<ProofReply>& reply) {
    std::string status;
    std::string body;
    if (reply) {
        nlohmann::ordered_json object;
        object["signature"] = reply->signature;
        object["ticketId"] = reply->ticket_id;
        // Invalid UTF-8 is replaced instead of throwing. The body is complete before its size is
        // taken, so Content-Length counts exactly the bytes sent.
        body = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        status = "200 OK";
    } else {
        body = R"({"error":"permission_denied"})";
        status = "403 Forbidden";
    }
    return "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n" + body;
}

// Reads and checks one request, cheapest steps first: header, key, body, account, and only then
// the session and the network. All steps share one deadline, and the first one that fails ends the
// request with nothing.
std::optional<ProofReply> handle_proof_request(int fd, const BrokerContext& context, Clock::time_point deadline) {
    std::string buffer;
    std::size_t header_end = std::string::npos;
    while (header_end == std::string::npos) {
        if (!read_more(fd, buffer, deadline)) return std::nullopt;
        // The search covers the whole buffer each time because the blank line may be split between
        // two reads.
        if (buffer.size() >= 4) header_end = buffer.find("\r\n\r\n");
    }
    const std::size_t header_size = header_end + 4;
    const std::string_view head(buffer.data(), header_size);
    static constexpr std::string_view kRequestLine = "POST /proof HTTP/1.1\r\n";
    // 22 is the length of the request line with its line ending. Method, path and version must
    // match exactly, so a query string or HTTP/1.0 is refused.
    if (!is_valid_utf8(head) || head.size() < 22 || !head.starts_with(kRequestLine)) return std::nullopt;

    std::optional<std::uint64_t> length;
    bool authorized = false;
    const std::string expected_authorization = "Bearer " + context.broker_key;
    // Starts after the request line. The header's final blank line comes out as an empty line
    // without a colon and is skipped like any other such line.
    std::size_t line_start = head.find("\r\n") + 2;
    while (line_start < head.size()) {
        std::size_t line_end = head.find("\r\n", line_start);
        if (line_end == std::string_view::npos) line_end = head.size();
        const std::string_view line = head.substr(line_start, line_end - line_start);
        line_start = line_end + 2;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = trim_white_space(line.substr(colon + 1));
        // A repeated header replaces the earlier result, so the last one decides; a malformed
        // second Content-Length leaves no length at all.
        if (equals_ignoring_ascii_case(name, "content-length")) length = parse_length(value);
        else if (equals_ignoring_ascii_case(name, "authorization"))
            authorized = constant_time_equal(value, expected_authorization);
    }
    // Settled before any waiting for the body, so a caller without the key does not hold the slot
    // for it. The length limit also bounds the sum and the buffering below.
    if (!length || *length > kBrokerBodyLimit || !authorized) return std::nullopt;

    // Body bytes that arrived together with the header already count: with a 200-byte header and a
    // length of 150, reading stops once 350 bytes are there. Anything beyond that is ignored.
    while (buffer.size() < header_size + *length)
        if (!read_more(fd, buffer, deadline)) return std::nullopt;
    JsonLimits limits;
    limits.allow_duplicate_keys = true;
    auto parsed = parse_json_strict(std::string_view(buffer).substr(header_size, *length), limits);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const nlohmann::json& body = *parsed;
    // Exactly 64 lower-case hex digits are accepted. A challenge can therefore hold no line feed
    // that would shift the parts of the signed text.
    auto challenge = body.find("challenge");
    if (challenge == body.end() || !challenge->is_string() ||
        !lowercase_hex(challenge->get_ref<const std::string&>(), 64))
        return std::nullopt;
    if (!string_member_is(body, "uuid", context.account_uuid) ||
        !string_member_is(body, "serverId", context.settings.server_id))
        return std::nullopt;

    // The session lock, but never past the deadline.
    std::unique_lock lock(context.session->mutex, std::defer_lock);
    // The lock is tried before the clock is read, so a free mutex is taken at once; a busy one is
    // tried again every 2 ms.
    while (!lock.try_lock()) {
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // A reference into the shared session, not a copy: the lock must stay held until
    // request_ticket returns.
    const std::optional<auth::Session>& held = context.session->session;
    const std::uint64_t now = context.now_ms ? context.now_ms() : auth::system_now_ms();
    auto profile = auth::session_valid(held, now);
    // The launcher may have switched accounts since the broker was started; a proof is given only
    // for the account it was started for.
    if (!profile || profile->uuid != context.account_uuid) return std::nullopt;
    return request_ticket(context, *held, challenge->get<std::string>(), deadline);
}

std::optional<uid_t> loopback_peer_owner(int connection) {
    const auto ends = ends_of(connection);
    if (!ends) return std::nullopt;
    const auto& local = reinterpret_cast<const sockaddr_in&>(ends->local);
    const auto& peer = reinterpret_cast<const sockaddr_in&>(ends->peer);
    uid_t owner = 0;
    bool diag_answered = false;
    // The peer's socket may be a v4 one or a v6 one with a mapped address, so both families are
    // asked before the peer counts as unknown.
    for (const int family : {AF_INET, AF_INET6}) {
        const Lookup lookup = diag_owner(local, peer, family, owner);
        if (lookup == Lookup::found) return owner;
        if (lookup == Lookup::absent) diag_answered = true;
    }
    // The tables are read only if sock_diag answered for neither family. Once it has said that the
    // socket is absent, that answer stands.
    if (!diag_answered && proc_owner(local, peer, owner) == Lookup::found) return owner;
    return std::nullopt;
}

Result<platform::UniqueFd> open_loopback_listener() {
    platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return fail(std::strerror(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port 0 lets the kernel choose a free port; local_address reads the chosen one back from the
    // bound socket.
    address.sin_port = 0;
    if (::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr) != 1) return fail("address");
    // A long queue: connects of other users that wait to be closed must not
    // crowd out the game's own.
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd.get(), SOMAXCONN) != 0)
        return fail(std::strerror(errno));
    return fd;
}

Result<std::string> local_address(int listener) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0 || address.sin_family != AF_INET)
        return fail(std::strerror(errno));
    char text[INET_ADDRSTRLEN] = {};
    if (!::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text)) return fail(std::strerror(errno));
    return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

Result<std::unique_ptr<BrokerTask>> BrokerTask::start(BrokerContext context) {
    auto task = std::make_unique<BrokerTask>();
    task->wake_ = platform::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!task->wake_.valid()) return fail(std::strerror(errno));
    // The loop gets a descriptor of its own for the same eventfd counter. A write to wake_ is seen
    // by its poll, and neither side can close the other's descriptor.
    platform::UniqueFd wake_copy(::fcntl(task->wake_.get(), F_DUPFD_CLOEXEC, 3));
    if (!wake_copy.valid()) return fail(std::strerror(errno));
    // Taken out before the context moves into the shared state. The listener then belongs to the
    // accept loop alone and closes when that ends, even if connection threads still hold the
    // context.
    platform::UniqueFd listener = std::move(context.listener);
    auto shared = std::make_shared<BrokerShared>();
    shared->context = std::move(context);
    try {
        task->thread_ = std::thread(run_broker_accept_loop, std::move(listener), std::move(wake_copy), shared);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    return task;
}

void BrokerTask::cancel() noexcept {
    // After the first call the thread is no longer joinable, so cancelling again, or cancelling a
    // task whose thread never started, does nothing.
    if (!thread_.joinable()) return;
    // An eventfd takes exactly eight bytes. The loop never reads the counter, so the descriptor
    // stays readable and the wake-up cannot be missed, even if it comes before the next poll.
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
    // A thread that joins itself gets an exception, which would end the process in this noexcept
    // function; on its own thread it is detached instead.
    if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
    else thread_.join();
    wake_.reset();
}

}  // namespace qv::launch
