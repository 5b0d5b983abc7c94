// Sign-in, registration, sign-out and the sign-in screen's look-ups, through
// the command table against the fake account service.
#include <string>
#include <thread>
#include <vector>

#include "account_harness.hpp"
#include "auth/boot.hpp"
#include "auth/service_request.hpp"
#include "auth/session.hpp"
#include "auth/sign_in.hpp"
#include "shell/ipc.hpp"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

const std::string kCloseGame(auth::kCloseGameFirstText);
// The commands of this file have their own text for a missing handshake. The profile and
// appearance reads use a different constant, kCheckLauncherFirstText.
const std::string kNotChecked(auth::kLauncherNotCheckedText);

// Arguments for a plain sign-in. Tests that register set "register" to true and add invitationCode
// themselves; without that key no code is given.
Json sign_in_args(std::string_view login, std::string_view password) {
    return {{"login", std::string(login)}, {"password", std::string(password)}, {"register", false}};
}

using SignInCommands = AccountCommands;

TEST_F(SignInCommands, SignsInHoldsTheSessionAndSavesItsToken) {
    boot();
    EXPECT_THAT(call("qv_auth", sign_in_args(kLogin, kPassword)), Is(ok_answer(expected_profile())));

    const auto calls = account->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, "POST");
    EXPECT_EQ(calls[0].path, "/sessions/login");
    // The register flag picks the path and is not passed on: the body holds the login and the
    // password alone.
    EXPECT_EQ(calls[0].body, Json({{"login", "Tester"}, {"password", "tester-password"}}));
    EXPECT_EQ(calls[0].bearer, std::nullopt);

    ASSERT_TRUE(held().has_value());
    // The saved sign-in is the refresh token. It must equal the one in the held session, or the
    // next start would try to renew with a different token.
    EXPECT_EQ(store->peek(target), held()->refreshToken);
    EXPECT_TRUE(account->access_token_live(held()->accessToken));
    // The expiry is held as a point in time, not as the lifetime that remains.
    EXPECT_EQ(held()->expiresAt, kNow + kLifetime);
    EXPECT_TRUE(lock_free());

    // invitationCode null is no code either.
    Json args = sign_in_args("tester", kPassword);
    // With register false a real code would be refused, so a successful answer shows that null is
    // treated like a missing key.
    args["invitationCode"] = nullptr;
    EXPECT_TRUE(call("qv_auth", args).ok);
}

TEST_F(SignInCommands, RegistersWithAndWithoutAnInvitationCode) {
    boot();
    Json plain = sign_in_args("NewPlayer", "long-enough-password");
    plain["register"] = true;
    const Answer first = call("qv_auth", plain);
    ASSERT_TRUE(first.ok) << first.payload;
    // An account registered without a code has no nickname yet. The invited one below gets its
    // nickname from the code, so its flag is false.
    EXPECT_EQ(Json::parse(first.payload)["needsNickname"], true);
    ASSERT_EQ(calls_to("/accounts/register").size(), 1u);
    // Only the two members: the core does not require a code.
    EXPECT_EQ(calls_to("/accounts/register")[0].body,
              Json({{"login", "NewPlayer"}, {"password", "long-enough-password"}}));

    Json invited = sign_in_args("Invited", "long-enough-password");
    invited["register"] = true;
    invited["invitationCode"] = "EMBER-INVITE-1";
    const Answer second = call("qv_auth", invited);
    ASSERT_TRUE(second.ok) << second.payload;
    EXPECT_EQ(Json::parse(second.payload)["nickname"], "Ember_Guest");
    EXPECT_EQ(Json::parse(second.payload)["needsNickname"], false);
    // The log is not cleared in this test, so the index follows the order of the calls: 0 is the
    // plain registration, 1 the invited one and 2 the one with the mistyped code.
    EXPECT_EQ(calls_to("/accounts/register")[1].body, Json({{"login", "Invited"},
                                                            {"password", "long-enough-password"},
                                                            {"invitationCode", "EMBER-INVITE-1"}}));
    EXPECT_EQ(held()->profile.login, "Invited");
    EXPECT_EQ(store->peek(target), held()->refreshToken);

    // The code is sent as typed; the service judges it.
    invited["login"] = "Another";
    invited["invitationCode"] = " EMBER-INVITE-1";
    EXPECT_THAT(call("qv_auth", invited), Is(err_answer("Код персонажа не найден.")));
    EXPECT_EQ(calls_to("/accounts/register")[2].body["invitationCode"], " EMBER-INVITE-1");
    EXPECT_EQ(held()->profile.login, "Invited");
}

