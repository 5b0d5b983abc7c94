/*
 * Checks how a held session is renewed, validated, locked and used to fetch the profile, with a
 * fake account service behind an HTTP server and an in-memory credential store. hold() puts the
 * same refresh token into the state and the store, so a test can tell afterwards whether the two
 * still agree. The service and the state read one shared test clock, which makes expiry a matter
 * of fixed numbers. refresh_session works on a session whose lock the caller already holds, while
 * fetch_profile and require_game_closed take the lock themselves. Only a refused renewal deletes
 * the saved sign-in; other failures leave it alone.
 */
#include "auth/session.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "auth/saved_login.hpp"
#include "auth/service_request.hpp"
#include "fake_account.hpp"
#include "fake_http_server.hpp"
#include "platform/credential_store.hpp"

namespace {

using namespace std::chrono_literals;
using qv::auth::AuthState;
using qv::auth::Session;
using qv::platform::MemoryCredentialStore;
using qv::test::AccountCall;
using qv::test::FakeAccount;
using qv::test::FakeHttpServer;
using qv::test::FakeUser;
using qv::test::Reply;
using Json = nlohmann::json;

constexpr std::uint64_t kNow = 1750000000000;
// One hour in milliseconds. Signed because hold() also takes zero and negative lifetimes, for
// sessions that have already run out.
constexpr std::int64_t kLifetime = 3600000;

const std::string kCloseGame(qv::auth::kCloseGameFirstText);
const std::string kCheckFirst(qv::auth::kCheckLauncherFirstText);
const std::string kSignIn(qv::auth::kSignInText);
const std::string kExpired(qv::auth::kSessionExpiredText);
const std::string kBadSession(qv::auth::kBadSessionText);
const std::string kBadProfile(qv::auth::kBadProfileText);
const std::string kBadReply(qv::auth::kBadReplyText);
const std::string kUnavailable(qv::auth::kServiceUnavailableText);
const std::string kWriteFailed(qv::auth::kSavedLoginWriteFailedText);
const std::string kDeleteFailed(qv::auth::kSavedLoginDeleteFailedText);
const std::string kRefused = "Сессия недействительна. Войдите снова.";  // the fake's own text

// True when nobody holds the session lock.
bool lock_free(const AuthState& state) {
    if (!state.session->mutex.try_lock()) return false;
    // Given back at once, so that the probe does not block whoever takes the lock next.
    state.session->mutex.unlock();
    return true;
}

// Gives each test one known user, a state that has passed the launcher check, and no session until
// hold() is called.
class SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        account->install(server);
        // The lambda keeps its own shared pointer to the clock, so it stays usable however long
        // the fake holds on to it.
        account->set_clock([clock = now] { return clock->load(); });
        FakeUser user;
        user.login = "Tester";
        user.password = "tester-password";
        user.nickname = "Ember_Tester";
        account->add_user(user);

