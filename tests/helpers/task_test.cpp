/*
 * Exercises the bookkeeping of a run of numbered items, the endings of a single job, and blocking
 * work given to a pool. Items may finish or fail in any order, while progress and the reported
 * failure must look as if they had run in item order. Most run tests call done and failed by hand
 * to fix that order; two use real threads and force the awkward timing with a flag or a sleep. The
 * job tests check that every job reaches one ending, including when the pool refuses it or throws.
 */
#include "support/task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qv::task {
namespace {

using namespace std::chrono_literals;

// What a watcher of the run was shown, in order.
struct Seen {
    std::uint64_t done;
    std::uint64_t changed;
    std::string label;
    bool busy;
    // Lets a test compare a whole snapshot at once and print one failure for it.
    bool operator==(const Seen&) const = default;
};

// The function from fn() keeps a pointer to this object, so a Watch must outlive the run that
// reports to it. In the tests it is declared before the run and therefore destroyed after it. The
// lock covers reports that arrive from other threads.
struct Watch {
    std::mutex mutex;
    std::vector<Seen> seen;
    OrderedRun::Watcher fn() {
        return [this](const Progress& p, std::uint64_t changed, bool busy) {
            std::lock_guard lock(mutex);
            seen.push_back({p.done, changed, p.label, busy});
        };
    }
    // Needs at least one report beforehand, since back() on an empty vector is undefined.
    Seen last() {
        std::lock_guard lock(mutex);
        return seen.back();
    }
};

TEST(OrderedRun, ItemsCountInItemOrderAndChangesApart) {
    Watch watch;
    OrderedRun::Options options;
    options.watch = watch.fn();
    OrderedRun run(4, options);
    run.done(2, "c", true);
    run.done(3, "d");
    EXPECT_EQ(watch.last(), (Seen{0, 0, "d", false}));  // waits for 0 and 1
    run.done(0, "a");
    // Item 0 is counted, but the gap at item 1 still holds back items 2 and 3.
    EXPECT_EQ(watch.last(), (Seen{1, 0, "a", false}));
    run.busy_started("b");
    EXPECT_EQ(watch.last(), (Seen{1, 0, "b", true}));
    run.busy_ended();
    run.done(1, "b", true);
    // Item 1 closes the gap, so 1, 2 and 3 are counted together and done goes from 1 to 4. Changed
    // becomes 2, for items 1 and 2; items 0 and 3 were reported without a change.
    EXPECT_EQ(watch.last(), (Seen{4, 2, "b", false}));
    EXPECT_EQ(run.changed(), 2u);
    EXPECT_FALSE(run.failure());
}

TEST(OrderedRun, TheLowestFailingItemWinsAndFreezesWhatIsShown) {
    struct Case {
        const char* name;
        std::vector<std::size_t> order;  // items failing, in the order they fail
        std::size_t expected;
    };
    // In the second row item 3 fails first and is then displaced by item 1, because the lower
    // index wins whatever the order of arrival.
    const std::vector<Case> cases = {
        {"in order", {1, 3}, 1},
        {"later item first", {3, 1}, 1},
        {"same item twice", {2, 2}, 2},
    };
    for (const auto& c : cases) {
        Watch watch;
        int failures_seen = 0;
        OrderedRun::Options options;
        options.watch = watch.fn();
        options.on_failure = [&] { ++failures_seen; };
        OrderedRun run(5, options);
        // Only item 3 fails with its last argument true, which is the busy flag. In "later item
        // first" that flag must disappear together with item 3's label.
        for (std::size_t item : c.order)
            run.failed(item, "item " + std::to_string(item) + " failed", "path " + std::to_string(item), item == 3);
        EXPECT_EQ(run.failure(), "item " + std::to_string(c.expected) + " failed") << c.name;
        EXPECT_TRUE(run.has_failed()) << c.name;
        // The label and busy flag stay those of the failing item.
        run.show("later");
        run.busy_started("later");
        EXPECT_EQ(watch.last().label, "path " + std::to_string(c.expected)) << c.name;
        EXPECT_EQ(watch.last().busy, c.expected == 3) << c.name;
        // The callback may run more than once, as a lower item can still replace the failure; only
        // its having run is required.
        EXPECT_GE(failures_seen, 1) << c.name;
    }
}

TEST(OrderedRun, AfterAFailureWhatFinishesIsCountedAndNothingElse) {
    Watch watch;
    OrderedRun::Options options;
    options.watch = watch.fn();
    OrderedRun run(6, options);
    run.done(0, "a");
    run.done(3, "d", true);  // out of order: not counted yet
    run.failed(2, "broken", "c");
    // Item 3 really finished: it counts once the run has failed.
    EXPECT_EQ(watch.last(), (Seen{2, 1, "c", false}));
    // The gap at item 1 no longer matters after the failure, so this adds one to both counts,
    // while the label stays with the failing item.
    run.done(1, "b", true);  // was under way when 2 failed
    EXPECT_EQ(watch.last(), (Seen{3, 2, "c", false}));
    // Items 4 and 5 never ran: never counted.
    EXPECT_EQ(run.progress().done, 3u);
    // The total remains the full 6 even though items 2, 4 and 5 will not be counted as done.
    EXPECT_EQ(run.progress().total, 6u);
}

TEST(OrderedRun, AnItemStoppedByTheFailureDoesNotReplaceIt) {
    std::atomic<bool> cancel{false};
    OrderedRun::Options options;
    options.cancel = &cancel;
    OrderedRun run(4, options);
    EXPECT_FALSE(run.stopping(1));
    // The cancel flag is never set here, so the stop that item 1 sees below comes from this
    // failure alone.
    run.failed(3, "real failure", "d");
    // Item 1 was under way: it sees the stop, and its failure is only that.
    EXPECT_TRUE(run.stopping(1));
    // Item 1 is lower than 3 and would normally win. Its having been told to stop is what keeps
    // "stopped" from hiding the real cause.
    run.failed(1, "stopped", "b");
    EXPECT_EQ(run.failure(), "real failure");
    // An item that did not look at the stop fails in its own right.
    run.failed(0, "own failure", "a");
    EXPECT_EQ(run.failure(), "own failure");
}

TEST(OrderedRun, ACancelStopsEveryItemAndItsTextCounts) {
    std::atomic<bool> cancel{false};
    OrderedRun::Options options;
    options.cancel = &cancel;
    OrderedRun run(3, options);
    cancel = true;
    EXPECT_TRUE(run.stopping(2));
    EXPECT_TRUE(run.stopping(1));
    // No item has failed by itself, so the text of a stopped item is accepted as the run's
    // failure, and the lowest item wins as usual: "b" replaces "c".
    run.failed(2, "stopped", "c");
    run.failed(1, "stopped", "b");
    EXPECT_EQ(run.failure(), "stopped");
    EXPECT_EQ(run.progress().label, "b");
}

TEST(OrderedRun, HandedOffItemsEndAsIfTheyRanInOrder) {
    // Item 1 fails late, item 4 early: item 1's failure is the run's, and
    // items that saw the stop do not replace it.
    constexpr std::size_t kItems = 8;
    OrderedRun::Options options;
    options.threads = 4;
    OrderedRun run(kItems, options);
    // Makes the timing certain: item 1 waits for this flag, so its failure is reported after item
    // 4's. More than one thread is needed, because item 1 occupies one while it waits.
    std::atomic<bool> four_failed{false};
    for (std::size_t i = 0; i < kItems; ++i) {
        run.hand_off([&, i] {
            if (i == 4) {
                run.failed(i, "four", "4");
                // Set only after failed() has returned; the other way round, item 1 could get in
                // first.
                four_failed = true;
                return;
            }
            if (i == 1) {
                while (!four_failed) std::this_thread::sleep_for(1ms);
                run.failed(i, "one", "1");
                return;
            }
            // Depending on timing, other items either finish or stop. Both are allowed, and
            // neither may change the final failure.
            if (run.stopping(i)) return run.failed(i, "stopped", std::to_string(i));
            run.done(i, std::to_string(i));
        });
    }
    // The jobs refer to local variables, and the failure is final only when all of them are over.
    run.wait();
    EXPECT_EQ(run.failure(), "one");
}

TEST(OrderedRun, EachItemRunsOnceAndNothingPastTheFirstFailureIsNeeded) {
    constexpr std::size_t kItems = 200;
    for (std::size_t threads : {1u, 4u}) {
        OrderedRun run(kItems);
        // Atomics cannot be copied or moved, so the vector is built at its full size and never
        // grows.
        std::vector<std::atomic<int>> runs(kItems);
        std::set<std::size_t> workers;
        std::mutex mutex;
        auto result = run.run_each(threads, [&](std::size_t worker, std::size_t item) -> Result<void> {
            {
                std::lock_guard lock(mutex);
                workers.insert(worker);
            }
            runs[item] += 1;
            if (item == 150) return fail("late");
            if (item == 37) {
                // The pause gives the other workers time to reach item 150 and fail there first,
                // so "early" must win by index and not by time.
                std::this_thread::sleep_for(5ms);
                return fail("early");
            }
            return {};
        });
        ASSERT_FALSE(result) << threads;
        EXPECT_EQ(result.error(), "early") << threads;
        // Every item before the first failure has to run, since any of them could have failed
        // earlier still. Items after it may run or not, but not twice.
        for (std::size_t i = 0; i <= 37; ++i) EXPECT_EQ(runs[i].load(), 1) << "item " << i;
        for (std::size_t i = 38; i < kItems; ++i) EXPECT_LE(runs[i].load(), 1) << "item " << i;
        // A single worker takes the items in order and stops at the failure, so item 38 is certain
        // not to start.
        if (threads == 1) {
            EXPECT_EQ(runs[38].load(), 0);
        }
        // Worker numbers stay below the thread count, so a caller can use them to index per-worker
        // data.
        for (std::size_t worker : workers) EXPECT_LT(worker, threads);
    }
}

TEST(OrderedRun, WithoutAThreadTheCallerDoesTheWork) {
    OrderedRun::Options options;
    options.threads = 0;
    OrderedRun run(1, options);
    const auto caller = std::this_thread::get_id();
    std::thread::id ran_on;
    run.hand_off([&] {
        ran_on = std::this_thread::get_id();
        run.done(0, "a");
    });
    // No wait() is needed: with zero threads hand_off returns only after the job has run.
    EXPECT_EQ(ran_on, caller);
    EXPECT_EQ(run.progress().done, 1u);
}

TEST(TaskEnd, EachEndingAndItsState) {
    struct Case {
        const char* name;
        Ending<int> ending;
        bool stop_requested;
        State expected;
    };
    // A finished value stays a success even if a stop was asked for. An error after a stop request
    // counts as cancelled, but a fault remains a failure in either case.
    const std::vector<Case> cases = {
        {"value", Ending<int>(Result<int>(3)), false, State::succeeded},
        {"value after a stop request", Ending<int>(Result<int>(3)), true, State::succeeded},
        {"error", Ending<int>(Result<int>(fail("x"))), false, State::failed},
        {"error after a stop request", Ending<int>(Result<int>(fail("x"))), true, State::cancelled},
        {"fault", Ending<int>::fault(), false, State::failed},
        {"fault after a stop request", Ending<int>::fault(), true, State::failed},
    };
    for (const auto& c : cases) EXPECT_EQ(c.ending.state(c.stop_requested), c.expected) << c.name;

    // An exception becomes a faulted ending and does not leave run_to_end.
    EXPECT_TRUE(run_to_end<int>([]() -> Result<int> { throw std::runtime_error("disk"); }).faulted());
    EXPECT_EQ(run_to_end<int>([]() -> Result<int> { return 5; }).value(), 5);
}

TEST(TaskEnd, AJobEndsExactlyOnceEvenWhenNeverRun) {
    std::vector<std::string> stored;
    auto store = [&](const Ending<int>& e) { stored.push_back(e.faulted() ? "fault" : std::to_string(e.value())); };
    {
        auto ending = std::make_shared<EndOnce<int>>(store);
        ending->end(Result<int>(1));
        // The first ending is kept. Neither this second call nor the destruction at the end of the
        // scope stores anything more.
        ending->end(Result<int>(2));
    }
    EXPECT_EQ(stored, (std::vector<std::string>{"1"}));

    stored.clear();
    // A pool that refuses the job drops it; the drop ends it.
    auto ending = std::make_shared<EndOnce<int>>(store);
    // Moving the pointer in makes the job its only owner. Destroying the unrun job then destroys
    // the EndOnce, which stores the fault.
    auto job = [ending = std::move(ending)] { ending->end(Result<int>(7)); };
    // spawn_blocking turns an exception from the pool into false, so its caller has one kind of
    // refusal to handle.
    EXPECT_FALSE(spawn_blocking([](std::function<void()>) -> bool { throw std::runtime_error("pool gone"); },
                                std::move(job)));
    EXPECT_EQ(stored, (std::vector<std::string>{"fault"}));
}

TEST(BlockingPool, WaitsForTheResultOrRunsOnTheCaller) {
    const auto caller = std::this_thread::get_id();
    std::vector<std::thread> threads;
    BlockingPool pool = [&](std::function<void()> job) {
        threads.emplace_back(std::move(job));
        return true;
    };
    EXPECT_NE(run_blocking(pool, [] { return std::this_thread::get_id(); }), caller);
    // The exception is thrown on the pool's thread and must come out on the calling one.
    EXPECT_THROW(run_blocking(pool, []() -> int { throw std::runtime_error("disk"); }), std::runtime_error);
    // Destroying a std::thread that is still joinable ends the program, so all are joined before
    // the vector goes.
    for (auto& t : threads) t.join();

    BlockingPool refusing = [](std::function<void()>) { return false; };
    EXPECT_EQ(run_blocking(refusing, [] { return std::this_thread::get_id(); }), caller);
    EXPECT_EQ(run_blocking(BlockingPool{}, [] { return 4; }), 4);
    BlockingPool broken = [](std::function<void()>) -> bool { throw std::runtime_error("pool gone"); };
    // A pool that throws is not taken as a refusal: the work is not run on the caller and the
    // exception passes through, unlike in spawn_blocking.
    EXPECT_THROW(run_blocking(broken, [] { return 4; }), std::runtime_error);
}

}  // namespace
}  // namespace qv::task
