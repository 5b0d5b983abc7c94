// The start-up handshake and the configuration poll, through the command table.
#include <functional>
#include <string>
#include <vector>

#include "account_harness.hpp"
#include "auth/boot.hpp"
#include "auth/service_request.hpp"
#include "auth/session.hpp"

namespace qv::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

const std::string kUnavailable(auth::kServiceUnavailableText);
const std::string kBadReply(auth::kBadReplyText);
const std::string kRefused = "Сессия недействительна. Войдите снова.";  // the fake's own text

// The body is sent exactly as written, so a test can choose the spelling of a number (1.0, 1e0)
// and the order of keys. Building the reply from a Json value would lose both.
Reply json_text_reply(std::string text) { return Reply::text(200, std::move(text), "application/json"); }

// Table-driven fixture: a Case describes one handshake, and run() plants the token, applies the
// fault, calls qv_boot and compares four things: the answer, the held session, the saved token and
// the number of refresh requests.
class BootCommand : public AccountCommands {
protected:
    // What the saved sign-in holds after the handshake.
    enum class Saved { nothing, planted, renewed };

    // The member order matters, because rows are written positionally and leave out trailing
    // members. The defaults describe a call that sends one refresh, restores no profile and leaves
    // nothing saved.
    struct Case {
        std::string what;
        bool saved_sign_in;  // a saved refresh token of a live session before the call
        // Runs after the token is planted, so it can revoke, replace or block what the handshake
        // is about to use. A null function means no fault.
        std::function<void()> arrange;
        std::optional<std::string> error;  // nullopt: success
        bool restored = false;             // success with the user's profile (else null)
        Saved saved_after = Saved::nothing;
        bool refresh_sent = true;
    };

    // Rows share one fixture, so this undoes the switches an earlier row may have set. For
    // example, the row that sets the session lifetime to 0 would otherwise make later refreshes
    // yield expired sessions.
    void reset() {
        held().reset();
        (void)store->remove(target);
        store->fail_reads(false);
        store->fail_writes(false);
        store->fail_removes(false);
        privacy->store(true);
        // Starts at false, so a true seen after the call must have been set by that call.
        state->launcher_checked = false;
        account->set_session_lifetime(kLifetime);
        // run() counts refresh requests exactly, which works only if requests of earlier rows are
        // forgotten first.
        account->clear_calls();
        (void)app.take_events();
    }

    // planted stays empty unless the row asks for a saved sign-in, so Saved::planted is meaningful
    // only together with saved_sign_in.
    void run(const Case& c) {
        SCOPED_TRACE(c.what);
        reset();
        std::string planted;
        if (c.saved_sign_in) {
            // The token comes from a session opened on the fake service, so a refresh with it
            // succeeds unless arrange() interferes.
            planted = account->open_session(kLogin).refresh_token;
            store->plant(target, planted);
        }
        if (c.arrange) c.arrange();

        const Answer answer = call("qv_boot");
        // An answer alone does not show that the session lock was released, so this is checked on
        // success and failure alike.
        EXPECT_TRUE(lock_free());
        // Any error must leave the launcher unchecked and no session in memory, even when the
        // refresh itself had succeeded and only the profile request failed.
        if (c.error) {
            EXPECT_THAT(answer, Is(err_answer(*c.error)));
            EXPECT_FALSE(state->launcher_checked.load());
            EXPECT_FALSE(held().has_value());
        } else {
            // A failed ASSERT returns from run() only, so the payload is not parsed here but the
            // remaining rows still run.
            ASSERT_TRUE(answer.ok) << answer.payload;
            const Json reply = Json::parse(answer.payload);
            EXPECT_TRUE(state->launcher_checked.load());
            if (c.restored) {
                EXPECT_EQ(reply["profile"], Json::parse(expected_profile()));
                ASSERT_TRUE(held().has_value());
                // The refresh replaces the token, so memory and the store must agree on the new
                // one. A mismatch would leave the next start with a token other than the current
                // one.
                EXPECT_EQ(held()->refreshToken, store->peek(target));
            } else {
                EXPECT_EQ(reply["profile"], nullptr);
                EXPECT_FALSE(held().has_value());
            }
        }
        // The saved token is judged apart from the answer, because an error can go with either the
        // old token or the new one.
        switch (c.saved_after) {
            case Saved::nothing:
                EXPECT_EQ(store->peek(target), std::nullopt);
                break;
            case Saved::planted:
                EXPECT_EQ(store->peek(target), planted);
                break;
            case Saved::renewed:
                ASSERT_TRUE(store->peek(target).has_value());
                // Being different from the planted token is not enough: the fake must also still
                // accept it, which rules out some other stale value.
                EXPECT_NE(*store->peek(target), planted);
                EXPECT_TRUE(account->refresh_token_live(*store->peek(target)));
                break;
        }
        // The exact count catches a repeated refresh as well as one sent after an earlier step had
        // already refused.
        EXPECT_EQ(account->count("POST", "/sessions/refresh"), c.refresh_sent ? 1u : 0u);
    }
};

