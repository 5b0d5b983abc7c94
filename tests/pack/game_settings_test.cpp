/*
 * Checks how the game settings are derived from the user's data folder. resolve_game_dir_in does
 * the work on a folder passed in, while resolve_game_dir finds that folder through the
 * environment. Both report a failed lookup as a result with a fixed text.
 */
#include "pack/game_settings.hpp"

#include <gtest/gtest.h>

#include "platform/paths.hpp"
#include "scratch.hpp"
#include "support/settings.hpp"

namespace qv::pack {
namespace {

TEST(GameSettings, BuiltFromTheDataFolder) {
    auto settings = resolve_game_dir_in(std::filesystem::path("/home/u/.local/share"));
    ASSERT_TRUE(settings.ok());
    EXPECT_EQ(settings.value().game_dir, "/home/u/.local/share/.quorvale/client-embercrest");
    EXPECT_EQ(settings.value().java, "/home/u/.local/share/.quorvale/client-embercrest/runtime/java/bin/java");
    EXPECT_EQ(settings.value().agent, "/home/u/.local/share/.quorvale/client-embercrest/runtime/authlib-injector.jar");
    EXPECT_EQ(settings.value().server_id, "quorvale-embercrest");
    EXPECT_EQ(settings.value().auth_base, settings::account_service_base());
    EXPECT_EQ(settings.value().server_address, settings::kGameServerHost);
    EXPECT_EQ(default_pack_source(), std::string(settings::content_delivery_base()) + "/beta/embercrest");
}

TEST(GameSettings, FreshOnEveryCallAndTouchesNoFile) {
    qv::test::TempDir temp;
    // Redirects the lookup into a scratch folder, so the expected path is known and the user's
    // real folder stays out of the test.
    qv::test::ScopedEnv data("XDG_DATA_HOME", temp.path().string());
    auto first = resolve_game_dir();
    auto second = resolve_game_dir();
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_EQ(first.value(), second.value());
    EXPECT_EQ(first.value().game_dir, temp.path() / ".quorvale/client-embercrest");
    // Resolving must not create folders; that is left to the code that later uses them.
    EXPECT_FALSE(std::filesystem::exists(temp.path() / ".quorvale"));
}

TEST(GameSettings, AFailedLookupGivesTheFixedText) {
    // No folder, an empty path and a relative path fail alike; a relative one would depend on the
    // working directory.
    for (const auto& folder : {std::optional<std::filesystem::path>(), std::optional<std::filesystem::path>(""),
                               std::optional<std::filesystem::path>("relative/share")}) {
        auto settings = resolve_game_dir_in(folder);
        ASSERT_FALSE(settings.ok());
        EXPECT_EQ(settings.error(), "Не удалось определить папку данных пользователя");
    }
}

}  // namespace
}  // namespace qv::pack
