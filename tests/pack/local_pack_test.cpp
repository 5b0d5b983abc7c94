/*
 * Runs update_pack end to end against the fake services, first as a repair into an empty folder
 * and then as a plain check that must find nothing to do.
 */
#include <gtest/gtest.h>

#include "fake_content.hpp"
#include "fake_services.hpp"
#include "pack/update_job.hpp"
#include "scratch.hpp"
#include "support/settings.hpp"

namespace qv::pack {
namespace {

// The local profile's stand-in service publishes a pack that the built-in
// publisher key of that profile accepts, and that installs completely.
TEST(LocalStandInPack, InstallsWithTheBuiltInKey) {
    if (!settings::kLocalProfile)
        GTEST_SKIP() << "only the local profile trusts the stand-in publisher (configure with -DQV_LOCAL_PROFILE=ON)";
    qv::test::FakeServices services;
    qv::test::TempDir temp;
    const auto game_dir = temp.path() / "game";
    PackEnv env = PackEnv::standard();
    // The key is left as built in, not replaced by a test key, because that pairing is what the
    // test is about.
    ASSERT_EQ(env.publisher_key_text, settings::kPublisherKey);
    env.builtin_source = services.content.base_url() + "/beta/embercrest";
    std::atomic<bool> cancel{false};
    StatusCell status;

    auto repaired = update_pack(game_dir, true, env.builtin_source, cancel, status, env);
    ASSERT_TRUE(repaired.ok()) << repaired.error();
    const auto pack = qv::test::small_pack();
    // The folder starts out missing, so each file of the pack counts as repaired.
    EXPECT_EQ(repaired.value().repaired, pack.contents().size());
    for (const auto& file : pack.contents()) EXPECT_EQ(qv::test::read_file(game_dir / file.path), file.bytes);

    auto checked = update_pack(game_dir, false, env.builtin_source, cancel, status, env);
    ASSERT_TRUE(checked.ok());
    // Zero counts on the second run show that the first one left nothing incomplete.
    EXPECT_EQ(checked.value(), (UpdateCounts{0, 0}));
}

}  // namespace
}  // namespace qv::pack
