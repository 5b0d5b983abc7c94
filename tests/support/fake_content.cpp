/*
 * Builds signed manifests and serves them, with the files they name, through routes on a fake HTTP
 * server. ManifestBuilder collects entries and bytes, a TestPublisher signs the resulting JSON,
 * and FakeContent keeps the envelope and the files, keyed by SHA-256 digest, in a state shared
 * with the route handlers. A handler copies what it needs under the state's lock, then waits at a
 * gate if one is set, and only then builds its reply. The functions in content_faults turn the
 * correct bytes into a faulty delivery, chosen for the manifest or for a single digest.
 */
#include "fake_content.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "support/base64.hpp"

namespace qv::test {
namespace {

// Needs 64 hex digits, two for each byte: in "0aff...", i = 1 reads "ff" and stores 255. A shorter
// string makes substr or stoi throw; digits past the 64th are ignored.
std::array<std::uint8_t, 32> seed_from_hex(std::string_view hex) {
    std::array<std::uint8_t, 32> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) {
        seed[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
    }
    return seed;
}

Ed25519KeyPair key_from_seed_hex(std::string_view hex) {
    auto seed = seed_from_hex(hex);
    auto pair = Ed25519KeyPair::from_seed(seed);
    if (!pair) throw std::runtime_error(pair.error());
    return std::move(pair).value();
}

Reply octets(std::string body) {
    Reply reply;
    reply.status = 200;
    reply.headers.emplace_back("Content-Type", "application/octet-stream");
    reply.body = std::move(body);
    return reply;
}

// Upper bound on how long a request is held at a gate, so a test that never opens one does not
// block a server thread for good.
constexpr auto kGateLimit = std::chrono::seconds(20);

}  // namespace

std::string sha256_hex(std::string_view bytes) { return to_hex_lower(sha256(bytes)); }

// The seed is fixed, so each run has the same key pair and the public key can be configured ahead.
TestPublisher TestPublisher::primary() {
    return TestPublisher(key_from_seed_hex("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb"));
}

// A second fixed key, different from primary(), for envelopes that are properly signed but by the
// wrong publisher.
TestPublisher TestPublisher::stranger() {
    return TestPublisher(key_from_seed_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
}

// Gives nullopt, not an exception, when the file cannot be opened, holds no readable private key
// or holds a key of another type. The caller can then go on without a signer.
std::optional<TestPublisher> TestPublisher::from_pem(const std::filesystem::path& pem) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(pem.c_str(), "rb"), &std::fclose);
    if (!file) return std::nullopt;
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr),
                                                       &EVP_PKEY_free);
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return std::nullopt;
    std::array<std::uint8_t, 32> seed{};
    // In and out: OpenSSL reads the buffer's size from it and writes back the number of bytes
    // stored.
    std::size_t length = seed.size();
    if (EVP_PKEY_get_raw_private_key(key.get(), seed.data(), &length) != 1 || length != seed.size())
        return std::nullopt;
    auto pair = Ed25519KeyPair::from_seed(seed);
    if (!pair) return std::nullopt;
    return TestPublisher(std::move(pair).value());
}

std::string TestPublisher::public_key_base64() const { return base64_encode(key_->public_key()); }

std::string TestPublisher::sign_base64(std::string_view message) const {
    auto signature = key_->sign(message);
    if (!signature) throw std::runtime_error(signature.error());
    return base64_encode(signature.value());
}

// The size and digest are taken from the bytes before these are moved. The file is kept twice:
// files_ has only the ordinary files, while contents_ also has the defaults and is what
// publish_pack() uploads.
ManifestBuilder& ManifestBuilder::file(std::string path, std::string bytes) {
    entry(path, bytes.size(), sha256_hex(bytes));
    files_.push_back({path, bytes});
    contents_.push_back({std::move(path), std::move(bytes)});
    return *this;
}

ManifestBuilder& ManifestBuilder::default_file(std::string path, std::string bytes) {
    default_entry(path, bytes.size(), sha256_hex(bytes));
    defaults_.push_back({path, bytes});
    contents_.push_back({std::move(path), std::move(bytes)});
    return *this;
}

// Adds a manifest line without any bytes behind it, so a test can name a file that is not served,
// or give a size or digest that does not match.
ManifestBuilder& ManifestBuilder::entry(std::string path, std::uint64_t size, std::string sha256) {
    files_json_.push_back({{"path", std::move(path)}, {"size", size}, {"sha256", std::move(sha256)}});
    return *this;
}

