/*
 * Runs the account-service request functions against a fake HTTP server and checks what each kind
 * of reply, or the lack of one, turns into. send_service_request keeps the code, status and text
 * of a failure, while service_request passes on the text alone, so the main table sends every case
 * through both. The fixture starts a server and builds an AuthState from its base URL; later tests
 * look at the bytes sent, connection reuse, parallel calls and the absence of retries. The last
 * test sends nothing and checks the defaults of a fresh AuthState.
 */
#include "auth/service_request.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "auth/auth_state.hpp"
#include "fake_http_server.hpp"

namespace {

using namespace std::chrono_literals;
using qv::auth::AuthState;
using qv::http::Method;
using qv::test::FakeHttpServer;
using qv::test::RecordedRequest;
using qv::test::Reply;
using Json = nlohmann::json;
using Code = qv::ErrorCode;

// The expected texts come from the constants of the code under test, so rewording a message does
// not break these tests; they check which message is chosen. They are copied into std::string to
// be passed on as the text of a Case.
const std::string kUnavailable(qv::auth::kServiceUnavailableText);
const std::string kBadReply(qv::auth::kBadReplyText);
const std::string kFailed(qv::auth::kServiceFailedText);
// Callers pass only the part after this prefix: "/case" reaches the server as
// "/api/launcher/v1/case", so routes and recorded targets need the prefix and the calls do not.
const std::string kRoot = "/api/launcher/v1";

// The real time-out is 12 s; the stall cases only need it shorter than the stall.
constexpr auto kTestTimeout = 300ms;

// Uses EXPECT rather than ASSERT because the fatal gtest macros only compile in functions that
// return void.
std::shared_ptr<AuthState> state_for(const std::string& base) {
    auto state = AuthState::create(base, kTestTimeout);
    EXPECT_TRUE(state.ok());
    return state.value();
}

class ServiceRequestTest : public ::testing::Test {
protected:
    // Must stay declared before the state: members are initialised in declaration order, and the
    // state's initialiser already asks the server for its base URL.
    FakeHttpServer server;
    std::shared_ptr<AuthState> state = state_for(server.base_url());
};

// One reply and what both request functions must make of it. When value is set the case is a
// success, and code, status and text are not looked at.
struct Case {
    const char* name;
    Reply reply;
    // Success: the value. Failure: code, status and text.
    std::optional<Json> value;
    Code code = Code::failed;
    std::uint16_t status = 0;
    std::string text;
};

// A JSON null is still a value here: passing nullptr gives an engaged optional that holds null,
// which is how the 204 cases differ from a failure.
Case success(const char* name, Reply reply, Json value) {
    return {name, std::move(reply), std::move(value), Code::failed, 0, ""};
}

// The empty optional is what marks the case as a failure in the loop below.
Case failure(const char* name, Reply reply, Code code, std::uint16_t status, std::string text) {
    return {name, std::move(reply), std::nullopt, code, status, std::move(text)};
}

TEST_F(ServiceRequestTest, TurnsEveryReplyIntoAValueOrTheUsersMessage) {
    // Complete, this is a valid object with a usable message and over 2000 bytes long. The stalled
    // and cut cases expect kBadReply instead of that message, which shows that a partly received
    // body is not used.
    const std::string body = R"({"message":"долгий ответ","padding":")" + std::string(2000, 'p') + "\"}";
    // A 204 gives null whatever its body says; other successes need exactly one JSON value and
    // nothing after it. In the NUL case the length 12 is 7 bytes of JSON, the NUL and 4 bytes of
    // junk; without it the literal would end at the NUL. For errors, 401 and 403 give refused and
    // other statuses rejected. The text is the message if it is a string, even an empty one,
    // kFailed for JSON without such a message, and kBadReply if the body does not parse.
    const std::vector<Case> cases = {
        success("204 with a body", Reply::text(204, "not json at all"), nullptr),
        success("204 without a body", Reply::empty(204), nullptr),
        success("200 array", Reply::text(200, R"([1,"два",null])"), Json::array({1, "два", nullptr})),
        success("200 bare number", Reply::text(200, "42"), 42),
        success("200 string", Reply::text(200, R"("текст")"), "текст"),
        success("200 null", Reply::text(200, "null"), nullptr),
        success("201 object", Reply::json(201, {{"a", 1}}), Json{{"a", 1}}),
        failure("200 empty body", Reply::empty(200), Code::rejected, 200, kBadReply),
        failure("200 not JSON", Reply::text(200, "<html>ok</html>"), Code::rejected, 200, kBadReply),
        failure("200 two JSON values", Reply::text(200, R"({"a":1} {"b":2})"), Code::rejected, 200, kBadReply),
        failure("200 byte order mark", Reply::text(200, "\xEF\xBB\xBF{\"a\":1}"), Code::rejected, 200, kBadReply),
        failure("200 bytes behind a NUL", Reply::text(200, std::string("{\"a\":1}\0junk", 12)), Code::rejected, 200,
                kBadReply),
        failure("200 nested past any sane depth", Reply::text(200, std::string(100000, '[') + std::string(100000, ']')),
                Code::rejected, 200, kBadReply),
        failure("500 string message", Reply::json(500, {{"message", "Сервер на обслуживании \"до утра\""}}),
                Code::rejected, 500, "Сервер на обслуживании \"до утра\""),
        failure("404 numeric message", Reply::json(404, {{"message", 5}}), Code::rejected, 404, kFailed),
        failure("404 object without message", Reply::json(404, {{"error", "missing"}}), Code::rejected, 404, kFailed),
        failure("404 array", Reply::json(404, Json::array({Json{{"message", "inner"}}})), Code::rejected, 404, kFailed),
        failure("400 empty message", Reply::json(400, {{"message", ""}}), Code::rejected, 400, ""),
        failure("400 repeated message key", Reply::text(400, R"({"message":"first","message":"second"})"),
                Code::rejected, 400, "second"),
        failure("401 not JSON", Reply::text(401, "Unauthorized"), Code::refused, 401, kBadReply),
        failure("403 with a message", Reply::json(403, {{"message", "Доступ закрыт"}}), Code::refused, 403,
                "Доступ закрыт"),
        failure("302 not followed", Reply::redirect(kRoot + "/elsewhere"), Code::rejected, 302, kBadReply),
        failure("307 with a JSON message", Reply::json(307, {{"message", "moved"}}).with_header("Location", "/x"),
                Code::rejected, 307, "moved"),
        failure("no reply before the time-out", Reply::json(200, {{"a", 1}}).stalled_before_head(1500ms),
                Code::unreachable, 0, kUnavailable),
        failure("body stalls past the time-out", Reply::text(200, body).stalled_mid_body(1500ms), Code::rejected, 200,
                kBadReply),
        failure("error body stalls past the time-out", Reply::text(401, body).stalled_mid_body(1500ms), Code::refused,
                401, kBadReply),
        failure("body shorter than announced", Reply::text(500, body).with_declared_length(body.size() + 50),
                Code::rejected, 500, kBadReply),
        failure("hang-up without a reply", Reply::no_reply(), Code::unreachable, 0, kUnavailable),
    };
    // The redirect target answers with success on purpose: if the 302 were followed, the case
    // would yield {"followed":true} instead of a failure and could not pass by accident.
    server.route("GET", kRoot + "/elsewhere", Reply::json(200, {{"followed", true}}));

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one path, so the loop relies on a new route replacing the one registered
        // before it.
        server.route("GET", kRoot + "/case", c.reply);
        // Reset per case, so that the count at the end of the loop covers only the two calls
        // below.
        server.clear_requests();

