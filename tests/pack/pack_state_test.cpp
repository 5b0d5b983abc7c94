/*
 * Pins the exact text of the status replies and the fields each state helper may touch. Some tests
 * go through a manager, others work on a bare cell or status value. Because whole strings and
 * whole structs are compared, a new or reordered field breaks these tests at once.
 */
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
        // The largest 64-bit unsigned value. A writer that passed it through a double could not
        // keep all its digits.
        s.checked = 18446744073709551615ull;
        s.current = "mods/\"эмбер\".jar";
        s.error = "Ошибка проверки сборки";
    }
    EXPECT_EQ(pack_status_reply(*manager),
              R"({"active":true,"ready":false,"cancelled":false,"downloading":false,"checked":18446744073709551615,)"
              R"("total":0,"repaired":0,"missing":0,"repair":false,"current":"mods/\"эмбер\".jar",)"
              R"("error":"Ошибка проверки сборки"})");
}


// Comparing with an edited copy of the earlier status also catches stray writes: missing must stay
// 4 and error must stay "kept".
TEST(PackState, ProgressTouchesOnlyItsFiveFields) {
    StatusCell cell;
    cell.value.active = true;
    cell.value.repair = true;
    cell.value.missing = 4;
    cell.value.error = "kept";
    const PackStatus before = cell.value;
    set_pack_status(cell, 3, 1, 10, "assets/a\tb\x01", true);
    PackStatus expected = before;
    expected.checked = 3;
    expected.repaired = 1;
    expected.total = 10;
    expected.current = "assets/a\tb\x01";
    expected.downloading = true;
    EXPECT_EQ(cell.value, expected);
    EXPECT_NE(pack_status_json(cell.value).find(R"("current":"assets/a\tb\u0001")"), std::string::npos);
}

TEST(PackState, IndentedReportWithAndWithoutError) {
    PackStatus status;
    EXPECT_EQ(pack_status_report(status),
              "{\n  \"active\": false,\n  \"ready\": false,\n  \"cancelled\": false,\n  \"downloading\": false,\n"
              "  \"checked\": 0,\n  \"total\": 0,\n  \"repaired\": 0,\n  \"missing\": 0,\n  \"repair\": false,\n"
              "  \"current\": \"\",\n  \"error\": null\n}");
    status.error = "Ошибка \"x\"\\";
    const std::string text = pack_status_report(status);
    // The quotes and the final backslash are each escaped, and nothing follows the closing brace,
    // not even a newline.
    EXPECT_TRUE(text.ends_with("  \"error\": \"Ошибка \\\"x\\\"\\\\\"\n}")) << text;
}

// With no job running, a stop request shows nowhere in the reply. It is seen only by code that
// asks check_cancelled.
TEST(PackState, CancelWhileIdleOnlySetsTheFlag) {
    auto manager = PackManager::create();
    const std::string before = pack_status_reply(*manager);
    EXPECT_TRUE(check_cancelled(*manager->cancel).ok());
    pack_cancel(*manager);
    EXPECT_TRUE(manager->cancel->load());
    EXPECT_EQ(pack_status_reply(*manager), before);
    EXPECT_EQ(check_cancelled(*manager->cancel).error(), "Операция остановлена");
}

}  // namespace
}  // namespace qv::pack