        // Three seconds is well above the 300 ms delay that the racing test adds to a refresh, so
        // that delay does not turn into a time-out.
        auto created = AuthState::create(server.base_url(), 3s, store);
        ASSERT_TRUE(created.ok());
        state = created.value();
        state->clock = [clock = now] { return clock->load(); };
        // Without this, fetch_profile would stop at the launcher check and never get as far as the
        // session.
        state->launcher_checked = true;
        // The key of the saved sign-in in the store. It is derived from the state, so it can only
        // be worked out once the state exists.
        target = qv::auth::saved_login_target(*state);
    }

    // Holds a real session of the fake expiring `expires_in` ms from now,
    // saved as a sign-in would have saved it.
    Session hold(std::int64_t expires_in) {
        // The short lifetime applies to this one session. It is set back below, so a later renewal
        // gets the full hour and is not due again at once.
        account->set_session_lifetime(expires_in);
        const auto tokens = account->open_session("Tester");
        account->set_session_lifetime(kLifetime);
        // Read from the service's own document by the real parser, so the held session has the
        // form a reply would give it.
        auto session = qv::auth::read_session(account->session_document(tokens));
        EXPECT_TRUE(session.ok());
        // Written without taking the lock, so call hold() only while no guard is alive and no
        // other thread uses the state.
        state->session->session = session.value();
        // Planting does not count as a write: a later test plants for every case and still expects
        // a write count of 0.
        store->plant(target, session->refreshToken);
        // From here on, recorded calls are the ones the test itself causes.
        account->clear_calls();
        return session.value();
    }

    // Needs a session to be present. It returns a reference to the live session, so tests copy it
    // first when they want to compare before and after.
    Session& held() { return *state->session->session; }

    // Takes the lock that refresh_session expects its caller to hold, and lets go of it on return.
    // A session must be held, because the optional is dereferenced.
    qv::Result<void> refresh_held() {
        auto lock = state->lock_session();
        return qv::auth::refresh_session(*state, *lock.session());
    }

    // Picks the recorded calls to one path, in the order they were recorded. Paths are given
    // without the API prefix, as in "/profile".
    std::vector<AccountCall> calls_to(const std::string& path) const {
        std::vector<AccountCall> out;
        for (auto& call : account->calls()) {
            if (call.path == path) out.push_back(call);
        }
        return out;
    }

    // Milliseconds read by both the service and the state; storing a new value moves both clocks
    // together.
    std::shared_ptr<std::atomic<std::uint64_t>> now = std::make_shared<std::atomic<std::uint64_t>>(kNow);
    std::shared_ptr<FakeAccount> account = FakeAccount::create();
    // Declared after the account and therefore destroyed before it, so the routes go away before
    // the fixture drops its handle on the account behind them.
    FakeHttpServer server;
    std::shared_ptr<MemoryCredentialStore> store = std::make_shared<MemoryCredentialStore>();
    std::shared_ptr<AuthState> state;
    std::string target;
};

// Covers the 120000 ms margin: a session is renewed only when less than that is left.
TEST_F(SessionTest, RefreshesOnlyWithinTheMargin) {
    struct Case {
        std::int64_t expires_in;
        bool refreshed;
    };
    // With 119999 ms left the session is renewed, with exactly 120000 it is not. Sessions that
    // have run out, at 0 and -5000, are renewed too, since the refresh token may still be good.
    for (const Case c : {Case{119999, true}, Case{120000, false}, Case{120001, false}, Case{0, true}, Case{-5000, true},
                         Case{1, true}}) {
        const Session before = hold(c.expires_in);
        auto refreshed = refresh_held();
        ASSERT_TRUE(refreshed.ok()) << c.expires_in << ": " << refreshed.error();

        const auto requests = calls_to("/sessions/refresh");
        if (!c.refreshed) {
            // Outside the margin the call succeeds without any request, and both the session and
            // the saved token stay as they were.
            EXPECT_TRUE(requests.empty()) << c.expires_in;
            EXPECT_EQ(held(), before) << c.expires_in;
            EXPECT_EQ(store->peek(target), before.refreshToken);
            continue;
        }
        ASSERT_EQ(requests.size(), 1u) << c.expires_in;
        EXPECT_EQ(requests[0].method, "POST");
        EXPECT_EQ(requests[0].body, Json({{"refreshToken", before.refreshToken}}));
        // The refresh token in the body is the only proof sent; an access token about to expire is
        // not added.
        EXPECT_EQ(requests[0].bearer, std::nullopt);

        // The whole session is replaced, and the saved sign-in follows the rotation.
        EXPECT_NE(held().accessToken, before.accessToken);
        EXPECT_NE(held().refreshToken, before.refreshToken);
        EXPECT_EQ(held().expiresAt, kNow + kLifetime);
        EXPECT_EQ(store->peek(target), held().refreshToken);
        EXPECT_TRUE(account->refresh_token_live(held().refreshToken));
        // The service drops the old refresh token on renewal. Had the store kept it, the next
        // start would sign in with a dead token.
        EXPECT_FALSE(account->refresh_token_live(before.refreshToken));
    }
}

