/*
 * Talks to a running broker over real loopback connections and compares its replies byte for byte.
 * The fixture starts the broker on a fresh port with a signed-in account and a scripted account
 * service, and the tests send raw HTTP text so that they can break any part of it. A good request
 * makes the broker fetch a ticket from the service and sign it; a refused one gets a single fixed
 * reply. Further tests cover time limits, the number of connections served at once, and
 * connections made by another local user, for which a forked child changes its account. Those last
 * tests need root and are skipped without it.
 */
#include "launch_watch/broker.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <set>
#include <thread>
#include <vector>

#include "launch_fixture.hpp"
#include "support/base64.hpp"
#include "support/crypto.hpp"

namespace qv::launch {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kKey(64, 'b');
const std::string kChallenge = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// Tests compare whole replies with this text, so headers, their order and the body are all fixed.
// The body is 29 bytes long, as Content-Length says.
const std::string kRefusal =
    "HTTP/1.1 403 Forbidden\r\nContent-Type: application/json\r\nContent-Length: 29\r\nConnection: close\r\n"
    "Cache-Control: no-store\r\n\r\n{\"error\":\"permission_denied\"}";

constexpr uid_t kNobody = 65534;

// Connections to the port made and held by another local account (nobody)
// from a forked child, which reports how many connected and how many the
// far side closed without sending a byte.
class OtherUser {
public:
    OtherUser(std::uint16_t port, int count, int family = AF_INET, std::chrono::milliseconds patience = 20s) {
        // One pipe carries the two counts from the child, the other tells the child when it may
        // go. If a pipe cannot be made, the members keep their -1 and connected() shows the
        // failure.
        int report[2], release[2];
        if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) return;
        child_ = ::fork();
        if (child_ == 0) {
            ::close(report[0]);
            ::close(release[1]);
            // The order matters: once setuid has given up root, the process may no longer change
            // its groups. Leaving here closes the child's end of the report pipe, so the parent
            // reads end of file and connected() gives -1.
            if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
            int connected = 0, closed = 0;
            std::vector<int> held;
            for (int i = 0; i < count; ++i) {
                const int fd = ::socket(family, SOCK_STREAM, 0);
                int rc = -1;
                if (family == AF_INET) {
                    sockaddr_in address{};
                    address.sin_family = AF_INET;
                    address.sin_port = htons(port);
                    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
                } else {
                    sockaddr_in6 address{};
                    address.sin6_family = AF_INET6;
                    address.sin6_port = htons(port);
                    ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &address.sin6_addr);
                    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
                }
                if (rc == 0) {
                    ++connected;
                    held.push_back(fd);
                }
            }
            (void)!::write(report[1], &connected, sizeof connected);
            // Connections are examined one after another, each with its own patience. Only a recv
            // of 0 counts, which is an orderly end before any data; a byte, a reset or a timeout
            // does not.
            for (int fd : held) {
                pollfd p{fd, POLLIN, 0};
                char byte;
                if (::poll(&p, 1, static_cast<int>(patience.count())) == 1 && ::recv(fd, &byte, 1, 0) == 0) ++closed;
            }
            (void)!::write(report[1], &closed, sizeof closed);
            // The child now blocks until the parent closes its end of the release pipe, which
            // keeps the held sockets open. _exit then leaves without running the exit handlers
            // inherited from the test program.
            char wait;
            (void)!::read(release[0], &wait, 1);
            ::_exit(0);
        }
        ::close(report[1]);
        ::close(release[0]);
        release_ = release[1];
        report_ = report[0];
        // Blocks until the child has tried all its connections, so a test can rely on them once
        // the constructor returns. The parent has closed its own copy of the write end above;
        // otherwise this read would hang if the child died early.
        if (::read(report_, &connected_, sizeof connected_) != sizeof connected_) connected_ = -1;
    }
    ~OtherUser() {
        if (report_ >= 0) ::close(report_);
        // Closing this end is what lets the child leave, so it has to come before waitpid, which
        // would otherwise wait forever.
        if (release_ >= 0) ::close(release_);
        if (child_ > 0) ::waitpid(child_, nullptr, 0);
    }
    int connected() const { return connected_; }
    // Waits for the child to look at every held connection (20 s at most each:
    // a loaded machine may take seconds to accept them all).
    int closed_silently() const {
        // Call this once only. The child sends a single count and then keeps the pipe open while
        // it waits for release, so a second read would block.
        int closed = -1;
        if (::read(report_, &closed, sizeof closed) != sizeof closed) return -1;
        return closed;
    }