// The rule behind the rows: a 401 or 403 deletes the saved token and still counts as success with
// a null profile, while other failures are reported and keep it. Which token is kept depends on
// the step: before the new one is stored it is the planted one, afterwards the renewed one.
TEST_F(BootCommand, Scenarios) {
    // Reading one row: "saved sign-in restored" has no fault and no error, restored is true and
    // saved_after is renewed. refresh_sent is omitted and so true, which makes run() expect one
    // POST to /sessions/refresh.
    const std::vector<Case> cases = {
        {"nothing saved", false, nullptr, std::nullopt, false, Saved::nothing, false},
        {"saved sign-in restored", true, nullptr, std::nullopt, true, Saved::renewed},
        {"unusable saved value is dropped", false, [&] { store->plant(target, "not a token!"); }, std::nullopt, false,
         Saved::nothing, false},
        {"saved sign-in refused with 401 is deleted", true, [&] { account->revoke_all_sessions(); }, std::nullopt,
         false, Saved::nothing},
        {"refused with 403 that is not JSON",
         true, [&] { account->script("POST", "/sessions/refresh", Reply::text(403, "<h1>Forbidden</h1>")); },
         std::nullopt, false, Saved::nothing},
        {"profile refused with 403 after the refresh: the fresh entry is deleted", true,
         [&] { account->script("GET", "/profile", Reply::json(403, {{"message", "Заблокирован."}})); },
         std::nullopt, false, Saved::nothing},
        {"saved sign-in unreadable", true, [&] { store->fail_reads(true); },
         std::string(auth::kSavedLoginReadFailedText), false, Saved::planted, false},
        {"refresh fails with 500: kept", true,
         [&] { account->script("POST", "/sessions/refresh", Reply::json(500, {{"message", "Техработы."}})); },
         "Техработы.", false, Saved::planted},
        {"network down during the refresh: kept", true,
         [&] { account->script("POST", "/sessions/refresh", dropped_reply()); }, kUnavailable, false,
         Saved::planted},
        {"refresh reply is not a session", true,
         [&] { account->script("POST", "/sessions/refresh", Reply::json(200, {{"accessToken", "a"}})); },
         std::string(auth::kBadSessionText), false, Saved::planted},
        {"refreshed session already expired", true, [&] { account->set_session_lifetime(0); },
         std::string(auth::kSessionExpiredText), false, Saved::planted},
        {"new refresh token cannot be stored", true, [&] { store->fail_writes(true); },
         std::string(auth::kSavedLoginWriteFailedText), false, Saved::planted},
        {"refused refresh whose deletion fails", true,
         [&] {
             // Revoking alone would end in success with a null profile, as in the 401 row above.
             // The failing removal turns it into an error, because the refused token is still
             // saved.
             account->revoke_all_sessions();
             store->fail_removes(true);
         },
         std::string(auth::kSavedLoginDeleteFailedText), false, Saved::planted},
        {"profile fails with 500: the new token stays saved", true,
         [&] { account->script("GET", "/profile", Reply::json(500, {{"message", "Профиль недоступен."}})); },
         "Профиль недоступен.", false, Saved::renewed},
        {"profile reply is not a profile", true, [&] { account->script("GET", "/profile", Reply::json(200, nullptr)); },
         std::string(auth::kBadProfileText), false, Saved::renewed},
        {"profile refused and the deletion fails", true,
         [&] {
             // Here the refresh has already stored its new token before the profile is refused, so
             // the entry that cannot be deleted is the renewed one, not the planted one.
             account->script("GET", "/profile", Reply::json(401, {{"message", "Нет."}}));
             store->fail_removes(true);
         },
         std::string(auth::kSavedLoginDeleteFailedText), false, Saved::renewed},
        {"self-update refuses: its text, and no configuration", true,
         [&] { account->script("GET", kReleasePath, Reply::json(404, {{"message", "Выпусков нет."}})); },
         "Выпусков нет.", false, Saved::planted, false},
        {"self-update gets no release record", false,
         [&] { account->script("GET", kReleasePath, Reply::json(200, {{"version", 5}})); },
         "Некорректный manifest обновления", false, Saved::nothing, false},
        {"configuration unavailable", true, [&] { account->script("GET", "/configuration", dropped_reply()); },
         kUnavailable, false, Saved::planted, false},
        {"configuration not JSON", false, [&] { account->script("GET", "/configuration", Reply::text(200, "ok")); },
         kBadReply, false, Saved::nothing, false},
    };
    for (const auto& c : cases) run(c);

    // Nothing after a refused configuration ran, and the update check ran first.
    reset();
    // The fixture has no saved sign-in here, but the exact path list below would also show any
    // request sent after the configuration.
    account->script("GET", "/configuration", Reply::json(503, {{"message", "Позже."}}));
    EXPECT_THAT(call("qv_boot"), Is(err_answer("Позже.")));
    std::vector<std::string> paths;
    for (const auto& call : account->calls()) paths.push_back(call.method + " " + call.path);
    EXPECT_THAT(paths, ElementsAre("GET " + kReleasePath, "GET /configuration"));
}