// A 401 or 403 counts as a refusal whatever the body holds; the body only decides the text that is
// returned.
TEST_F(SessionTest, RefusedRefreshDeletesTheSavedSignInAndMarksTheSessionExpired) {
    struct Case {
        const char* what;
        std::function<void()> refuse;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"401 from the service", [&] { account->revoke_all_sessions(); }, kRefused},
        {"403 with a body that is not JSON",
         [&] { account->script("POST", "/sessions/refresh", Reply::text(403, "<html>Forbidden</html>")); }, kBadReply},
        {"401 with an empty message",
         [&] {
             account->script("POST", "/sessions/refresh", Reply::json(401, {{"message", ""}}));
         },
         ""},
    };
    for (const auto& c : cases) {
        const Session before = hold(1000);
        // Has to run after hold(), because revoking must hit the session that was just opened.
        c.refuse();
        auto refreshed = refresh_held();
        ASSERT_FALSE(refreshed.ok()) << c.what;
        EXPECT_EQ(refreshed.error(), c.text) << c.what;
        EXPECT_EQ(store->peek(target), std::nullopt) << c.what;
        // Zero marks the session as expired at any clock value, while the tokens stay in place for
        // another try.
        EXPECT_EQ(held().expiresAt, 0u) << c.what;
        EXPECT_EQ(held().accessToken, before.accessToken) << c.what;
        EXPECT_EQ(held().refreshToken, before.refreshToken) << c.what;
        // The user is told that the session has expired, not simply asked to sign in, because a
        // session is still held.
        EXPECT_EQ(qv::auth::session_valid(state->session->session, kNow).error(), kExpired);
    }

    // The next refresh sends the same token again; deleting the entry that is
    // already gone counts as done, and the service's text comes back again.
    const std::string token = held().refreshToken;
    account->revoke_all_sessions();
    account->clear_calls();
    auto again = refresh_held();
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), kRefused);
    const auto requests = calls_to("/sessions/refresh");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, Json({{"refreshToken", token}}));
    EXPECT_EQ(held().expiresAt, 0u);
}

// The saved entry has to be deleted before the session may be marked. When that fails, the
// deletion's text takes the place of the service's, and session and store still agree.
TEST_F(SessionTest, RefusedRefreshWhoseDeletionFailsKeepsTheSession) {
    const Session before = hold(1000);
    account->revoke_all_sessions();
    store->fail_removes(true);
    auto refreshed = refresh_held();
    ASSERT_FALSE(refreshed.ok());
    EXPECT_EQ(refreshed.error(), kDeleteFailed);
    EXPECT_EQ(held(), before);
    EXPECT_EQ(store->peek(target), before.refreshToken);
}

// None of these statuses is 401 or 403, so they say nothing about the token, and the sign-in must
// survive them.
TEST_F(SessionTest, OtherRefreshFailuresChangeNothing) {
    struct Case {
        const char* what;
        Reply reply;
        std::string text;
    };
    // The last two rows are successful replies that cannot be read as a session. In the final one
    // both tokens are there, but a null profile is enough to turn down the whole document, so no
    // part of it is taken over.
    const std::vector<Case> cases = {
        {"500 with a message", Reply::json(500, {{"message", "Технические работы"}}), "Технические работы"},
        {"400 without a message", Reply::json(400, {{"error", "bad"}}), "Ошибка сервиса Quorvale"},
        {"429 not JSON", Reply::text(429, "slow down"), kBadReply},
        {"redirect", Reply::redirect("https://elsewhere.test/"), kBadReply},
        {"200 that is not a session", Reply::json(200, {{"accessToken", "a"}}), kBadSession},
        {"200 whose profile is broken",
         Reply::json(200, {{"accessToken", "a"}, {"refreshToken", "r"}, {"expiresAt", 1}, {"profile", nullptr}}),
         kBadSession},
    };
    for (const auto& c : cases) {
        const Session before = hold(1000);
        account->script("POST", "/sessions/refresh", c.reply);
        auto refreshed = refresh_held();
        ASSERT_FALSE(refreshed.ok()) << c.what;
        EXPECT_EQ(refreshed.error(), c.text) << c.what;
        EXPECT_EQ(held(), before) << c.what;
        EXPECT_EQ(store->peek(target), before.refreshToken) << c.what;
    }
    // Counts attempts over all cases, so it also rules out an entry that was deleted and written
    // back.
    EXPECT_EQ(store->calls().removes, 0u);
    EXPECT_EQ(store->calls().writes, 0u);
}