private:
    pid_t child_ = -1;
    int report_ = -1;
    int release_ = -1;
    int connected_ = -1;
};

// Takes a copy of every connection the broker holds open on `port` while it
// runs, as a child forked at that moment (the game's) holds one until its exec.
class DescriptorCopies {
public:
    explicit DescriptorCopies(std::uint16_t port) : port_(port), thread_([this] { run(); }) {}
    ~DescriptorCopies() {
        stop();
        // Safe to walk the vector only after stop() has joined the thread that fills it.
        for (const int fd : copies_) ::close(fd);
    }
    void stop() {
        running_ = false;
        // The check allows a second call: a test may stop the scan early and the destructor calls
        // this again.
        if (thread_.joinable()) thread_.join();
    }

private:
    static constexpr int kFirstCopy = 512;  // above every descriptor scanned
    void run() {
        // Identifies sockets by inode, because descriptor numbers are soon used again for other
        // connections. The copy kept for each one holds its inode in use, so a new socket cannot
        // appear under an old number.
        std::set<ino_t> held;
        while (running_) {
            // The broker runs in this same process, so its accepted sockets are in the table
            // scanned here. There is no pause between rounds, as a refused connection may be open
            // only for a moment.
            for (int fd = 3; fd < 128; ++fd) {
                sockaddr_in local{}, peer{};
                socklen_t size = sizeof local;
                // Skips closed descriptors, files and sockets on other ports. The tests' own
                // client ends are skipped too, since they have the broker's port as their peer and
                // not as their local port.
                if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0 ||
                    local.sin_family != AF_INET || ntohs(local.sin_port) != port_)
                    continue;
                size = sizeof peer;
                if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0) continue;  // the listener
                // Gives the lowest free number from 512 up. Copies therefore lie outside the range
                // scanned above and are not copied again.
                const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, kFirstCopy);
                struct stat status {};
                if (copy < 0) continue;
                if (::fstat(copy, &status) != 0 || !held.insert(status.st_ino).second) {
                    ::close(copy);
                    continue;
                }
                copies_.push_back(copy);
            }
        }
    }
    std::uint16_t port_;
    std::atomic<bool> running_{true};
    std::vector<int> copies_;
    // Declared last on purpose: members are initialised in this order, and the thread uses the
    // others as soon as it starts.
    std::thread thread_;
};

// Whether the peer ends the connection within `limit` without sending anything.
bool closed_silently_within(int fd, std::chrono::milliseconds limit) {
    // A timeout makes poll return 0, and a reset makes recv return -1; both give false, as does
    // any byte received.
    pollfd p{fd, POLLIN, 0};
    char byte;
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1 && ::recv(fd, &byte, 1, 0) == 0;
}

class Broker : public test::SignedInAccount {
protected:
    void SetUp() override {
        // Has to come first: the account id, the service address and the session state used below
        // come from the base fixture.
        test::SignedInAccount::SetUp();
        auto listener = open_loopback_listener();
        ASSERT_TRUE(listener.ok());
        auto address = local_address(listener->get());
        ASSERT_TRUE(address.ok());
        // The port is read while the listener is still here; further down it is moved into the
        // context.
        port = test::port_of(*address);
        BrokerContext context;
        context.listener = std::move(*listener);
        context.broker_key = kKey;
        context.account_uuid = uuid;
        context.settings.server_id = "quorvale-embercrest";
        context.settings.auth_base = server.base_url();
        auto keys = Ed25519KeyPair::generate();
        ASSERT_TRUE(keys.ok());
        // Copied out before the pair is moved away, so that a test can compare it with the key the
        // service was sent.
        public_key = keys->public_key();
        context.keys = std::make_shared<const Ed25519KeyPair>(std::move(*keys));
        context.session = state->session;
        context.client = state->client;
        context.now_ms = state->clock;
        // Kept short so that the tests which wait for the limit take seconds at most.
        context.time_limit = limit;
        auto started = BrokerTask::start(std::move(context));
        ASSERT_TRUE(started.ok());
        task = std::move(*started);
    }