ManifestBuilder& ManifestBuilder::default_entry(std::string path, std::uint64_t size, std::string sha256) {
    defaults_json_.push_back({{"path", std::move(path)}, {"size", size}, {"sha256", std::move(sha256)}});
    return *this;
}

// nullopt leaves the key out of the payload. Any JSON value is accepted, so a test can also send
// one of the wrong type.
ManifestBuilder& ManifestBuilder::server_id(std::optional<nlohmann::json> value) {
    server_id_ = std::move(value);
    return *this;
}

ManifestBuilder& ManifestBuilder::protocol(std::optional<nlohmann::json> value) {
    protocol_ = std::move(value);
    return *this;
}

ManifestBuilder& ManifestBuilder::member(std::string key, nlohmann::json value) {
    members_.emplace_back(std::move(key), std::move(value));
    return *this;
}

ManifestBuilder& ManifestBuilder::with_empty_defaults() {
    empty_defaults_ = true;
    return *this;
}

// Ordered JSON keeps the keys in insertion order. Extra members are applied last and replace a key
// already there: member("files", 5) sends the number 5 in place of the list. "defaults" is left
// out when empty unless with_empty_defaults() was called.
std::string ManifestBuilder::payload() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    if (server_id_) out["serverId"] = *server_id_;
    if (protocol_) out["protocol"] = *protocol_;
    out["files"] = files_json_;
    if (!defaults_json_.empty() || empty_defaults_) out["defaults"] = defaults_json_;
    for (const auto& [key, value] : members_) out[key] = value;
    return out.dump();
}

// The signature covers the raw payload bytes, not their Base64 form.
std::string sign_envelope(std::string_view payload, const TestPublisher& publisher) {
    return envelope_of(base64_encode(payload), publisher.sign_base64(payload));
}

// Both parts are taken as given and not checked, so a test can pair a payload with a foreign
// signature or pass text that is not Base64.
std::string envelope_of(std::string_view payload_base64, std::string_view signature_base64) {
    nlohmann::ordered_json out;
    out["payload"] = std::string(payload_base64);
    out["signature"] = std::string(signature_base64);
    return out.dump();
}

namespace content_faults {

ContentReply ok() {
    return [](const std::string& bytes) { return octets(bytes); };
}

ContentReply status(int code) {
    return [code](const std::string&) { return Reply::text(code, "status " + std::to_string(code)); };
}

ContentReply redirect_to(std::string location, int code) {
    return [location, code](const std::string&) { return Reply::redirect(location, code); };
}

// The declared length is independent of the body: 10 bytes can go out under a Content-Length of
// 500 or of 3.
ContentReply declared_length(std::uint64_t length) {
    return [length](const std::string& bytes) {
        Reply reply = octets(bytes);
        reply.with_header("Content-Length", std::to_string(length));
        return reply.closing();
    };
}

// Sends neither a Content-Length nor chunked encoding, so in HTTP/1.1 the body ends where the
// connection closes and the client cannot learn the size beforehand. `body` is called for each
// request and derives what is sent from the correct bytes.
ContentReply unframed(std::function<std::string(const std::string&)> body) {
    return [body](const std::string& bytes) {
        return Reply::raw_bytes("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n" +
                                body(bytes));
    };
}

// With keep = 3 and a 10-byte file, 3 bytes are sent while the header promises 10. A keep beyond
// the file's size sends all of it.
ContentReply truncated(std::size_t keep) {
    return [keep](const std::string& bytes) {
        Reply reply = octets(bytes.substr(0, keep));
        return reply.with_declared_length(bytes.size());
    };
}

// Flips the lowest bit of one byte, for example 'a' (0x61) to 0x60. The length stays right, so
// only the digest or signature gives it away. An index past the end changes nothing.
ContentReply corrupted(std::size_t index) {
    return [index](const std::string& bytes) {
        std::string changed = bytes;
        if (index < changed.size()) changed[index] = static_cast<char>(changed[index] ^ 0x01);
        return octets(std::move(changed));
    };
}

ContentReply stalled_before_head(std::chrono::milliseconds delay) {
    return [delay](const std::string& bytes) { return octets(bytes).stalled_before_head(delay); };
}

ContentReply stalled_mid_body(std::chrono::milliseconds delay, std::size_t after) {
    return [delay, after](const std::string& bytes) { return octets(bytes).stalled_mid_body(delay, after); };
}

ContentReply hang_up() {
    return [](const std::string&) { return Reply::no_reply(); };
}

}  // namespace content_faults

