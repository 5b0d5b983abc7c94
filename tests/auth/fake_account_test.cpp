// The stand-in account service behaves like the real one where the launcher's
// tests rely on it: rotation, revocation, bearer checks and error replies.
#include "fake_account.hpp"

#include <gtest/gtest.h>

#include "auth/auth_state.hpp"
#include "auth/records.hpp"
#include "auth/service_request.hpp"
#include "fake_services.hpp"
#include "platform/credential_store.hpp"
#include "support/base64.hpp"

namespace {

using namespace std::chrono_literals;
using qv::auth::AuthState;
using qv::http::Method;
using qv::test::FakeAccount;
using qv::test::FakeHttpServer;
using Json = nlohmann::json;

class FakeAccountTest : public ::testing::Test {
protected:
    // The in-memory credential store keeps the tests away from the system's one. A failed
    // assertion here keeps the test body from running with a null state.
    void SetUp() override {
        qv::test::install(server, qv::test::account_service({}));
        auto created =
            AuthState::create(server.base_url(), 3s, std::make_shared<qv::platform::MemoryCredentialStore>());
        ASSERT_TRUE(created.ok());
        state = created.value();
    }

    // Returns the whole Result, so that a test can inspect the status and message of a refusal.
    // Leaving out the bearer is how the unauthorised cases are made.
    qv::Result<Json> post(const std::string& path, const Json& body,
                          const std::optional<std::string>& bearer = std::nullopt) {
        return qv::auth::send_service_request(*state, Method::Post, path, body, bearer);
    }
    qv::Result<Json> get(const std::string& path, const std::optional<std::string>& bearer = std::nullopt) {
        return qv::auth::send_service_request(*state, Method::Get, path, std::nullopt, bearer);
    }

