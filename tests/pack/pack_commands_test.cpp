/*
 * Drives the pack commands end to end against a scratch game folder and a content service on
 * loopback. The fixture fills PackStartInputs with flags and callbacks; an accepted job runs on a
 * Spawner thread, and the test joins it through finish() before it reads the final status. To
 * catch a job midway, a test places a gate in the content service, waits until the job reaches it,
 * then inspects or cancels. Replies are compared as whole JSON strings, so the order of the fields
 * matters as much as their values. The last test skips threads and feeds outcomes straight into a
 * status cell.
 */
#include "pack/pack_commands.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "pack_harness.hpp"

namespace qv::pack {
namespace {

using testing::PackHarness;
using testing::ManifestBuilder;
using testing::TestPublisher;
namespace faults = qv::test::content_faults;

// The reply of a manager that has not run a job yet. The refusal test expects it unchanged after
// each refused start.
constexpr const char* kIdle =
    R"({"active":false,"ready":false,"cancelled":false,"downloading":false,"checked":0,"total":0,)"
    R"("repaired":0,"missing":0,"repair":false,"current":"","error":null})";

// Runs jobs on threads of its own and joins them before the test's state goes.
class Spawner {
public:
    // Destroying a std::thread that is still joinable ends the process, so a test that leaves
    // early through an ASSERT still has its jobs joined here.
    ~Spawner() { join(); }
    // Joined threads stay in the vector; the joinable() test lets finish() and the destructor both
    // call this.
    void join() {
        for (auto& t : threads_) {
            if (t.joinable()) t.join();
        }
    }
    // The callable keeps a pointer to this Spawner and must not be used after it is gone. It
    // answers true because emplace_back either starts the thread or throws.
    task::BlockingPool fn() {
        return [this](std::function<void()> job) {
            threads_.emplace_back(std::move(job));
            return true;
        };
    }

private:
    std::vector<std::thread> threads_;
};

class PackStart : public ::testing::Test {
protected:
    // Publishes two entries, one mod and one default settings file, which is where the totals and
    // missing counts of 2 in the tests come from. Nothing is installed in the game folder yet.
    void SetUp() override {
        pack.file("instance/mods/core.jar", "core").default_file("instance/config/c.toml", "x = 1\n");
        h.publish(pack);
        // The flags go in by address, so a test can flip them after SetUp and the next start sees
        // the new value.
        inputs.launcher_checked = &launcher_checked;
        inputs.game_running = &game_running;
        // Counts the call before it answers, so a failed fetch counts too. A set profile_error
        // wins over needs_nickname.
        inputs.profile_needs_nickname = [this]() -> Result<bool> {
            ++profile_fetches;
            if (profile_error) return fail(*profile_error);
            return needs_nickname;
        };
        inputs.blocking = spawner.fn();
        inputs.game_settings = [this]() -> Result<GameSettings> {
            // The error comes from the real resolver given no folder, so the text in the refusal
            // table is the product's and not the fixture's.
            if (no_game_dir) return resolve_game_dir_in(std::nullopt);
            GameSettings s;
            s.game_dir = h.game_dir;
            return s;
        };
        inputs.pack_source = [this] { return h.source(); };
        inputs.env = h.env;
    }

    // "ok" means only that the start was accepted. How the job ended is known from the status
    // after finish().
    std::string start(bool repair) {
        auto r = pack_start(*manager, repair, inputs);
        return r ? std::string("ok") : r.error();
    }
    std::string status_json() { return pack_status_reply(*manager); }
    // Joins before reading; a snapshot taken earlier could still show the job as active.
    PackStatus finish() {
        spawner.join();
        return pack_status(*manager);
    }

