#pragma once
// Long jobs: how one ends (exactly once), what it has done so far, the stop
// request, a runner that spreads items over threads yet ends as if they had
// run one after another, and the one way to reach the blocking pool.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/result.hpp"

namespace qv::task {

// --- the blocking pool -------------------------------------------------------

// Hands a job to the blocking pool. False, or a throw, when the pool did not
// take it; the job is then dropped unrun.
using BlockingPool = std::function<bool(std::function<void()>)>;

// Runs `f` on the pool and waits for its result; what `f` throws is rethrown
// here, and so is a throw of the pool. A pool that is absent or refuses the
// job leaves it to the caller's thread.
template <class F>
auto run_blocking(const BlockingPool& pool, F&& f) -> std::invoke_result_t<std::decay_t<F>&> {
    using R = std::invoke_result_t<std::decay_t<F>&>;
    auto job = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
    auto result = job->get_future();
    if (!pool || !pool([job] { (*job)(); })) (*job)();
    return result.get();
}

// Hands `job` to the pool without waiting; false when it was not taken.
bool spawn_blocking(const BlockingPool& pool, std::function<void()> job) noexcept;

// --- a job's state and its one end --------------------------------------------

enum class State { idle, running, succeeded, failed, cancelled };

// A job's stop request, shared by whoever may ask and the job that looks.
// Reads like a pointer to the flag, so code that takes the flag itself keeps
// working.
class CancelToken {
public:
    CancelToken() : flag_(std::make_shared<std::atomic<bool>>(false)) {}

    void request() const noexcept { flag_->store(true); }
    void clear() const noexcept { flag_->store(false); }
    bool requested() const noexcept { return flag_->load(); }

    std::atomic<bool>& operator*() const noexcept { return *flag_; }
    std::atomic<bool>* operator->() const noexcept { return flag_.get(); }

private:
    std::shared_ptr<std::atomic<bool>> flag_;
};

// How a job's body ended: its value, its error text, or a fault (it threw,
// or it was dropped before it ran).
template <class T>
class Ending {
public:
    static Ending fault() noexcept { return Ending(); }
    Ending(Result<T> result) : result_(std::move(result)) {}  // NOLINT: implicit by design

    bool faulted() const noexcept { return !result_.has_value(); }
    // The job's end state; an error counts as a cancel when a stop was
    // requested by the time the end is stored.
    State state(bool stop_requested) const noexcept {
        if (!result_) return State::failed;
        if (*result_) return State::succeeded;
        return stop_requested ? State::cancelled : State::failed;
    }
    const T& value() const { return result_->value(); }
    const std::string& error() const { return result_->error(); }

private:
    Ending() = default;
    std::optional<Result<T>> result_;
};

// Runs the body once; whatever it does, it has one ending.
template <class T, class F>
Ending<T> run_to_end(F&& body) noexcept {
    try {
        return Ending<T>(std::forward<F>(body)());
    } catch (...) {
        return Ending<T>::fault();
    }
}

// The single end of a started job. The first `end` is stored and any later
// one ignored; a job dropped without ending (a pool refused it, it never ran)
// ends as a fault when its last holder lets go, so it never stays running.
template <class T>
class EndOnce {
public:
    using Store = std::function<void(const Ending<T>&)>;
    explicit EndOnce(Store store) : store_(std::move(store)) {}
    ~EndOnce() { end(Ending<T>::fault()); }
    EndOnce(const EndOnce&) = delete;
    EndOnce& operator=(const EndOnce&) = delete;

    void end(const Ending<T>& ending) noexcept {
        if (ended_.exchange(true)) return;
        try {
            store_(ending);
        } catch (...) {
            // Storing is the end itself; there is nowhere further to report to.
        }
    }

private:
    Store store_;
    std::atomic<bool> ended_{false};
};

// A job's status that others poll: a value behind a mutex held only to copy
// or write fields, never across work.
template <class T>
struct StatusCell {
    std::mutex mutex;
    T value;

