// The signed pack manifest. With an even first byte the rest is a raw
// envelope; with an odd one it is a payload that the fixture publisher signs,
// so the payload checks behind the signature are reached too.
#include "fuzz_keys.hpp"
#include "fuzz_support.hpp"
#include "pack/manifest.hpp"

#include <nlohmann/json.hpp>

namespace {

const qv::pack::PackEnv& fixture_env() {
    static const qv::pack::PackEnv env = [] {
        qv::pack::PackEnv made = qv::pack::PackEnv::standard();
        made.publisher_key_text = qv::base64_encode(std::span<const std::uint8_t>(qv::fuzz::fixture_public_key()));
        return made;
    }();
    return env;
}

void parse_and_check(std::string_view payload) {
    static const std::filesystem::path game = [] {
        auto dir = qv::fuzz::scratch_dir() / "game";
        std::filesystem::create_directories(dir);
        return dir;
    }();
    auto manifest = qv::pack::parse_manifest(payload);
    if (!manifest) return;
    (void)qv::pack::check_manifest(game, manifest.value());
    for (const auto& entry : manifest.value().files) (void)qv::pack::unicode_lower(entry.path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view rest = qv::fuzz::text_of(data + 1, size - 1);
    if ((data[0] & 1) == 0) {
        auto payload = qv::pack::verify_manifest_signature(rest, fixture_env());
        if (payload) parse_and_check(payload.value());
        return 0;
    }
    nlohmann::json envelope = {{"payload", qv::base64_encode(rest)},
                               {"signature", qv::fuzz::fixture_signature_base64(rest)}};
    auto payload = qv::pack::verify_manifest_signature(envelope.dump(), fixture_env());
    if (payload) QV_FUZZ_CHECK(payload.value() == rest);
    // The payload parser runs on verified bytes; feed it everything, so it is
    // explored beyond what the envelope checks let through.
    parse_and_check(rest);
    return 0;
}