// Uses a second state that points at a closed port but shares the store and the clock with the
// fixture.
TEST_F(SessionTest, RefreshWithoutNetworkChangesNothing) {
    qv::test::RefusingPort closed;
    auto offline = AuthState::create(closed.base_url(), 3s, store).value();
    offline->clock = state->clock;
    const Session before = hold(1000);
    // This state has its own session and lock, so refresh_held(), which works on the fixture's
    // state, cannot be used here.
    offline->session->session = before;

    auto lock = offline->lock_session();
    auto refreshed = qv::auth::refresh_session(*offline, *lock.session());
    ASSERT_FALSE(refreshed.ok());
    EXPECT_EQ(refreshed.error(), kUnavailable);
    EXPECT_EQ(*lock.session(), before);
    EXPECT_EQ(store->peek(target), before.refreshToken);
}

// The service has already replaced the old refresh token when the write fails, so dropping the new
// tokens would lose the session. They stay in use although the call reports an error.
TEST_F(SessionTest, FailedWriteOfTheSavedSignInKeepsTheNewTokensInUse) {
    const Session before = hold(1000);
    store->fail_writes(true);
    auto first = qv::auth::fetch_profile(*state);
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error(), kWriteFailed);
    EXPECT_NE(held().accessToken, before.accessToken);
    EXPECT_TRUE(account->access_token_live(held().accessToken));
    EXPECT_EQ(store->peek(target), before.refreshToken);  // as the store left it
    // The failed write ends the fetch before the profile is asked for.
    EXPECT_TRUE(calls_to("/profile").empty());

    store->fail_writes(false);
    auto second = qv::auth::fetch_profile(*state);
    ASSERT_TRUE(second.ok()) << second.error();
    // Still one refresh over both fetches: the session renewed by the first has an hour left and
    // is outside the margin.
    EXPECT_EQ(calls_to("/sessions/refresh").size(), 1u);
    const auto profile_calls = calls_to("/profile");
    ASSERT_EQ(profile_calls.size(), 1u);
    EXPECT_EQ(profile_calls[0].bearer, held().accessToken);
}

// The session is due for renewal here, so the empty call list shows that the game check comes
// before the refresh.
TEST_F(SessionTest, RequireGameClosedRefusesWhileTheGameRuns) {
    hold(1000);
    state->game_running->store(true);
    auto guard = qv::auth::require_game_closed(*state);
    ASSERT_FALSE(guard.ok());
    EXPECT_EQ(guard.error(), kCloseGame);
    EXPECT_TRUE(lock_free(*state));
    EXPECT_TRUE(account->calls().empty());
}

// The game may start while the caller waits for the lock, so the flag has to be looked at again
// once the lock is held.
TEST_F(SessionTest, RequireGameClosedRefusesAGameStartedWhileItWaited) {
    hold(kLifetime);
    // Kept in a unique_ptr so that reset() can let go of the lock at a chosen moment instead of at
    // the end of the scope.
    auto holder = std::make_unique<qv::auth::SessionLock>(state->lock_session());
    std::optional<qv::Result<qv::auth::SessionLock>> result;
    std::thread waiter([&] { result.emplace(qv::auth::require_game_closed(*state)); });
    std::this_thread::sleep_for(100ms);  // the waiter is blocked on the lock by now
    // Must come before holder.reset(): the waiter has to find the flag raised when it gets the
    // lock.
    state->game_running->store(true);
    holder.reset();
    waiter.join();

    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->ok());
    EXPECT_EQ(result->error(), kCloseGame);
    EXPECT_TRUE(lock_free(*state));
}

// The returned guard still owns the session lock, so the caller can go on working with the session
// without a gap in which another thread might change it.
TEST_F(SessionTest, RequireGameClosedHandsOnTheLock) {
    // No session: the held lock comes back empty and nothing is sent.
    state->launcher_checked = false;  // not looked at
    {
        auto guard = qv::auth::require_game_closed(*state);
        ASSERT_TRUE(guard.ok()) << guard.error();
        EXPECT_TRUE(guard->holds());
        EXPECT_FALSE(guard->session().has_value());
        EXPECT_FALSE(lock_free(*state));
    }
    EXPECT_TRUE(lock_free(*state));
    EXPECT_TRUE(account->calls().empty());

    // A session close to expiry is renewed before the lock is handed on.
    const Session before = hold(1000);
    {
        auto guard = qv::auth::require_game_closed(*state);
        ASSERT_TRUE(guard.ok()) << guard.error();
        ASSERT_TRUE(guard->session().has_value());
        EXPECT_NE(guard->session()->accessToken, before.accessToken);
        EXPECT_EQ(guard->session()->expiresAt, kNow + kLifetime);
        // Frees the lock while the guard object is still in scope.
        guard->release();
        EXPECT_TRUE(lock_free(*state));
    }

    // A failed renewal releases the lock.
    hold(1000);
    account->script("POST", "/sessions/refresh", Reply::json(503, {{"message", "Сервис перегружен"}}));
    auto failed = qv::auth::require_game_closed(*state);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "Сервис перегружен");
    EXPECT_TRUE(lock_free(*state));
}

