// The profile, the account changes and the appearance commands, through the
// command table against the fake account service.
#include <string>
#include <thread>
#include <vector>

#include "account_harness.hpp"
#include "auth/appearance.hpp"
#include "auth/profile_changes.hpp"
#include "auth/service_request.hpp"
#include "auth/session.hpp"
#include "shell/ipc.hpp"
#include "support/base64.hpp"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

// The texts are copied into std::string so they can stand as members of the case tables below. Two
// different texts refuse a change while the game runs: the appearance commands use
// kCloseGameForLook in their early check, and the guard behind the session lock uses kCloseGame,
// so the text in an answer tells which check refused.
const std::string kCloseGame(auth::kCloseGameFirstText);
const std::string kCloseGameForLook(auth::kCloseGameForAppearanceText);
const std::string kSignInToAccount(auth::kSignInToAccountText);
const std::string kBadTexture(auth::kBadTextureText);

// Builds the arguments of qv_texture. A discarded data leaves the key out, while nullptr writes an
// explicit JSON null: texture_args("cape", kNoData, "classic", true) has three members, and the
// same call with nullptr has four. The other three keys are written in both cases.
Json texture_args(std::string kind, Json data, std::string model, bool reset) {
    Json args = {{"kind", std::move(kind)}, {"model", std::move(model)}, {"reset", reset}};
    if (!data.is_discarded()) args["data"] = std::move(data);
    return args;
}
// Stands for an absent data key. A discarded value cannot be mistaken for a real argument, whereas
// null could not play this part, because null is itself one of the tested inputs.
const Json kNoData = Json(Json::value_t::discarded);

using ProfileCommands = AccountCommands;

// Walks through the refusals in the order the command makes them: first the handshake, then the
// session. Only after both does a request go out.
TEST_F(ProfileCommands, ProfileComesFreshFromTheService) {
    EXPECT_THAT(call("qv_profile"), Is(err_answer(auth::kCheckLauncherFirstText)));
    boot();
    EXPECT_THAT(call("qv_profile"), Is(err_answer(auth::kSignInText)));

    const auth::Session before = hold();
    // The service's copy is changed after the session was taken, so "slim" can reach the answer
    // and the held profile only through a new GET. The tokens must stay as they were, since a
    // profile read replaces the profile and nothing else.
    account->update_user(kLogin, [](FakeUser& user) { user.model = "slim"; });
    EXPECT_THAT(call("qv_profile"), Is(ok_answer(expected_profile())));
    EXPECT_EQ(held()->profile.model, "slim");
    EXPECT_EQ(held()->accessToken, before.accessToken);
    EXPECT_EQ(calls_to("/profile").at(0).bearer, before.accessToken);

    // An array is valid JSON under status 200, so this gets past the HTTP and JSON checks and
    // fails where the profile itself is read.
    account->script("GET", "/profile", Reply::json(200, Json::array()));
    EXPECT_THAT(call("qv_profile"), Is(err_answer(auth::kBadProfileText)));
}

TEST_F(ProfileCommands, ChangesNeedASessionButNotTheHandshake) {
    // No qv_boot: the changes do not look at the handshake's flag.
    struct Case {
        std::string command;
        Json args;
    };
    // The arguments are well formed, so the missing session is the one reason left for a refusal.
    // Both appearance changes use the same sign-in text as the account changes here, unlike the
    // running-game texts.
    const std::vector<Case> cases = {
        {"qv_initial_nickname", {{"nickname", "Ember"}}},
        {"qv_nickname", {{"nickname", "Ember"}}},
        {"qv_password", {{"currentPassword", "a"}, {"newPassword", "b"}}},
        {"qv_model", {{"model", "slim"}}},
        {"qv_texture", texture_args("skin", nullptr, "classic", true)},
    };
    for (const auto& c : cases) EXPECT_THAT(call(c.command, c.args), Is(err_answer(kSignInToAccount))) << c.command;
    EXPECT_EQ(account_server.request_count(), 0u);

    // The counterpart to the loop: a session is added, still without boot(), and one of the same
    // commands now passes. That ties the refusals above to the session and not to the handshake.
    hold();
    EXPECT_TRUE(call("qv_model", {{"model", "slim"}}).ok);
}

