/*
 * Runs the HTTP client against an in-process FakeHttpServer that records requests, counts
 * connections and can stall, cut short or send raw replies. A test typically installs routes,
 * performs requests and compares the client's Response with what the server saw. Together the
 * tests cover the headers sent, how results are classified, streaming into a sink, cancellation
 * and connection reuse. The last test checks the server's own route matching.
 */
#include "support/http_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "fake_http_server.hpp"

namespace {

using namespace std::chrono_literals;
using qv::http::Client;
using qv::http::Failure;
using qv::http::Method;
using qv::http::Request;
using qv::test::FakeHttpServer;
using qv::test::Reply;

// EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and cannot be
// used in a function that returns one.
std::shared_ptr<Client> make_client(qv::http::Options options = {}) {
    auto client = Client::create(std::move(options));
    EXPECT_TRUE(client.ok());
    return client.value();
}

// Only builds the request; nothing is sent until perform, so a test can still change the method,
// headers or limits.
Request get(const FakeHttpServer& server, const std::string& path) {
    Request request;
    request.url = server.base_url() + path;
    return request;
}

// Limits the whole exchange, including the wait for the head; idle below limits a stretch of
// silence instead. Each changes one option and leaves the others at their defaults.
qv::http::Options total(std::chrono::milliseconds limit) {
    qv::http::Options options;
    options.total_timeout = limit;
    return options;
}

qv::http::Options idle(std::chrono::milliseconds limit) {
    qv::http::Options options;
    options.idle_timeout = limit;
    return options;
}

TEST(HttpClient, SendsOnlyTheHeadersItIsGiven) {
    FakeHttpServer server;
    // The method "*" lets this one route answer both the GET and the POST requests below.
    server.route("*", "/echo", Reply::json(200, {{"ok", true}}));
    auto client = make_client();

    auto plain = get(server, "/echo?x=1");
    ASSERT_TRUE(client->perform(plain).ok());

    Request post = get(server, "/echo");
    post.method = Method::Post;
    // The Cyrillic letter takes two bytes in UTF-8, so the text has 9 characters but 10 bytes; it
    // must arrive unchanged.
    post.body = R"({"a":"б"})";
    post.headers = {{"Content-Type", "application/json", false}, {"Authorization", "Bearer t0ken", true}};
    ASSERT_TRUE(client->perform(post).ok());

    Request empty_post = get(server, "/echo");
    empty_post.method = Method::Post;
    ASSERT_TRUE(client->perform(empty_post).ok());

    auto ranged = get(server, "/echo");
    ranged.range_start = 1048576;
    ASSERT_TRUE(client->perform(ranged).ok());

    auto log = server.requests();
    // Stops the test before log is indexed with too few entries.
    ASSERT_EQ(log.size(), 4u);

    EXPECT_EQ(log[0].method, "GET");
    // The target keeps the query as sent, while the path is what remains without it.
    EXPECT_EQ(log[0].target, "/echo?x=1");
    EXPECT_EQ(log[0].path, "/echo");
    EXPECT_EQ(log[0].header("accept"), "*/*");
    // Headers the caller did not ask for must be absent, including ones an HTTP library might add
    // by itself.
    for (const char* absent : {"user-agent", "content-type", "expect", "range", "authorization", "accept-encoding"})
        EXPECT_FALSE(log[0].has_header(absent)) << absent;

    EXPECT_EQ(log[1].method, "POST");
    EXPECT_EQ(log[1].body, R"({"a":"б"})");
    EXPECT_EQ(log[1].header("content-type"), "application/json");
    EXPECT_EQ(log[1].header("authorization"), "Bearer t0ken");
    EXPECT_FALSE(log[1].has_header("expect"));

    EXPECT_EQ(log[2].method, "POST");
    EXPECT_EQ(log[2].body, "");
    // A POST without a body must still declare its length, so the server does not have to guess
    // whether a body follows.
    EXPECT_EQ(log[2].header("content-length"), "0");
    EXPECT_FALSE(log[2].has_header("content-type"));

    // The range is open-ended: from byte 1048576, which is 1 MiB, to the end, as when a partial
    // download is resumed.
    EXPECT_EQ(log[3].header("range"), "bytes=1048576-");
}

TEST(HttpClient, UserAgentOnlyWhenConfigured) {
    FakeHttpServer server;
    server.route("GET", "/", Reply::empty(204));
    qv::http::Options options;
    options.user_agent = "Quorvale/1.2.0-beta.3";
    auto client = make_client(options);
    ASSERT_TRUE(client->perform(get(server, "/")).ok());
    EXPECT_EQ(server.requests().at(0).header("user-agent"), "Quorvale/1.2.0-beta.3");
}

// An interim reply such as 103 comes before the real one. Status and headers must come from the
// last head only, so Link from the first is gone. Values lose their surrounding spaces, names are
// stored in lower case and lookup ignores case.
TEST(HttpClient, ReadsTheFinalHeadAfterInterimOnes) {
    FakeHttpServer server;
    server.route("GET", "/hints",
                 Reply::raw_bytes("HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
                                  "HTTP/1.1 200 OK\r\nX-Thing:  spaced value \r\nContent-Length: 5\r\n\r\nhello"));
    auto response = make_client()->perform(get(server, "/hints"));
    EXPECT_TRUE(response.ok());
    EXPECT_TRUE(response.head_received);
    EXPECT_TRUE(response.body_complete);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "hello");
    EXPECT_EQ(response.header("X-THING"), "spaced value");
    EXPECT_FALSE(response.header("link"));
    for (const auto& [name, value] : response.headers)
        EXPECT_THAT(name, ::testing::Not(::testing::ContainsRegex("[A-Z]")));
}