    std::string body(const std::string& challenge, const std::string& id, const std::string& server_id) const {
        return json{{"challenge", challenge}, {"uuid", id}, {"serverId", server_id}}.dump();
    }
    std::string good_body() const { return body(kChallenge, uuid, "quorvale-embercrest"); }
    // Each header line brings its own line end, so the one added here forms the empty line before
    // the body. Nothing is checked, which lets tests pass malformed headers.
    static std::string request(const std::string& payload, const std::string& headers) {
        return "POST /proof HTTP/1.1\r\n" + headers + "\r\n" + payload;
    }
    // The length is a separate argument and need not match the body, so a test can announce a
    // wrong one.
    static std::string standard_headers(std::size_t length, const std::string& authorization = "Bearer " + kKey) {
        return "Host: 127.0.0.1\r\nAuthorization: " + authorization + "\r\nContent-Length: " + std::to_string(length) +
               "\r\n";
    }
    std::string good_request() const { return request(good_body(), standard_headers(good_body().size())); }

    // Reads until the broker closes the connection, so it returns the complete reply, or an empty
    // string if none came. MSG_NOSIGNAL keeps a connection closed early from killing the test
    // program with SIGPIPE.
    std::string exchange(const std::string& bytes) const {
        const int fd = test::connect_loopback(port);
        EXPECT_GE(fd, 0);
        (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        std::string reply = test::read_to_end(fd);
        ::close(fd);
        return reply;
    }

    std::chrono::milliseconds limit = 1500ms;
    std::uint16_t port = 0;
    Ed25519PublicKey public_key{};
    std::unique_ptr<BrokerTask> task;
};

TEST_F(Broker, SignsTheTicketWithTheKeyTheServiceReceived) {
    const std::string reply = exchange(good_request());
    const auto split = reply.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos) << reply;
    const json payload = json::parse(reply.substr(split + 4));
    // The length in the header is checked against the bytes that really follow the empty line.
    EXPECT_EQ(reply.substr(0, split + 4),
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                  std::to_string(reply.size() - split - 4) + "\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n");
    // Compared as text because the parsed object would not show that the signature is written
    // first.
    EXPECT_EQ(reply.substr(split + 4, 14), "{\"signature\":\"");

    const auto tickets = account->launch_tickets();
    ASSERT_EQ(tickets.size(), 1u);
    EXPECT_EQ(payload["ticketId"], tickets[0].id);
    EXPECT_EQ(tickets[0].server_id, "quorvale-embercrest");
    // The 44 bytes decoded below take 15 groups of 4 characters in base64, which makes 60. The
    // first 12 bytes are a fixed header, equal to the 16 characters checked next, and the
    // remaining 32 are the key.
    EXPECT_EQ(tickets[0].public_key.size(), 60u);
    EXPECT_THAT(tickets[0].public_key, testing::StartsWith("MCowBQYDK2VwAyEA"));
    const auto der = base64_decode_strict(tickets[0].public_key);
    ASSERT_TRUE(der && der->size() == 44);
    EXPECT_TRUE(std::equal(public_key.begin(), public_key.end(), der->begin() + 12));

    const std::string signature_text = payload["signature"];
    // An Ed25519 signature has 64 bytes, which is 22 groups of 4 characters in base64, hence 88.
    EXPECT_EQ(signature_text.size(), 88u);
    const auto signature = base64_decode_strict(signature_text);
    ASSERT_TRUE(signature);
    // The signed text is four fields joined by line feeds, with none at the end: ticket id, server
    // id, account id, challenge. Whoever verifies must build exactly these bytes.
    const std::string signed_text = tickets[0].id + "\nquorvale-embercrest\n" + uuid + "\n" + kChallenge;
    // Verified with the key taken from the ticket request, so this proves that the service was
    // given the partner of the signing key.
    EXPECT_TRUE(ed25519_verify(std::span<const std::uint8_t>(der->data() + 12, 32), signed_text, *signature));