    // Declared before the state, so the fixture gives up its reference to the state before the
    // server is destroyed.
    FakeHttpServer server;
    std::shared_ptr<AuthState> state;
};

// Follows one account through login, refresh and logout, and checks after each step which of the
// older tokens have died.
TEST_F(FakeAccountTest, SessionsRotateAndOldTokensStopWorking) {
    auto login = post("/sessions/login", {{"login", "tester"}, {"password", std::string(qv::test::kDemoPassword)}});
    ASSERT_TRUE(login.ok()) << login.error();
    auto first = qv::auth::read_session(login.value());
    ASSERT_TRUE(first.ok()) << first.error();
    // The login was sent as "tester": the name is matched without regard to case, and the profile
    // answers with the stored spelling.
    EXPECT_EQ(first->profile.login, "Tester");
    EXPECT_EQ(first->profile.playtime.size(), 1u);

    auto renewed = post("/sessions/refresh", {{"refreshToken", first->refreshToken}});
    ASSERT_TRUE(renewed.ok());
    auto second = qv::auth::read_session(renewed.value());
    ASSERT_TRUE(second.ok());
    EXPECT_NE(second->refreshToken, first->refreshToken);

    // A refresh token works once. The refresh that used it also ended the access token issued with
    // it, while the new pair keeps working.
    auto reused = post("/sessions/refresh", {{"refreshToken", first->refreshToken}});
    ASSERT_FALSE(reused.ok());
    EXPECT_EQ(reused.failure().status, 401);
    EXPECT_EQ(get("/profile", first->accessToken).failure().status, 401);
    EXPECT_TRUE(get("/profile", second->accessToken).ok());

    // Logout is given the refresh token alone, yet the access token of the same session must stop
    // working too.
    ASSERT_TRUE(post("/sessions/logout", {{"refreshToken", second->refreshToken}}).ok());
    EXPECT_EQ(get("/profile", second->accessToken).failure().status, 401);
}

// Each case provokes one refusal and checks all that the launcher sees of it: error code, status
// and text.
TEST_F(FakeAccountTest, ErrorRepliesCarryAMessage) {
    struct Case {
        const char* what;
        std::string path;
        Json body;
        std::uint16_t status;
    };
    // The cases are independent because a refused request must change nothing: "Newbie" is turned
    // down twice, first for having no invitation code (400), then for an unknown one (404).
    // "TESTER" is taken because logins ignore case.
    const std::vector<Case> cases = {
        {"wrong password", "/sessions/login", {{"login", "Tester"}, {"password", "nope"}}, 401},
        {"login taken", "/accounts/register", {{"login", "TESTER"}, {"password", "long-enough"}}, 409},
        {"code required", "/accounts/register", {{"login", "Newbie"}, {"password", "long-enough"}}, 400},
        {"unknown code",
         "/accounts/register",
         {{"login", "Newbie"}, {"password", "long-enough"}, {"invitationCode", "NOPE"}},
         404},
        {"unknown invitation", "/accounts/invitations/preview", {{"code", "NOPE"}}, 404},
        {"no bearer", "/account/nickname", {{"nickname", "Someone"}}, 401},
        {"missing member", "/accounts/lookup", Json::object(), 400},
    };
    for (const auto& c : cases) {
        auto reply = post(c.path, c.body);
        ASSERT_FALSE(reply.ok()) << c.what;
        // A 401 is reported as refused, and the other statuses in the table, 400, 404 and 409, as
        // rejected.
        EXPECT_EQ(reply.code(), c.status == 401 ? qv::ErrorCode::refused : qv::ErrorCode::rejected) << c.what;
        EXPECT_EQ(reply.failure().status, c.status) << c.what;
        EXPECT_FALSE(reply.error().empty()) << c.what;
        // Together with the check for an empty text, this shows that the reply brought a message
        // of its own and not the general failure text.
        EXPECT_NE(reply.error(), qv::auth::kServiceFailedText) << c.what;
    }
}

// One long scenario in which the order matters: the bearer from the registration serves all later
// steps until the password change ends it.
TEST_F(FakeAccountTest, RegistrationByInvitationAndAccountChanges) {
    auto preview = post("/accounts/invitations/preview", {{"code", std::string(qv::test::kDemoInvitation)}});
    ASSERT_TRUE(preview.ok());
    // The preview must not use up the invitation, since the registration below needs the same
    // code.
    EXPECT_EQ(preview.value()["nickname"], qv::test::kDemoInvitationNickname);

    auto registered = post(
        "/accounts/register",
        {{"login", "Newbie"}, {"password", "long-enough"}, {"invitationCode", std::string(qv::test::kDemoInvitation)}});
    ASSERT_TRUE(registered.ok()) << registered.error();
    auto session = qv::auth::read_session(registered.value()).value();
    EXPECT_EQ(session.profile.nickname, qv::test::kDemoInvitationNickname);
    EXPECT_FALSE(session.profile.needsNickname);
    const std::string bearer = session.accessToken;

    // Compares the whole reply, so an additional member would fail the test as well. The lookup
    // ignores case and returns the login as it was registered.
    EXPECT_EQ(post("/accounts/lookup", {{"login", "newbie"}}).value(),
              Json({{"exists", true}, {"canonicalLogin", "Newbie"}}));

    auto model = post("/profile/model", {{"model", "slim"}}, bearer);
    ASSERT_TRUE(model.ok());
    EXPECT_EQ(qv::auth::read_profile(model.value())->model, "slim");
    // Only PNG pictures of a texture's size are taken.
    const auto upload = [&](const char* kind, const std::string& bytes) {
        return post("/profile/texture",
                    {{"kind", kind}, {"data", qv::base64_encode(bytes)}, {"model", "slim"}, {"reset", false}}, bearer);
    };
    // The accepted size depends on the kind: 64 by 64 is refused for a cape here but taken for a
    // skin below, and a cape passes at 64 by 32.
    for (const auto& [kind, bytes] : std::vector<std::pair<const char*, std::string>>{
             {"skin", qv::test::png_header(32, 32)}, {"cape", qv::test::png_header(64, 64)}, {"skin", "not a picture"}}) {
        const auto refused = upload(kind, bytes);
        ASSERT_FALSE(refused.ok()) << kind;
        EXPECT_EQ(refused.error(), "Некорректная текстура.");
    }
    const std::string skin = qv::test::png_header(64, 64);
    auto texture = upload("skin", skin);
    ASSERT_TRUE(texture.ok()) << texture.error();
    EXPECT_TRUE(qv::auth::read_profile(texture.value())->skinUrl.has_value());
    ASSERT_TRUE(upload("cape", qv::test::png_header(64, 32)).ok());
    auto textures = get("/profile/textures", bearer);
    ASSERT_TRUE(textures.ok());
    // The picture must come back byte for byte, here as a data URL. Comparing with the skin also
    // shows that the cape uploaded after it didn't replace it.
    EXPECT_EQ(textures.value()["skinData"], "data:image/png;base64," + qv::base64_encode(skin));

    auto renamed = post("/account/nickname", {{"nickname", "Renamed"}}, bearer);
    ASSERT_TRUE(renamed.ok());
    // The first rename succeeds and sets the time of the next one, so the second rename straight
    // after it is turned down with 403.
    EXPECT_GT(qv::auth::read_profile(renamed.value())->nicknameChangeAvailableAt, 0u);
    EXPECT_EQ(post("/account/nickname", {{"nickname", "Again"}}, bearer).failure().status, 403);

    auto changed =
        post("/account/password", {{"currentPassword", "long-enough"}, {"newPassword", "longer-still"}}, bearer);
    ASSERT_TRUE(changed.ok());
    EXPECT_TRUE(changed.value().is_null());  // 204
    // A password change ends the session that made it, so the bearer used throughout no longer
    // opens the profile.
    EXPECT_EQ(get("/profile", bearer).failure().status, 401);
}

// Works without the fixture because it needs a handle on the account object itself, to script
// replies, set delays and read the log.
TEST(FakeAccount, ScriptsDelaysAndTheCallLog) {
    auto account = FakeAccount::create();
    FakeHttpServer server;
    account->install(server);
    auto state =
        AuthState::create(server.base_url(), 3s, std::make_shared<qv::platform::MemoryCredentialStore>()).value();

    // A scripted reply serves one request: the first call gets the 502 and the second the normal
    // answer.
    account->script("GET", "/configuration", qv::test::Reply::text(502, "bad gateway"));
    EXPECT_EQ(qv::auth::send_service_request(*state, Method::Get, "/configuration").failure().status, 502);
    EXPECT_TRUE(qv::auth::send_service_request(*state, Method::Get, "/configuration").ok());

    account->set_delay("/configuration", 300ms);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(qv::auth::send_service_request(*state, Method::Get, "/configuration").ok());
    // Only the lower bound is checked, since a busy machine may take longer. The steady clock
    // keeps changes of the system time out of the measurement.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);

    const auto calls = account->calls();
    // Stops the test before calls[0] and calls[1] are read from a shorter log. The three entries
    // are the scripted 502, the normal reply and the delayed one, so scripted replies are logged
    // too.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].status, 502);
    EXPECT_EQ(calls[1].status, 200);
    EXPECT_EQ(account->count("GET", "/configuration"), 3u);
    EXPECT_EQ(account->count("GET", "/profile"), 0u);
}

}  // namespace
