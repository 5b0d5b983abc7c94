#pragma once
// The launcher release file on the loopback server: ranged downloads with
// proper 206 replies, and scripted faults for the download's error paths.
// Also signed release records from a test publisher.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "fake_content.hpp"
#include "fake_http_server.hpp"

namespace qv::test {

inline constexpr std::string_view kReleaseFilePath = "/downloads/launcher/quorvale-linux";

enum class ReleaseFault {
    none,                 // honours "Range: bytes=N-" with 206 and a proper Content-Range
    ignore_range,         // plain 200 with the whole file, Range or not
    wrong_range_start,    // 206 whose Content-Range starts one byte later than asked
    range_without_total,  // 206 with "bytes N-M/*"
    range_other_total,    // 206 naming a total one byte larger
    range_missing,        // 206 without Content-Range
    short_body,           // clean 200: the file without its last `param` bytes (default 1)
    long_body,            // clean 200: the file and one byte more
    corrupt,              // clean 200: the byte at `param` flipped
    drop_after,           // announces the full length, sends `param` body bytes, hangs up
    status,               // status `param` with a short text body
    redirect,             // status `param` (default 302) pointing at the same path
    stall_before_head,    // `param` ms of silence before the status line
    stall_mid_body,       // `param` ms of silence after half the body
};

class FakeReleaseSource {
public:
    explicit FakeReleaseSource(std::string bytes, std::string path = std::string(kReleaseFilePath));

    // Routes GET <path> on the server; the source outlives nothing it shares.
    void install(FakeHttpServer& server) const;
    std::string url(const FakeHttpServer& server) const;

    // Applies to every later request until changed.
    void set_fault(ReleaseFault fault, std::size_t param = 0);

    const std::string& bytes() const { return bytes_; }
    std::string sha256() const;
    std::uint64_t size() const { return bytes_.size(); }

    // The Range header of each request so far, in order (nullopt: none).
    std::vector<std::optional<std::string>> ranges() const;

private:
    struct State;
    std::string bytes_;
    std::string path_;
    std::shared_ptr<State> state_;
};

// A release record over `url`, signed with `publisher` over the exact text the
// launcher verifies: version, url, sha256 and size on four lines.
nlohmann::json signed_release(const TestPublisher& publisher, const std::string& version, const std::string& url,
                              const std::string& sha256, std::uint64_t size);

// Release file bytes of a given size: a shell script that does `body` and is
// padded with a comment to at least `size` bytes.
std::string script_release(const std::string& body, std::size_t size = 1024);

}  // namespace qv::test