    const auto calls = account->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].path, "/launch/tickets");
    EXPECT_EQ(calls[0].bearer, state->session->session->accessToken);
    // The session lock must not stay held once a reply has gone out.
    EXPECT_TRUE(lock_free());
}

TEST_F(Broker, AcceptsTheAllowedSpellings) {
    const std::string b = good_body();
    const std::string n = std::to_string(b.size());
    // Trailing spaces are still valid JSON and bring the body to exactly 2048 bytes, the largest
    // length accepted. The refusal test below sends 2049.
    const std::string padded = b + std::string(2048 - b.size(), ' ');
    // For the plus sign, rfind picks the last 0 of the headers, which is the announced length, and
    // replaces it with a plus and the real number. The white space row surrounds the key with a
    // no-break space and an ideographic space as well as a tab, so trimming is not limited to
    // ASCII.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"header names in any case", request(b, "AUTHORIZATION: Bearer " + kKey + "\r\ncOnTeNt-LeNgTh: " + n + "\r\n")},
        {"plus sign", request(b, standard_headers(0).replace(standard_headers(0).rfind('0'), 1, "+" + n))},
        {"white space around values",
         request(b, "Authorization: \t\xC2\xA0" "Bearer " + kKey + "\xE3\x80\x80 \r\nContent-Length:   " + n + "\r\n")},
        {"last content-length counts", request(b, "Content-Length: x\r\n" + standard_headers(b.size()))},
        {"body of 2048 bytes", request(padded, standard_headers(2048))},
        {"bytes after the body ignored", request(b + "junk", standard_headers(b.size()))},
        {"other keys ignored", request(json{{"challenge", kChallenge}, {"uuid", uuid}, {"serverId", "quorvale-embercrest"}, {"x", 1}}.dump(),
                                       standard_headers(json{{"challenge", kChallenge}, {"uuid", uuid}, {"serverId", "quorvale-embercrest"}, {"x", 1}}.dump().size()))},
    };
    for (const auto& [what, bytes] : cases) EXPECT_THAT(exchange(bytes), testing::StartsWith("HTTP/1.1 200 OK")) << what;
}