// Checks the early refusal, made before the arguments are judged and before anything is sent. The
// held session and the saved refresh token must come through unchanged.
TEST_F(ProfileCommands, RefusedWhileTheGameRuns) {
    const auth::Session before = hold();
    state->game_running->store(true);
    struct Case {
        std::string command;
        Json args;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"qv_initial_nickname", {{"nickname", "Ember"}}, kCloseGame},
        {"qv_nickname", {{"nickname", "Ember"}}, kCloseGame},
        {"qv_password", {{"currentPassword", std::string(kPassword)}, {"newPassword", "new-password"}}, kCloseGame},
        {"qv_model", {{"model", "slim"}}, kCloseGameForLook},
        // The game test comes before the argument check.
        {"qv_texture", texture_args("hat", nullptr, "wide", false), kCloseGameForLook},
    };
    for (const auto& c : cases) EXPECT_THAT(call(c.command, c.args), Is(err_answer(c.error))) << c.command;
    EXPECT_EQ(account_server.request_count(), 0u);
    EXPECT_EQ(held(), before);
    EXPECT_EQ(store->peek(target), before.refreshToken);
}

// The game flag is tested twice, before the lock and again once it is held. This test raises the
// flag between the two, while the command is blocked on the mutex, so that the second check has to
// catch it.
TEST_F(ProfileCommands, AGameStartedWhileWaitingForTheLockRefusesTheChange) {
    hold();
    for (const std::string command : {"qv_nickname", "qv_model"}) {
        // The previous round leaves the flag raised. Without this reset qv_model would be refused
        // by its early check, with kCloseGameForLook instead of the expected text.
        state->game_running->store(false);
        state->session->mutex.lock();
        const Json args = command == "qv_model" ? Json{{"model", "slim"}} : Json{{"nickname", "Ember"}};
        // The command has to go out through send(), which does not wait for the answer. This
        // thread owns the mutex, so waiting for the answer here would keep the lock from being
        // released.
        auto pending = send(command, args);
        // Gives the command time to pass its early check and block on the mutex. If the flag went
        // up sooner, qv_model would answer with the other text and fail the test, while
        // qv_nickname would pass without reaching the second check.
        std::this_thread::sleep_for(100ms);
        // The flag goes up before the unlock. In the other order the command could take the lock,
        // read false and send its request.
        state->game_running->store(true);
        state->session->mutex.unlock();
        auto answer = pending->wait();
        ASSERT_TRUE(answer);
        // For the model too: the later test is the guard's, with its own text.
        EXPECT_THAT(*answer, Is(err_answer(kCloseGame))) << command;
    }
    EXPECT_EQ(account_server.request_count(), 0u);
}

// A nickname change must swap the profile inside the held session and leave both tokens and the
// expiry alone. The steps build on one another: the first call sets the nickname that the later
// refusal depends on.
TEST_F(ProfileCommands, NicknameChangesReplaceTheProfileOnly) {
    // The account starts without a nickname, which is the state in which the fake accepts
    // qv_initial_nickname.
    account->update_user(kLogin, [](FakeUser& user) {
        user.nickname.clear();
        user.needs_nickname = true;
    });
    const auth::Session before = hold();
    const Answer first = call("qv_initial_nickname", {{"nickname", "Ember_One"}});
    EXPECT_THAT(first, Is(ok_answer(expected_profile())));
    EXPECT_EQ(held()->profile.nickname, "Ember_One");
    EXPECT_FALSE(held()->profile.needsNickname);
    EXPECT_EQ(held()->accessToken, before.accessToken);
    EXPECT_EQ(held()->refreshToken, before.refreshToken);
    EXPECT_EQ(held()->expiresAt, before.expiresAt);
    const auto request = calls_to("/account/initial-nickname").at(0);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.body, Json({{"nickname", "Ember_One"}}));
    EXPECT_EQ(request.bearer, before.accessToken);

    // Sent as typed; the service's refusal is the reply.
    EXPECT_THAT(call("qv_nickname", {{"nickname", " Ember_Two "}}), Is(err_answer("Некорректный ник.")));
    EXPECT_EQ(calls_to("/account/nickname").at(0).body, Json({{"nickname", " Ember_Two "}}));
    EXPECT_THAT(call("qv_nickname", {{"nickname", ""}}), Is(err_answer("Некорректный ник.")));
    // The first call of this test already set a nickname, so the service now refuses another
    // initial one. Moving this line above that call would change its result.
    EXPECT_THAT(call("qv_initial_nickname", {{"nickname", "Ember_Two"}}), Is(err_answer("Ник уже выбран.")));

    ASSERT_TRUE(call("qv_nickname", {{"nickname", "Ember_Two"}}).ok);
    EXPECT_EQ(held()->profile.nickname, "Ember_Two");
    // The time comes with the new profile, so a value later than kNow shows that the reply was
    // stored whole and not just its nickname.
    EXPECT_GT(held()->profile.nicknameChangeAvailableAt, kNow);
}

