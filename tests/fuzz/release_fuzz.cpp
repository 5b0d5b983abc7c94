// The announced release as the service's reply body: read, then checked
// against the built-in origin and a loopback one. With an odd first byte the
// fixture publisher signs the record first, so the checks run to the end.
#include "auth/records.hpp"
#include "auth/service_request.hpp"
#include "fuzz_keys.hpp"
#include "fuzz_support.hpp"
#include "update/release_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static const std::vector<std::uint8_t> key = qv::fuzz::fixture_public_key();
    auto reply = qv::auth::read_service_reply(200, qv::fuzz::text_of(data + 1, size - 1));
    if (!reply) return 0;
    auto release = qv::auth::read_release(reply.value());
    if (!release) return 0;
    qv::auth::Release record = release.value();
    if (data[0] & 1) record.signature = qv::fuzz::fixture_signature_base64(qv::update::release_signed_text(record));

    const qv::update::ReleaseOrigin loopback{"http", "127.0.0.1", 18742};
    for (const auto& origin : {qv::update::default_release_origin(), loopback}) {
        auto version = qv::update::validate_release(record, key, origin);
        if (!version) continue;
        // An accepted record holds what the download relies on.
        QV_FUZZ_CHECK(record.size >= qv::update::kMinReleaseSize && record.size <= qv::update::kMaxReleaseSize);
        QV_FUZZ_CHECK(record.sha256.size() == 64);
        QV_FUZZ_CHECK(qv::update::parse_semver(record.version) == version.value());
    }
    return 0;
}