TEST_F(Broker, RefusesEveryFaultAlike) {
    const std::string b = good_body();
    const std::string h = standard_headers(b.size());
    // Announces the true length, so that in these rows the fault lies in the body alone.
    auto with_body = [&](const std::string& payload) { return request(payload, standard_headers(payload.size())); };
    std::string upper = kChallenge;
    // Position 0 held a digit and position 10 a lower-case a. Both are still hex digits
    // afterwards, so only the letter case can be the reason for refusal.
    upper[0] = 'A';
    upper[10] = 'A';
    std::string upper_uuid = uuid;
    for (auto& c : upper_uuid) c = static_cast<char>(std::toupper(c));
    std::string no_hyphens;
    for (char c : uuid)
        if (c != '-') no_hyphens += c;
    // Nearly all rows start from the valid headers and body above and change one thing. For
    // repeated headers the last one counts, so a bad line added after a good one is refused. In
    // the final row 7992 x's leave the headers just under 8192 bytes, and the body with 400 more
    // spaces takes the total past it.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"lower-case method", "post /proof HTTP/1.1\r\n" + h + "\r\n" + b},
        {"trailing slash", "POST /proof/ HTTP/1.1\r\n" + h + "\r\n" + b},
        {"query", "POST /proof?x=1 HTTP/1.1\r\n" + h + "\r\n" + b},
        {"HTTP/1.0", "POST /proof HTTP/1.0\r\n" + h + "\r\n" + b},
        {"GET", "GET /proof HTTP/1.1\r\n" + h + "\r\n" + b},
        {"no headers", "POST /proof HTTP/1.1\r\n\r\n" + b},
        {"not UTF-8", request(b, "X: \xFF\r\n" + h)},
        {"no content-length", request(b, "Authorization: Bearer " + kKey + "\r\n")},
        {"negative length", request(b, "Authorization: Bearer " + kKey + "\r\nContent-Length: -1\r\n")},
        {"length with letters", request(b, "Authorization: Bearer " + kKey + "\r\nContent-Length: 12a\r\n")},
        {"length overflows", request(b, "Authorization: Bearer " + kKey + "\r\nContent-Length: 99999999999999999999999\r\n")},
        {"length 2049", request(b + std::string(2049 - b.size(), ' '), standard_headers(2049))},
        {"last length invalid", request(b, h + "Content-Length: x\r\n")},
        {"space before the colon", request(b, "Authorization: Bearer " + kKey + "\r\nContent-Length : " + std::to_string(b.size()) + "\r\n")},
        {"no authorization", request(b, "Content-Length: " + std::to_string(b.size()) + "\r\n")},
        {"wrong key", request(b, standard_headers(b.size(), "Bearer " + std::string(64, 'c')))},
        {"lower-case bearer", request(b, standard_headers(b.size(), "bearer " + kKey))},
        {"two spaces", request(b, standard_headers(b.size(), "Bearer  " + kKey))},
        {"last authorization wrong", request(b, h + "Authorization: Bearer x\r\n")},
        {"body an array", with_body("[1]")},
        {"body with trailing junk", with_body(b + "x")},
        {"challenge upper case", with_body(body(upper, uuid, "quorvale-embercrest"))},
        {"challenge of 63", with_body(body(kChallenge.substr(1), uuid, "quorvale-embercrest"))},
        {"challenge of 65", with_body(body(kChallenge + "a", uuid, "quorvale-embercrest"))},
        {"challenge a number", with_body(json{{"challenge", 5}, {"uuid", uuid}, {"serverId", "quorvale-embercrest"}}.dump())},
        {"uuid in upper case", with_body(body(kChallenge, upper_uuid, "quorvale-embercrest"))},
        {"uuid without hyphens", with_body(body(kChallenge, no_hyphens, "quorvale-embercrest"))},
        {"other server", with_body(body(kChallenge, uuid, "quorvale-other"))},
        {"headers past 8192", request(b, "X: " + std::string(8200, 'x') + "\r\n" + h)},
        {"headers and body past 8192", request(b, "X: " + std::string(8192 - 200, 'x') + "\r\n" + standard_headers(b.size()) ) + std::string(400, ' ')},
    };
    // The replies must be identical, so a caller cannot tell from them which check failed.
    for (const auto& [what, bytes] : cases) EXPECT_EQ(exchange(bytes), kRefusal) << what;
    // All of these are turned down before the account service is asked for a ticket.
    EXPECT_TRUE(account->launch_tickets().empty());
}

TEST_F(Broker, RefusesWithoutAFittingSessionOrTicket) {
    const std::string r = good_request();
    state->session->session.reset();
    EXPECT_EQ(exchange(r), kRefusal) << "signed out";
    const auth::Session held = hold();
    // The clock is set to the very moment of expiry, which already counts as expired.
    now->store(held.expiresAt);
    EXPECT_EQ(exchange(r), kRefusal) << "expired";
    // Put back so that the next refusal is due to the account id and not to the clock.
    now->store(kNow);
    state->session->session->profile.uuid = "00000000-0000-0000-0000-000000000000";
    EXPECT_EQ(exchange(r), kRefusal) << "another account";
    // Restores a matching session; otherwise the cases below would be refused before the service's
    // reply is looked at.
    hold();
    // An error status, a body that is not JSON, an id of the wrong type and a body that is not an
    // object.
    for (auto reply : {test::Reply::json(500, {{"message", "x"}}), test::Reply::text(200, "not json"),
                       test::Reply::json(200, {{"ticketId", 5}}), test::Reply::json(200, json::array())}) {
        account->script("POST", "/launch/tickets", reply);
        EXPECT_EQ(exchange(r), kRefusal) << reply.body;
    }
    // Replies past their bounds: the whole reply, or an id longer than the game takes.
    for (auto reply : {test::Reply::json(200, {{"ticketId", "t"}, {"padding", std::string(kTicketReplyLimit, 'p')}}),
                       test::Reply::json(200, {{"ticketId", std::string(kTicketIdLimit + 1, 't')}}),
                       test::Reply::json(200, {{"ticketId", "t"}}).with_declared_length(50u << 20)}) {
        // The third reply is tiny but declares 50 << 20, that is 52,428,800 bytes, and is refused
        // as well.
        account->script("POST", "/launch/tickets", reply);
        EXPECT_EQ(exchange(r), kRefusal) << reply.body.size();
    }
    // An id of exactly the limit passes, while one character more was refused above.
    account->script("POST", "/launch/tickets", test::Reply::json(200, {{"ticketId", std::string(kTicketIdLimit, 't')}}));
    EXPECT_THAT(exchange(r), testing::EndsWith(",\"ticketId\":\"" + std::string(kTicketIdLimit, 't') + "\"}"));
    account->script("POST", "/launch/tickets", test::Reply::json(200, {{"ticketId", ""}}));
    // An empty id is still a string and is passed on as it came.
    const std::string empty_ticket = exchange(r);
    EXPECT_THAT(empty_ticket, testing::EndsWith(",\"ticketId\":\"\"}"));
    EXPECT_TRUE(lock_free());
}

