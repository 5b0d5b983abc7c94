#pragma once
// The stand-in content-delivery service: a signed pack manifest and pack
// files by digest below a pack source path, with scripted faults, a gate that
// holds a reply until the test lets it go, and request counters. Also the
// pieces to build signed manifests (raw JSON included) and small packs.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_http_server.hpp"
#include "fake_services.hpp"
#include "support/crypto.hpp"

namespace qv::test {

inline constexpr std::string_view kPackSourcePath = "/beta/embercrest";
inline constexpr std::string_view kManifestRoute = "/api/launcher/v1/pack";
inline constexpr std::string_view kFileRoute = "/downloads/pack/";

std::string sha256_hex(std::string_view bytes);

// An Ed25519 signer for manifests.
class TestPublisher {
public:
    // The fixed key of the pack tests (RFC 8032 test 2 seed).
    static TestPublisher primary();
    // Another fixed key: "somebody else".
    static TestPublisher stranger();
    // The key of a PEM private key file; nullopt when it cannot be read.
    static std::optional<TestPublisher> from_pem(const std::filesystem::path& pem);

    // 44 characters of standard Base64, no line feed.
    std::string public_key_base64() const;
    std::string sign_base64(std::string_view message) const;

private:
    explicit TestPublisher(Ed25519KeyPair key) : key_(std::make_shared<Ed25519KeyPair>(std::move(key))) {}
    std::shared_ptr<Ed25519KeyPair> key_;
};

struct PackFile {
    std::string path;
    std::string bytes;
};

// A manifest payload: entries built from bytes or given raw, identity
// variants, extra members, or a whole raw text.
class ManifestBuilder {
public:
    ManifestBuilder& file(std::string path, std::string bytes);
    ManifestBuilder& default_file(std::string path, std::string bytes);
    ManifestBuilder& entry(std::string path, std::uint64_t size, std::string sha256);
    ManifestBuilder& default_entry(std::string path, std::uint64_t size, std::string sha256);
    // Replaces an identity member with any JSON value; nullopt removes it.
    ManifestBuilder& server_id(std::optional<nlohmann::json> value);
    ManifestBuilder& protocol(std::optional<nlohmann::json> value);
    ManifestBuilder& member(std::string key, nlohmann::json value);
    // Writes "defaults" even when it is empty.
    ManifestBuilder& with_empty_defaults();

    // The JSON text of the payload.
    std::string payload() const;
    // Bytes of every entry built from content, files first.
    const std::vector<PackFile>& contents() const { return contents_; }
    const std::vector<PackFile>& files() const { return files_; }
    const std::vector<PackFile>& defaults() const { return defaults_; }

private:
    nlohmann::ordered_json files_json_ = nlohmann::ordered_json::array();
    nlohmann::ordered_json defaults_json_ = nlohmann::ordered_json::array();
    std::optional<nlohmann::json> server_id_ = "quorvale-embercrest";
    std::optional<nlohmann::json> protocol_ = 1;
    std::vector<std::pair<std::string, nlohmann::json>> members_;
    bool empty_defaults_ = false;
    std::vector<PackFile> contents_;
    std::vector<PackFile> files_;
    std::vector<PackFile> defaults_;
};

// {"payload":"<base64 payload>","signature":"<base64 signature>"}
std::string sign_envelope(std::string_view payload, const TestPublisher& publisher);
// The envelope from texts as given (for malformed Base64 and the like).
std::string envelope_of(std::string_view payload_base64, std::string_view signature_base64);

// How the service answers one file (or the manifest), given the right bytes.
using ContentReply = std::function<Reply(const std::string& bytes)>;

namespace content_faults {
ContentReply ok();
ContentReply status(int code);
ContentReply redirect_to(std::string location, int code = 302);
// Announces `length` but sends the right bytes.
ContentReply declared_length(std::uint64_t length);
// No Content-Length: the body (any bytes) ends when the connection closes.
ContentReply unframed(std::function<std::string(const std::string&)> body);
// Announces the full length, sends `keep` bytes and hangs up.
ContentReply truncated(std::size_t keep);
// The byte at `index` is flipped.
ContentReply corrupted(std::size_t index);
ContentReply stalled_before_head(std::chrono::milliseconds delay);
ContentReply stalled_mid_body(std::chrono::milliseconds delay, std::size_t after);
// Hangs up as soon as the request has arrived, without any reply.
ContentReply hang_up();
}  // namespace content_faults

// Holds a reply until opened (or until it gives up after `limit`).
class Gate {
public:
    void open();
    bool wait_reached(std::chrono::milliseconds timeout);
    // Called by the service's thread.
    void pass(std::chrono::milliseconds limit);

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    std::size_t reached_ = 0;
};

class FakeContent {
public:
    explicit FakeContent(std::string source_path = std::string(kPackSourcePath));
    // Opens every gate so no server thread waits on a test that has ended.
    ~FakeContent();
    FakeContent(const FakeContent&) = delete;
    FakeContent& operator=(const FakeContent&) = delete;

    ServiceSpec spec() const;
    void install(FakeHttpServer& server) const;

    void set_envelope(std::string envelope);
    // Signs the builder's payload, sets it as the envelope and publishes its contents.
    void publish_pack(const ManifestBuilder& builder, const TestPublisher& publisher);
    // Serves bytes under their digest; returns the digest.
    std::string publish(std::string bytes);

    void set_manifest_reply(ContentReply reply);
    void set_file_reply(const std::string& digest, ContentReply reply);
    std::shared_ptr<Gate> gate_manifest();
    std::shared_ptr<Gate> gate_file(const std::string& digest);

    std::size_t manifest_requests() const;
    std::size_t file_requests(const std::string& digest) const;
    std::size_t file_requests() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// A small pack with the runtime files the launcher requires, a mod, a
// library, an asset and one settings file in defaults.
ManifestBuilder small_pack();

// Writes files below `root` (folders as needed).
void write_files(const std::filesystem::path& root, const std::vector<PackFile>& files);

// The stand-in content-delivery service of the local profile: the small pack,
// signed with `publisher_key` (unsigned when it cannot be read).
ServiceSpec local_content_service(const std::optional<std::filesystem::path>& publisher_key,
                                  const ManifestBuilder& pack = small_pack());

}  // namespace qv::test