// A success status is not enough for a change: the reply must also read as a profile. Otherwise
// the command answers with an error and the held session stays exactly as it was.
TEST_F(ProfileCommands, AnAnswerThatIsNoProfileKeepsThePreviousOne) {
    const auth::Session before = hold();
    struct Case {
        std::string command;
        Json args;
        std::string path;
        std::string error;
    };
    // The nickname change has an error text of its own for this, and the other three commands
    // share one. The table pins that difference.
    const std::vector<Case> cases = {
        {"qv_initial_nickname", {{"nickname", "Ember"}}, "/account/initial-nickname", "Некорректный профиль"},
        {"qv_nickname", {{"nickname", "Ember"}}, "/account/nickname", "Некорректный профиль после смены ника"},
        {"qv_model", {{"model", "slim"}}, "/profile/model", "Некорректный профиль"},
        {"qv_texture", texture_args("cape", nullptr, "slim", true), "/profile/texture", "Некорректный профиль"},
    };
    // Three bodies against four commands make twelve rounds. The last body holds one real profile
    // member, which shows that a partial profile is refused whole and not merged into the held
    // one.
    for (const Json& body : {Json::object(), Json(nullptr), Json({{"nickname", "x"}})}) {
        for (const auto& c : cases) {
            // Empties the call log, so that the count at the end of the round covers this command
            // alone. A retry after the bad reply would raise it to two.
            account->clear_calls();
            account->script("POST", c.path, Reply::json(200, body));
            EXPECT_THAT(call(c.command, c.args), Is(err_answer(c.error))) << c.command << " " << body.dump();
            EXPECT_EQ(held(), before);
            // Asked once; not again.
            EXPECT_EQ(account->calls().size(), 1u);
        }
    }
    // A 204 is a success status but brings no profile, so here it is an error. qv_password treats
    // the same status as success, because it expects no value back.
    account->script("POST", "/profile/model", Reply::empty(204));
    EXPECT_THAT(call("qv_model", {{"model", "slim"}}), Is(err_answer("Некорректный профиль")));
}

TEST_F(ProfileCommands, ANearExpirySessionIsRenewedBeforeTheChange) {
    // A session with 119999 left already counts as near expiry, so a renewal goes out first. The
    // change must then carry the renewed access token, and the saved sign-in must hold the renewed
    // refresh token.
    const auth::Session before = hold(119999);
    ASSERT_TRUE(call("qv_model", {{"model", "slim"}}).ok);
    const auto calls = account->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].path, "/sessions/refresh");
    EXPECT_EQ(calls[1].path, "/profile/model");
    // Checked with ASSERT because the following lines dereference the optional.
    ASSERT_TRUE(held().has_value());
    EXPECT_NE(held()->accessToken, before.accessToken);
    EXPECT_EQ(calls[1].bearer, held()->accessToken);
    EXPECT_EQ(store->peek(target), held()->refreshToken);

    // A refused renewal: the service's text, the saved sign-in gone, no change sent.
    hold(1000);
    account->revoke_all_sessions();
    EXPECT_THAT(call("qv_nickname", {{"nickname", "Ember"}}), Is(err_answer("Сессия недействительна. Войдите снова.")));
    EXPECT_EQ(store->peek(target), std::nullopt);
    // After a refused renewal the session object is still held, but with expiresAt at 0. Code that
    // looks only at whether a session is present would still find one here.
    EXPECT_EQ(held()->expiresAt, 0u);
    EXPECT_EQ(account->count("POST", "/account/nickname"), 0u);
}

TEST_F(ProfileCommands, AChangeHoldsTheLockAcrossItsRequest) {
    hold();
    // The delay keeps the request open long enough for the lock to be probed while the reply is
    // outstanding.
    account->set_delay("/profile/model", 400ms);
    auto pending = send("qv_model", {{"model", "slim"}});
    // Waits until the server has seen the request instead of sleeping for a guessed time. Before
    // that moment a free lock would prove nothing.
    ASSERT_TRUE(account_server.wait_for_requests(1, 5s));
    EXPECT_FALSE(lock_free());
    auto answer = pending->wait();
    ASSERT_TRUE(answer && answer->ok);
    EXPECT_TRUE(lock_free());
}