TEST_F(SignInCommands, CodeWithoutRegistrationIsRefusedAfterTheLock) {
    boot();
    // The empty text counts as a code too and is refused. Only null or a missing key means that
    // there is none.
    for (const char* code : {"EMBER-INVITE-1", ""}) {
        Json args = sign_in_args(kLogin, kPassword);
        args["invitationCode"] = code;
        EXPECT_THAT(call("qv_auth", args), Is(err_answer(auth::kCodeOnlyForRegistrationText))) << code;
    }
    EXPECT_TRUE(account->calls().empty());
    EXPECT_TRUE(lock_free());

    // The same refusal waits for the lock first: it is taken before the code is looked at.
    state->session->mutex.lock();
    Json args = sign_in_args(kLogin, kPassword);
    args["invitationCode"] = "x";
    // Sent without waiting, since this thread holds the mutex that the command needs before it can
    // answer.
    auto pending = send("qv_auth", args);
    // No answer within 150 ms means that the command is blocked. If the code were checked before
    // the lock, the refusal would already be here.
    EXPECT_FALSE(pending->wait(150ms).has_value());
    state->session->mutex.unlock();
    auto answer = pending->wait();
    ASSERT_TRUE(answer);
    EXPECT_THAT(*answer, Is(err_answer(auth::kCodeOnlyForRegistrationText)));
}