    PackHarness h;
    ManifestBuilder pack;
    std::shared_ptr<PackManager> manager = PackManager::create();
    std::atomic<bool> launcher_checked{true};
    std::atomic<bool> game_running{false};
    bool needs_nickname = false;
    std::optional<std::string> profile_error;
    bool no_game_dir = false;
    int profile_fetches = 0;
    // Declared after the harness and the manager and so destroyed before them: running jobs are
    // joined while the objects they work on still exist.
    Spawner spawner;
    PackStartInputs inputs;
};

// Rows put several obstacles up at once, and the expected text shows which check wins. Read
// together they fix the order: launcher check, running game, profile answer, game folder. The
// third row, for instance, has both a failing profile and an unknown folder, and the profile's
// text comes back.
TEST_F(PackStart, RefusalsInTheirOrderLeaveTheStatusAlone) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool repair;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"launcher not checked beats everything",
         [&] {
             launcher_checked = false;
             game_running = true;
             needs_nickname = true;
             no_game_dir = true;
         },
         true, "Сначала завершите проверку лаунчера"},
        {"game running beats the profile",
         [&] {
             game_running = true;
             profile_error = "Войдите в Quorvale";
         },
         true, "Завершите игру перед проверкой сборки"},
        {"profile fetch text passes through",
         [&] {
             profile_error = "Сессия истекла. Войдите снова.";
             no_game_dir = true;
         },
         true, "Сессия истекла. Войдите снова."},
        {"nickname needed for a repair",
         [&] {
             needs_nickname = true;
             no_game_dir = true;
         },
         true, "Сначала выберите игровой ник."},
        {"game folder unknown", [&] { no_game_dir = true; }, false, "Не удалось определить папку данных пользователя"},
    };
    for (const auto& c : cases) {
        // The rows share the fixture's flags, so each starts from a state in which nothing would
        // refuse; otherwise an obstacle from an earlier row could decide a later one.
        launcher_checked = true;
        game_running = false;
        needs_nickname = false;
        profile_error.reset();
        no_game_dir = false;
        c.arrange();
        // Raised beforehand as a witness. An accepted start clears this flag, so finding it still
        // set shows that the refusal left it alone.
        manager->cancel->store(true);
        EXPECT_EQ(start(c.repair), c.expected) << c.name;
        EXPECT_EQ(status_json(), kIdle) << c.name;
        EXPECT_TRUE(manager->cancel->load()) << c.name;
    }
    EXPECT_EQ(h.server.request_count(), 0u);
}

// The same missing nickname that lets a check through stops a repair, and the fetch counter moves
// from 0 to 1 only with the repair.
TEST_F(PackStart, ACheckNeverAsksForTheProfile) {
    needs_nickname = true;
    EXPECT_EQ(start(false), "ok");
    const PackStatus done = finish();
    EXPECT_EQ(profile_fetches, 0);
    EXPECT_FALSE(done.active);
    EXPECT_EQ(done.missing, 2u);
    EXPECT_EQ(start(true), "Сначала выберите игровой ник.");
    EXPECT_EQ(profile_fetches, 1);
}

// The gate has to exist before the start, or the job could pass the manifest unseen. While it is
// shut the running status stays still and can be compared twice. The refused start asks for a
// check, so a reply that still says repair true shows the running job's status was not
// overwritten.
TEST_F(PackStart, ASecondStartWhileAJobRunsIsRefused) {
    auto gate = h.content.gate_manifest();
    EXPECT_EQ(start(true), "ok");
    ASSERT_TRUE(gate->wait_reached(std::chrono::seconds(5)));
    const std::string running = status_json();
    EXPECT_EQ(running,
              R"({"active":true,"ready":false,"cancelled":false,"downloading":false,"checked":0,"total":0,)"
              R"("repaired":0,"missing":0,"repair":true,"current":"","error":null})");
    EXPECT_EQ(start(false), "Проверка уже выполняется");
    EXPECT_EQ(status_json(), running);
    gate->open();
    const PackStatus done = finish();
    EXPECT_EQ(status_json(),
              R"({"active":false,"ready":true,"cancelled":false,"downloading":false,"checked":2,"total":2,)"
              R"("repaired":2,"missing":0,"repair":true,"current":"","error":null})");
    EXPECT_TRUE(done.ready);
}

// A stop requested while idle stays in the flag until a start clears it. If it were kept, this
// check would end cancelled instead of counting its 2 missing files.
TEST_F(PackStart, AStopRequestedBeforeTheStartIsForgotten) {
    pack_cancel(*manager);
    EXPECT_EQ(start(false), "ok");
    EXPECT_FALSE(manager->cancel->load());
    const PackStatus done = finish();
    EXPECT_FALSE(done.cancelled);
    EXPECT_EQ(done.missing, 2u);
    EXPECT_FALSE(done.ready);
    EXPECT_EQ(done.checked, 2u);
}