// Opening is permanent: requests held now are released, and later ones pass without waiting.
void Gate::open() {
    {
        std::lock_guard lock(mutex_);
        open_ = true;
    }
    changed_.notify_all();
}

// True as soon as one request has arrived, and at once if that happened earlier; false when the
// timeout passes first.
bool Gate::wait_reached(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return reached_ > 0; });
}

// Arrival is counted and announced before the wait, so a test in wait_reached() knows the request
// is being held. One condition variable serves both directions, hence notify_all. When the limit
// passes, the request goes on as if the gate were open.
void Gate::pass(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    ++reached_;
    changed_.notify_all();
    changed_.wait_for(lock, limit, [&] { return open_; });
}

// Owned jointly by FakeContent and its route handlers. The mutex guards everything but
// source_path, which is set before any handler exists.
struct FakeContent::State {
    std::string source_path;
    mutable std::mutex mutex;
    std::string envelope;
    ContentReply manifest_reply;
    std::map<std::string, std::string> files;
    std::map<std::string, ContentReply> file_replies;
    std::shared_ptr<Gate> manifest_gate;
    std::map<std::string, std::shared_ptr<Gate>> file_gates;
    std::size_t manifest_requests = 0;
    std::map<std::string, std::size_t> file_requests;

    Reply answer_manifest() {
        std::shared_ptr<Gate> gate;
        ContentReply reply;
        std::string body;
        {
            // Copies are taken here and the lock is dropped before the gate, so a test can change
            // settings or read counters while a request is held. Such a change affects later
            // requests, not this one.
            std::lock_guard lock(mutex);
            ++manifest_requests;
            gate = manifest_gate;
            reply = manifest_reply;
            body = envelope;
        }
        if (gate) gate->pass(kGateLimit);
        // A scripted reply is used even when no envelope is set; it then receives an empty string.
        if (body.empty() && !reply) return Reply::text(404, "no manifest published");
        if (!reply) {
            Reply out = Reply::text(200, body, "application/json");
            return out;
        }
        return reply(body);
    }

    Reply answer_file(const std::string& digest) {
        std::shared_ptr<Gate> gate;
        ContentReply reply;
        std::optional<std::string> bytes;
        {
            std::lock_guard lock(mutex);
            // Counted before the gate and for unknown digests too, so the figure is the number of
            // requests, not of successful downloads.
            ++file_requests[digest];
            if (auto it = file_gates.find(digest); it != file_gates.end()) gate = it->second;
            if (auto it = file_replies.find(digest); it != file_replies.end()) reply = it->second;
            if (auto it = files.find(digest); it != files.end()) bytes = it->second;
        }
        if (gate) gate->pass(kGateLimit);
        if (!bytes && !reply) return Reply::text(404, "unknown digest");
        if (!reply) reply = content_faults::ok();
        // A digest that was never published can still have a scripted reply, which then gets empty
        // bytes.
        return reply(bytes.value_or(std::string()));
    }
};

FakeContent::FakeContent(std::string source_path) : state_(std::make_shared<State>()) {
    state_->source_path = std::move(source_path);
}

// Opens the gates still in place so that held requests finish now instead of waiting out the
// limit. Holding the state's mutex here cannot deadlock with them, since handlers release it
// before they wait.
FakeContent::~FakeContent() {
    std::lock_guard lock(state_->mutex);
    if (state_->manifest_gate) state_->manifest_gate->open();
    for (auto& [digest, gate] : state_->file_gates) gate->open();
}

ServiceSpec FakeContent::spec() const {
    auto state = state_;
    return {"content-delivery",
            {
                {"GET", state->source_path + std::string(kManifestRoute), false,
                 [state](const RecordedRequest&) { return state->answer_manifest(); }},
                {"GET", state->source_path + std::string(kFileRoute), true,
                 [state](const RecordedRequest& request) {
                     // Whatever follows the source path and the file route is taken as the digest,
                     // unchecked; anything that is not a known digest ends in the 404 of
                     // answer_file().
                     const std::size_t prefix = state->source_path.size() + kFileRoute.size();
                     return state->answer_file(request.path.substr(prefix));
                 }},
            }};
}

void FakeContent::install(FakeHttpServer& server) const { qv::test::install(server, spec()); }

void FakeContent::set_envelope(std::string envelope) {
    std::lock_guard lock(state_->mutex);
    state_->envelope = std::move(envelope);
}

