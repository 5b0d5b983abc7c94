#pragma once
// The task runtime: one pool for command tasks and one for blocking work.
//
// Command tasks may wait on a std::mutex held across a whole request, so a
// waiting task occupies its thread. Both pools therefore grow on demand (up to
// a cap far above any real load) and let threads that stay idle go again.
// A task that throws is logged and dropped; it never ends the process.
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "support/task.hpp"

namespace qv::shell {

inline constexpr std::string_view kRuntimeLogTarget = "quorvale::runtime";

namespace detail {

class WorkerPool {
public:
    WorkerPool(std::string name, std::size_t max_threads, std::chrono::milliseconds idle_timeout);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    bool submit(std::function<void()> task);
    void shutdown();
    std::size_t threads() const;

    struct State;  // opaque; shared with the worker threads

private:
    std::shared_ptr<State> state_;
};

}  // namespace detail

class Runtime {
public:
    struct Options {
        std::size_t max_task_threads = 256;
        std::size_t max_blocking_threads = 512;
        std::chrono::milliseconds idle_timeout{10000};
    };

    Runtime();
    explicit Runtime(Options options);
    // Same as shutdown(). The launcher itself never destroys its runtime: the
    // process ends with _Exit after the event loop.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // False once shut down (the task is then dropped).
    bool spawn(std::function<void()> task);
    bool spawn_blocking(std::function<void()> task);

    // The blocking pool as the rest of the launcher reaches it (see
    // task::run_blocking); after shutdown it refuses, and waiting work then
    // runs on the caller.
    task::BlockingPool blocking_pool();

    // Stops accepting tasks, lets queued ones finish and waits until every
    // thread has ended. Must not be called from one of the runtime's threads.
    void shutdown();

    std::size_t task_threads() const;
    std::size_t blocking_threads() const;

private:
    detail::WorkerPool tasks_;
    detail::WorkerPool blocking_;
};

}  // namespace qv::shell
