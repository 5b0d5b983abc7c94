/*
 * Exercises the runtime's two thread pools, one for tasks and one for blocking work, with real
 * threads. The tests submit jobs with spawn, spawn_blocking or run_blocking and learn of their
 * progress through a Counter, whose waits end after a time limit so that a stall becomes a
 * failure. Between them they check that pools grow while tasks block, obey a cap, shrink when
 * idle, survive exceptions and drain on shutdown. Jobs capture locals by reference, so those
 * locals are declared before the Runtime and outlive its threads.
 */
#include "shell/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/log.hpp"

namespace qv::shell {
namespace {

using namespace std::chrono_literals;

// Counts up and lets a test wait for a value without hanging forever.
class Counter {
public:
    // Wakes all waiters, because several threads can wait on one counter at once, as the 64 tasks
    // further down do.
    void add() {
        std::lock_guard lock(mutex_);
        ++value_;
        cv_.notify_all();
    }
    // Gives true as soon as the value reaches the target, also when it did so before the call, and
    // false once the limit has passed. The predicate guards against spurious wakeups.
    bool wait_for(int target, std::chrono::milliseconds limit = 20s) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, limit, [&] { return value_ >= target; });
    }
    int value() {
        std::lock_guard lock(mutex_);
        return value_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int value_ = 0;
};

TEST(Runtime, TasksWaitingOnOneMutexDoNotStarveOthers) {
    std::mutex job_lock;
    Counter done;
    Counter side_task;
    constexpr int kWaiting = 100;
    Runtime runtime;  // declared after what its tasks use, so it ends first

    // Declared after the runtime, so an early return from a failed assertion releases the mutex
    // before the runtime waits for tasks stuck on it.
    std::unique_lock held(job_lock);
    for (int i = 0; i < kWaiting; ++i) {
        ASSERT_TRUE(runtime.spawn([&] {
            std::lock_guard lock(job_lock);
            done.add();
        }));
    }
    // Every thread so far may be stuck on the mutex; a new task must still run.
    ASSERT_TRUE(runtime.spawn([&] { side_task.add(); }));
    // A plain expectation, not a fatal one, so the unlock below still happens and the blocked
    // tasks can finish.
    EXPECT_TRUE(side_task.wait_for(1));
    held.unlock();
    EXPECT_TRUE(done.wait_for(kWaiting));
}

TEST(Runtime, GrowsUntilTasksThatWaitForEachOtherAllRun) {
    constexpr int kTasks = 64;
    Counter arrived;
    Counter finished;
    Runtime runtime;
    for (int i = 0; i < kTasks; ++i) {
        runtime.spawn([&] {
            arrived.add();
            // With fewer than 64 threads the running tasks would wait for ones still in the queue,
            // time out and never count as finished.
            if (arrived.wait_for(kTasks)) finished.add();  // needs all 64 running at once
        });
    }
    EXPECT_TRUE(finished.wait_for(kTasks));
}

TEST(Runtime, RespectsItsThreadCapAndQueuesTheRest) {
    std::atomic<int> running{0};
    std::atomic<int> peak{0};
    Counter done;
    Runtime::Options options;
    options.max_task_threads = 2;
    Runtime runtime(options);
    for (int i = 0; i < 20; ++i) {
        runtime.spawn([&] {
            const int now = ++running;
            int seen = peak.load();
            // Raises peak to now unless another task has already set it higher. A failed exchange
            // reloads seen, so the comparison is made against the fresh value.
            while (now > seen && !peak.compare_exchange_weak(seen, now)) {
            }
            // Makes the tasks overlap; without the pause one might end before the next begins, and
            // a broken cap could go unnoticed.
            std::this_thread::sleep_for(1ms);
            --running;
            done.add();
        });
    }
    EXPECT_TRUE(done.wait_for(20));
    // An upper bound only: two threads are allowed, but scheduling need not ever run both at once.
    EXPECT_LE(peak.load(), 2);
    EXPECT_LE(runtime.task_threads(), 2u);
}

TEST(Runtime, ThrowingTaskIsLoggedAndTheRuntimeCarriesOn) {
    struct Line {
        qv::log::Level level;
        std::string target;
        std::string message;
    };
    std::mutex mutex;
    std::vector<Line> lines;
    Counter logged;
    // Detaches the sink on each way out of the test. Being declared after mutex, lines and logged,
    // it runs before they are destroyed, so no log call can reach dead locals.
    struct ResetSink {
        ~ResetSink() { qv::log::set_sink({}); }
    } reset_sink;
    qv::log::set_sink([&](qv::log::Level level, std::string_view target, std::string_view message) {
        {
            std::lock_guard lock(mutex);
            lines.push_back({level, std::string(target), std::string(message)});
        }
        // Counts only after the line is stored, so once two are counted both are in the vector.
        logged.add();
    });

    Counter after;
    Runtime runtime;
    runtime.spawn([] { throw std::runtime_error("boom"); });
    // An int is not a std::exception, so the pool has to catch any type, not just those with a
    // message.
    runtime.spawn_blocking([] { throw 42; });
    ASSERT_TRUE(logged.wait_for(2));
    runtime.spawn([&] { after.add(); });
    runtime.spawn_blocking([&] { after.add(); });
    EXPECT_TRUE(after.wait_for(2));
    // After this no job can log any more, which is why lines is read below without the mutex.
    runtime.shutdown();

    ASSERT_EQ(lines.size(), 2u);
    bool saw_boom = false;
    for (const auto& line : lines) {
        EXPECT_EQ(line.level, qv::log::Level::Error);
        EXPECT_EQ(line.target, "quorvale::runtime");
        // Only the runtime_error has text to look for, so one matching line of the two is enough.
        saw_boom = saw_boom || line.message.find("boom") != std::string::npos;
    }
    EXPECT_TRUE(saw_boom);
}

TEST(Runtime, RunBlockingHandsBackTheResult) {
    std::promise<int> from_task;
    Runtime runtime;
    const auto caller = std::this_thread::get_id();
    // A different thread id proves that the work left the calling thread.
    EXPECT_NE(task::run_blocking(runtime.blocking_pool(), [] { return std::this_thread::get_id(); }), caller);
    EXPECT_EQ(task::run_blocking(runtime.blocking_pool(), [] { return std::string("готово"); }), "готово");

    int side = 0;
    // Work without a result goes through the same call, and side can be read at once because
    // run_blocking returns only when the job is done.
    task::run_blocking(runtime.blocking_pool(), [&] { side = 7; });
    EXPECT_EQ(side, 7);

    // The exception crosses back to the caller with its type intact.
    EXPECT_THROW(task::run_blocking(runtime.blocking_pool(), []() -> int { throw std::runtime_error("disk"); }), std::runtime_error);

    // The usual use: an async task waits for blocking work.
    auto result = from_task.get_future();
    runtime.spawn([&] { from_task.set_value(task::run_blocking(runtime.blocking_pool(), [] { return 41 + 1; })); });
    ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(result.get(), 42);

    runtime.shutdown();
    // After shutdown the pool takes no more jobs, yet run_blocking still owes its caller a result,
    // so it does the work itself.
    EXPECT_EQ(task::run_blocking(runtime.blocking_pool(), [] { return 5; }), 5);  // runs on the caller now
}

TEST(Runtime, IdleThreadsAreReaped) {
    Counter done;
    Runtime::Options options;
    options.idle_timeout = 50ms;
    Runtime runtime(options);
    for (int i = 0; i < 8; ++i) {
        runtime.spawn([&] {
            // Holds each task briefly so that several threads are likely to exist before the
            // reaping is checked.
            std::this_thread::sleep_for(5ms);
            done.add();
        });
        runtime.spawn_blocking([&] { done.add(); });
    }
    ASSERT_TRUE(done.wait_for(16));
    // Polls up to 400 times 25 ms, ten seconds in all, and stops as soon as both pools are empty.
    // A fixed sleep would be either slow or unreliable.
    for (int i = 0; i < 400 && runtime.task_threads() + runtime.blocking_threads() > 0; ++i) {
        std::this_thread::sleep_for(25ms);
    }
    EXPECT_EQ(runtime.task_threads(), 0u);
    EXPECT_EQ(runtime.blocking_threads(), 0u);

    // A reaped pool grows again.
    EXPECT_EQ(task::run_blocking(runtime.blocking_pool(), [] { return 1; }), 1);
}

TEST(Runtime, ShutdownFinishesQueuedTasksThenRefusesNewOnes) {
    std::atomic<int> done{0};
    Runtime::Options options;
    // With one thread and ten tasks of 2 ms, most are still queued when shutdown is called, so a
    // count of 10 shows that the queue is drained, not dropped.
    options.max_task_threads = 1;
    Runtime runtime(options);
    for (int i = 0; i < 10; ++i) {
        runtime.spawn([&] {
            std::this_thread::sleep_for(2ms);
            ++done;
        });
    }
    runtime.shutdown();
    EXPECT_EQ(done.load(), 10);
    EXPECT_EQ(runtime.task_threads(), 0u);
    EXPECT_FALSE(runtime.spawn([&] { ++done; }));
    EXPECT_FALSE(runtime.spawn_blocking([&] { ++done; }));
    // The refused jobs were not run on the caller either, unlike run_blocking after a shutdown.
    EXPECT_EQ(done.load(), 10);
}

}  // namespace
}  // namespace qv::shell