// The files go in before the envelope, so a client that sees the new manifest can already fetch
// them. Lines added through entry() alone have no bytes and are not published.
void FakeContent::publish_pack(const ManifestBuilder& builder, const TestPublisher& publisher) {
    for (const auto& file : builder.contents()) publish(file.bytes);
    set_envelope(sign_envelope(builder.payload(), publisher));
}

// The digest is computed before the bytes are moved. Publishing equal bytes twice yields the same
// digest and a single stored file.
std::string FakeContent::publish(std::string bytes) {
    std::string digest = sha256_hex(bytes);
    std::lock_guard lock(state_->mutex);
    state_->files[digest] = std::move(bytes);
    return digest;
}

// An empty function brings back the normal answer.
void FakeContent::set_manifest_reply(ContentReply reply) {
    std::lock_guard lock(state_->mutex);
    state_->manifest_reply = std::move(reply);
}

void FakeContent::set_file_reply(const std::string& digest, ContentReply reply) {
    std::lock_guard lock(state_->mutex);
    state_->file_replies[digest] = std::move(reply);
}

std::shared_ptr<Gate> FakeContent::gate_manifest() {
    std::lock_guard lock(state_->mutex);
    state_->manifest_gate = std::make_shared<Gate>();
    return state_->manifest_gate;
}

// Installs a new gate for this digest, replacing an earlier one. It holds only requests that
// arrive from now on, and the digest need not be published yet.
std::shared_ptr<Gate> FakeContent::gate_file(const std::string& digest) {
    std::lock_guard lock(state_->mutex);
    auto gate = std::make_shared<Gate>();
    state_->file_gates[digest] = gate;
    return gate;
}

std::size_t FakeContent::manifest_requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->manifest_requests;
}

// Zero for a digest nobody asked for; the lookup uses find() so that asking adds no entry.
std::size_t FakeContent::file_requests(const std::string& digest) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->file_requests.find(digest);
    return it == state_->file_requests.end() ? 0 : it->second;
}

std::size_t FakeContent::file_requests() const {
    std::lock_guard lock(state_->mutex);
    std::size_t total = 0;
    for (const auto& [digest, count] : state_->file_requests) total += count;
    return total;
}

// Eight ordinary files and one default, with short filler contents: enough to exercise paths,
// sizes and digests without real binaries.
ManifestBuilder small_pack() {
    ManifestBuilder pack;
    pack.file("runtime/java/bin/java", "#!/bin/sh\necho 'stand-in java runtime'\nexit 0\n")
        .file("runtime/java/lib/server/libjvm.so", std::string(4096, '\x7f'))
        .file("runtime/java/lib/modules", "stand-in java modules image\n")
        .file("runtime/authlib-injector.jar", "PK stand-in sign-in agent\n")
        .file("versions/1.21.1-neoforge/1.21.1-neoforge.json", R"({"id":"1.21.1-neoforge"})")
        .file("libraries/net/neoforged/loader.jar", "PK stand-in loader\n")
        .file("assets/indexes/17.json", R"({"objects":{}})")
        .file("instance/mods/embercrest-core.jar", "PK stand-in Embercrest core mod\n")
        .default_file("instance/config/embercrest-client.toml", "showHud = true\n");
    return pack;
}

// Creates missing directories and overwrites existing files. Paths must be relative, because
// joining an absolute one would discard `root`.
void write_files(const std::filesystem::path& root, const std::vector<PackFile>& files) {
    for (const auto& file : files) {
        const auto path = root / file.path;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(file.bytes.data(), static_cast<std::streamsize>(file.bytes.size()));
        if (!out) throw std::runtime_error("cannot write " + path.string());
    }
}

// Without a usable publisher key the pack is still served, but its envelope carries a placeholder
// signature.
ServiceSpec local_content_service(const std::optional<std::filesystem::path>& publisher_key,
                                  const ManifestBuilder& pack) {
    // The routes' handlers keep the state alive after this object goes.
    FakeContent content;
    std::optional<TestPublisher> publisher;
    if (publisher_key) publisher = TestPublisher::from_pem(*publisher_key);
    if (publisher) {
        content.publish_pack(pack, *publisher);
    } else {
        for (const auto& file : pack.contents()) content.publish(file.bytes);
        // An Ed25519 signature is 64 bytes long, so the filler has the right size and the envelope
        // keeps its usual shape, though no key signed it.
        const std::string zeros(64, '\0');
        content.set_envelope(envelope_of(base64_encode(pack.payload()), base64_encode(zeros)));
    }
    return content.spec();
}

}  // namespace qv::test
