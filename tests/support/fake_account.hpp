#pragma once
// A stateful stand-in for the account service: accounts, invitation codes,
// sessions whose refresh tokens rotate on every renewal, the profile with its
// nickname, password, model and textures, and the public look-ups. Every
// endpoint the launcher calls answers as the real service would, with its
// error replies ({"message": ...} and a status). Scripted one-shot replies and
// delays stand in for faults; every call is logged.
//
// Install it on a FakeHttpServer (or take its routes through account_service
// in fake_services.hpp). Safe to use from the test thread while the server's
// threads answer requests.
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fake_http_server.hpp"
#include "fake_services.hpp"

namespace qv::test {

struct FakeAccountOptions {
    // Answered to GET /configuration.
    nlohmann::json configuration = nlohmann::json::object();
    // Answered to GET /releases/latest and /releases/latest-linux; 404 without.
    std::optional<nlohmann::json> release;
    // expiresAt of a new session is now plus this; negative gives sessions
    // that have already expired.
    std::int64_t session_lifetime_ms = 3600000;
    // Every access and refresh token issued is appended here, one per line,
    // so an end-to-end test can look for them where they must not be.
    std::optional<std::filesystem::path> issued_tokens_file;
};

struct FakeUser {
    std::string login;  // kept as spelled; matched without regard to case
    std::string password;
    std::string uuid;      // generated when empty
    std::string nickname;  // empty while the account has none
    bool needs_nickname = false;
    std::string model = "classic";
    std::optional<std::string> skin_data;  // Base64 PNG as the launcher uploads it
    std::optional<std::string> cape_data;
    std::optional<std::uint64_t> registered_at;
    nlohmann::json playtime = nlohmann::json::array();  // objects as the service sends them
    std::uint64_t password_change_available_at = 0;
    std::uint64_t nickname_change_available_at = 0;
};

// One request as the fake saw it.
struct AccountCall {
    std::string method;
    std::string path;     // below "/api/launcher/v1"
    nlohmann::json body;  // discarded when the body is not JSON; null without a body
    std::optional<std::string> bearer;
    int status = 0;  // what the fake answered
};

// A launch ticket as issued: the public key and server the launcher sent.
// GET /launch/tickets/<id> answers the same, as the game server would check it.
struct LaunchTicket {
    std::string id;
    std::string public_key;  // Base64 of the SubjectPublicKeyInfo DER, as received
    std::string server_id;
    std::string uuid;
};

class FakeAccount : public std::enable_shared_from_this<FakeAccount> {
public:
    static std::shared_ptr<FakeAccount> create(FakeAccountOptions options = {});

    // The route table; handlers keep this object alive.
    ServiceSpec spec();
    void install(FakeHttpServer& server);

    // ---- accounts
    void add_user(FakeUser user);
    void add_invitation(std::string code, std::string nickname);
    std::optional<FakeUser> user(std::string_view login) const;
    void update_user(std::string_view login, const std::function<void(FakeUser&)>& change);
    // The profile document the service sends for that account; null without one.
    nlohmann::json profile_of(std::string_view login) const;

    // ---- sessions
    struct Tokens {
        std::string access_token;
        std::string refresh_token;
        std::uint64_t expires_at = 0;
    };
    // Opens a session as a sign-in would, without a request. The user must exist.
    Tokens open_session(std::string_view login);
    // The whole session document for those tokens, as the service sends it.
    nlohmann::json session_document(const Tokens& tokens) const;
    void set_session_lifetime(std::int64_t milliseconds);
    // The next session issued carries this refresh token (to send one that
    // breaks the launcher's token rule, for instance).
    void set_next_refresh_token(std::string token);
    bool refresh_token_live(std::string_view token) const;
    bool access_token_live(std::string_view token) const;
    std::size_t live_sessions() const;
    void revoke_all_sessions();

    // ---- faults
    // The next request to `path` (below the service root) gets this reply
    // instead of the model's answer; the model is not touched. Queued per path.
    void script(std::string method, std::string path, Reply reply);
    // Every answer to `path` waits this long before its status line.
    void set_delay(std::string path, std::chrono::milliseconds delay);

    // ---- time
    void set_clock(std::function<std::uint64_t()> clock);
    std::uint64_t now() const;

    // ---- launch tickets, in the order issued
    std::vector<LaunchTicket> launch_tickets() const;

    // ---- request log
    std::vector<AccountCall> calls() const;
    std::size_t count(std::string_view method, std::string_view path) const;
    void clear_calls();

    explicit FakeAccount(FakeAccountOptions options);

private:
    struct SessionRecord {
        std::string login_key;
        std::string refresh_token;
        std::uint64_t expires_at = 0;
    };

    Reply handle(const RecordedRequest& request);
    Reply answer(const std::string& method, const std::string& path, const nlohmann::json& body,
                 const std::optional<std::string>& bearer);
    Reply issue_session(const std::string& login_key);
    Tokens issue_tokens(const std::string& login_key);
    FakeUser* authorised(const std::optional<std::string>& bearer, Reply& refusal);
    nlohmann::json profile_document(const FakeUser& user) const;
    nlohmann::json appearance_document(const FakeUser& user) const;
    bool nickname_taken(const std::string& nickname, const std::string& except_key) const;
    std::uint64_t now_locked() const;

    mutable std::mutex mutex_;
    FakeAccountOptions options_;
    std::function<std::uint64_t()> clock_;
    std::map<std::string, FakeUser> users_;           // by lower-case login
    std::map<std::string, std::string> invitations_;  // code -> nickname
    std::map<std::string, SessionRecord> sessions_;   // by access token
    std::optional<std::string> next_refresh_token_;
    std::map<std::string, std::deque<Reply>> scripted_;  // by "METHOD path"
    std::map<std::string, std::chrono::milliseconds> delays_;
    std::vector<AccountCall> calls_;
    std::vector<LaunchTicket> tickets_;
};

// The account and invitation code the local stand-in service starts with, so
// the launcher can be signed in against it by hand or from end-to-end tests.
inline constexpr std::string_view kDemoLogin = "Tester";
inline constexpr std::string_view kDemoPassword = "tester-password";
inline constexpr std::string_view kDemoNickname = "Ember_Tester";
inline constexpr std::string_view kDemoInvitation = "EMBER-INVITE-1";
inline constexpr std::string_view kDemoInvitationNickname = "Ember_Guest";
// A character code in the form the sign-in page accepts ("quor_" and 43
// characters), so a code can be typed into the real window.
inline constexpr std::string_view kDemoCharacterCode = "quor_Ember-Return_0123456789abcdefghijklmnopqrst";
inline constexpr std::string_view kDemoCharacterNickname = "Ember_Returner";
void seed_demo_account(FakeAccount& account);

// The bytes of a PNG signature and header of the given size, padded with
// zero bytes up to `total` bytes: as much of a picture as the service reads.
std::string png_header(std::uint32_t width, std::uint32_t height, std::size_t total = 0);

}  // namespace qv::test