TEST_F(SessionTest, FetchProfileRefusesBeforeTheHandshakeAndWithoutASession) {
    state->launcher_checked = false;
    EXPECT_EQ(qv::auth::fetch_profile(*state).error(), kCheckFirst);
    // Even a session that is due for renewal causes no request before the launcher check has
    // passed.
    hold(1000);
    EXPECT_EQ(qv::auth::fetch_profile(*state).error(), kCheckFirst);
    EXPECT_TRUE(account->calls().empty());

    state->launcher_checked = true;
    state->session->session.reset();
    EXPECT_EQ(qv::auth::fetch_profile(*state).error(), kSignIn);
    EXPECT_TRUE(account->calls().empty());
    EXPECT_TRUE(lock_free(*state));

    // The game running is no concern of a profile fetch.
    hold(kLifetime);
    state->game_running->store(true);
    EXPECT_TRUE(qv::auth::fetch_profile(*state).ok());
}

TEST_F(SessionTest, FetchProfileReplacesTheHeldProfileAndReturnsACopy) {
    const Session before = hold(1000);
    // Changed on the service only after hold(), so the held profile still has the old nickname
    // until it is fetched.
    account->update_user("Tester", [](FakeUser& user) { user.nickname = "Renamed_1"; });

    auto fetched = qv::auth::fetch_profile(*state);
    ASSERT_TRUE(fetched.ok()) << fetched.error();
    EXPECT_EQ(fetched->profile.nickname, "Renamed_1");
    EXPECT_EQ(*fetched, held());
    EXPECT_NE(fetched->accessToken, before.accessToken);

    const auto calls = account->calls();
    // Fatal because both entries are read next. Their order matters: the renewal first, then the
    // profile with the new token.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].path, "/sessions/refresh");
    EXPECT_EQ(calls[1].path, "/profile");
    EXPECT_EQ(calls[1].method, "GET");
    EXPECT_EQ(calls[1].bearer, fetched->accessToken);  // the token the refresh just put in place
    EXPECT_TRUE(lock_free(*state));
}

// Unlike in a refresh, a 401 or 403 on the profile leaves the session unmarked and the saved
// sign-in in place.
TEST_F(SessionTest, FetchProfileFailuresKeepTheHeldSession) {
    struct Case {
        const char* what;
        Reply reply;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"401", Reply::json(401, {{"message", "Нет доступа"}}), "Нет доступа"},
        {"403 not JSON", Reply::text(403, "denied"), kBadReply},
        {"null", Reply::json(200, nullptr), kBadProfile},
        {"profile without nickname",
         Reply::json(200, {{"uuid", "u"}, {"login", "l"}, {"needsNickname", true}, {"model", "classic"}}), kBadProfile},
    };
    for (const auto& c : cases) {
        // With a full hour left no refresh comes first, so the scripted profile reply is the only
        // thing that can fail.
        const Session before = hold(kLifetime);
        account->script("GET", "/profile", c.reply);
        auto fetched = qv::auth::fetch_profile(*state);
        ASSERT_FALSE(fetched.ok()) << c.what;
        EXPECT_EQ(fetched.error(), c.text) << c.what;
        EXPECT_EQ(held(), before) << c.what;
        EXPECT_EQ(store->peek(target), before.refreshToken) << c.what << ": a refused profile deletes nothing";
        EXPECT_TRUE(lock_free(*state));
    }
}