    T copy() {
        std::lock_guard lock(mutex);
        return value;
    }
};

// --- progress and the ordered runner ------------------------------------------

// What a job has done, as its watchers are shown it.
struct Progress {
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    std::string label;

    // Done over total in percent; absent while the total is unknown.
    std::optional<double> percent() const noexcept {
        if (total == 0) return std::nullopt;
        return static_cast<double>(done) * 100.0 / static_cast<double>(total);
    }
};

// Items 0..n-1 of one job, worked on by several threads, with the outcome of
// running them one after another: items count as done in item order (an item
// that finishes early waits for those before it), and of several failures the
// one of the lowest item is the run's. Once the run has failed, items still
// under way are stopped, and an item that finishes after all is counted: what
// it did is done.
class OrderedRun {
public:
    // Called under the run's lock after every change a watcher sees: the
    // progress, how many done items changed something, and whether an item is
    // in a slow phase (a transfer). After a failure the label and that flag
    // stay as the failing item left them.
    using Watcher = std::function<void(const Progress& progress, std::uint64_t changed, bool busy)>;

    struct Options {
        // Threads `hand_off` may start.
        std::size_t threads = 1;
        // The job's stop request; none when the job cannot be stopped.
        const std::atomic<bool>* cancel = nullptr;
        Watcher watch;
        // Called, outside the lock, each time a failure becomes the run's, so
        // that items waiting on each other can look again.
        std::function<void()> on_failure;
    };

    OrderedRun(std::size_t items, Options options);
    explicit OrderedRun(std::size_t items) : OrderedRun(items, Options{}) {}
    // Waits for the work handed off.
    ~OrderedRun();
    OrderedRun(const OrderedRun&) = delete;
    OrderedRun& operator=(const OrderedRun&) = delete;

    // The item being worked on, shown unless the run has failed.
    void show(std::string_view label);
    // An item entered or left its slow phase; the busy flag stays up while any is in it.
    void busy_started(std::string_view label);
    void busy_ended();
    void done(std::size_t item, std::string_view label, bool changed = false);
    // Ignored when a failure of an earlier item is already the run's, and for
    // an item that `stopping` stopped: its failure is only that stop.
    void failed(std::size_t item, std::string text, std::string_view label, bool busy = false);

    // True when the item must stop: the stop was requested, or the run has
    // failed. In the second case the item is remembered as stopped.
    bool stopping(std::size_t item);
    bool has_failed() const noexcept { return has_failed_.load(); }

    // Runs `work` on one of the run's threads, started when first needed; on
    // the caller when no thread can be started.
    void hand_off(std::function<void()> work);
    // Waits until all work handed off has ended.
    void wait();

    // Runs every item through `work` on up to `threads` threads (the caller is
    // one of them; `worker` tells them apart, from 0), skipping items past the
    // run's failure. `work` must not throw. Returns the run's failure.
    Result<void> run_each(std::size_t threads, const std::function<Result<void>(std::size_t worker, std::size_t item)>& work);

    std::optional<std::string> failure() const;
    // Done items that changed something.
    std::uint64_t changed() const;
    Progress progress() const;

private:
    void publish();
    void worker_loop();

    static constexpr char kPending = 0, kDone = 1, kChanged = 2;

    Options options_;
    mutable std::mutex mutex_;
    Progress progress_;
    std::uint64_t changed_ = 0;
    std::size_t busy_ = 0;
    bool failure_busy_ = false;
    std::vector<char> items_;
    std::vector<char> stopped_;
    std::size_t counted_ = 0;
    std::optional<std::string> failure_;
    std::size_t failure_item_ = 0;
    std::atomic<bool> has_failed_{false};
    std::atomic<std::size_t> first_failure_;

    // Threads of `hand_off`.
    std::mutex pool_mutex_;
    std::condition_variable pool_ready_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    bool closing_ = false;
};

}  // namespace qv::task
