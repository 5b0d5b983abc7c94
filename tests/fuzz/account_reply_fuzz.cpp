// Account service replies: the body of a reply with any status, then every
// record reader on the value. The first byte picks the status.
#include "auth/records.hpp"
#include "auth/service_request.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static constexpr int kStatuses[] = {200, 201, 400, 401, 403, 404, 409, 429, 500, 503};
    const int status = kStatuses[data[0] % std::size(kStatuses)];
    auto reply = qv::auth::read_service_reply(status, qv::fuzz::text_of(data + 1, size - 1));
    if (!reply) {
        QV_FUZZ_CHECK(!reply.error().empty());
        return 0;
    }
    const nlohmann::json& value = reply.value();
    if (auto session = qv::auth::read_session(value)) {
        (void)qv::auth::serialize_profile(session.value().profile);
    }
    if (auto profile = qv::auth::read_profile(value)) {
        // What the page gets back is JSON the launcher itself can read again.
        const std::string text = qv::auth::serialize_profile(profile.value());
        QV_FUZZ_CHECK(!nlohmann::json::parse(text, nullptr, false).is_discarded());
        (void)qv::auth::profile_to_value(profile.value());
    }
    (void)qv::auth::read_playtime(value);
    (void)qv::auth::read_release(value);
    return 0;
}
