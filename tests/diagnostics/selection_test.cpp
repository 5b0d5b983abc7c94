// The section switches as the request carries them, and the containment test.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "diagnostics/selection.hpp"
#include "scratch.hpp"
#include "shell/ipc.hpp"

namespace qv::diagnostics {
namespace {

// Starts from a default Selection and sets the named switches. Pass only keys that
// selection_field_index knows, because its result is dereferenced unchecked.
Selection with(std::initializer_list<const char*> on) {
    Selection s;
    for (const char* key : on) selection_field(s, *selection_field_index(key)) = true;
    return s;
}

TEST(SelectionBinding, ObjectAndArrayForms) {
    struct Case {
        const char* json;
        std::optional<Selection> expected;  // nullopt: refused
    };
    // An array is read by position: in [false, false, true] index 2 is hardware, and a missing
    // tail keeps its defaults. Nine elements fit; a tenth refuses the whole request. An object is
    // read by exact key, so System sets nothing and colour is ignored although 5 is no boolean,
    // while a known key holding 1 or null is refused.
    const Case cases[] = {
        {"{}", Selection{}},
        {"[]", Selection{}},
        {"[true]", with({"system"})},
        {"[false, false, true]", with({"hardware"})},
        {"[true,true,true,true,true,true,true,true,true]",
         with({"system", "network", "hardware", "java", "minecraft", "configs", "pack", "logs", "crashes"})},
        {"[true,true,true,true,true,true,true,true,true,false]", std::nullopt},
        {"[true, 1]", std::nullopt},
        {"{\"system\": true, \"colour\": 5}", with({"system"})},
        {"{\"System\": true}", Selection{}},
        {"{\"crashes\": true, \"logs\": false, \"pack\": true}", with({"crashes", "pack"})},
        {"{\"system\": 1}", std::nullopt},
        {"{\"system\": null}", std::nullopt},
        {"\"system\"", std::nullopt},
        {"null", std::nullopt},
        {"true", std::nullopt},
        {"3", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = parse_diagnostics_selection(nlohmann::json::parse(c.json));
        if (c.expected) {
            // ASSERT leaves the test here, since the next line dereferences got; the streamed JSON
            // identifies the failing row.
            ASSERT_TRUE(got) << c.json;
            EXPECT_EQ(*got, *c.expected) << c.json;
        } else {
            ASSERT_FALSE(got) << c.json;
            EXPECT_EQ(got.error(), shell::argument_error_text("qv_diagnostics", "selection")) << c.json;
        }
    }
}

TEST(FileInside, FollowsLinksAndAnswersOnlyForRegularFilesUnderTheBase) {
    namespace fs = std::filesystem;
    test::TempDir dir;
    const fs::path base = dir.path() / "instance";
    const fs::path outside = dir.path() / "outside.txt";
    fs::create_directories(base / "logs");
    std::ofstream(base / "logs" / "latest.log") << "x";
    std::ofstream(outside) << "secret";
    // The link sits under base but its target does not, so comparing the spelled path alone would
    // wrongly accept it.
    fs::create_symlink(outside, base / "logs" / "out.log");
    fs::create_symlink(base / "logs" / "latest.log", base / "inside-link.log");
    fs::create_symlink(base / "missing", base / "dangling.log");

    EXPECT_TRUE(is_file_inside(base, base / "logs" / "latest.log"));
    EXPECT_TRUE(is_file_inside(base, base / "inside-link.log"));
    EXPECT_TRUE(is_file_inside(base, base / "logs" / ".." / "logs" / "latest.log"));
    EXPECT_FALSE(is_file_inside(base, base / "logs" / "out.log"));
    EXPECT_FALSE(is_file_inside(base, base / ".." / "outside.txt"));
    EXPECT_FALSE(is_file_inside(base, base / "logs"));
    EXPECT_FALSE(is_file_inside(base, base / "nothing.txt"));
    EXPECT_FALSE(is_file_inside(base, base / "dangling.log"));
}

}  // namespace
}  // namespace qv::diagnostics
