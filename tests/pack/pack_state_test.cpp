#include "pack/pack_state.hpp"

#include <gtest/gtest.h>

namespace qv::pack {
namespace {

TEST(PackState, InitialReplyIsExact) {
    auto manager = PackManager::create();
    EXPECT_EQ(pack_status_reply(*manager),
              R"({"active":false,"ready":false,"cancelled":false,"downloading":false,"checked":0,"total":0,)"
              R"("repaired":0,"missing":0,"repair":false,"current":"","error":null})");
    EXPECT_FALSE(manager->cancel->load());
}

TEST(PackState, ReplyKeepsOrderAndTextsOfABusyStatus) {
    auto manager = PackManager::create();
    {
        std::lock_guard lock(manager->status->mutex);
        auto& s = manager->status->value;
        s.active = true;
        s.checked = 18446744073709551615ull;
        s.current = "mods/\"эмбер\".jar";
        s.error = "Ошибка проверки сборки";
    }
    EXPECT_EQ(pack_status_reply(*manager),
              R"({"active":true,"ready":false,"cancelled":false,"downloading":false,"checked":18446744073709551615,)"
              R"("total":0,"repaired":0,"missing":0,"repair":false,"current":"mods/\"эмбер\".jar",)"
              R"("error":"Ошибка проверки сборки"})");
}

}  // namespace
}  // namespace qv::pack
