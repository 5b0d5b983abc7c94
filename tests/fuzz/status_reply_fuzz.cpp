// The server-status service's reply body: never a crash, and the answer keeps
// its invariants whatever the body says.
#include "auth/server_status.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const qv::auth::StatusSettings settings = qv::auth::StatusSettings::standard();
    auto status = qv::auth::read_status_reply(qv::fuzz::text_of(data, size), settings);
    if (!status) return 0;
    QV_FUZZ_CHECK(status->host == settings.host);
    if (status->online) QV_FUZZ_CHECK(status->players_max > 0);
    (void)qv::auth::serialize_server_status(*status);
    return 0;
}