// A successful password change drops the held session and deletes the saved sign-in. It does so
// for each kind of success reply listed, and also when there was no saved sign-in to delete.
TEST_F(ProfileCommands, PasswordChangeEndsTheSession) {
    struct Case {
        std::string what;
        std::optional<Reply> reply;  // nullopt: the fake's own 204
        bool saved;
    };
    const std::vector<Case> cases = {
        {"204 without a body", std::nullopt, true},
        {"200 with an object", Reply::json(200, Json::object()), true},
        {"200 with an array", Reply::json(200, Json::array()), true},
        {"no saved sign-in", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The change ends the session, so every round needs a new one. The at(0) further down also
        // relies on the call log starting empty after hold(), since this loop does not clear it.
        const auth::Session before = hold();
        // Removes the saved sign-in beforehand, to show that deleting something already absent
        // does not turn the change into a failure.
        if (!c.saved) (void)store->remove(target);
        if (c.reply) account->script("POST", "/account/password", *c.reply);
        EXPECT_THAT(call("qv_password", {{"currentPassword", std::string(kPassword)}, {"newPassword", "next-password"}}),
                    Is(ok_answer("null")));
        EXPECT_FALSE(held().has_value());
        EXPECT_EQ(store->peek(target), std::nullopt);
        const auto request = calls_to("/account/password").at(0);
        EXPECT_EQ(request.body, Json({{"currentPassword", std::string(kPassword)}, {"newPassword", "next-password"}}));
        EXPECT_EQ(request.bearer, before.accessToken);
        // The session is dropped locally; no separate sign-out request follows the change.
        EXPECT_EQ(account->count("POST", "/sessions/logout"), 0u);
        // Puts the old password back and lifts the wait before the next change. The first round
        // really changes the password at the fake, so without this the last round, which uses the
        // fake's own handling again, would be refused for a wrong current password.
        account->update_user(kLogin, [](FakeUser& user) {
            user.password = std::string(kPassword);
            user.password_change_available_at = 0;
        });
    }
    // This test does not boot, so the flag stays false throughout: the password change neither
    // needs the handshake nor marks it as done.
    EXPECT_FALSE(state->launcher_checked.load());
}

TEST_F(ProfileCommands, PasswordChangeFailures) {
    // Refused by the service: still signed in, sign-in still saved.
    const auth::Session before = hold();
    EXPECT_THAT(call("qv_password", {{"currentPassword", "wrong"}, {"newPassword", "next-password"}}),
                Is(err_answer("Неверный текущий пароль.")));
    EXPECT_EQ(held(), before);
    EXPECT_EQ(store->peek(target), before.refreshToken);

    // Changed, but the saved sign-in cannot be deleted: the session is gone all the same.
    store->fail_removes(true);
    EXPECT_THAT(call("qv_password", {{"currentPassword", std::string(kPassword)}, {"newPassword", "next-password"}}),
                Is(err_answer(auth::kSavedLoginDeleteFailedText)));
    EXPECT_FALSE(held().has_value());
    // The failed delete leaves the old refresh token in the store. The error tells the user about
    // that leftover and does not mean that the password stayed the same.
    EXPECT_EQ(store->peek(target), before.refreshToken);
    EXPECT_TRUE(lock_free());

    // No session is held any more at this point, yet the answer names the missing argument.
    // Arguments are therefore bound before the session is looked at.
    EXPECT_THAT(call("qv_password", {{"currentPassword", "a"}}),
                Is(err_answer(shell::argument_error_text("qv_password", "newPassword"))));
}

TEST_F(ProfileCommands, ModelIsSentUnchecked) {
    hold();
    // Both refusals come from the service. The request list below proves it: all three values,
    // "Slim" and the empty text included, were sent as given.
    EXPECT_THAT(call("qv_model", {{"model", "Slim"}}), Is(err_answer("Некорректная модель.")));
    EXPECT_THAT(call("qv_model", {{"model", ""}}), Is(err_answer("Некорректная модель.")));
    const Answer slim = call("qv_model", {{"model", "slim"}});
    EXPECT_THAT(slim, Is(ok_answer(expected_profile())));
    EXPECT_EQ(held()->profile.model, "slim");
    const auto requests = calls_to("/profile/model");
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].body, Json({{"model", "Slim"}}));
    EXPECT_EQ(requests[1].body, Json({{"model", ""}}));
    EXPECT_EQ(requests[2].body, Json({{"model", "slim"}}));
    // Null is not a string and fails when the arguments are bound, whereas "" is a string and went
    // out above.
    EXPECT_THAT(call("qv_model", {{"model", nullptr}}), Is(err_answer(shell::argument_error_text("qv_model", "model"))));
}