// Only the JSON integer 1 is accepted. 1.0 and 1e0 equal it in value but parse as floating point,
// and the last bodies check replies that lack the member or are not objects at all.
TEST_F(BootCommand, RefusesIncompatibleProtocols) {
    const std::string incompatible(auth::kIncompatibleServiceText);
    for (const std::string body : {R"({"launcherProtocol":1.0})", R"({"launcherProtocol":1e0})",
                                   R"({"launcherProtocol":2})", R"({"launcherProtocol":"1"})",
                                   R"({"launcherProtocol":-1})", R"({"launcherProtocol":true})", R"({})",
                                   R"([{"launcherProtocol":1}])", R"(1)", R"(null)"}) {
        SCOPED_TRACE(body);
        account->script("GET", "/configuration", json_text_reply(body));
        EXPECT_THAT(call("qv_boot"), Is(err_answer(incompatible)));
        EXPECT_FALSE(state->launcher_checked.load());
    }
    // No sign-in was looked at for any of them.
    EXPECT_EQ(store->calls().reads, 0u);
    // The same fixture succeeds once the value is the integer 1, so the refusals above came from
    // the value and not from the setup.
    account->script("GET", "/configuration", json_text_reply(R"({"launcherProtocol":1})"));
    EXPECT_THAT(call("qv_boot"), Is(ok_answer(
                                     R"({"launcherProtocol":1,"launcherVersion":"1.2.0-beta.3","localTest":false,)"
                                     R"("profile":null})")));
}

