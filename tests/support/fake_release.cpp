/*
 * Answers downloads of one in-memory file on a FakeHttpServer, honouring open-ended ranges, with a
 * fault that can be switched between requests. The source and its installed handler share one
 * State block, so a fault set by the test reaches the server's connection threads. Each request
 * notes its Range header and copies the current fault, then either leaves early with a whole-file
 * fault or goes on to the range logic, where the other faults alter Content-Range or the delivery.
 * The free functions at the end build a signed release record and a script of a chosen size to
 * serve.
 */
#include "fake_release.hpp"

#include <charconv>
#include <mutex>

namespace qv::test {

// The mutex guards the other three fields: handlers run on connection threads while the test calls
// set_fault and ranges.
struct FakeReleaseSource::State {
    std::mutex mutex;
    ReleaseFault fault = ReleaseFault::none;
    std::size_t param = 0;
    std::vector<std::optional<std::string>> ranges;
};

namespace {

// The N of "bytes=N-"; nullopt for anything else.
std::optional<std::uint64_t> range_start(const std::string& value) {
    constexpr std::string_view kPrefix = "bytes=";
    // The extra 2 stands for one digit and the dash, so "bytes=5-" (8 characters) passes and
    // "bytes=-" (7) does not. A closed range such as "bytes=0-99" fails on its last character.
    if (value.size() < kPrefix.size() + 2 || value.compare(0, kPrefix.size(), kPrefix) != 0 || value.back() != '-')
        return std::nullopt;
    std::uint64_t start = 0;
    const char* first = value.data() + kPrefix.size();
    const char* last = value.data() + value.size() - 1;
    const auto [end, ec] = std::from_chars(first, last, start);
    // from_chars stops at the first non-digit, so "bytes=5-9-" parses 5 but ends before last and
    // is refused. A number too big for 64 bits sets ec.
    if (ec != std::errc() || end != last) return std::nullopt;
    return start;
}

Reply binary(int status, std::string body) { return Reply::text(status, std::move(body), "application/octet-stream"); }

}  // namespace

FakeReleaseSource::FakeReleaseSource(std::string bytes, std::string path)
    : bytes_(std::move(bytes)), path_(std::move(path)), state_(std::make_shared<State>()) {}

std::string FakeReleaseSource::url(const FakeHttpServer& server) const { return server.base_url() + path_; }

std::string FakeReleaseSource::sha256() const { return sha256_hex(bytes_); }

void FakeReleaseSource::set_fault(ReleaseFault fault, std::size_t param) {
    std::lock_guard lock(state_->mutex);
    state_->fault = fault;
    state_->param = param;
}

std::vector<std::optional<std::string>> FakeReleaseSource::ranges() const {
    std::lock_guard lock(state_->mutex);
    return state_->ranges;
}

void FakeReleaseSource::install(FakeHttpServer& server) const {
    // The lambda owns copies of the bytes and path plus a share of the state, so the route keeps
    // working after the source is destroyed.
    server.route("GET", path_, [state = state_, bytes = bytes_, path = path_](const RecordedRequest& request) {
        ReleaseFault fault;
        std::size_t param = 0;
        const auto range = request.header("range");
        {
            // One lock covers reading the fault and logging the range, so both belong to the same
            // moment. The reply is built after it is released.
            std::lock_guard lock(state->mutex);
            fault = state->fault;
            param = state->param;
            state->ranges.push_back(range);
        }
        const std::uint64_t size = bytes.size();
        const std::string total = std::to_string(size);

        switch (fault) {
            case ReleaseFault::ignore_range:
                return binary(200, bytes);
            case ReleaseFault::short_body:
                // With 10 bytes, a param of 0 or 1 leaves 9, 3 leaves 7, and 50 is capped at 10
                // and leaves an empty body.
                return binary(200,
                              bytes.substr(0, bytes.size() - std::min(bytes.size(), std::max<std::size_t>(param, 1))));
            case ReleaseFault::long_body:
                return binary(200, bytes + "!");
            case ReleaseFault::corrupt: {
                std::string changed = bytes;
                // Flipping one bit changes the hash but not the length. A param past the end
                // leaves the file as it was.
                if (param < changed.size()) changed[param] = static_cast<char>(changed[param] ^ 0x01);
                return binary(200, changed);
            }
            case ReleaseFault::status:
                return Reply::text(static_cast<int>(param), "no release here");
            case ReleaseFault::redirect:
                return Reply::redirect(path, param == 0 ? 302 : static_cast<int>(param));
            case ReleaseFault::stall_before_head:
                return binary(200, bytes).stalled_before_head(std::chrono::milliseconds(param));
            default:
                break;
        }

        std::uint64_t start = 0;
        bool ranged = false;
        if (range) {
            if (auto parsed = range_start(*range)) {
                // A start equal to the size is already out of range, so an empty file answers 416
                // to any parsed range. Past this check size is at least 1, which keeps size - 1
                // below from wrapping. A header that does not parse falls through to a plain 200.
                if (*parsed >= size) {
                    return binary(416, "").with_header("Content-Range", "bytes */" + total);
                }
                start = *parsed;
                ranged = true;
            }
        }
        Reply reply = binary(ranged ? 206 : 200, bytes.substr(start));
        if (ranged) {
            // For 1000 bytes and "bytes=400-" the body has 600 bytes and the proper header is
            // "bytes 400-999/1000".
            const std::string last = std::to_string(size - 1);
            switch (fault) {
                case ReleaseFault::wrong_range_start:
                    reply.with_header("Content-Range", "bytes " + std::to_string(start + 1) + "-" + last + "/" + total);
                    break;
                case ReleaseFault::range_without_total:
                    reply.with_header("Content-Range", "bytes " + std::to_string(start) + "-" + last + "/*");
                    break;
                case ReleaseFault::range_other_total:
                    reply.with_header("Content-Range",
                                      "bytes " + std::to_string(start) + "-" + last + "/" + std::to_string(size + 1));
                    break;
                case ReleaseFault::range_missing:
                    break;
                default:
                    reply.with_header("Content-Range", "bytes " + std::to_string(start) + "-" + last + "/" + total);
                    break;
            }
        }
        if (fault == ReleaseFault::drop_after) {
            // The length must be taken before the cut. If 600 bytes are due and param is 100, the
            // reply announces 600 and sends 100; a param of 600 or more cuts nothing.
            const std::size_t full = reply.body.size();
            reply.body.resize(std::min(param, full));
            reply.with_declared_length(full);
        }
        if (fault == ReleaseFault::stall_mid_body) {
            reply.stalled_mid_body(std::chrono::milliseconds(param));
        }
        return reply;
    });
}

nlohmann::json signed_release(const TestPublisher& publisher, const std::string& version, const std::string& url,
                              const std::string& sha256, std::uint64_t size) {
    // Must stay byte for byte the same layout as release_signed_text: four fields, newlines
    // between them, none at the end.
    const std::string text = version + "\n" + url + "\n" + sha256 + "\n" + std::to_string(size);
    return {{"version", version},
            {"url", url},
            {"sha256", sha256},
            {"size", size},
            {"signature", publisher.sign_base64(text)}};
}

std::string script_release(const std::string& body, std::size_t size) {
    std::string text = "#!/bin/sh\n" + body + "\nexit 0\n#";
    // One byte is kept back for the final newline. The body "true" gives 23 characters, so size
    // 1024 adds 1000 and ends at exactly 1024. A script already long enough is not cut, and the
    // padding sits in a comment after "exit 0".
    if (text.size() + 1 < size) text.append(size - text.size() - 1, 'x');
    text.push_back('\n');
    return text;
}

}  // namespace qv::test