TEST_F(ProfileCommands, TextureArgumentsAreCheckedBeforeAnyRequest) {
    hold();
    // The Base64 text of a 128 KiB picture the service takes.
    const std::string at_limit = base64_encode(test::png_header(64, 64, 131072));
    ASSERT_EQ(at_limit.size(), auth::kMaxTextureDataBytes);
    // One character past the limit. The letter belongs to the Base64 alphabet, so the text does
    // not give itself away by a foreign character.
    const std::string over_limit(auth::kMaxTextureDataBytes + 1, 'A');
    // Kind and model are compared exactly, so another case, a space at either end and an empty
    // text are all refused. The model is checked for a cape as well, and a reset does not excuse a
    // wrong value.
    const std::vector<Json> refused = {
        texture_args("Skin", nullptr, "classic", true),   texture_args(" skin", nullptr, "classic", true),
        texture_args("skin ", nullptr, "classic", true),  texture_args("", nullptr, "classic", true),
        texture_args("skin", nullptr, "Slim", true),      texture_args("skin", nullptr, "slim ", true),
        texture_args("cape", nullptr, "wide", true),      texture_args("cape", kNoData, "", false),
        texture_args("skin", over_limit, "classic", false),
    };
    for (const auto& args : refused) {
        EXPECT_THAT(call("qv_texture", args), Is(err_answer(kBadTexture))) << args.dump().substr(0, 80);
    }
    EXPECT_EQ(account_server.request_count(), 0u);

    struct Bad {
        Json args;
        std::string key;
    };
    // These rows fail in binding, which names the key at fault, and not in the check of values
    // above. The rows for reset and model also lack data, and still the other key is named: a
    // missing data is allowed.
    const std::vector<Bad> unbound = {
        {{{"data", nullptr}, {"model", "slim"}, {"reset", true}}, "kind"},
        {texture_args("skin", 5, "slim", true), "data"},
        {{{"kind", "skin"}, {"model", "slim"}, {"reset", "true"}}, "reset"},
        {{{"kind", "skin"}, {"reset", false}}, "model"},
    };
    for (const auto& c : unbound) {
        EXPECT_THAT(call("qv_texture", c.args), Is(err_answer(shell::argument_error_text("qv_texture", c.key))))
            << c.args.dump();
    }

    // The largest allowed picture text is sent.
    const Answer uploaded = call("qv_texture", texture_args("skin", at_limit, "slim", false));
    EXPECT_THAT(uploaded, Is(ok_answer(expected_profile())));
    EXPECT_TRUE(held()->profile.skinUrl.has_value());
    EXPECT_EQ(held()->profile.model, "slim");
    // The first logged texture request is the upload, because none of the refused calls above sent
    // anything.
    const auto request = calls_to("/profile/texture").at(0);
    EXPECT_EQ(request.body, Json({{"kind", "skin"}, {"data", at_limit}, {"model", "slim"}, {"reset", false}}));
    EXPECT_EQ(request.bearer, held()->accessToken);
}