// One row of the table below: the reply to serve, the client options and body cap to use, then the
// expected result. An empty max_body sets no cap on the request.
struct OutcomeCase {
    const char* name;
    Reply reply;
    qv::http::Options options;
    std::optional<std::uint64_t> max_body;
    Failure failure;
    bool head_received;
    int status;
    bool timed_out;
};

// A failure describes the transfer, not the HTTP status: a complete 500 or an unfollowed 302 is
// still Failure::none. Once a head has arrived its status is kept even if the body then fails;
// without a head the status is 0.
TEST(HttpClient, ClassifiesEveryOutcome) {
    const std::string body(4000, 'x');
    // The stalls of 1500 and 3000 ms are far longer than the 300 ms limits, so the limit ends the
    // request first. The short body declares 4010 bytes but sends 4000 and hangs up, which fails
    // without a timeout. The cap of 100 is tested with a declared length and with a body that ends
    // only when the connection closes; a cap of exactly 4000 lets the 4000 bytes through.
    const std::vector<OutcomeCase> cases = {
        {"complete", Reply::text(200, body), {}, {}, Failure::none, true, 200, false},
        {"server error is still a reply",
         Reply::json(500, {{"message", "m"}}),
         {},
         {},
         Failure::none,
         true,
         500,
         false},
        {"redirect not followed", Reply::redirect("/elsewhere"), {}, {}, Failure::none, true, 302, false},
        {"204 body ignored", Reply::text(204, "ignored"), {}, {}, Failure::none, true, 204, false},
        {"hang-up without reply", Reply::no_reply(), {}, {}, Failure::no_reply, false, 0, false},
        {"silence before head",
         Reply::text(200, body).stalled_before_head(1500ms),
         total(300ms),
         {},
         Failure::no_reply,
         false,
         0,
         true},
        {"silence mid body",
         Reply::text(200, body).stalled_mid_body(1500ms),
         total(300ms),
         {},
         Failure::body_failed,
         true,
         200,
         true},
        {"idle mid body",
         Reply::text(200, body).stalled_mid_body(3000ms),
         idle(300ms),
         {},
         Failure::body_failed,
         true,
         200,
         true},
        {"short body then hang-up",
         Reply::text(200, body).with_declared_length(body.size() + 10),
         {},
         {},
         Failure::body_failed,
         true,
         200,
         false},
        {"declared length over cap", Reply::text(200, body), {}, 100, Failure::too_large, true, 200, false},
        {"close-delimited body over cap",
         Reply::raw_bytes("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body),
         {},
         100,
         Failure::too_large,
         true,
         200,
         false},
        {"body exactly at cap", Reply::text(200, body), {}, body.size(), Failure::none, true, 200, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each row keeps the request count at the end to that row alone.
        FakeHttpServer server;
        server.route("GET", "/r", c.reply);
        // Exists so that a client which followed the redirect would get a reply and be caught by
        // its status and the request count.
        server.route("GET", "/elsewhere", Reply::text(200, "followed"));
        auto request = get(server, "/r");
        request.max_body = c.max_body;
        auto response = make_client(c.options)->perform(request);
        EXPECT_EQ(response.failure, c.failure)
            << qv::http::failure_name(response.failure) << ": " << response.diagnostic;
        EXPECT_EQ(response.head_received, c.head_received);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.timed_out, c.timed_out);
        // A complete body and the absence of a failure must go together in every row.
        EXPECT_EQ(response.body_complete, c.failure == Failure::none);
        if (c.failure == Failure::none && c.status == 200) {
            EXPECT_EQ(response.body, body);
        }
        if (c.status == 204) {
            EXPECT_EQ(response.body, "");
        }
        if (c.status == 302) {
            EXPECT_EQ(response.header("location"), "/elsewhere");
        }
        // The count also covers the failing rows, so a hang-up or timeout must not lead to a
        // silent retry.
        EXPECT_EQ(server.request_count(), 1u) << "exactly one request, no redirect followed";
    }
}

TEST(HttpClient, NoServerMeansNoReply) {
    qv::test::RefusingPort nothing_there;
    Request request;
    request.url = nothing_there.base_url() + "/x";
    request.headers = {{"Authorization", "Bearer secret-token-value", true}};
    auto response = make_client()->perform(request);
    EXPECT_EQ(response.failure, Failure::no_reply);
    EXPECT_FALSE(response.head_received);
    EXPECT_FALSE(response.diagnostic.empty());
    // The diagnostic may end up in output, so it must not contain the value of the Authorization
    // header.
    EXPECT_THAT(response.diagnostic, ::testing::Not(::testing::HasSubstr("secret-token-value")));
}

// Each request is malformed in its own way and must be refused before anything reaches the server.
TEST(HttpClient, RefusesRequestsThatCannotBeSentSafely) {
    FakeHttpServer server;
    server.route("*", "/x", Reply::empty(204));
    auto client = make_client();

    auto injected = get(server, "/x");
    // The line break inside the value would end the Authorization header and add X-Evil as a
    // second one.
    injected.headers = {{"Authorization", "Bearer a\r\nX-Evil: 1", true}};
    auto bad_name = get(server, "/x");
    bad_name.headers = {{"Bad Name", "v", false}};
    auto get_with_body = get(server, "/x");
    get_with_body.body = "{}";
    Request file_url;
    // This names a local file rather than an HTTP server, so the client must refuse the scheme.
    file_url.url = "file:///etc/passwd";

    for (const auto* request : {&injected, &bad_name, &get_with_body, &file_url}) {
        auto response = client->perform(*request);
        EXPECT_EQ(response.failure, Failure::no_reply) << request->url;
        EXPECT_THAT(response.diagnostic, ::testing::Not(::testing::HasSubstr("Evil")));
    }
    // The route would have answered the first three with 204, so a count of 0 shows they were
    // refused on the client's side.
    EXPECT_EQ(server.request_count(), 0u);
}

// A sink that records what it is given and can end the transfer: returning false from either
// callback makes perform report Failure::cancelled. With the default settings it takes the whole
// body.
class Collect : public qv::http::Sink {
public:
    bool stop_at_head = false;
    std::size_t stop_after_bytes = SIZE_MAX;
    int status = 0;
    std::optional<std::string> content_length;
    std::string data;

    bool on_head(int code, const qv::http::Fields& headers) override {
        // Stored before the stop is decided, so a refused reply still shows its status.
        status = code;
        if (auto v = qv::http::find_field(headers, "content-length")) content_length = std::string(*v);
        return !stop_at_head;
    }
    bool on_data(std::string_view bytes) override {
        // Appended before the limit is tested, so the chunk that reaches the limit is kept. With a
        // limit of 1 the first chunk that holds data ends the transfer, whatever its size.
        data.append(bytes);
        return data.size() < stop_after_bytes;
    }
};

TEST(HttpClient, SinkStreamsTheBodyAndCanStopIt) {
    FakeHttpServer server;
    // Large enough to be expected in several chunks, which the stopped transfer below needs to end
    // with less than the whole.
    const std::string body(300000, 'z');
    server.route("GET", "/big", Reply::text(200, body));
    server.route("GET", "/missing", Reply::text(404, "nope"));
    auto client = make_client();

    Collect all;
    auto whole = client->perform(get(server, "/big"), &all);
    EXPECT_TRUE(whole.ok());
    EXPECT_EQ(all.status, 200);
    EXPECT_EQ(all.content_length, std::to_string(body.size()));
    EXPECT_EQ(all.data, body);
    EXPECT_TRUE(whole.body.empty()) << "a sink takes the body";

    Collect refuse;
    refuse.stop_at_head = true;
    // Refusing at the head leaves the 404 in the response but must deliver no body bytes to the
    // sink.
    auto refused = client->perform(get(server, "/missing"), &refuse);
    EXPECT_EQ(refused.failure, Failure::cancelled);
    EXPECT_TRUE(refused.head_received);
    EXPECT_EQ(refused.status, 404);
    EXPECT_TRUE(refuse.data.empty());

    Collect partial;
    partial.stop_after_bytes = 1;
    auto stopped = client->perform(get(server, "/big"), &partial);
    EXPECT_EQ(stopped.failure, Failure::cancelled);
    EXPECT_LT(partial.data.size(), body.size());
}

TEST(HttpClient, CancelCheckStopsAWaitingRequest) {
    FakeHttpServer server;
    server.route("GET", "/slow", Reply::text(200, "late").stalled_before_head(5000ms));
    // Atomic because the canceller thread writes it while the client reads it through the
    // cancelled callback.
    std::atomic<bool> cancel{false};
    auto request = get(server, "/slow");
    request.cancelled = [&] { return cancel.load(); };
    std::thread canceller([&] {
        // Waits until the server has the request, so the cancel falls in the wait for a reply and
        // not before sending. If that wait times out, cancel is set anyway and the test still
        // ends.
        server.wait_for_requests(1, 5000ms);
        cancel = true;
    });
    const auto started = std::chrono::steady_clock::now();
    auto response = make_client()->perform(request);
    // Joined before the checks, because the thread uses server and cancel by reference and must
    // end before they go out of scope.
    canceller.join();
    EXPECT_EQ(response.failure, Failure::cancelled);
    EXPECT_FALSE(response.head_received);
    // The reply is held back for 5000 ms, so returning in under 4000 ms shows that the cancel
    // ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4000ms);
}

TEST(HttpClient, ReusesConnectionsAcrossCallsAndThreads) {
    FakeHttpServer server;
    std::mutex mutex;
    std::condition_variable changed;
    int arrived = 0;
    // Each call reports in and then waits for the other. wait_for releases the mutex meanwhile, so
    // the second handler can enter; if the client ran its calls one after another, the first would
    // give up after five seconds and answer false.
    server.route("GET", "/together", [&](const qv::test::RecordedRequest&) {
        std::unique_lock lock(mutex);
        ++arrived;
        changed.notify_all();
        // Both calls must be in flight at once for this to return true.
        const bool both = changed.wait_for(lock, 5s, [&] { return arrived >= 2; });
        return Reply::json(200, both);
    });
    server.route("GET", "/one", Reply::json(200, 1));
    auto client = make_client();

    EXPECT_TRUE(client->perform(get(server, "/one")).ok());
    EXPECT_TRUE(client->perform(get(server, "/one")).ok());
    // The second call must reuse the connection the first one left open.
    EXPECT_EQ(server.connections_accepted(), 1u);

    qv::http::Response first;
    qv::http::Response second;
    std::thread a([&] { first = client->perform(get(server, "/together")); });
    std::thread b([&] { second = client->perform(get(server, "/together")); });
    // Each thread writes its own response, and both are joined before the responses are read.
    a.join();
    b.join();
    EXPECT_EQ(first.body, "true");
    EXPECT_EQ(second.body, "true");
    // One of the two simultaneous calls takes the open connection and the other needs a new one,
    // so the total rises from 1 to 2.
    EXPECT_EQ(server.connections_accepted(), 2u);

    // Both pooled connections stay usable.
    EXPECT_TRUE(client->perform(get(server, "/one")).ok());
    EXPECT_EQ(server.connections_accepted(), 2u);
}

// An exact path wins over a prefix, and of several matching prefixes the longest wins.
TEST(FakeHttpServer, RoutesExactBeforeLongestPrefix) {
    FakeHttpServer server;
    server.route_prefix("GET", "/a/", Reply::text(200, "prefix a"));
    server.route_prefix("GET", "/a/b/", Reply::text(200, "prefix a/b"));
    server.route("GET", "/a/b/c", Reply::text(200, "exact"));
    server.route("POST", "/a/b/c", Reply::text(200, "post"));
    auto client = make_client();
    struct Case {
        const char* path;
        int status;
        const char* body;
    };
    // /a/b/d matches both prefixes and gets the longer one. The query in the third row contains
    // /a/b/ but takes no part in matching, so the path /a/x falls to the shorter prefix. /a/b/c
    // also has a POST route, which a GET must not reach.
    for (const Case& c : {Case{"/a/b/c", 200, "exact"}, Case{"/a/b/d", 200, "prefix a/b"},
                          Case{"/a/x?q=/a/b/", 200, "prefix a"}, Case{"/b", 404, "not found"}}) {
        auto response = client->perform(get(server, c.path));
        EXPECT_EQ(response.status, c.status) << c.path;
        EXPECT_EQ(response.body, c.body) << c.path;
    }
}

}  // namespace