        auto result = qv::auth::send_service_request(*state, Method::Get, "/case");
        auto reduced = qv::auth::service_request(*state, Method::Get, "/case");
        // Fatal on purpose, since the branches below read value() or the failure and need the
        // outcome to be of the expected kind. A mismatch therefore also ends the remaining cases.
        ASSERT_EQ(result.ok(), c.value.has_value()) << (result.ok() ? result.value().dump() : result.error());
        ASSERT_EQ(reduced.ok(), c.value.has_value());
        if (c.value) {
            EXPECT_EQ(result.value(), *c.value);
            EXPECT_EQ(reduced.value(), *c.value);
        } else {
            EXPECT_EQ(result.code(), c.code);
            // Status 0 means that no reply head arrived. Once the head is in, its status survives
            // a stalled body: the table expects 200 and 401 there, not 0.
            EXPECT_EQ(result.failure().status, c.status);
            EXPECT_EQ(result.error(), c.text);
            EXPECT_EQ(reduced.error(), c.text);
            // Reduced to the text: nothing downstream can act on the status.
            EXPECT_EQ(reduced.code(), Code::failed);
            EXPECT_EQ(reduced.failure().status, 0);
        }
        // Exactly one request each, never retried, never redirected.
        EXPECT_EQ(server.request_count(), 2u);
    }
}