// The service's own profile, localTest and launcherVersion must not reach the answer, while
// members unknown to the launcher, such as zeta, pass through.
TEST_F(BootCommand, ReplyOverwritesTheLauncherMembersAndSortsKeys) {
    account->script("GET", "/configuration",
                    json_text_reply(R"({"zeta":[3,{"b":1,"a":2}],"profile":{"login":"x"},"localTest":true,)"
                                    R"("launcherVersion":"9.9.9","launcherProtocol":1,"Alpha":"Ё"})"));
    // Keys are sorted by byte value, so Alpha with its capital comes before the lowercase names.
    // Sorting reaches the object inside zeta, but the array keeps its element order. The profile
    // is null because nobody is signed in.
    EXPECT_THAT(call("qv_boot"),
                Is(ok_answer(R"({"Alpha":"Ё","launcherProtocol":1,"launcherVersion":"1.2.0-beta.3",)"
                             R"("localTest":false,"profile":null,"zeta":[3,{"a":2,"b":1}]})")));

    // With a profile, its members come in byte order too.
    hold();
    auth::Profile profile = held()->profile;
    // The scripted configuration served the first call, so this one gets the fake's usual
    // configuration and a profile taken from the held session.
    EXPECT_THAT(call("qv_boot"),
                Is(ok_answer(R"({"gameEnabled":true,"invitationRequired":false,"launcherProtocol":1,)"
                             R"("launcherVersion":"1.2.0-beta.3","localTest":false,"packName":"Embercrest",)"
                             R"("profile":)" +
                             auth::profile_to_value(profile).dump() +
                             R"(,"serverId":"quorvale-embercrest","serverName":"Quorvale"})")));
    const std::string payload = call("qv_boot").payload;
    // Positions in the raw text are compared because parsing the payload would lose the order
    // under test.
    EXPECT_LT(payload.find("\"capeUrl\""), payload.find("\"login\""));
    EXPECT_LT(payload.find("\"login\""), payload.find("\"uuid\""));
}

// Both starting values are tried: with true, a handshake that cleared the flag before looking at
// the privacy flag would be caught, and with false, one that set it.
TEST_F(BootCommand, PrivacyFlagOffRefusesBeforeAnything) {
    privacy->store(false);
    for (bool checked : {true, false}) {
        state->launcher_checked = checked;
        EXPECT_THAT(call("qv_boot"), Is(err_answer(auth::kPrivacyNotAppliedText)));
        EXPECT_EQ(state->launcher_checked.load(), checked);
    }
    EXPECT_EQ(account_server.request_count(), 0u);
    EXPECT_TRUE(app.take_events().empty());
}

TEST_F(BootCommand, WithoutDesktopStateThePrivacyFlagCountsAsOff) {
    FakeApp bare;
    // This app is given the sign-in state but no privacy flag, so the lookup finds none and must
    // end in the same refusal as a flag that is off.
    bare.manage(state);
    auto responder = std::make_shared<RecordingResponder>();
    shell::IpcRequest request{"qv_boot", Json::object(), responder};
    // The command name is known, so dispatch returns true and the refusal arrives through the
    // responder. A false here would mean there is no answer to wait for.
    ASSERT_TRUE(bare.on_main([&] { return app::dispatch_command(bare, request); }));
    auto answer = responder->wait();
    ASSERT_TRUE(answer);
    EXPECT_THAT(*answer, Is(err_answer(auth::kPrivacyNotAppliedText)));
}

TEST_F(BootCommand, HeldSessionAnswersItsProfileWithoutRequests) {
    // Even an expired one: the handshake neither refreshes nor checks it.
    const auth::Session before = hold(-5000);
    const Answer answer = call("qv_boot");
    ASSERT_TRUE(answer.ok) << answer.payload;
    EXPECT_EQ(Json::parse(answer.payload)["profile"], auth::profile_to_value(before.profile));
    // The whole session is compared, so a changed token or expiry would show, not just a changed
    // profile.
    EXPECT_EQ(held(), before);
    EXPECT_EQ(store->calls().reads, 0u);
    std::vector<std::string> paths;
    for (const auto& call : account->calls()) paths.push_back(call.path);
    // The exact list rules out a refresh or profile request, although the held session has
    // expired.
    EXPECT_THAT(paths, ElementsAre(kReleasePath, "/configuration"));
    EXPECT_TRUE(state->launcher_checked.load());
}