// Whatever goes wrong in a sign-in, the earlier session and its saved token must remain. This
// holds even where the service has already opened a new session that the core then rejects.
TEST_F(SignInCommands, FailuresKeepTheHeldSessionAndTheSavedSignIn) {
    boot();
    const auth::Session before = hold();
    struct Case {
        std::string what;
        std::function<void()> arrange;
        Json args;
        std::string error;
    };
    // Kept outside the table because it is sent once more at the end, where the body itself is
    // checked.
    Json spaced = sign_in_args(" Tester ", "");
    // The rows follow the path of a sign-in: refused by the service, no usable reply, a session
    // already expired, a token that cannot be saved, and a store that fails. The rejected refresh
    // token contains dots, which the saved sign-in does not accept.
    const std::vector<Case> cases = {
        {"wrong password", nullptr, sign_in_args(kLogin, "nope"), "Неверный логин или пароль."},
        {"spaces and an empty password are sent as typed", nullptr, spaced, "Неверный логин или пароль."},
        {"no reply", [&] { account->script("POST", "/sessions/login", dropped_reply()); },
         sign_in_args(kLogin, kPassword), std::string(auth::kServiceUnavailableText)},
        {"a reply without a body", [&] { account->script("POST", "/sessions/login", Reply::empty(204)); },
         sign_in_args(kLogin, kPassword), std::string(auth::kBadSessionText)},
        {"a reply that is no session", [&] { account->script("POST", "/sessions/login", Reply::json(200, {})); },
         sign_in_args(kLogin, kPassword), std::string(auth::kBadSessionText)},
        {"already expired", [&] { account->set_session_lifetime(0); }, sign_in_args(kLogin, kPassword),
         std::string(auth::kSessionExpiredText)},
        {"refresh token outside the saved sign-in's alphabet",
         [&] { account->set_next_refresh_token("header.payload.signature-abc"); }, sign_in_args(kLogin, kPassword),
         std::string(auth::kSavedLoginBadTokenText)},
        {"store refuses the write", [&] { store->fail_writes(true); }, sign_in_args(kLogin, kPassword),
         std::string(auth::kSavedLoginWriteFailedText)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Undoes what an earlier row arranged. A lifetime left at 0 would make the rows after it
        // fail as expired instead of with their own error.
        account->set_session_lifetime(kLifetime);
        store->fail_writes(false);
        account->clear_calls();
        // Rows without a set-up hold an empty std::function, and calling one throws.
        if (c.arrange) c.arrange();
        EXPECT_THAT(call("qv_auth", c.args), Is(err_answer(c.error)));
        // For the row with the failing store this fixes the order of work: the token is saved
        // first and the held session replaced after that. The other way round, the new session
        // would be held without a saved sign-in to match.
        EXPECT_EQ(held(), before);
        EXPECT_EQ(store->peek(target), before.refreshToken);
        EXPECT_TRUE(lock_free());
        // The dropped session is not ended at the service.
        EXPECT_EQ(account->count("POST", "/sessions/logout"), 0u);
    }

    // What the user typed went out unchanged, spaces and empty password included.
    account->clear_calls();
    (void)call("qv_auth", spaced);
    EXPECT_EQ(calls_to("/sessions/login").at(0).body, Json({{"login", " Tester "}, {"password", ""}}));
}

TEST_F(SignInCommands, SigningInReplacesTheHeldSessionWithoutEndingIt) {
    boot();
    const auth::Session before = hold();
    ASSERT_TRUE(call("qv_auth", sign_in_args(kLogin, kPassword)).ok);
    ASSERT_TRUE(held().has_value());
    EXPECT_NE(held()->accessToken, before.accessToken);
    EXPECT_EQ(store->peek(target), held()->refreshToken);
    // The replaced session stays valid at the service. Signing in again swaps the local copy and
    // sends no sign-out for the old one.
    EXPECT_TRUE(account->refresh_token_live(before.refreshToken));
    EXPECT_EQ(account->count("POST", "/sessions/logout"), 0u);
}

TEST_F(SignInCommands, RefusedBeforeTheHandshakeAndWhileTheGameRuns) {
    struct Lookup {
        std::string command;
        Json args;
    };
    // The three look-ups share the handshake check with sign-in but not the check for a running
    // game, as the steps below show one after the other.
    const Lookup lookups[] = {{"qv_lookup", {{"login", "Tester"}}},
                              {"qv_public_appearance", {{"login", "Tester"}}},
                              {"qv_invitation_preview", {{"code", "EMBER-INVITE-1"}}}};
    EXPECT_THAT(call("qv_auth", sign_in_args(kLogin, kPassword)), Is(err_answer(kNotChecked)));
    for (const auto& lookup : lookups) {
        EXPECT_THAT(call(lookup.command, lookup.args), Is(err_answer(kNotChecked))) << lookup.command;
    }
    EXPECT_EQ(account_server.request_count(), 0u);

    boot();
    state->game_running->store(true);
    EXPECT_THAT(call("qv_auth", sign_in_args(kLogin, kPassword)), Is(err_answer(kCloseGame)));
    // The look-ups do not care about the game.
    EXPECT_THAT(call("qv_lookup", {{"login", "tester"}}), Is(ok_answer(R"({"canonicalLogin":"Tester","exists":true})")));
    EXPECT_EQ(account->count("POST", "/sessions/login"), 0u);

    // A game that starts while sign-in waits for the lock is seen once it gets it.
    state->game_running->store(false);
    state->session->mutex.lock();
    auto pending = send("qv_auth", sign_in_args(kLogin, kPassword));
    // Lets the command reach the mutex. Both checks of sign-in answer with the same text, so if
    // the flag went up too early the test would still pass, but without testing the second check.
    std::this_thread::sleep_for(100ms);
    state->game_running->store(true);
    state->session->mutex.unlock();
    auto answer = pending->wait();
    ASSERT_TRUE(answer);
    EXPECT_THAT(*answer, Is(err_answer(kCloseGame)));
    EXPECT_EQ(account->count("POST", "/sessions/login"), 0u);
    EXPECT_FALSE(held().has_value());
}

TEST_F(SignInCommands, SignInHoldsTheLockAcrossItsRequest) {
    boot();
    account->set_delay("/sessions/login", 400ms);
    // boot() may already have sent requests, so the wait below counts from here. One more is the
    // sign-in itself, held open by the delay while the lock is probed.
    const std::size_t sent = account_server.request_count();
    auto pending = send("qv_auth", sign_in_args(kLogin, kPassword));
    ASSERT_TRUE(account_server.wait_for_requests(sent + 1, 5s));
    EXPECT_FALSE(lock_free());
    auto answer = pending->wait();
    ASSERT_TRUE(answer && answer->ok);
    EXPECT_TRUE(lock_free());
}

// Binding wants the exact key and the exact JSON type, with no conversion: "false" is not a
// boolean and 7 is not a string. The error names the command and the key.
TEST_F(SignInCommands, BindsArgumentsByExactKeyAndType) {
    boot();
    struct Case {
        std::string command;
        Json args;
        std::string key;
    };
    // In the row with "Login" all three arguments are wrong, yet only login is reported, so
    // binding stops at the first fault. It also shows that keys are case-sensitive. Null is
    // refused for the password, although it is accepted for invitationCode.
    const std::vector<Case> cases = {
        {"qv_auth", {{"password", "p"}, {"register", false}}, "login"},
        {"qv_auth", {{"login", "l"}, {"password", "p"}}, "register"},
        {"qv_auth", {{"login", "l"}, {"password", "p"}, {"register", "false"}}, "register"},
        {"qv_auth", {{"login", "l"}, {"password", nullptr}, {"register", false}}, "password"},
        {"qv_auth", {{"login", "l"}, {"password", "p"}, {"register", true}, {"invitationCode", 5}}, "invitationCode"},
        {"qv_auth", {{"Login", "l"}, {"password", 1}, {"register", 0}}, "login"},
        {"qv_lookup", Json::object(), "login"},
        {"qv_public_appearance", {{"login", 7}}, "login"},
        {"qv_invitation_preview", {{"login", "EMBER-INVITE-1"}}, "code"},
    };
    for (const auto& c : cases) {
        EXPECT_THAT(call(c.command, c.args), Is(err_answer(shell::argument_error_text(c.command, c.key))))
            << c.command << " " << c.args.dump();
    }
    EXPECT_TRUE(account->calls().empty());
}

TEST_F(SignInCommands, LookUpsPassTheServiceValueThrough) {
    boot();
    struct Case {
        std::string command;
        Json args;
        std::string path;
        Answer expected;
    };
    // The texts in the failing rows are the service's own. Logins and codes are not trimmed or
    // checked first: " nobody" and the empty code reach the service as they are.
    const std::vector<Case> cases = {
        {"qv_lookup", {{"login", "TESTER"}}, "/accounts/lookup",
         ok_answer(R"({"canonicalLogin":"Tester","exists":true})")},
        {"qv_lookup", {{"login", " nobody"}}, "/accounts/lookup",
         ok_answer(R"({"canonicalLogin":null,"exists":false})")},
        {"qv_public_appearance", {{"login", "tester"}}, "/accounts/appearance",
         ok_answer(R"({"defaultSkin":"steve","model":"classic"})")},
        {"qv_public_appearance", {{"login", "nobody"}}, "/accounts/appearance", err_answer("Аккаунт не найден.")},
        {"qv_invitation_preview", {{"code", "EMBER-INVITE-1"}}, "/accounts/invitations/preview",
         ok_answer(R"({"nickname":"Ember_Guest"})")},
        {"qv_invitation_preview", {{"code", ""}}, "/accounts/invitations/preview",
         err_answer("Код персонажа не найден.")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + c.args.dump());
        account->clear_calls();
        EXPECT_THAT(call(c.command, c.args), Is(c.expected));
        const auto calls = account->calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].method, "POST");
        EXPECT_EQ(calls[0].path, c.path);
        // For these commands the argument object and the request body have the same members, so
        // one comparison covers all rows.
        EXPECT_EQ(calls[0].body, c.args);
        EXPECT_EQ(calls[0].bearer, std::nullopt);
    }

    // Whatever JSON the service sends comes back unchecked, keys in byte order.
    for (const std::string body : {R"([1,"a",null])", R"(42)", R"(null)", R"({"z":1,"Z":{"y":2,"x":1}})"}) {
        account->script("POST", "/accounts/lookup", Reply::text(200, body, "application/json"));
        const Json value = Json::parse(body);
        EXPECT_THAT(call("qv_lookup", {{"login", "x"}}), Is(ok_answer(value.dump()))) << body;
    }
    account->script("POST", "/accounts/lookup", Reply::json(429, {{"message", "Слишком часто."}}));
    EXPECT_THAT(call("qv_lookup", {{"login", "x"}}), Is(err_answer("Слишком часто.")));

    // A valid JSON reply past the 16 MiB cap is not read, let alone passed on.
    const std::string huge = "\"" + std::string(16 * 1024 * 1024, 'x') + "\"";
    account->script("POST", "/accounts/lookup", Reply::text(200, huge, "application/json"));
    EXPECT_THAT(call("qv_lookup", {{"login", "x"}}), Is(err_answer(auth::kBadReplyText)));
}

