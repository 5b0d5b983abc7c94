// The game server's status, through the command table against a fake status
// service: the online rule, the defaults, and every failure as offline.
#include <string>
#include <vector>

#include "account_harness.hpp"
#include "auth/server_status.hpp"
#include "support/settings.hpp"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

// kHost has to be defined first, because kStatusPath is built from it and constants in one source
// file are initialised in the order they are written.
const std::string kHost = "play.quorvale.test";
const std::string kStatusPath = "/v2/status/java/" + kHost;

class ServerStatusCommand : public AccountCommands {
protected:
    // The reply as ordered JSON, so its key order can be checked.
    nlohmann::ordered_json status() {
        const Answer answer = call("qv_server_status");
        // A fatal ASSERT cannot be used in a method that returns a value. After a failed check the
        // parse still runs, and an error text that is not JSON makes it throw, which also fails
        // the test.
        EXPECT_TRUE(answer.ok) << answer.payload;
        return nlohmann::ordered_json::parse(answer.payload);
    }
};

// A server is online when "online" is the boolean true, the slot count is above zero and the
// version name does not contain "hosting" in any letter case. Missing or unusable counts become 0
// players and 30 slots, so a bare {"online":true} is online.
TEST_F(ServerStatusCommand, OnlineRuleAndDefaults) {
    struct Case {
        std::string what;
        std::string body;
        bool online;
        std::int64_t players_online;
        std::int64_t players_max;
    };
    const std::vector<Case> cases = {
        {"online", R"({"online":true,"players":{"online":5,"max":100},"version":{"name_clean":"1.21.1"}})", true, 5,
         100},
        {"no players member", R"({"online":true})", true, 0, 30},
        {"no slots", R"({"online":true,"players":{"online":0,"max":0}})", false, 0, 0},
        {"negative slots", R"({"online":true,"players":{"online":-2,"max":-1}})", false, -2, -1},
        {"hosting page", R"({"online":true,"players":{"online":3,"max":50},"version":{"name_clean":"Server HOSTING"}})",
         false, 3, 50},
        {"hosting in any case", R"({"online":true,"version":{"name_clean":"free-HoStInGs"}})", false, 0, 30},
        {"hosting split by a dotted capital I", R"({"online":true,"version":{"name_clean":"HOST\u0130NG"}})", true, 0,
         30},
        {"version name not a string", R"({"online":true,"version":{"name_clean":["hosting"]}})", true, 0, 30},
        {"online as a string", R"({"online":"true","players":{"online":4,"max":20}})", false, 4, 20},
        {"online missing", R"({"players":{"online":4,"max":20}})", false, 4, 20},
        {"counts of other types",
         R"({"online":true,"players":{"online":1.5,"max":"100"}})", true, 0, 30},
        {"counts beyond 64 bits",
         R"({"online":true,"players":{"online":9223372036854775808,"max":9223372036854775807}})", true, 0,
         9223372036854775807},
        {"players not an object", R"({"online":true,"players":[5,100]})", true, 0, 30},
        {"not an object", R"([{"online":true}])", false, 0, 30},
        {"a bare value", R"(true)", false, 0, 30},
        {"repeated key: the later one counts", R"({"online":false,"online":true})", true, 0, 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The same path is routed again in every round, so the newest reply has to replace the
        // earlier one.
        status_server.route("GET", kStatusPath, Reply::text(200, c.body, "application/json"));
        const auto reply = status();
        EXPECT_EQ(reply["online"], c.online);
        EXPECT_EQ(reply["players_online"], c.players_online);
        EXPECT_EQ(reply["players_max"], c.players_max);
        // Only the type is checked, since the measured time depends on the machine.
        EXPECT_TRUE(reply["ping_ms"].is_number_unsigned());
        EXPECT_EQ(reply["host"], kHost);
    }
}

// A failed request answers with 0 slots, not with the default of 30. That separates it from a
// readable reply without counts: the array in the test above gives 0 of 30, and broken JSON here
// gives 0 of 0.
TEST_F(ServerStatusCommand, FailuresAnswerOfflineWithoutSlots) {
    struct Case {
        std::string what;
        Reply reply;
    };
    // Well-formed JSON that says online, a little over 1 MiB long, so its size is the one reason
    // to refuse it.
    std::string oversized = R"({"online":true,"motd":")" + std::string(1024 * 1024, 'x') + R"("})";
    // Several replies carry "online": true on purpose. A command that read the body despite the
    // status code, or used what had arrived before a stall, would answer online and fail.
    const std::vector<Case> cases = {
        {"404", Reply::json(404, {{"online", true}})},
        {"500", Reply::json(500, {{"message", "down"}})},
        {"204", Reply::empty(204)},
        {"empty body", Reply::text(200, "")},
        {"not JSON", Reply::text(200, "<html>online</html>")},
        {"truncated JSON", Reply::text(200, R"({"online":true)")},
        {"redirect, not followed", Reply::redirect("/v2/status/java/elsewhere")},
        {"body over the size cap", Reply::text(200, oversized, "application/json")},
        {"declared length over the cap", Reply::text(200, "{}").with_declared_length(64 * 1024 * 1024)},
        {"nested past any status document", Reply::text(200, std::string(100, '[') + std::string(100, ']'))},
        {"connection closed", Reply::no_reply()},
        {"no answer in time", Reply::json(200, {{"online", true}}).stalled_before_head(2s)},
        {"body stalls past the limit", Reply::json(200, {{"online", true}, {"pad", "0123456789"}}).stalled_mid_body(2s)},
    };
    // Far below the two-second stalls in the table, so those rows run into the limit, and the test
    // does not have to sit through the standard timeout.
    status_settings->timeout = 300ms;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        status_server.route("GET", kStatusPath, c.reply);
        // Compared as text, which fixes the key order as well. The host is filled in even when
        // nothing could be reached.
        EXPECT_THAT(call("qv_server_status"),
                    Is(ok_answer(R"({"online":false,"players_online":0,"players_max":0,"ping_ms":0,)"
                                 R"("host":"play.quorvale.test"})")));
    }

    // Nobody listening at all.
    RefusingPort refusing;
    // Here the connection itself is refused, unlike the row where the server accepts it and then
    // closes. It comes last because it redirects the settings for the rest of the test.
    status_settings->base_address = refusing.base_url();
    EXPECT_THAT(call("qv_server_status"),
                Is(ok_answer(R"({"online":false,"players_online":0,"players_max":0,"ping_ms":0,)"
                             R"("host":"play.quorvale.test"})")));
}

