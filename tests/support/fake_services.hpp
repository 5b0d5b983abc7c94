#pragma once
// Stand-ins for the launcher's three outside services: the account service,
// the content-delivery service and the server-status service. Each is a route
// table installed on a FakeHttpServer; tests run them in-process and
// qv-fake-services runs them for the local-profile launcher, both on free ports.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fake_http_server.hpp"

namespace qv::test {

// The fixture key that signs what the local stand-ins publish.
std::filesystem::path local_publisher_key_path();

struct FakeServiceOptions {
    // Older than the launcher's own version, so the start-up release check
    // finds nothing to install and never hashes or downloads anything.
    std::string release_version = "1.2.0-beta.2";
    // PEM Ed25519 private key for release signatures. Without one, or when it
    // cannot be read, the signature is 64 zero bytes and fails verification.
    std::optional<std::filesystem::path> publisher_key = local_publisher_key_path();
    // Host of the release download address (the content-delivery host).
    std::string content_host = "127.0.0.1";
    // With a stand-in game jar the pack runs it as its game (standin_game.hpp).
    std::optional<std::filesystem::path> standin_game_jar;
    // With the stand-in game: the pack's version document, instead of the
    // stand-in's own.
    std::optional<std::filesystem::path> version_document;
    // Generated files added to the stand-in pack (how many, and their bytes
    // in all), so that it can be the size of a real pack.
    std::size_t filler_files = 0;
    std::uint64_t filler_bytes = 0;
    // Passed to the account service (FakeAccountOptions::issued_tokens_file).
    std::optional<std::filesystem::path> issued_tokens_file;
    // Registration without a character code (the configuration's
    // invitationRequired false), so a new account meets the nickname screen.
    bool invitations_optional = false;
    int players_online = 3;
    int players_max = 30;
};

struct RouteSpec {
    std::string method;
    std::string path;
    bool prefix = false;
    Handler handler;
};

struct ServiceSpec {
    std::string name;
    std::vector<RouteSpec> routes;
};

ServiceSpec account_service(const FakeServiceOptions& options);
ServiceSpec content_service(const FakeServiceOptions& options);
ServiceSpec status_service(const FakeServiceOptions& options);

void install(FakeHttpServer& server, const ServiceSpec& spec);

// Text signed for a release: version, url, sha256 and size, one per line.
std::string release_signed_text(const std::string& version, const std::string& url, const std::string& sha256,
                                std::uint64_t size);
// Standard Base64 of the Ed25519 signature of `text`; nullopt when the key
// cannot be read.
std::optional<std::string> sign_ed25519(const std::filesystem::path& pem_key, const std::string& text);

struct ServicePorts {
    std::uint16_t account = 0;
    std::uint16_t content = 0;
    std::uint16_t status = 0;
};

class FakeServices {
public:
    using Ports = ServicePorts;
    // Port 0 picks a free port. Throws std::system_error when one cannot listen.
    explicit FakeServices(Ports ports = {}, FakeServiceOptions options = {});

    FakeHttpServer account;
    FakeHttpServer content;
    FakeHttpServer status;

    // What the local-profile launcher needs to reach these services: one
    // NAME=http://127.0.0.1:PORT line per service, as an environment takes it.
    std::string environment_lines() const;
};

}  // namespace qv::test