TEST_F(ProfileCommands, TextureDataIsSentAsGiven) {
    hold();
    struct Case {
        Json args;
        Json sent_data;
    };
    const std::vector<Case> cases = {
        {texture_args("cape", kNoData, "classic", true), nullptr},   // absent: null
        {texture_args("cape", nullptr, "classic", true), nullptr},   // null: null
        {texture_args("cape", "", "classic", true), ""},             // empty stays empty
        {texture_args("skin", "iVBORw0KGgo=", "classic", true), "iVBORw0KGgo="},  // reset with data: as is
    };
    for (const auto& c : cases) {
        // Without this at(0) would return the request of the first round in every later one.
        account->clear_calls();
        const Answer answer = call("qv_texture", c.args);
        EXPECT_TRUE(answer.ok) << answer.payload;
        const auto request = calls_to("/profile/texture").at(0);
        // The body is const, and indexing a const Json with a missing key is undefined, so the key
        // has to be confirmed before the next line reads it.
        ASSERT_TRUE(request.body.contains("data"));
        EXPECT_EQ(request.body["data"], c.sent_data) << c.args.dump();
        EXPECT_EQ(request.body["reset"], c.args["reset"]);
        // The four members are kind, data, model and reset. The first case passes in just three,
        // so the core must add the null data itself.
        EXPECT_EQ(request.body.size(), 4u);
    }
    // No data and no reset goes out too; the service judges it.
    account->clear_calls();
    EXPECT_THAT(call("qv_texture", texture_args("skin", kNoData, "classic", false)),
                Is(err_answer("Некорректная текстура.")));
    EXPECT_EQ(calls_to("/profile/texture").at(0).body,
              Json({{"kind", "skin"}, {"data", nullptr}, {"model", "classic"}, {"reset", false}}));
}

TEST_F(ProfileCommands, AppearancePassesTheTextureDocumentThrough) {
    EXPECT_THAT(call("qv_appearance"), Is(err_answer(auth::kCheckLauncherFirstText)));
    boot();
    EXPECT_THAT(call("qv_appearance"), Is(err_answer(auth::kSignInText)));

    const auth::Session before = hold();
    // The fake is given bare Base64. The texture document adds the "data:image/png;base64,"
    // prefix, and the expected answer below shows it unchanged.
    account->update_user(kLogin, [](FakeUser& user) {
        user.skin_data = "c2tpbg==";
        user.cape_data = "Y2FwZQ==";
        user.model = "slim";
    });
    EXPECT_THAT(call("qv_appearance"),
                Is(ok_answer(R"({"capeData":"data:image/png;base64,Y2FwZQ==","model":"slim",)"
                             R"("skinData":"data:image/png;base64,c2tpbg=="})")));
    std::vector<std::string> paths;
    // Inside this loop the name call means the logged request and hides the fixture's call()
    // method.
    for (const auto& call : account->calls()) paths.push_back(call.method + " " + call.path);
    EXPECT_THAT(paths, ::testing::ElementsAre("GET /profile", "GET /profile/textures"));
    EXPECT_EQ(calls_to("/profile/textures").at(0).bearer, before.accessToken);
    // The profile was refreshed on the way.
    EXPECT_EQ(held()->profile.model, "slim");

    // The document is not judged: null and an array pass too. It is parsed and written out again,
    // so object keys come back sorted while the values stay the same, which is why the expectation
    // is built with parse and dump.
    for (const std::string body : {"null", "[1,2]", R"({"skinData":"https://elsewhere/x.png","b":{"z":0,"a":1}})"}) {
        account->script("GET", "/profile/textures", Reply::text(200, body, "application/json"));
        EXPECT_THAT(call("qv_appearance"), Is(ok_answer(Json::parse(body).dump()))) << body;
    }

    // A failed texture read keeps the fresh profile.
    account->update_user(kLogin, [](FakeUser& user) { user.model = "classic"; });
    account->script("GET", "/profile/textures", Reply::json(500, {{"message", "Текстуры недоступны."}}));
    EXPECT_THAT(call("qv_appearance"), Is(err_answer("Текстуры недоступны.")));
    EXPECT_EQ(held()->profile.model, "classic");
}

TEST_F(ProfileCommands, AppearanceReadsTexturesWithoutTheLock) {
    boot();
    hold();
    account->set_delay("/profile/textures", 500ms);
    // boot() and hold() may have left requests on the counter, so the wait below counts from here.
    // Two more means that the profile read is over and the texture request has arrived.
    const std::size_t sent = account_server.request_count();
    auto pending = send("qv_appearance");
    ASSERT_TRUE(account_server.wait_for_requests(sent + 2, 5s));
    // While the texture request is out, another command gets the lock, and a
    // sign-out does not stop the read.
    EXPECT_TRUE(lock_free());
    // Signing out needs the session lock, so this answer also shows that the pending read is not
    // holding it. The read then finishes although its session is gone.
    EXPECT_THAT(call("qv_logout"), Is(ok_answer("null")));
    auto answer = pending->wait();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->ok) << answer->payload;
}

}  // namespace
}  // namespace qv::test
