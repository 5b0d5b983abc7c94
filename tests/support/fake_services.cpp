/*
 * Builds the account, content and status services as lists of routes and mounts each on its own
 * loopback server. The options flow into the service builders, which decide the release record,
 * the pack and the player counts; install then copies the resulting routes onto a server. The
 * FakeServices constructor runs these steps in order, and environment_lines afterwards gives the
 * addresses to hand to a launcher. The status service alone keeps state here, shared under a mutex
 * by its query route and its control route.
 */
#include "fake_services.hpp"
#include "standin_game.hpp"

#include "fake_content.hpp"

#include "fake_account.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "support/settings.hpp"

#ifndef QV_TEST_FIXTURES_DIR
#error "QV_TEST_FIXTURES_DIR must name tests/support/fixtures"
#endif

namespace qv::test {
namespace {

constexpr std::string_view kStatusPrefix = "/v2/status/java/";

std::string base64(const unsigned char* data, std::size_t length) {
    // Base64 gives 4 characters for each started group of 3 bytes, so 64 bytes become 88.
    // EVP_EncodeBlock also writes a terminating zero that its return value leaves out; it lands on
    // the string's own terminator.
    std::string out(4 * ((length + 2) / 3), '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(length));
    out.resize(written < 0 ? 0 : static_cast<std::size_t>(written));
    return out;
}

std::string hex_sha256(const std::string& text) {
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out.push_back(kDigits[digest[i] >> 4]);
        out.push_back(kDigits[digest[i] & 0x0f]);
    }
    return out;
}

nlohmann::json latest_release(const FakeServiceOptions& options) {
    const std::string version = options.release_version;
    const std::string url = "https://" + options.content_host + "/downloads/launcher/Quorvale-" + version + ".bin";
    // The digest is taken from a text holding the version, not from file bytes, so the same
    // version yields the same digest on each run.
    const std::string sha256 = hex_sha256("Quorvale " + version);
    const std::uint64_t size = 1048576;

    std::optional<std::string> signature;
    if (options.publisher_key) {
        signature = sign_ed25519(*options.publisher_key, release_signed_text(version, url, sha256, size));
    }
    // Reached without a key and also when sign_ed25519 could not use the one given. The record
    // then still has a signature field of the usual 64-byte length.
    if (!signature) {
        const unsigned char zeros[64] = {};
        signature = base64(zeros, sizeof zeros);
    }
    return {{"version", version}, {"url", url}, {"sha256", sha256}, {"size", size}, {"signature", *signature}};
}

// Generated files of a realistic spread: mostly small ones with a large one
// every 50, under the folders a real pack fills.
void add_filler(ManifestBuilder& pack, std::size_t files, std::uint64_t bytes) {
    if (files == 0) return;
    // Seeding with the file count makes sizes and contents repeatable: the same options give the
    // same pack.
    std::mt19937_64 random(files);
    // The floor of 3 keeps mean / 3 at 1 or more and the modulus above zero, even when bytes is
    // smaller than files.
    const std::uint64_t mean = std::max<std::uint64_t>(bytes / files, 3);
    std::vector<std::uint64_t> sizes(files);
    std::uint64_t planned = 0;
    // For 100 files and 1000000 bytes the mean is 10000: files 0 and 50 plan 200000 each, the
    // others 3333 to 13332. File 0 is a large one, so planned cannot be zero.
    for (std::size_t i = 0; i < files; ++i) planned += sizes[i] = i % 50 == 0 ? mean * 20 : mean / 3 + random() % mean;
    for (std::size_t i = 0; i < files; ++i) {
        static constexpr const char* kFolders[] = {"assets/objects/", "libraries/filler/", "instance/mods/filler/"};
        // Scales the plan to the requested total. If 1200000 was planned for 1000000 bytes, a
        // 200000 file shrinks to 166666. Multiplying before dividing matters, as bytes / planned
        // alone would often round to zero; rounding down keeps the sum from exceeding bytes.
        std::string data(sizes[i] * bytes / planned, '\0');
        for (auto& byte : data) byte = static_cast<char>(random());
        // File 250 becomes "libraries/filler/2/f250.bin": 250 % 3 picks the folder and 250 / 100
        // the subfolder. The index in the name keeps paths distinct.
        pack.file(std::string(kFolders[i % 3]) + std::to_string(i / 100) + "/f" + std::to_string(i) + ".bin",
                  std::move(data));
    }
}

}  // namespace

std::filesystem::path local_publisher_key_path() {
    return std::filesystem::path(QV_TEST_FIXTURES_DIR) / "local-publisher-ed25519.pem";
}

std::string release_signed_text(const std::string& version, const std::string& url, const std::string& sha256,
                                std::uint64_t size) {
    // The signature covers these exact bytes, so a changed order, separator or number format makes
    // it fail against a verifier that expects this text.
    return version + "\n" + url + "\n" + sha256 + "\n" + std::to_string(size);
}

std::optional<std::string> sign_ed25519(const std::filesystem::path& pem_key, const std::string& text) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(pem_key.c_str(), "rb"), &std::fclose);
    if (!file) return std::nullopt;
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr),
                                                       &EVP_PKEY_free);
    // Other key types are refused because the buffer below fits an Ed25519 signature, which is 64
    // bytes.
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return std::nullopt;
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    unsigned char signature[64];
    std::size_t length = sizeof signature;
    // Ed25519 hashes internally, so the digest argument stays null and the text is signed in a
    // single call. length goes in as the buffer size and comes back as the signature length.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(context.get(), signature, &length, reinterpret_cast<const unsigned char*>(text.data()),
                       text.size()) != 1)
        return std::nullopt;
    return base64(signature, length);
}