// The expiry is checked after the profile request, not between renewal and request. The new tokens
// and profile are therefore stored even though the call ends with the expired text.
TEST_F(SessionTest, FetchProfileOfAnAlreadyExpiredRenewalReplacesTheProfileAndFails) {
    hold(1000);
    // Real tokens from the fake, so the profile request is accepted; only the expiry in the
    // document is changed below.
    const auto tokens = account->open_session("Tester");
    Json renewed = account->session_document(tokens);
    renewed["expiresAt"] = kNow - 1;
    account->script("POST", "/sessions/refresh", Reply::json(200, renewed));
    account->update_user("Tester", [](FakeUser& user) { user.nickname = "Later_Name"; });

    auto fetched = qv::auth::fetch_profile(*state);
    ASSERT_FALSE(fetched.ok());
    EXPECT_EQ(fetched.error(), kExpired);
    EXPECT_EQ(held().accessToken, tokens.access_token);
    EXPECT_EQ(held().expiresAt, kNow - 1);
    EXPECT_EQ(held().profile.nickname, "Later_Name");
    EXPECT_EQ(calls_to("/profile").size(), 1u);
    EXPECT_EQ(store->peek(target), tokens.refresh_token);
}

// A session is valid only while expiresAt is greater than the current time; the two being equal
// already counts as expired.
TEST_F(SessionTest, SessionValidBoundaries) {
    EXPECT_EQ(qv::auth::session_valid(std::nullopt, kNow).error(), kSignIn);

    // A copy, so the changes to expiresAt below do not touch the held session.
    Session s = hold(kLifetime);
    s.expiresAt = kNow;
    EXPECT_EQ(qv::auth::session_valid(s, kNow).error(), kExpired);
    s.expiresAt = kNow + 1;
    auto valid = qv::auth::session_valid(s, kNow);
    ASSERT_TRUE(valid.ok());
    EXPECT_EQ(*valid, s.profile);
    s.expiresAt = kNow - 1;
    EXPECT_EQ(qv::auth::session_valid(s, kNow).error(), kExpired);

    // By the system clock.
    s.expiresAt = UINT64_MAX;
    EXPECT_TRUE(qv::auth::session_valid(s).ok());
    s.expiresAt = 1;
    EXPECT_EQ(qv::auth::session_valid(s).error(), kExpired);
}

// Runs with the clock at 0, the lowest value an unsigned time can have.
TEST_F(SessionTest, ClockBeforeTheEpochCountsAsZero) {
    now->store(0);
    Session s = hold(kLifetime);
    // Exactly the margin: 120000 - 0 leaves 120000 ms, which is not less than 120000, so no
    // request is sent.
    s.expiresAt = 120000;
    state->session->session = s;
    ASSERT_TRUE(refresh_held().ok());
    EXPECT_TRUE(account->calls().empty());
    EXPECT_EQ(held(), s);

    s.expiresAt = 1;
    EXPECT_TRUE(qv::auth::session_valid(s, 0).ok());
    s.expiresAt = 0;
    EXPECT_FALSE(qv::auth::session_valid(s, 0).ok());
    EXPECT_GT(qv::auth::system_now_ms(), kNow);  // the real clock is well past 2025
}

// The fetch that gets the lock first renews the session; the other waits and then finds one with
// an hour left, so it sends no refresh of its own.
TEST_F(SessionTest, RacingFetchesRefreshOnce) {
    const Session before = hold(1000);
    // Keeps the first fetch busy in its renewal long enough for the second to run into the lock.
    account->set_delay("/sessions/refresh", 300ms);

    // Sized up front, since the threads keep references to the elements and the vector must not
    // grow. The optionals let each result be built inside its thread.
    std::vector<std::optional<qv::Result<Session>>> results(2);
    std::vector<std::thread> threads;
    for (auto& slot : results) {
        threads.emplace_back([&] { slot.emplace(qv::auth::fetch_profile(*state)); });
    }
    for (auto& t : threads) t.join();

    ASSERT_TRUE(results[0]->ok()) << results[0]->error();
    ASSERT_TRUE(results[1]->ok()) << results[1]->error();
    EXPECT_EQ(calls_to("/sessions/refresh").size(), 1u);
    EXPECT_EQ(results[0]->value().accessToken, results[1]->value().accessToken);
    EXPECT_NE(results[0]->value().accessToken, before.accessToken);
    for (const auto& call : calls_to("/profile")) EXPECT_EQ(call.bearer, held().accessToken);
    // Only the renewal is shared; each fetch still asks for the profile itself.
    EXPECT_EQ(calls_to("/profile").size(), 2u);
    EXPECT_EQ(store->peek(target), held().refreshToken);
}

}  // namespace
