#include "fake_services.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "support/http_client.hpp"
#include "support/settings.hpp"

namespace {

using qv::test::FakeServices;
using Json = nlohmann::json;

// Strips line ends, since a key file may end in one, then decodes. EVP_DecodeBlock counts padding
// as decoded zero bytes, so those are cut off: a 32-byte key is 44 characters with one '=', which
// decodes to 33 bytes and is trimmed to 32.
std::string decode_base64(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // Four characters give three bytes, so a buffer as long as the text is large enough.
    std::string out(text.size(), '\0');
    const int length =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    // Malformed text, such as a length that is no multiple of four, comes back as an empty string,
    // which then fails the callers' comparisons.
    if (length < 0) return {};
    // Padding is at most the last two characters; min keeps the range inside a shorter text.
    const auto padding =
        static_cast<std::size_t>(std::count(text.end() - std::min<std::size_t>(2, text.size()), text.end(), '='));
    out.resize(static_cast<std::size_t>(length) - padding);
    return out;
}

// True only for a valid Ed25519 signature of exactly these message bytes. A public key of the
// wrong length gives a null key and so false.
bool verify(const std::string& public_key, const std::string& message, const std::string& signature) {
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                    reinterpret_cast<const unsigned char*>(public_key.data()), public_key.size()),
        &EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // The digest argument is null because Ed25519 does its own hashing. Verification can return 0
    // or a negative error, so only 1 counts as success.
    return key && context && EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
           EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

qv::http::Response get(const std::shared_ptr<qv::http::Client>& client, const std::string& url) {
    qv::http::Request request;
    request.url = url;
    return client->perform(request);
}

TEST(FakeServices, AnswerTheStartUpRequests) {
    FakeServices services;
    auto client = qv::http::Client::create({});
    ASSERT_TRUE(client.ok());

    auto configuration = get(client.value(), services.account.base_url() + "/api/launcher/v1/configuration");
    ASSERT_EQ(configuration.status, 200);
    auto config = Json::parse(configuration.body);
    EXPECT_EQ(config["launcherProtocol"], 1);
    // The JSON library compares 1 and 1.0 as equal, so the integer type needs its own check.
    EXPECT_TRUE(config["launcherProtocol"].is_number_integer());
    EXPECT_EQ(config["gameEnabled"], true);

    auto latest = get(client.value(), services.account.base_url() + "/api/launcher/v1/releases/latest");
    ASSERT_EQ(latest.status, 200);
    auto release = Json::parse(latest.body);
    EXPECT_EQ(release["version"], "1.2.0-beta.2");
    EXPECT_EQ(release["url"], "https://127.0.0.1/downloads/launcher/Quorvale-1.2.0-beta.2.bin");
    EXPECT_EQ(release["sha256"].get<std::string>().size(), 64u);
    EXPECT_TRUE(release["size"].is_number_unsigned());

    // The release verifies with the public half of the fixture key.
    std::ifstream public_file(qv::test::local_publisher_key_path().parent_path() / "local-publisher-ed25519.pub.b64");
    std::string public_text((std::istreambuf_iterator<char>(public_file)), std::istreambuf_iterator<char>());
    const auto public_key = decode_base64(public_text);
    // A raw Ed25519 public key is 32 bytes; a missing or damaged key file stops the test here
    // rather than as a puzzling signature failure.
    ASSERT_EQ(public_key.size(), 32u);
    // Rebuilt from the received fields, so a release whose version, url, sha256 or size differs
    // from what was signed does not verify.
    const auto text = qv::test::release_signed_text(release["version"], release["url"], release["sha256"],
                                                    release["size"].get<std::uint64_t>());
    const auto signature = decode_base64(release["signature"]);
    EXPECT_TRUE(verify(public_key, text, signature));
    // One added character must break the signature, which shows that verify does not accept
    // everything.
    EXPECT_FALSE(verify(public_key, text + "x", signature));

    const std::string host(qv::settings::kGameServerHost);
    auto status = get(client.value(), services.status.base_url() + "/v2/status/java/" + host);
    ASSERT_EQ(status.status, 200);
    auto server = Json::parse(status.body);
    EXPECT_EQ(server["online"], true);
    EXPECT_EQ(server["host"], host);
    // The default players_max. A missing member would read as null here and fail the comparison
    // instead of throwing.
    EXPECT_EQ(server["/players/max"_json_pointer], 30);
    EXPECT_EQ(server["/version/name_clean"_json_pointer], "1.21.1");

    EXPECT_EQ(get(client.value(), services.content.base_url() + "/beta/embercrest/api/launcher/v1/pack").status, 200);
}

TEST(FakeServices, UnsignedReleaseFailsVerification) {
    qv::test::FakeServiceOptions options;
    options.publisher_key.reset();
    options.release_version = "9.9.9";
    FakeServices services({}, options);
    auto client = qv::http::Client::create({});
    ASSERT_TRUE(client.ok());
    auto release =
        Json::parse(get(client.value(), services.account.base_url() + "/api/launcher/v1/releases/latest").body);
    EXPECT_EQ(release["version"], "9.9.9");
    // The signature still has the Ed25519 length of 64 bytes, so it differs from a real one in
    // content and not in form.
    EXPECT_EQ(decode_base64(release["signature"]), std::string(64, '\0'));
}

TEST(LocalServiceAddress, OnlyLoopbackHttpWithAPortIsTaken) {
    const std::pair<const char*, bool> cases[] = {
        {"http://127.0.0.1:1", true},
        {"http://127.0.0.1:65535", true},
        {"http://127.0.0.1:41873", true},
        {"http://127.0.0.1:0", false},
        {"http://127.0.0.1:65536", false},
        {"http://127.0.0.1:080", false},
        {"http://127.0.0.1:", false},
        {"http://127.0.0.1", false},
        {"http://127.0.0.1:80/", false},
        {"http://127.0.0.1:80 ", false},
        {"http://127.0.0.1:+80", false},
        {"https://127.0.0.1:443", false},
        {"http://localhost:8080", false},
        {"http://127.0.0.2:8080", false},
        {"http://user@127.0.0.1:8080", false},
        {"http://127.0.0.1.example.net:80", false},
        {"", false},
    };
    for (const auto& [text, taken] : cases) EXPECT_EQ(qv::settings::is_local_service_base(text), taken) << text;
}

// A pid of -1 means the program did not start; printed may then be empty, or cut short if the
// program died or fell silent.
struct Program {
    pid_t pid = -1;
    std::string printed;  // up to and with "ready\n"
};

// qv-fake-services with its default (free) ports, read until it is ready.
Program start_program() {
    Program program;
    int out[2];
    // Close-on-exec keeps the pipe ends of one program out of the next one started. The copy made
    // onto standard output by adddup2 does not carry the flag, so the child keeps that one.
    if (::pipe2(out, O_CLOEXEC) != 0) return program;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::string exe = QV_FAKE_SERVICES_EXE;
    char* argv[] = {exe.data(), nullptr};
    const int spawned = posix_spawn(&program.pid, exe.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // posix_spawn leaves the pid unspecified on failure, so it is put back to the value that means
    // not started.
    if (spawned != 0) program.pid = -1;

    char buffer[256];
    pollfd readable{out[0], POLLIN, 0};
    // One read can end in the middle of a line, so the whole text so far is tested each time. The
    // ten seconds apply to each wait, not to the start as a whole.
    while (!program.printed.ends_with("ready\n") && ::poll(&readable, 1, 10000) == 1) {
        const ssize_t got = ::read(out[0], buffer, sizeof buffer);
        // The parent has closed its own write end, so a child that exits early shows up as end of
        // file instead of a full wait.
        if (got <= 0) break;
        program.printed.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(out[0]);
    return program;
}

// Returns the exit status, or -1 when the child was ended by a signal. The pid must be that of a
// started child: kill with -1 addresses every process the caller may signal, hence the pid
// assertions before this is called.
int stop_program(const Program& program) {
    ::kill(program.pid, SIGTERM);
    int status = 0;
    if (::waitpid(program.pid, &status, 0) != program.pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// NAME=value lines before "ready".
std::map<std::string, std::string> printed_addresses(const std::string& printed) {
    std::map<std::string, std::string> found;
    std::istringstream lines(printed);
    for (std::string line; std::getline(lines, line) && line != "ready";) {
        const auto equals = line.find('=');
        // Splits at the first '=' only, so a value may contain more of them; a repeated name keeps
        // its last value.
        if (equals != std::string::npos) found[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return found;
}

// The second program starts while the first still holds its ports, so a fixed default port would
// make it fail.
TEST(FakeServices, TwoProgramsAtOnceTakeTheirOwnPortsAndSayWhich) {
    const Program first = start_program();
    const Program second = start_program();
    ASSERT_GT(first.pid, 0);
    ASSERT_GT(second.pid, 0);
    auto client = qv::http::Client::create({});
    ASSERT_TRUE(client.ok());

    const auto one = printed_addresses(first.printed);
    const auto two = printed_addresses(second.printed);
    // The newline before "ready" shows that it stands on a line of its own, after at least one
    // other line.
    EXPECT_TRUE(first.printed.ends_with("\nready\n")) << first.printed;
    EXPECT_TRUE(second.printed.ends_with("\nready\n")) << second.printed;
    const std::string names[] = {std::string(qv::settings::kAccountServiceVariable),
                                 std::string(qv::settings::kContentServiceVariable),
                                 std::string(qv::settings::kStatusServiceVariable)};
    std::set<std::string> addresses;
    for (const auto* found : {&one, &two}) {
        ASSERT_EQ(found->size(), 3u) << first.printed << second.printed;
        for (const auto& name : names) {
            ASSERT_TRUE(found->contains(name)) << name;
            EXPECT_TRUE(qv::settings::is_local_service_base(found->at(name))) << found->at(name);
            addresses.insert(found->at(name));
        }
        // Each address is the service it is named for.
        EXPECT_EQ(get(client.value(), found->at(names[0]) + "/api/launcher/v1/configuration").status, 200);
        EXPECT_EQ(get(client.value(), found->at(names[1]) + "/beta/embercrest/api/launcher/v1/pack").status, 200);
        EXPECT_EQ(get(client.value(), found->at(names[2]) + "/v2/status/java/play.quorvale.net").status, 200);
    }
    // Two programs with three services each: six distinct addresses mean that no port was shared
    // or printed twice.
    EXPECT_EQ(addresses.size(), 6u);

    // Status 0 shows that SIGTERM was taken by sigwait and main returned; death by the signal
    // itself would give -1.
    EXPECT_EQ(stop_program(first), 0);
    EXPECT_EQ(stop_program(second), 0);
}

}  // namespace
