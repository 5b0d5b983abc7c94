/*
 * Plays the account service for tests, answering HTTP requests from users, invitations, sessions
 * and tickets held in memory. spec() routes requests below the service root to handle(), which
 * takes the next scripted reply if one is queued and otherwise asks answer(), then adds the path's
 * delay and logs the call. Methods that tests call to read or change this state take mutex_, while
 * helpers such as answer(), issue_tokens() and now_locked() expect it to be held already. Users
 * are keyed by lowercased login and sessions by access token; a session names its user by that
 * login key.
 */
#include "fake_account.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <stdexcept>
#include <utility>

#include "support/base64.hpp"
#include "support/crypto.hpp"

namespace qv::test {
namespace {

using Json = nlohmann::json;

// handle() cuts this off, so scripts, delays and the call log use short paths such as /profile.
constexpr std::string_view kServiceRoot = "/api/launcher/v1";
// 256 bits at 6 bits a character take 43 characters. random_token draws each character separately,
// so just the length and alphabet match that form.
constexpr std::size_t kTokenLength = 43;  // 32 random bytes in URL-safe Base64
// The periods the page announces: a nickname once in 72 hours, a password once in 30 minutes.
constexpr std::uint64_t kNicknameCooldownMs = 72ull * 3600 * 1000;
constexpr std::uint64_t kPasswordCooldownMs = 30ull * 60 * 1000;

std::uint64_t system_ms() {
    const auto since =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    // A clock set before 1970 gives 0 here instead of wrapping to a huge unsigned number.
    return since.count() < 0 ? 0 : static_cast<std::uint64_t>(since.count());
}

std::string lower(std::string_view text) {
    std::string out(text);
    // tolower is undefined for negative values, which a plain char can hold for UTF-8 bytes, hence
    // the unsigned cast.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string random_token(std::size_t length) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::vector<std::uint8_t> bytes(length);
    if (!secure_random(bytes)) throw std::runtime_error("no random source");
    std::string out;
    out.reserve(length);
    // 256 is a multiple of 64, so the mask leaves each character equally likely: byte 200 gives
    // index 8, 'I'.
    for (std::uint8_t b : bytes) out.push_back(kAlphabet[b & 63]);
    return out;
}

std::string random_uuid() {
    std::array<std::uint8_t, 16> bytes{};
    if (!secure_random(bytes)) throw std::runtime_error("no random source");
    // Sets the version 4 and variant bits of a random UUID: 0xab becomes 0x4b here, and 0xff
    // becomes 0xbf below. In hex these bytes open the third and fourth groups.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
    const std::string hex = to_hex_lower(bytes);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

Reply message(int status, std::string text) { return Reply::json(status, {{"message", std::move(text)}}); }

Reply bad_request() { return message(400, "Некорректный запрос."); }

// A string member of a request body, or nullopt.
std::optional<std::string> text_member(const Json& body, const char* key) {
    // An empty request body arrives as JSON null. It ends here as a missing member, as do a wrong
    // type and an explicit null, and callers mostly turn that into a 400.
    if (!body.is_object()) return std::nullopt;
    const auto it = body.find(key);
    if (it == body.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Logins and nicknames: 3 to 32 (logins) or 3 to 16 (nicknames) Latin
// letters, digits and underscores.
bool name_ok(const std::string& name, std::size_t max) {
    if (name.size() < 3 || name.size() > max) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
}

std::string data_url(const std::string& base64) { return "data:image/png;base64," + base64; }

// The fixed start of the PNG pictures used here; width follows at byte 16 and height at byte 20.
constexpr std::array<std::uint8_t, 16> kPngHead = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n',
                                                  0,    0,   0,   13,  'I',  'H',  'D',  'R'};

// The service takes only PNG pictures of a game texture's size: a skin of
// 64x64 or 64x32, a cape of 64x32.
bool texture_ok(const std::string& kind, const std::string& base64) {
    // Looks at the first 24 bytes and no further: the fixed head and two 4-byte sizes. The output
    // of png_header therefore passes once encoded, although it holds no picture data.
    const auto bytes = base64_decode_strict(base64);
    if (!bytes || bytes->size() < 24 || !std::equal(kPngHead.begin(), kPngHead.end(), bytes->begin())) return false;
    // Reads four bytes, highest first: 00 00 00 40 is 64. Each byte is widened before the shift,
    // since moving a large one up by 24 bits would not fit a signed int.
    const auto word = [&](std::size_t at) {
        return (std::uint32_t{(*bytes)[at]} << 24) | (std::uint32_t{(*bytes)[at + 1]} << 16) |
               (std::uint32_t{(*bytes)[at + 2]} << 8) | std::uint32_t{(*bytes)[at + 3]};
    };
    const std::uint32_t width = word(16);
    const std::uint32_t height = word(20);
    if (width != 64) return false;
    // Any kind other than "skin" is measured as a cape, so the caller checks kind first.
    return kind == "skin" ? (height == 64 || height == 32) : height == 32;
}

}  // namespace

// Builds raw bytes that claim the given size; a request needs them in Base64. total pads with
// zeros, for tests that care about length, and a total below 24 has no effect.
std::string png_header(std::uint32_t width, std::uint32_t height, std::size_t total) {
    std::string out(kPngHead.begin(), kPngHead.end());
    for (const std::uint32_t value : {width, height}) {
        // Writes the highest byte first, the order texture_ok reads: 64 becomes 00 00 00 40.
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
    }
    if (out.size() < total) out.resize(total, '\0');
    return out;
}

void seed_demo_account(FakeAccount& account) {
    FakeUser user;
    user.login = std::string(kDemoLogin);
    user.password = std::string(kDemoPassword);
    user.nickname = std::string(kDemoNickname);
    user.registered_at = 1717200000000;
    // One server with 5,400,000 ms, that is 90 minutes of play.
    user.playtime = Json::array(
        {{{"serverId", "quorvale-embercrest"}, {"serverName", "Quorvale"}, {"milliseconds", std::uint64_t{5400000}}}});
    // uuid was left empty, so add_user draws a random one and it differs from run to run.
    account.add_user(std::move(user));
    account.add_invitation(std::string(kDemoInvitation), std::string(kDemoInvitationNickname));
    account.add_invitation(std::string(kDemoCharacterCode), std::string(kDemoCharacterNickname));
}

// The object must be owned by a shared_ptr, because spec() calls shared_from_this, which throws
// otherwise.
std::shared_ptr<FakeAccount> FakeAccount::create(FakeAccountOptions options) {
    return std::make_shared<FakeAccount>(std::move(options));
}

FakeAccount::FakeAccount(FakeAccountOptions options) : options_(std::move(options)), clock_(system_ms) {}

ServiceSpec FakeAccount::spec() {
    // The handler keeps its own reference, so the account lives as long as whatever holds the
    // spec, even if the test drops its pointer.
    std::shared_ptr<FakeAccount> self = shared_from_this();
    return {"account", {{"*", std::string(kServiceRoot) + "/", true, [self](const RecordedRequest& request) {
                             return self->handle(request);
                         }}}};
}

// The call is qualified because the member's own name hides the free function.
void FakeAccount::install(FakeHttpServer& server) { qv::test::install(server, spec()); }

std::vector<LaunchTicket> FakeAccount::launch_tickets() const {
    std::lock_guard lock(mutex_);
    return tickets_;
}

// ---- accounts --------------------------------------------------------------

void FakeAccount::add_user(FakeUser user) {
    std::lock_guard lock(mutex_);
    if (user.uuid.empty()) user.uuid = random_uuid();
    // Taken before user is moved from. A second user whose login differs just in case replaces the
    // first, and sessions already open under that key then belong to the new one.
    const std::string key = lower(user.login);
    users_.insert_or_assign(key, std::move(user));
}

// Codes are matched exactly, case included. Adding a code again replaces its nickname.
void FakeAccount::add_invitation(std::string code, std::string nickname) {
    std::lock_guard lock(mutex_);
    invitations_.insert_or_assign(std::move(code), std::move(nickname));
}

// Returns a copy, so it can be read without the lock but does not follow later changes.
std::optional<FakeUser> FakeAccount::user(std::string_view login) const {
    std::lock_guard lock(mutex_);
    const auto it = users_.find(lower(login));
    if (it == users_.end()) return std::nullopt;
    return it->second;
}

// change runs with the mutex held, so it must not call the account's locking methods. It must also
// leave the login alone, since the map key is not updated with it. An unknown login is ignored
// without a sign.
void FakeAccount::update_user(std::string_view login, const std::function<void(FakeUser&)>& change) {
    std::lock_guard lock(mutex_);
    const auto it = users_.find(lower(login));
    if (it != users_.end()) change(it->second);
}

Json FakeAccount::profile_of(std::string_view login) const {
    std::lock_guard lock(mutex_);
    const auto it = users_.find(lower(login));
    return it == users_.end() ? Json(nullptr) : profile_document(it->second);
}

// ---- sessions --------------------------------------------------------------

FakeAccount::Tokens FakeAccount::issue_tokens(const std::string& login_key) {
    // The caller holds the mutex and has made sure that login_key names a user; later lookups go
    // through users_.at, which throws for a missing one.
    Tokens tokens;
    tokens.access_token = random_token(kTokenLength);
    // A token preset by the test serves one session and is then cleared, so the next session gets
    // a random one again.
    tokens.refresh_token = next_refresh_token_ ? *next_refresh_token_ : random_token(kTokenLength);
    next_refresh_token_.reset();
    // Signed, because a test may set a negative lifetime to get tokens that are already expired.
    // With the clock at 1000 and a lifetime of -5000 the sum is -4000, stored as 0.
    const std::int64_t expires = static_cast<std::int64_t>(now_locked()) + options_.session_lifetime_ms;
    tokens.expires_at = expires < 0 ? 0 : static_cast<std::uint64_t>(expires);
    sessions_[tokens.access_token] = {login_key, tokens.refresh_token, tokens.expires_at};
    // Each session appends two lines, access token first, and earlier sessions stay in the file.
    if (options_.issued_tokens_file) {
        // Written before the reply leaves, so the test never misses one.
        std::ofstream out(*options_.issued_tokens_file, std::ios::app);
        out << tokens.access_token << '\n' << tokens.refresh_token << '\n';
        if (!out.flush()) throw std::runtime_error("cannot record the issued tokens");
    }
    return tokens;
}

// Signs a user in without a password or a request, so nothing shows up in calls(). Throws for a
// login that was not added.
FakeAccount::Tokens FakeAccount::open_session(std::string_view login) {
    std::lock_guard lock(mutex_);
    const std::string key = lower(login);
    if (!users_.contains(key)) throw std::invalid_argument("no such fake user");
    return issue_tokens(key);
}

// Gives the same document as a login reply, for a session opened directly. The profile is null if
// the session has ended since the tokens were issued.
Json FakeAccount::session_document(const Tokens& tokens) const {
    std::lock_guard lock(mutex_);
    const auto it = sessions_.find(tokens.access_token);
    Json profile = nullptr;
    if (it != sessions_.end()) profile = profile_document(users_.at(it->second.login_key));
    return {{"accessToken", tokens.access_token},
            {"refreshToken", tokens.refresh_token},
            {"expiresAt", tokens.expires_at},
            {"profile", profile}};
}

// Applies to sessions issued from now on; open ones keep the expiry they got.
void FakeAccount::set_session_lifetime(std::int64_t milliseconds) {
    std::lock_guard lock(mutex_);
    options_.session_lifetime_ms = milliseconds;
}

void FakeAccount::set_next_refresh_token(std::string token) {
    std::lock_guard lock(mutex_);
    next_refresh_token_ = std::move(token);
}

// Ignores expiry, as the refresh request does: a session whose access token has run out can still
// be renewed.
bool FakeAccount::refresh_token_live(std::string_view token) const {
    std::lock_guard lock(mutex_);
    return std::any_of(sessions_.begin(), sessions_.end(),
                       [&](const auto& entry) { return entry.second.refresh_token == token; });
}

// Uses the same limit as authorised(): at the exact moment of expiry the token is already dead.
bool FakeAccount::access_token_live(std::string_view token) const {
    std::lock_guard lock(mutex_);
    const auto it = sessions_.find(std::string(token));
    return it != sessions_.end() && it->second.expires_at > now_locked();
}

// Expired sessions count too, since expiry alone does not remove them from the map.
std::size_t FakeAccount::live_sessions() const {
    std::lock_guard lock(mutex_);
    return sessions_.size();
}

void FakeAccount::revoke_all_sessions() {
    std::lock_guard lock(mutex_);
    sessions_.clear();
}

// ---- faults, time, log -----------------------------------------------------

void FakeAccount::script(std::string method, std::string path, Reply reply) {
    std::lock_guard lock(mutex_);
    // Replies queue up under a key such as "POST /sessions/login". Each matching call uses one, in
    // order, and then answer() takes over again. A scripted reply skips answer(), so it changes no
    // users, sessions or tickets.
    scripted_[method + " " + path].push_back(std::move(reply));
}

void FakeAccount::set_delay(std::string path, std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    // Holds for each later call to the path, whatever its method, until it is replaced; a script
    // entry is used up, a delay is not.
    delays_[std::move(path)] = delay;
}

void FakeAccount::set_clock(std::function<std::uint64_t()> clock) {
    std::lock_guard lock(mutex_);
    // An empty function brings the system clock back. The clock runs with the mutex held, so it
    // must not call the account's locking methods.
    clock_ = clock ? std::move(clock) : std::function<std::uint64_t()>(system_ms);
}

std::uint64_t FakeAccount::now() const {
    std::lock_guard lock(mutex_);
    return now_locked();
}

std::uint64_t FakeAccount::now_locked() const { return clock_(); }

std::vector<AccountCall> FakeAccount::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::size_t FakeAccount::count(std::string_view method, std::string_view path) const {
    std::lock_guard lock(mutex_);
    // Refused and scripted calls count as well, since handle() logs them all.
    return static_cast<std::size_t>(std::count_if(calls_.begin(), calls_.end(), [&](const AccountCall& call) {
        return call.method == method && call.path == path;
    }));
}

void FakeAccount::clear_calls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
}

// ---- requests --------------------------------------------------------------

Reply FakeAccount::handle(const RecordedRequest& request) {
    AccountCall call;
    call.method = request.method;
    // The route's prefix is the root plus a slash, so the rest still starts with one:
    // /api/launcher/v1/profile becomes /profile.
    call.path = request.path.substr(kServiceRoot.size());
    call.body = request.body.empty() ? Json(nullptr) : request.json();
    if (auto authorization = request.header("authorization"); authorization && authorization->starts_with("Bearer ")) {
        // 7 is the length of "Bearer ". A header with another scheme leaves bearer empty and is
        // answered like a missing one.
        call.bearer = authorization->substr(7);
    }

    // Held from here until the call is logged, so parallel requests are answered one at a time and
    // the log has the order in which they changed the state.
    std::lock_guard lock(mutex_);
    Reply reply;
    auto scripted = scripted_.find(call.method + " " + call.path);
    // A used-up queue stays in the map, so finding the key is not enough.
    if (scripted != scripted_.end() && !scripted->second.empty()) {
        reply = std::move(scripted->second.front());
        scripted->second.pop_front();
    } else {
        reply = answer(call.method, call.path, call.body, call.bearer);
    }
    // The delay is just noted in the reply, so the mutex is not held while it lasts. It replaces a
    // stall that a scripted reply brought along.
    if (auto delay = delays_.find(call.path); delay != delays_.end()) reply.stall_before_head = delay->second;
    call.status = reply.status;
    calls_.push_back(std::move(call));
    return reply;
}

// Returns the signed-in user, or null with refusal filled in for the caller to return. The pointer
// leads into users_, so it may be used just while the mutex is held.
FakeUser* FakeAccount::authorised(const std::optional<std::string>& bearer, Reply& refusal) {
    if (!bearer) {
        refusal = message(401, "Требуется вход.");
        return nullptr;
    }
    const auto it = sessions_.find(*bearer);
    // Expiry is checked with <=, so a session with a lifetime of 0 is refused at once.
    if (it == sessions_.end() || it->second.expires_at <= now_locked()) {
        refusal = message(401, "Сессия недействительна.");
        return nullptr;
    }
    return &users_.at(it->second.login_key);
}

Reply FakeAccount::issue_session(const std::string& login_key) {
    const Tokens tokens = issue_tokens(login_key);
    return Reply::json(200, {{"accessToken", tokens.access_token},
                             {"refreshToken", tokens.refresh_token},
                             {"expiresAt", tokens.expires_at},
                             {"profile", profile_document(users_.at(login_key))}});
}

// Textures appear here as addresses built from the uuid, or null when unset; appearance_document
// carries the pictures themselves.
Json FakeAccount::profile_document(const FakeUser& user) const {
    const std::string texture_base = "https://textures.quorvale.test/" + user.uuid;
    return {
        {"registeredAt", user.registered_at ? Json(*user.registered_at) : Json(nullptr)},
        {"playtime", user.playtime},
        {"uuid", user.uuid},
        {"nickname", user.nickname},
        {"login", user.login},
        {"needsNickname", user.needs_nickname},
        {"model", user.model},
        {"skinUrl", user.skin_data ? Json(texture_base + "/skin.png") : Json(nullptr)},
        {"capeUrl", user.cape_data ? Json(texture_base + "/cape.png") : Json(nullptr)},
        {"passwordChangeAvailableAt", user.password_change_available_at},
        {"nicknameChangeAvailableAt", user.nickname_change_available_at},
    };
}

Json FakeAccount::appearance_document(const FakeUser& user) const {
    Json out = {{"model", user.model}};
    if (user.skin_data) {
        // The reply has either skinData or defaultSkin, not both. A missing cape is left out
        // rather than sent as null.
        out["skinData"] = data_url(*user.skin_data);
    } else {
        out["defaultSkin"] = user.model == "slim" ? "alex" : "steve";
    }
    if (user.cape_data) out["capeData"] = data_url(*user.cape_data);
    return out;
}

// Compares without case. except_key is the user's own lowercased login, so someone called Alex may
// change to ALEX without colliding with themselves.
bool FakeAccount::nickname_taken(const std::string& nickname, const std::string& except_key) const {
    const std::string wanted = lower(nickname);
    return std::any_of(users_.begin(), users_.end(), [&](const auto& entry) {
        return entry.first != except_key && lower(entry.second.nickname) == wanted;
    });
}

Reply FakeAccount::answer(const std::string& method, const std::string& path, const Json& body,
                          const std::optional<std::string>& bearer) {
    // Branches are tried from top to bottom with the mutex held. Those that need a signed-in user
    // call authorised() before they look at the body, so a bad token gives 401 even when the body
    // is wrong too.
    const bool get = method == "GET";
    const bool post = method == "POST";
    Reply refusal;

    if (get && path == "/configuration") return Reply::json(200, options_.configuration);
    if (get && (path == "/releases/latest" || path == "/releases/latest-linux")) {
        // Without a configured release both paths give 404, which lets a test play a service that
        // has published nothing.
        if (!options_.release) return message(404, "Выпусков нет.");
        return Reply::json(200, *options_.release);
    }

    if (post && path == "/sessions/login") {
        const auto login = text_member(body, "login");
        const auto password = text_member(body, "password");
        if (!login || !password) return bad_request();
        const auto it = users_.find(lower(*login));
        // An unknown login and a wrong password get the same reply. The login is matched without
        // case, the password exactly.
        if (it == users_.end() || it->second.password != *password) return message(401, "Неверный логин или пароль.");
        return issue_session(it->first);
    }

    if (post && path == "/accounts/register") {
        const auto login = text_member(body, "login");
        const auto password = text_member(body, "password");
        if (!login || !password) return bad_request();
        // Separates an absent code from one of the wrong type: null or a number gives 400, while
        // an absent or empty code means registering without one.
        const bool has_code = body.contains("invitationCode");
        const auto code = text_member(body, "invitationCode");
        if (has_code && !code) return bad_request();
        if (!name_ok(*login, 32)) return message(400, "Некорректный логин.");
        if (password->size() < 8) return message(400, "Пароль слишком короткий.");
        const std::string key = lower(*login);
        if (users_.contains(key)) return message(409, "Логин уже занят.");
        // A configuration without this key does not require a code.
        const bool required = options_.configuration.value("invitationRequired", false);
        if (required && (!code || code->empty())) return message(400, "Нужен код персонажа.");
        FakeUser user;
        user.login = *login;
        user.password = *password;
        user.uuid = random_uuid();
        user.registered_at = now_locked();
        if (code && !code->empty()) {
            // The checks are done once the code is found, and the changes come after them, so a
            // refused registration leaves users and invitations as they were.
            const auto invitation = invitations_.find(*code);
            if (invitation == invitations_.end()) return message(404, "Код персонажа не найден.");
            user.nickname = invitation->second;
            // A code works for one account. The nickname is copied first, because erasing destroys
            // the entry that holds it.
            invitations_.erase(invitation);
        } else {
            // Such an account has no nickname until /account/initial-nickname sets one.
            user.needs_nickname = true;
        }
        users_.emplace(key, std::move(user));
        // Registering signs the new user in, so no separate login is needed.
        return issue_session(key);
    }

    if (post && path == "/sessions/refresh") {
        const auto token = text_member(body, "refreshToken");
        if (!token) return bad_request();
        // Searched entry by entry, because the map is keyed by access token. Expiry is not
        // checked, so an expired session can be renewed.
        const auto it = std::find_if(sessions_.begin(), sessions_.end(),
                                     [&](const auto& entry) { return entry.second.refresh_token == *token; });
        if (it == sessions_.end()) return message(401, "Сессия недействительна. Войдите снова.");
        // Rotation: the old pair stops working the moment the new one exists.
        const std::string key = it->second.login_key;
        // The login key was copied out first, since erase destroys the entry it came from.
        sessions_.erase(it);
        return issue_session(key);
    }

    if (post && path == "/sessions/logout") {
        const auto token = text_member(body, "refreshToken");
        if (!token) return bad_request();
        // An unknown token removes nothing and still gets 204, so logging out twice succeeds.
        std::erase_if(sessions_, [&](const auto& entry) { return entry.second.refresh_token == *token; });
        return Reply::empty(204);
    }

    if (post && path == "/accounts/lookup") {
        const auto login = text_member(body, "login");
        if (!login) return bad_request();
        const auto it = users_.find(lower(*login));
        // An unknown login is a normal answer here, not a 404 as in the appearance request below.
        if (it == users_.end()) return Reply::json(200, {{"exists", false}, {"canonicalLogin", nullptr}});
        // Returns the login as it was registered: a lookup of DEMO finds an account made as demo
        // and answers demo.
        return Reply::json(200, {{"exists", true}, {"canonicalLogin", it->second.login}});
    }

    if (post && path == "/accounts/appearance") {
        const auto login = text_member(body, "login");
        if (!login) return bad_request();
        const auto it = users_.find(lower(*login));
        if (it == users_.end()) return message(404, "Аккаунт не найден.");
        return Reply::json(200, appearance_document(it->second));
    }

    if (post && path == "/accounts/invitations/preview") {
        const auto code = text_member(body, "code");
        if (!code) return bad_request();
        const auto it = invitations_.find(*code);
        if (it == invitations_.end()) return message(404, "Код персонажа не найден.");
        // The code stays in the map; registering is what uses it up.
        return Reply::json(200, {{"nickname", it->second}});
    }

    if (post && path == "/launch/tickets") {
        FakeUser* user = authorised(bearer, refusal);
        if (!user) return refusal;
        const auto key = text_member(body, "publicKey");
        const auto server = text_member(body, "serverId");
        if (!key || !server) return bad_request();
        // Numbers run ticket-1, ticket-2 and so on. Tickets are not removed, so the list's size
        // yields a new id each time.
        LaunchTicket ticket{"ticket-" + std::to_string(tickets_.size() + 1), *key, *server, user->uuid};
        tickets_.push_back(ticket);
        return Reply::json(200, {{"ticketId", ticket.id}});
    }
    if (get && path.starts_with("/launch/tickets/")) {
        const std::string id = path.substr(std::string_view("/launch/tickets/").size());
        // This request asks for no bearer token: whoever knows the id gets the ticket's key,
        // server and player uuid.
        for (const auto& ticket : tickets_) {
            if (ticket.id == id)
                return Reply::json(200, {{"publicKey", ticket.public_key}, {"serverId", ticket.server_id},
                                         {"uuid", ticket.uuid}});
        }
        return message(404, "Билет не найден.");
    }

    if (get && path == "/profile") {
        FakeUser* user = authorised(bearer, refusal);
        if (!user) return refusal;
        return Reply::json(200, profile_document(*user));
    }

    if (post && (path == "/account/initial-nickname" || path == "/account/nickname")) {
        FakeUser* user = authorised(bearer, refusal);
        if (!user) return refusal;
        const auto nickname = text_member(body, "nickname");
        if (!nickname) return bad_request();
        // One branch serves both paths. The first choice is allowed while needs_nickname is set
        // and starts no waiting period; a later change has to wait out the period and starts a new
        // one.
        const bool initial = path == "/account/initial-nickname";
        if (initial && !user->needs_nickname) return message(409, "Ник уже выбран.");
        if (!initial && now_locked() < user->nickname_change_available_at) {
            return message(403, "Ник можно будет сменить позже.");
        }
        if (!name_ok(*nickname, 16)) return message(400, "Некорректный ник.");
        if (nickname_taken(*nickname, lower(user->login))) return message(409, "Ник занят.");
        user->nickname = *nickname;
        user->needs_nickname = false;
        // 72 hours are 259,200,000 ms, so a change at time 1,000 allows the next one at
        // 259,201,000. The check above uses <, so that exact moment is allowed.
        if (!initial) user->nickname_change_available_at = now_locked() + kNicknameCooldownMs;
        return Reply::json(200, profile_document(*user));
    }

    if (post && path == "/account/password") {
        FakeUser* user = authorised(bearer, refusal);
        if (!user) return refusal;
        const auto current = text_member(body, "currentPassword");
        const auto next = text_member(body, "newPassword");
        if (!current || !next) return bad_request();
        // Checked before the waiting period, so a wrong current password is reported as such even
        // when it is too early for a change.
        if (*current != user->password) return message(403, "Неверный текущий пароль.");
        if (now_locked() < user->password_change_available_at) return message(403, "Пароль можно будет сменить позже.");
        if (next->size() < 8) return message(400, "Пароль слишком короткий.");
        user->password = *next;
        user->password_change_available_at = now_locked() + kPasswordCooldownMs;
        // A new password ends every session of the account.
        const std::string key = lower(user->login);
        // This includes the session that sent the request, so the client has to sign in again with
        // the new password.
        std::erase_if(sessions_, [&](const auto& entry) { return entry.second.login_key == key; });
        return Reply::empty(204);
    }

    if (post && path == "/profile/model") {
        FakeUser* user = authorised(bearer, refusal);
        if (!user) return refusal;
        const auto model = text_member(body, "model");
        if (!model || (*model != "classic" && *model != "slim")) return message(400, "Некорректная модель.");
        user->model = *model;
        return Reply::json(200, profile_document(*user));
    }

    if (post && path == "/profile/texture") {
        FakeUser* user = authorised(bearer, refusal);
        if (!user) return refusal;
        const auto kind = text_member(body, "kind");
        const auto model = text_member(body, "model");
        // All four members are required, even for a reset or a cape. contains() has to come before
        // body["reset"] and body["data"], because reading a missing key of a const object is
        // undefined.
        if (!kind || (*kind != "skin" && *kind != "cape") || !model || (*model != "classic" && *model != "slim") ||
            !body.contains("reset") || !body["reset"].is_boolean() || !body.contains("data") ||
            !(body["data"].is_string() || body["data"].is_null())) {
            return message(400, "Некорректная текстура.");
        }
        // Refers to the chosen field of the user, so the lines below serve skins and capes alike.
        std::optional<std::string>& slot = *kind == "skin" ? user->skin_data : user->cape_data;
        if (body["reset"].get<bool>()) {
            slot.reset();
        } else {
            const auto data = text_member(body, "data");
            // Null data got past the check above for the sake of a reset; without a reset it is
            // refused here, before the slot changes.
            if (!data || !texture_ok(*kind, *data)) return message(400, "Некорректная текстура.");
            slot = *data;
        }
        // A cape request must name a valid model too, but it leaves the user's model as it was.
        if (*kind == "skin") user->model = *model;
        return Reply::json(200, profile_document(*user));
    }

    if (get && path == "/profile/textures") {
        FakeUser* user = authorised(bearer, refusal);
        if (!user) return refusal;
        return Reply::json(200, appearance_document(*user));
    }

    if (post && path == "/launch/tickets") {
        FakeUser* user = authorised(bearer, refusal);
        if (!user) return refusal;
        if (!text_member(body, "publicKey") || !text_member(body, "serverId")) return bad_request();
        return Reply::json(200, {{"ticketId", random_token(22)}});
    }

    // Also reached by a known path with the wrong method, which therefore gives 404 and not 405.
    return message(404, "Не найдено.");
}

}  // namespace qv::test
