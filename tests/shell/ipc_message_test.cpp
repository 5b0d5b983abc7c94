// Reading the page's message text: the envelope, and keys given twice.
#include <gtest/gtest.h>

#include "shell/ipc.hpp"

namespace qv::shell {
namespace {

TEST(IpcMessage, ReadsTheCommandAndItsArguments) {
    auto message = read_ipc_message(R"({"cmd":"qv_auth","args":{"login":"a","options":{"x":[{"y":1},{"y":2}]}}})");
    ASSERT_TRUE(message);
    EXPECT_EQ(message->command, "qv_auth");
    EXPECT_EQ(message->args, nlohmann::json::parse(R"({"login":"a","options":{"x":[{"y":1},{"y":2}]}})"));
    auto bare = read_ipc_message(R"({"cmd":"qv_boot"})");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->args, nlohmann::json::object());

    for (const char* bad : {"", "[]", "{\"args\":{}}", "{\"cmd\":5}", "{\"cmd\":\"a\",\"cmd\":\"b\"}", "{\"cmd\":\"a\""})
        EXPECT_FALSE(read_ipc_message(bad)) << bad;
}

// The later member must not win: the argument that holds a key twice, at any
// depth, reaches the binding as a value no form accepts; the others are kept.
TEST(IpcMessage, AnArgumentWithAKeyGivenTwiceIsNoValue) {
    for (const char* text : {R"({"cmd":"c","args":{"config":{"ram_gb":8,"ram_gb":9},"other":1}})",
                             R"({"cmd":"c","args":{"config":[{"a":{"b":1,"b":2}}],"other":1}})",
                             R"({"cmd":"c","args":{"config":1,"other":1,"config":2}})"}) {
        auto message = read_ipc_message(text);
        ASSERT_TRUE(message) << text;
        EXPECT_TRUE(message->args["config"].is_discarded()) << text;
        EXPECT_EQ(message->args["other"], 1) << text;
    }
}

}  // namespace
}  // namespace qv::shell