ServiceSpec account_service(const FakeServiceOptions& options) {
    // The option says optional and the published field says required, hence the negation:
    // invitations_optional set to true publishes invitationRequired as false.
    const nlohmann::json configuration = {
        {"launcherProtocol", 1},    {"gameEnabled", true},      {"invitationRequired", !options.invitations_optional},
        {"packName", "Embercrest"}, {"serverName", "Quorvale"}, {"serverId", std::string(settings::kServerIdentity)},
    };
    FakeAccountOptions account_options;
    account_options.configuration = configuration;
    account_options.release = latest_release(options);
    account_options.issued_tokens_file = options.issued_tokens_file;
    auto account = FakeAccount::create(std::move(account_options));
    seed_demo_account(*account);
    return account->spec();
}

ServiceSpec content_service(const FakeServiceOptions& options) {
    // The small stand-in pack, signed by the local publisher.
    if (options.standin_game_jar) {
        const std::string document = options.version_document ? read_file(*options.version_document)
                                                               : standin_version_document().dump();
        ManifestBuilder pack = standin_pack(read_file(*options.standin_game_jar), document);
        add_filler(pack, options.filler_files, options.filler_bytes);
        return local_content_service(options.publisher_key, pack);
    }
    // Without a game jar only the publisher key counts; version_document and the filler options
    // are not read.
    return local_content_service(options.publisher_key);
}

ServiceSpec status_service(const FakeServiceOptions& options) {
    // What the status service does now; tests switch it while the launcher runs.
    struct Control {
        std::mutex mutex;
        std::string mode = "online";
        int requests = 0;
        std::string user_agent;
    };
    // Both handlers hold this pointer, so the mode and counters last as long as either route does.
    // The player counts are copied out as well, because options is a reference that may be gone
    // when a request arrives.
    auto control = std::make_shared<Control>();
    const int online = options.players_online;
    const int max = options.players_max;
    return {"status",
            {
                {"GET", std::string(kStatusPrefix), true,
                 [control, online, max](const RecordedRequest& request) {
                     std::string mode;
                     {
                         // Counting comes before the checks below, so requests answered with 400
                         // or 503 are included. The mode is copied so the reply can be built
                         // without the lock.
                         std::lock_guard lock(control->mutex);
                         ++control->requests;
                         control->user_agent = request.header("user-agent").value_or("");
                         mode = control->mode;
                     }
                     // The prefix route ensures the path begins with kStatusPrefix, so substr
                     // stays in range: "/v2/status/java/localhost" leaves "localhost". The query
                     // is not part of path.
                     const std::string host = request.path.substr(kStatusPrefix.size());
                     if (host.empty()) return Reply::json(400, {{"message", "missing host"}});
                     if (mode == "down") return Reply::json(503, {{"message", "unavailable"}});
                     // "down" has already returned, so false here means "offline": still a 200,
                     // with zero players online and max unchanged.
                     const bool up = mode == "online";
                     return Reply::json(
                         200, {
                                  {"online", up},
                                  {"host", host},
                                  {"port", 25565},
                                  {"eula_blocked", false},
                                  {"version", {{"name_raw", "1.21.1"}, {"name_clean", "1.21.1"}, {"protocol", 767}}},
                                  {"players", {{"online", up ? online : 0}, {"max", max}, {"list", nlohmann::json::array()}}},
                                  {"motd", {{"clean", "Quorvale Embercrest"}}},
                              });
                 }},
                // POST a mode ("online", "offline": answers the server is off,
                // "down": the service itself fails) or nothing to keep it;
                // answers the mode and the status requests seen so far.
                {"POST", "/control/status", false,
                 [control](const RecordedRequest& request) {
                     // Held until the answer is built, so the mode, count and user agent reported
                     // belong together. The body must match exactly; "online" with a trailing
                     // newline gets 400 and leaves the mode alone.
                     std::lock_guard lock(control->mutex);
                     if (request.body == "online" || request.body == "offline" || request.body == "down")
                         control->mode = request.body;
                     else if (!request.body.empty())
                         return Reply::json(400, {{"message", "unknown mode"}});
                     return Reply::json(200, {{"mode", control->mode},
                                              {"requests", control->requests},
                                              {"userAgent", control->user_agent}});
                 }},
            }};
}

// Handlers are copied into the server, so the spec may be a temporary. A later spec with the same
// method, path and kind of route replaces the earlier one.
void install(FakeHttpServer& server, const ServiceSpec& spec) {
    for (const auto& route : spec.routes) {
        if (route.prefix) {
            server.route_prefix(route.method, route.path, route.handler);
        } else {
            server.route(route.method, route.path, route.handler);
        }
    }
}

// The servers are constructed before any route exists, so a request that arrives before its
// install has run gets 404.
FakeServices::FakeServices(Ports ports, FakeServiceOptions options)
    : account(ports.account), content(ports.content), status(ports.status) {
    install(account, account_service(options));
    install(content, content_service(options));
    install(status, status_service(options));
}

// base_url carries the port actually bound, so these lines also hold when a port was given as 0.
// Each is NAME=value and ends in a newline.
std::string FakeServices::environment_lines() const {
    return std::string(settings::kAccountServiceVariable) + "=" + account.base_url() + "\n" +
           std::string(settings::kContentServiceVariable) + "=" + content.base_url() + "\n" +
           std::string(settings::kStatusServiceVariable) + "=" + status.base_url() + "\n";
}

}  // namespace qv::test