// Works without the fixture because no server may answer. GET and POST must fail alike, even with
// a body and a token supplied.
TEST(ServiceRequest, NoServiceAtAllIsTransport) {
    qv::test::RefusingPort nothing_there;
    auto state = state_for(nothing_there.base_url());
    for (auto method : {Method::Get, Method::Post}) {
        auto result = qv::auth::send_service_request(*state, method, "/configuration", Json::object(), "token");
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.code(), Code::unreachable);
        EXPECT_EQ(result.failure().status, 0);
        EXPECT_EQ(result.error(), kUnavailable);
    }
}

TEST_F(ServiceRequestTest, SendsHeadersAndBodyOnlyWhenGiven) {
    // The "*" lets one route serve both the GET and the POST below.
    server.route("*", kRoot + "/sessions/refresh", Reply::json(200, {{"ok", true}}));

    ASSERT_TRUE(qv::auth::service_request(*state, Method::Get, "/sessions/refresh").ok());
    // nlohmann::json reads {1, 2} as an array because its elements are not key and value pairs
    // starting with a string.
    ASSERT_TRUE(qv::auth::service_request(*state, Method::Post, "/sessions/refresh",
                                          Json{{"refreshToken", "r-1"}, {"list", {1, 2}}, {"имя", "значение"}},
                                          std::string("access-token-1"))
                    .ok());

    auto log = server.requests();
    // Fatal because log[0] and log[1] are read next. The calls ran one after the other, so the
    // entries are in call order.
    ASSERT_EQ(log.size(), 2u);
    const auto& bare = log[0];
    EXPECT_EQ(bare.method, "GET");
    EXPECT_EQ(bare.target, kRoot + "/sessions/refresh");
    EXPECT_EQ(bare.body, "");
    // A request without a body must not announce one either, not even with a content-length of 0.
    for (const char* absent : {"authorization", "content-type", "content-length", "user-agent"})
        EXPECT_FALSE(bare.has_header(absent)) << absent;
    EXPECT_EQ(bare.header("accept"), "*/*");

    const auto& full = log[1];
    EXPECT_EQ(full.method, "POST");
    EXPECT_EQ(full.target, kRoot + "/sessions/refresh");
    EXPECT_EQ(full.body, R"({"list":[1,2],"refreshToken":"r-1","имя":"значение"})");
    EXPECT_EQ(full.header("content-type"), "application/json");
    // The caller hands over the bare token; the "Bearer " prefix is added by the code under test.
    EXPECT_EQ(full.header("authorization"), "Bearer access-token-1");
    EXPECT_FALSE(full.has_header("user-agent"));
}

TEST_F(ServiceRequestTest, ServiceRequestKeepsOnlyTheMessage) {
    server.route("POST", kRoot + "/sessions/login", Reply::json(401, {{"message", "Неверный логин или пароль"}}));
    auto result = qv::auth::service_request(*state, Method::Post, "/sessions/login", Json{{"login", "a"}});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Неверный логин или пароль");
}

