/*
 * Runs queued functions on detached threads that start on demand and end after an idle period.
 * submit() queues a task, then either starts a thread or wakes an idle one; worker() takes tasks
 * in order and runs them with the mutex released. Detached threads cannot be joined, so shutdown()
 * waits for the thread count under the mutex to reach zero. Runtime joins two such pools and shuts
 * them down in a fixed order.
 */
#include "shell/runtime.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include <pthread.h>

#include "support/log.hpp"

namespace qv::shell::detail {

// Shared with the (detached) worker threads, so it outlives the pool object
// until the last of them has let go of it.
struct WorkerPool::State {
    std::string name;
    std::size_t max_threads;
    std::chrono::milliseconds idle_timeout;

    mutable std::mutex mutex;
    std::condition_variable work;
    std::condition_variable ended;
    std::deque<std::function<void()>> queue;
    std::size_t threads = 0;
    std::size_t idle = 0;
    bool accepting = true;
    bool stopping = false;
};

namespace {

void run_task(std::function<void()>& task) {
    try {
        // Moving the task into a local destroys its captures here, while the pool's mutex is free,
        // so a capture's destructor may itself submit work.
        auto local = std::move(task);
        local();
    } catch (const std::exception& e) {
        qv::log::error(kRuntimeLogTarget, std::string("task failed: ") + e.what());
    } catch (...) {
        qv::log::error(kRuntimeLogTarget, "task failed with an unknown exception");
    }
}

// A Linux thread name holds at most 15 characters and the call fails on longer ones, hence the
// cut.
void worker(const std::shared_ptr<WorkerPool::State>& state) {
    ::pthread_setname_np(::pthread_self(), state->name.substr(0, 15).c_str());
    std::unique_lock lock(state->mutex);
    while (true) {
        if (!state->queue.empty()) {
            auto task = std::move(state->queue.front());
            state->queue.pop_front();
            lock.unlock();
            run_task(task);
            lock.lock();
            continue;
        }
        // Looked at only once the queue is empty, so tasks accepted before shutdown() still run.
        if (state->stopping) break;
        ++state->idle;
        const bool woken = state->work.wait_for(lock, state->idle_timeout,
                                                [&] { return !state->queue.empty() || state->stopping; });
        --state->idle;
        // wait_for returns the condition's final value, so a task that arrives just as the time
        // runs out still counts as woken and is not left behind.
        if (!woken) break;  // idle for too long: let the thread go
    }
    --state->threads;
    state->ended.notify_all();
}

}  // namespace

WorkerPool::WorkerPool(std::string name, std::size_t max_threads, std::chrono::milliseconds idle_timeout)
    : state_(std::make_shared<State>()) {
    state_->name = std::move(name);
    // A cap of zero would leave every task queued with no thread to run it.
    state_->max_threads = max_threads > 0 ? max_threads : 1;
    state_->idle_timeout = idle_timeout;
}

WorkerPool::~WorkerPool() { shutdown(); }

bool WorkerPool::submit(std::function<void()> task) {
    std::unique_lock lock(state_->mutex);
    if (!state_->accepting) return false;
    state_->queue.push_back(std::move(task));
    // Grow whenever the queue outnumbers the idle threads: a busy thread may be
    // waiting on something only a queued task will release.
    if (state_->queue.size() > state_->idle && state_->threads < state_->max_threads) {
        // Two queued tasks and one idle thread (2 > 1) start another thread. It is counted before
        // it runs, so shutdown() waits for it as well.
        ++state_->threads;
        try {
            std::thread(worker, state_).detach();
        } catch (const std::system_error& e) {
            --state_->threads;
            lock.unlock();
            qv::log::error(kRuntimeLogTarget, std::string("cannot start a worker thread: ") + e.what());
            return true;  // queued: an existing or later thread picks it up
        }
    } else {
        // Either an idle thread takes the task, or the cap is reached and a busy thread finds it
        // after its current one.
        state_->work.notify_one();
    }
    return true;
}

void WorkerPool::shutdown() {
    std::unique_lock lock(state_->mutex);
    state_->accepting = false;
    state_->stopping = true;
    state_->work.notify_all();
    state_->ended.wait(lock, [&] { return state_->threads == 0; });
}

std::size_t WorkerPool::threads() const {
    std::lock_guard lock(state_->mutex);
    return state_->threads;
}

}  // namespace qv::shell::detail

namespace qv::shell {

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options)
    : tasks_("qv-task", options.max_task_threads, options.idle_timeout),
      blocking_("qv-blocking", options.max_blocking_threads, options.idle_timeout) {}

Runtime::~Runtime() { shutdown(); }

bool Runtime::spawn(std::function<void()> task) { return tasks_.submit(std::move(task)); }

bool Runtime::spawn_blocking(std::function<void()> task) { return blocking_.submit(std::move(task)); }

task::BlockingPool Runtime::blocking_pool() {
    // The returned function keeps a plain pointer to this Runtime and must not be called after the
    // Runtime is destroyed.
    return [this](std::function<void()> job) { return spawn_blocking(std::move(job)); };
}

void Runtime::shutdown() {
    // Tasks first: they may still hand work to the blocking pool.
    tasks_.shutdown();
    blocking_.shutdown();
}

std::size_t Runtime::task_threads() const { return tasks_.threads(); }

std::size_t Runtime::blocking_threads() const { return blocking_.threads(); }

}  // namespace qv::shell
