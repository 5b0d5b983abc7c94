// launch_minecraft through the command table: its argument binding and its
// first refusal.
#include <gtest/gtest.h>

#include "account_harness.hpp"
#include "shell/ipc.hpp"

namespace qv::test {
namespace {

class LaunchMinecraftCommand : public AccountCommands {};

TEST_F(LaunchMinecraftCommand, BindsItsConfigBeforeAnyStep) {
    const Answer binding_error = err_answer("Команда launch_minecraft: некорректный аргумент config");
    for (const Json& args : {Json::object(), Json{{"config", {{"ram_gb", -1}}}}, Json{{"config", {{"ram_gb", 4.5}}}},
                             Json{{"config", Json::array()}}, Json{{"config", {{"memory", 6}}}}, Json{{"config", 6}}})
        EXPECT_THAT(call("launch_minecraft", args), Is(binding_error)) << args.dump();
    EXPECT_FALSE(state->game_running->load());

    // A key given twice reaches the binding as no value at all.
    auto twice = shell::read_ipc_message(R"({"cmd":"launch_minecraft","args":{"config":{"ram_gb":8,"ram_gb":9}}})");
    ASSERT_TRUE(twice);
    EXPECT_THAT(call("launch_minecraft", twice->args), Is(binding_error));

    // Both accepted forms reach the pack check, which has not run yet.
    const Answer not_checked = err_answer("Сначала проверьте или восстановите сборку");
    EXPECT_THAT(call("launch_minecraft", {{"config", {{"ram_gb", 100}}}}), Is(not_checked));
    EXPECT_THAT(call("launch_minecraft", {{"config", Json::parse("[0]")}}), Is(not_checked));
}

}  // namespace
}  // namespace qv::test