// CR LF ends a header line, so this token would turn into two headers. The call has to fail the
// way an unreachable service does.
TEST_F(ServiceRequestTest, TokenThatWouldSplitTheHeaderIsNeverSent) {
    server.route("GET", kRoot + "/profile", Reply::json(200, {{"ok", true}}));
    auto result = qv::auth::send_service_request(*state, Method::Get, "/profile", std::nullopt,
                                                 std::string("token\r\nX-Injected: 1"));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.code(), Code::unreachable);
    EXPECT_EQ(result.error(), kUnavailable);
    // This is what shows that the request was given up before sending; the code and text alone
    // would look the same after a lost connection.
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(ServiceRequestTest, ReusesOneConnectionAndServesThreadsAtOnce) {
    // The handler captures these three by reference, so they must live until both lookups are
    // answered; the joins below see to that.
    std::mutex mutex;
    std::condition_variable changed;
    int waiting = 0;
    server.route("GET", kRoot + "/configuration", Reply::json(200, {{"launcherProtocol", 1}}));
    // Holds each lookup until two are inside at once. If the client sent them one by one, the
    // first would wait alone, time out and answer "together": false.
    server.route("POST", kRoot + "/accounts/lookup", [&](const RecordedRequest& request) {
        std::unique_lock lock(mutex);
        ++waiting;
        changed.notify_all();
        // Bounded, so that calls made one at a time end in a failed check and not in a hanging
        // test. The second arrival finds waiting at 2 and passes without waiting.
        const bool together = changed.wait_for(lock, 5s, [&] { return waiting >= 2; });
        return Reply::json(200, {{"login", request.json().value("login", "")}, {"together", together}});
    });

    // A long time-out here: the two lookups wait for each other on the server.
    auto slow_state = AuthState::create(server.base_url());
    ASSERT_TRUE(slow_state.ok());
    const AuthState& shared = *slow_state.value();

    ASSERT_TRUE(qv::auth::service_request(shared, Method::Get, "/configuration").ok());
    ASSERT_TRUE(qv::auth::service_request(shared, Method::Get, "/configuration").ok());
    // Checked before the threads start, because two lookups in flight at once need a second
    // connection. The fixture's own state has sent nothing, so it adds none.
    EXPECT_EQ(server.connections_accepted(), 1u);

    // Starts as a failure, so a thread that never stored its result would be noticed below. Each
    // thread writes only its own variable, and both are read after the joins.
    qv::Result<Json> first = qv::fail("not run");
    qv::Result<Json> second = qv::fail("not run");
    std::thread a([&] {
        first = qv::auth::service_request(shared, Method::Post, "/accounts/lookup", Json{{"login", "a"}});
    });
    std::thread b([&] {
        second = qv::auth::service_request(shared, Method::Post, "/accounts/lookup", Json{{"login", "b"}});
    });
    a.join();
    b.join();
    ASSERT_TRUE(first.ok()) << first.error();
    ASSERT_TRUE(second.ok()) << second.error();
    // The login shows that the two replies were not swapped between threads. The extra parentheses
    // keep the commas in the braces from splitting the macro's arguments.
    EXPECT_EQ(first.value(), (Json{{"login", "a"}, {"together", true}}));
    EXPECT_EQ(second.value(), (Json{{"login", "b"}, {"together", true}}));
}

TEST_F(ServiceRequestTest, ChangeIsSentOnceWhenAPooledConnectionDies) {
    server.route("GET", kRoot + "/configuration", Reply::json(200, {{"launcherProtocol", 1}}));
    server.route("POST", kRoot + "/account/password", Reply::no_reply());
    // Leaves an open connection behind for the POST to pick up; the case of interest is a reused
    // connection that breaks.
    ASSERT_TRUE(qv::auth::service_request(*state, Method::Get, "/configuration").ok());
    server.clear_requests();

    // The service reads the request and hangs up: the change may have happened, so it is not sent again.
    auto result = qv::auth::send_service_request(*state, Method::Post, "/account/password",
                                                 Json{{"currentPassword", "a"}, {"newPassword", "b"}});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.code(), Code::unreachable);
    // Checks both sides: the change did reach the service, and it was not repeated.
    EXPECT_EQ(server.request_count(), 1u);
}

TEST(AuthStateTest, StartsSignedOutWithTheAccountClient) {
    auto created = AuthState::create();
    ASSERT_TRUE(created.ok());
    const auto& state = *created.value();
    EXPECT_EQ(state.base_address(), qv::settings::account_service_base());
    EXPECT_EQ(state.service_root(), std::string(qv::settings::account_service_base()) + "/api/launcher/v1");
    EXPECT_FALSE(state.launcher_checked.load());
    // Fatal, as are the checks on session and client, because the pointer is dereferenced right
    // after.
    ASSERT_TRUE(state.game_running);
    EXPECT_FALSE(state.game_running->load());
    ASSERT_TRUE(state.session);
    EXPECT_FALSE(state.session->session.has_value());
    ASSERT_TRUE(state.client);
    EXPECT_EQ(state.client->options().total_timeout, 12000ms);
    // Neither a separate connect limit nor a user agent is set; the latter matches the missing
    // user-agent header checked above.
    EXPECT_FALSE(state.client->options().connect_timeout);
    EXPECT_FALSE(state.client->options().user_agent);

    // Handles kept by longer-lived tasks see the same state.
    auto flag = state.game_running;
    auto slot = state.session;
    flag->store(true);
    {
        std::lock_guard lock(slot->mutex);
        slot->session = qv::auth::Session{"a", "r", 1, {}};
    }
    EXPECT_TRUE(state.game_running->load());
    EXPECT_EQ(state.session->session->accessToken, "a");
}

}  // namespace