TEST_F(Broker, TimeLimitCoversReadingTheLockAndTheTicket) {
    // Uses the steady clock, so a change of the system time cannot disturb the measurement.
    const auto timed = [&](const std::string& bytes) {
        const auto start = std::chrono::steady_clock::now();
        const std::string reply = exchange(bytes);
        return std::make_pair(reply, std::chrono::steady_clock::now() - start);
    };
    const std::string r = good_request();
    // A body shorter than announced.
    auto [short_reply, short_time] = timed(r.substr(0, r.size() - 5));
    EXPECT_EQ(short_reply, kRefusal);
    // The missing 5 bytes must be waited for, not refused at once; 50 ms allows for rounding. The
    // 2 s on the upper side allow for a loaded machine.
    EXPECT_GE(short_time, limit - 50ms);
    EXPECT_LT(short_time, limit + 2s);

    // The session lock held elsewhere past the limit: refused, and the broker
    // never takes it afterwards.
    {
        // Held in a scope of its own, so the lock is released before lock_free() looks at it.
        std::unique_lock held(state->session->mutex);
        auto [reply, took] = timed(r);
        EXPECT_EQ(reply, kRefusal);
        EXPECT_LT(took, limit + 2s);
    }
    EXPECT_TRUE(lock_free());

    // A ticket service slower than the limit: refused at the limit with the lock free.
    account->set_delay("/launch/tickets", 5s);
    auto [slow_reply, slow_time] = timed(r);
    EXPECT_EQ(slow_reply, kRefusal);
    // The service answers after 5 s, while 1.5 s plus 2 s of slack is 3.5 s. A broker that waited
    // for the ticket would miss this bound.
    EXPECT_LT(slow_time, limit + 2s);
    EXPECT_TRUE(lock_free());
}

TEST(BrokerPeer, OwnerOfTheConnectingSocket) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    for (const int family : {AF_INET, AF_INET6}) {
        auto listener = open_loopback_listener();
        ASSERT_TRUE(listener.ok());
        const std::uint16_t port = test::port_of(*local_address(listener->get()));
        // Polls for up to 5 s first, so a connection that never arrives is reported as a failed
        // check.
        auto accept_one = [&] {
            pollfd p{listener->get(), POLLIN, 0};
            EXPECT_EQ(::poll(&p, 1, 5000), 1);
            return platform::UniqueFd(::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC));
        };
        {
            OtherUser other(port, 1, family);
            ASSERT_EQ(other.connected(), 1) << family;
            // The child is still holding its end while the owner is looked up. The scope then ends
            // the child, leaving the listener to our own connection.
            const platform::UniqueFd theirs = accept_one();
            EXPECT_EQ(loopback_peer_owner(theirs.get()), std::optional<uid_t>(kNobody)) << family;
        }
        const int own = test::connect_loopback(port);
        const platform::UniqueFd ours = accept_one();
        EXPECT_EQ(loopback_peer_owner(ours.get()), std::optional<uid_t>(::getuid()));
        ::close(own);
    }
}