TEST_F(SignInCommands, LookUpsTakeNoLock) {
    boot();
    // This thread keeps the lock while it waits for the answers, so a look-up that needed it could
    // not finish. The checks are EXPECT and not ASSERT, because an early return would skip the
    // unlock below.
    state->session->mutex.lock();
    EXPECT_TRUE(call("qv_lookup", {{"login", "tester"}}).ok);
    EXPECT_TRUE(call("qv_public_appearance", {{"login", "tester"}}).ok);
    EXPECT_TRUE(call("qv_invitation_preview", {{"code", "EMBER-INVITE-1"}}).ok);
    state->session->mutex.unlock();
}

// Signing out succeeds locally even when the request to the service fails. The result of that
// request is not reported to the caller.
TEST_F(SignInCommands, SignOutEndsTheSessionWhateverTheServiceSays) {
    struct Case {
        std::string what;
        Reply logout_reply;
    };
    const std::vector<Case> cases = {
        {"service unreachable", dropped_reply()},
        {"service error", Reply::json(500, {{"message", "Ошибка."}})},
        {"not JSON", Reply::text(200, "<html>")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new session for every round, since the one before was just ended. The expected count
        // of one request also needs the call log to be empty after hold(), as this loop does not
        // clear it.
        const auth::Session before = hold();
        account->script("POST", "/sessions/logout", c.logout_reply);
        EXPECT_THAT(call("qv_logout"), Is(ok_answer("null")));
        EXPECT_FALSE(held().has_value());
        EXPECT_EQ(store->peek(target), std::nullopt);
        const auto requests = calls_to("/sessions/logout");
        ASSERT_EQ(requests.size(), 1u);
        // The session to end is named by its refresh token in the body, and no access token is
        // sent. Sign-out therefore does not depend on the access token still being valid.
        EXPECT_EQ(requests[0].body, Json({{"refreshToken", before.refreshToken}}));
        EXPECT_EQ(requests[0].bearer, std::nullopt);
    }

    // With the service answering, the session ends there too.
    const auth::Session before = hold();
    EXPECT_THAT(call("qv_logout"), Is(ok_answer("null")));
    EXPECT_FALSE(account->refresh_token_live(before.refreshToken));
    EXPECT_TRUE(lock_free());
}

TEST_F(SignInCommands, SignOutWithoutASessionDeletesTheSavedSignInOnly) {
    // No handshake needed.
    store->plant(target, "abcdefghijklmnopqrstuvwxyz");
    EXPECT_THAT(call("qv_logout"), Is(ok_answer("null")));
    EXPECT_EQ(store->peek(target), std::nullopt);
    EXPECT_EQ(account_server.request_count(), 0u);
    // Nothing saved at all is fine too.
    EXPECT_THAT(call("qv_logout"), Is(ok_answer("null")));
}

// Signing out deletes the saved sign-in before it contacts the service. If the delete fails,
// nothing is sent and the session stays, so the user can try again. A password change differs:
// there a failed delete still drops the session.
TEST_F(SignInCommands, SignOutRefusalsKeepEverything) {
    const auth::Session before = hold();
    state->game_running->store(true);
    EXPECT_THAT(call("qv_logout"), Is(err_answer(kCloseGame)));
    // Lowered again so that the second refusal comes from the store and not from the game check.
    state->game_running->store(false);
    store->fail_removes(true);
    EXPECT_THAT(call("qv_logout"), Is(err_answer(auth::kSavedLoginDeleteFailedText)));
    EXPECT_EQ(held(), before);
    EXPECT_EQ(store->peek(target), before.refreshToken);
    EXPECT_EQ(account_server.request_count(), 0u);
    EXPECT_TRUE(lock_free());
}

}  // namespace
}  // namespace qv::test