TEST_F(ServerStatusCommand, AsksWithItsOwnUserAgentAndMeasuresTheWait) {
    // The server holds its answer back for 150 ms, so ping_ms must be at least that. There is no
    // upper bound, as a busy machine may take longer.
    status_server.route("GET", kStatusPath,
                        Reply::json(200, {{"online", true}, {"players", {{"online", 2}, {"max", 10}}}})
                            .stalled_before_head(150ms));
    const auto reply = status();
    std::vector<std::string> keys;
    for (const auto& item : reply.items()) keys.push_back(item.key());
    EXPECT_THAT(keys, ::testing::ElementsAre("online", "players_online", "players_max", "ping_ms", "host"));
    EXPECT_EQ(reply["online"], true);
    EXPECT_GE(reply["ping_ms"].get<std::uint64_t>(), 150u);

    const auto requests = status_server.requests();
    // ASSERT, because the lines below index the first request.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, kStatusPath);
    EXPECT_EQ(requests[0].header("user-agent"), "Quorvale/1.2.0-beta.3");
    // The status service is a separate party, so a request to it must not carry an account token.
    EXPECT_FALSE(requests[0].has_header("authorization"));
    // Nothing of the account service is touched.
    EXPECT_EQ(account_server.request_count(), 0u);
}

TEST_F(ServerStatusCommand, StandardSettingsAndTheSharedFakeService) {
    // The standard settings are just read and compared. No request is made with them, so the test
    // does not depend on the real status service.
    const auth::StatusSettings standard = auth::StatusSettings::standard();
    EXPECT_EQ(standard.user_agent, "Quorvale/1.2.0-beta.3");
    EXPECT_EQ(standard.timeout, 4000ms);
    EXPECT_EQ(standard.host, settings::kGameServerHost);
    EXPECT_EQ(standard.base_address, settings::status_service_base());

    FakeHttpServer shared;
    install(shared, status_service({}));
    // Points the command at the local server in place of the fixture's own. The expected 3 of 30
    // are what status_service() reports when given no options.
    status_settings->base_address = shared.base_url();
    const auto reply = status();
    EXPECT_EQ(reply["online"], true);
    EXPECT_EQ(reply["players_online"], 3);
    EXPECT_EQ(reply["players_max"], 30);
}

}  // namespace
}  // namespace qv::test