TEST_F(Broker, AnotherUserCannotTakeTheSlots) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    // Twice the slots, held open by another account: each is closed at once
    // without a reply, and the game's requests, several at a time, still pass.
    OtherUser v4(port, 8, AF_INET);
    // This child is forked while v4's release pipe is open and inherits a copy of it. v4's child
    // therefore sees the pipe close only after this one has gone, which works because v6, declared
    // later, is destroyed first.
    OtherUser v6(port, 8, AF_INET6);
    EXPECT_EQ(v4.connected(), 8);
    EXPECT_EQ(v6.connected(), 8);
    std::vector<std::thread> clients;
    // Sized before the threads start; each thread writes only its own element, so no lock is
    // needed.
    std::vector<std::string> replies(4);
    for (std::size_t i = 0; i < replies.size(); ++i)
        clients.emplace_back([&, i] { replies[i] = exchange(good_request()); });
    for (auto& client : clients) client.join();
    for (const auto& reply : replies) EXPECT_THAT(reply, testing::StartsWith("HTTP/1.1 200 OK"));
    // Read after the requests, so the other user's connections were still held by the child while
    // ours were being answered.
    EXPECT_EQ(v4.closed_silently(), 8);
    EXPECT_EQ(v6.closed_silently(), 8);
}

TEST_F(Broker, UnservedConnectionsEndWhileTheirDescriptorIsCopied) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    // The game is forked while the broker runs; until its exec the child holds
    // a copy of any connection the broker is just dropping. Another user's
    // connections and ours beyond the fourth must end all the same, at once.
    std::vector<int> idle;
    // These send nothing and so occupy all four places until the time limit of 1.5 s.
    for (int i = 0; i < 4; ++i) idle.push_back(test::connect_loopback(port));
    std::this_thread::sleep_for(200ms);  // all four are being served
    // A TCP connection does not end through close() while another descriptor still refers to it;
    // it has to be shut down. With these copies in place, a broker that merely closed its
    // descriptor would leave the client waiting.
    DescriptorCopies copies(port);
    OtherUser other(port, 24, AF_INET, 5s);
    std::vector<int> beyond;
    for (int i = 0; i < 8; ++i) beyond.push_back(test::connect_loopback(port));
    std::this_thread::sleep_for(100ms);
    // Ends the scan but keeps the copies open until the end of the test, so the checks below run
    // while they still exist.
    copies.stop();
    EXPECT_EQ(other.connected(), 24);
    int ended = 0;
    for (int fd : beyond) {
        ended += closed_silently_within(fd, 1000ms) ? 1 : 0;
        ::close(fd);
    }
    EXPECT_EQ(ended, 8) << "of our own connections beyond the fourth";
    EXPECT_EQ(other.closed_silently(), 24) << "of the other user's";
    for (int fd : idle) ::close(fd);
}

TEST_F(Broker, FifthConnectionIsClosedWithoutReplyAndCancelStopsListening) {
    std::vector<int> idle;
    for (int i = 0; i < 4; ++i) idle.push_back(test::connect_loopback(port));
    std::this_thread::sleep_for(200ms);  // all four are being served
    const int fifth = test::connect_loopback(port);
    // A complete, valid request follows, so the missing reply can only be due to the connection
    // being one too many.
    ASSERT_GE(fifth, 0);
    (void)::send(fifth, good_request().data(), good_request().size(), MSG_NOSIGNAL);
    // The wait of 1000 ms, added to the 200 ms above, stays below the 1.5 s limit, so the four
    // places are still taken during this check.
    EXPECT_EQ(test::read_to_end(fifth, 1000ms), "");
    ::close(fifth);
    for (int fd : idle) {
        // Connections that were given a place get the normal refusal when their time runs out,
        // unlike the fifth, which gets no bytes.
        EXPECT_EQ(test::read_to_end(fd), kRefusal);
        ::close(fd);
    }
    // With the permits back a request is served again.
    EXPECT_THAT(exchange(good_request()), testing::StartsWith("HTTP/1.1 200 OK"));

    task->cancel();
    // Connecting must fail as soon as cancel() returns, so the port has to be closed by then and
    // not some time later.
    EXPECT_EQ(test::connect_loopback(port), -1);
}

}  // namespace
}  // namespace qv::launch
