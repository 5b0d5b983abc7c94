// Manifest paths: no text may lead outside the game folder.
#include "fuzz_support.hpp"
#include "pack/path_rules.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::filesystem::path game = [] {
        auto dir = qv::fuzz::scratch_dir() / "game";
        std::filesystem::create_directories(dir / "instance" / "mods");
        return dir;
    }();
    const std::string_view text = qv::fuzz::text_of(data, size);
    const auto plain = qv::pack::check_pack_path_text(text);
    auto joined = qv::pack::validate_pack_path(game, text);
    if (!joined) return 0;
    QV_FUZZ_CHECK(plain.ok());
    // Accepted paths stay below the game folder, lexically at least.
    const auto relative = joined.value().lexically_normal().lexically_relative(game);
    QV_FUZZ_CHECK(!relative.empty() && *relative.begin() != "..");
    return 0;
}