TEST_F(PackStart, AStopMidDownloadEndsCancelledWithoutError) {
    // Files are gated by the SHA-256 of their contents, so this holds back the mod whose body is
    // "core" and leaves the settings file free.
    const std::string digest = qv::test::sha256_hex("core");
    auto gate = h.content.gate_file(digest);
    EXPECT_EQ(start(true), "ok");
    ASSERT_TRUE(gate->wait_reached(std::chrono::seconds(5)));
    EXPECT_TRUE(pack_status(*manager).downloading);
    pack_cancel(*manager);
    // The gate is still shut here, so the body cannot arrive and the job has to end through the
    // stop.
    const PackStatus done = finish();
    // The other entry may have been installed beside the stalled one before
    // the stop: the counts say exactly what is on the disk.
    const std::string installed = h.exists("instance/config/c.toml") ? "1" : "0";
    EXPECT_EQ(status_json(),
              R"({"active":false,"ready":false,"cancelled":true,"downloading":false,"checked":)" + installed +
                  R"(,"total":2,"repaired":)" + installed +
                  R"(,"missing":0,"repair":true,"current":"instance/mods/core.jar","error":null})");
    EXPECT_TRUE(h.named(".quor-partial-").empty());
    gate->open();
}

// A failed job leaves the path it stopped at in `current`, beside the error; a successful one ends
// with an empty path.
TEST_F(PackStart, AFailedJobKeepsItsPathAndText) {
    h.content.set_file_reply(qv::test::sha256_hex("core"), faults::status(404));
    EXPECT_EQ(start(true), "ok");
    finish();
    EXPECT_EQ(status_json(),
              R"({"active":false,"ready":false,"cancelled":false,"downloading":false,"checked":0,"total":2,)"
              R"("repaired":0,"missing":0,"repair":true,"current":"instance/mods/core.jar",)"
              R"("error":"Сервер не вернул файл сборки. Повторите установку."})");
}

// The start still answers ok: the failed handover is reported through the status, which must not
// stay active or later starts would be refused as busy. No thread was made, so there is nothing to
// join.
TEST_F(PackStart, AJobThatCannotBeHandedOverDoesNotStayActive) {
    inputs.blocking = [](std::function<void()>) -> bool { throw std::runtime_error("pool gone"); };
    EXPECT_EQ(start(false), "ok");
    const PackStatus s = pack_status(*manager);
    EXPECT_FALSE(s.active);
    EXPECT_EQ(s.error, "Ошибка проверки сборки");
}

// The cell begins at 7 checked, 1 repaired of 9. Success takes its counts from the outcome and
// empties the path, so UpdateCounts{0, 4} turns repaired 1 into 4, while 3 missing keeps ready
// false. An error or a fault keeps the progress as it stood. After a stop request an error becomes
// cancelled with no error text.
TEST(PackOutcome, EachOutcomeAndWhatItWrites) {
    struct Case {
        const char* name;
        JobOutcome outcome;
        bool cancel;
        std::string expected;
    };
    const std::string head = R"({"active":false,)";
    const std::vector<Case> cases = {
        {"clean", JobOutcome(UpdateCounts{0, 4}), false,
         R"({"active":false,"ready":true,"cancelled":false,"downloading":false,"checked":7,"total":9,)"
         R"("repaired":4,"missing":0,"repair":true,"current":"","error":null})"},
        {"three missing", JobOutcome(UpdateCounts{3, 0}), false,
         R"({"active":false,"ready":false,"cancelled":false,"downloading":false,"checked":7,"total":9,)"
         R"("repaired":0,"missing":3,"repair":true,"current":"","error":null})"},
        {"error", JobOutcome(fail("Ошибка чтения сборки")), false,
         R"({"active":false,"ready":false,"cancelled":false,"downloading":false,"checked":7,"total":9,)"
         R"("repaired":1,"missing":0,"repair":true,"current":"assets/x","error":"Ошибка чтения сборки"})"},
        {"error after a stop request", JobOutcome(fail("Ошибка чтения сборки")), true,
         R"({"active":false,"ready":false,"cancelled":true,"downloading":false,"checked":7,"total":9,)"
         R"("repaired":1,"missing":0,"repair":true,"current":"assets/x","error":null})"},
        {"fault", JobOutcome::fault(), false,
         R"({"active":false,"ready":false,"cancelled":false,"downloading":false,"checked":7,"total":9,)"
         R"("repaired":1,"missing":0,"repair":true,"current":"assets/x","error":"Ошибка проверки сборки"})"},
    };
    for (const auto& c : cases) {
        StatusCell cell;
        cell.value.active = true;
        cell.value.repair = true;
        // Sets downloading to true, so the false in each expected reply shows that storing the
        // outcome clears it.
        set_pack_status(cell, 7, 1, 9, "assets/x", true);
        std::atomic<bool> cancel{c.cancel};
        store_pack_outcome(cell, cancel, c.outcome);
        EXPECT_EQ(pack_status_json(cell.value), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace qv::pack