// The successful path is four requests: update check, configuration, refresh, profile. The order
// matters because the first two can refuse before the saved token is used up by a refresh.
TEST_F(BootCommand, RestoresInOrderAndReportsTheUpdateCheck) {
    const std::string planted = account->open_session(kLogin).refresh_token;
    store->plant(target, planted);
    const Answer answer = call("qv_boot");
    ASSERT_TRUE(answer.ok) << answer.payload;

    const auto calls = account->calls();
    // Stops the test on a wrong count, since the lines below index up to calls[3].
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].path, kReleasePath);
    EXPECT_EQ(calls[1].path, "/configuration");
    EXPECT_EQ(calls[1].bearer, std::nullopt);
    EXPECT_EQ(calls[2].method, "POST");
    EXPECT_EQ(calls[2].path, "/sessions/refresh");
    EXPECT_EQ(calls[2].body, Json({{"refreshToken", planted}}));
    EXPECT_EQ(calls[2].bearer, std::nullopt);
    EXPECT_EQ(calls[3].method, "GET");
    EXPECT_EQ(calls[3].path, "/profile");
    ASSERT_TRUE(held().has_value());
    // The profile must be asked for with the access token the refresh just returned. The two
    // requests before it carry no bearer.
    EXPECT_EQ(calls[3].bearer, held()->accessToken);
    EXPECT_EQ(held()->expiresAt, kNow + kLifetime);

    const auto events = app.take_events();
    ASSERT_FALSE(events.empty());
    // Earlier progress events may vary, so just the last one is pinned.
    EXPECT_EQ(events.back().first, "qv-update");
    EXPECT_EQ(events.back().second, Json({{"message", "Лаунчер актуален"}, {"progress", 100.0}}));
}

TEST_F(BootCommand, HoldsNoLockAcrossTheUpdateAndGatesTheConfiguration) {
    EXPECT_THAT(call("qv_configuration"), Is(err_answer(auth::kLauncherNotCheckedText)));
    boot();
    EXPECT_THAT(call("qv_configuration"), Resolves(service_configuration()));

    // A second run clears the flag first; while its update check is slow,
    // the configuration refuses and the session stays free.
    account->set_delay(kReleasePath, 600ms);
    // Waiting for one request more than this count shows that the second handshake has reached its
    // update check, so the flag must already be cleared when it is read below. The 600 ms delay
    // keeps that check open meanwhile.
    const std::size_t sent = account_server.request_count();
    auto pending = send("qv_boot");
    ASSERT_TRUE(account_server.wait_for_requests(sent + 1, 5s));
    EXPECT_FALSE(state->launcher_checked.load());
    EXPECT_THAT(call("qv_configuration"), Is(err_answer(auth::kLauncherNotCheckedText)));
    EXPECT_TRUE(lock_free());
    // Waits for the delayed handshake, which must still succeed although the configuration was
    // refused while it ran.
    auto answer = pending->wait();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->ok) << answer->payload;
}

// Protocol 2 would fail the handshake but passes here unchanged apart from the key order.
TEST_F(BootCommand, ConfigurationPassesTheServiceValueThrough) {
    boot();
    // No protocol check and nothing added.
    account->script("GET", "/configuration", json_text_reply(R"({"launcherProtocol":2,"b":[],"a":null})"));
    EXPECT_THAT(call("qv_configuration"), Is(ok_answer(R"({"a":null,"b":[],"launcherProtocol":2})")));
    account->script("GET", "/configuration", Reply::json(502, {{"message", "Шлюз."}}));
    EXPECT_THAT(call("qv_configuration"), Is(err_answer("Шлюз.")));
    account->script("GET", "/configuration", Reply::text(200, ""));
    EXPECT_THAT(call("qv_configuration"), Is(err_answer(kBadReply)));
    // A failed poll does not take back the completed handshake: after the 502 and the empty body
    // the flag is still set.
    EXPECT_TRUE(state->launcher_checked.load());
    for (const auto& call : account->calls()) EXPECT_EQ(call.bearer, std::nullopt);
}

}  // namespace
}  // namespace qv::test
