/*
 * Spreads the items of one job over threads while keeping one progress count and one failure for
 * them all, and passes jobs to a blocking pool without letting a throw out. Outcomes come in
 * through `done` and `failed`, which change the counts under `mutex_` and show them through
 * `publish`. Handed-off work has its own lock, `pool_mutex_`, which is released while a job runs,
 * so a job may report back to the run. `closing_` stays set after `wait`, so hand off all work
 * before that.
 */
#include "support/task.hpp"

#include <limits>

namespace qv::task {

bool spawn_blocking(const BlockingPool& pool, std::function<void()> job) noexcept {
    if (!pool) return false;
    try {
        return pool(std::move(job));
    } catch (...) {
        return false;
    }
}

OrderedRun::OrderedRun(std::size_t items, Options options)
    : options_(std::move(options)), items_(items, kPending), stopped_(items, 0),
      first_failure_(std::numeric_limits<std::size_t>::max()) {
    progress_.total = items;
}

OrderedRun::~OrderedRun() { wait(); }

// The caller holds `mutex_`, which is not recursive: a watcher that calls back into a method
// taking it would deadlock.
void OrderedRun::publish() {
    if (options_.watch) options_.watch(progress_, changed_, failure_ ? failure_busy_ : busy_ > 0);
}

void OrderedRun::show(std::string_view label) {
    std::lock_guard lock(mutex_);
    if (failure_) return;
    progress_.label.assign(label);
    publish();
}

void OrderedRun::busy_started(std::string_view label) {
    std::lock_guard lock(mutex_);
    // Counted even after a failure, so that the matching `busy_ended` cannot take the count below
    // zero.
    busy_ += 1;
    if (failure_) return;
    progress_.label.assign(label);
    publish();
}

void OrderedRun::busy_ended() {
    std::lock_guard lock(mutex_);
    busy_ -= 1;
}

void OrderedRun::done(std::size_t item, std::string_view label, bool changed) {
    std::lock_guard lock(mutex_);
    items_[item] = changed ? kChanged : kDone;
    if (failure_) {
        // Past the failure nothing waits for order: what finished is done.
        progress_.done += 1;
        if (changed) changed_ += 1;
        publish();
        return;
    }
    // Example with three items: 2 finishes first and nothing is counted, 0 brings the count to 1,
    // then 1 brings it to 3, since 2 was already marked.
    while (counted_ < items_.size() && items_[counted_] != kPending) {
        progress_.done += 1;
        if (items_[counted_] == kChanged) changed_ += 1;
        counted_ += 1;
    }
    progress_.label.assign(label);
    publish();
}

void OrderedRun::failed(std::size_t item, std::string text, std::string_view label, bool busy) {
    {
        std::lock_guard lock(mutex_);
        if (stopped_[item]) return;
        // If item 5 fails and then item 2, the run takes the text of 2; a later failure of 4 is
        // ignored.
        if (failure_ && item >= failure_item_) return;
        // The failed item stays pending and would hold up the ordered count for good, so counting
        // by order ends with the first failure.
        if (!failure_) {
            // Items that finished out of order count from now on.
            for (std::size_t i = counted_; i < items_.size(); ++i) {
                if (items_[i] == kPending) continue;
                progress_.done += 1;
                if (items_[i] == kChanged) changed_ += 1;
            }
            counted_ = items_.size();
        }
        failure_ = std::move(text);
        failure_item_ = item;
        failure_busy_ = busy;
        progress_.label.assign(label);
        first_failure_.store(item);
        has_failed_.store(true);
        publish();
    }
    if (options_.on_failure) options_.on_failure();
}

bool OrderedRun::stopping(std::size_t item) {
    // A cancel leaves the item unmarked, so an error it then reports can still become the run's
    // failure.
    if (options_.cancel != nullptr && options_.cancel->load()) return true;
    if (!has_failed_.load()) return false;
    std::lock_guard lock(mutex_);
    stopped_[item] = 1;
    return true;
}

void OrderedRun::hand_off(std::function<void()> work) {
    std::unique_lock lock(pool_mutex_);
    queue_.push_back(std::move(work));
    if (threads_.size() < options_.threads && idle_ == 0) {
        try {
            threads_.emplace_back([this] { worker_loop(); });
        } catch (...) {
            // Fewer threads; the ones there take the work.
        }
    }
    if (threads_.empty()) {
        // No thread at all: the caller does the work itself.
        auto job = std::move(queue_.back());
        queue_.pop_back();
        lock.unlock();
        job();
        return;
    }
    lock.unlock();
    pool_ready_.notify_one();
}

void OrderedRun::worker_loop() {
    std::unique_lock lock(pool_mutex_);
    while (true) {
        ++idle_;
        pool_ready_.wait(lock, [&] { return closing_ || !queue_.empty(); });
        --idle_;
        // An empty queue here means the run is closing; work still queued is done before the
        // thread leaves.
        if (queue_.empty()) return;
        auto job = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        job();
        lock.lock();
    }
}

void OrderedRun::wait() {
    {
        std::lock_guard lock(pool_mutex_);
        closing_ = true;
    }
    pool_ready_.notify_all();
    // Joined without the lock, because a worker needs `pool_mutex_` to see the closing flag and
    // leave.
    for (auto& thread : threads_) thread.join();
    threads_.clear();
}

Result<void> OrderedRun::run_each(std::size_t threads,
                                  const std::function<Result<void>(std::size_t worker, std::size_t item)>& work) {
    std::atomic<std::size_t> next{0};
    auto loop = [&](std::size_t worker) {
        // Items are claimed in rising order, so those below the run's failure were claimed before
        // it and still run; only later ones are skipped.
        for (std::size_t i = next.fetch_add(1); i < items_.size(); i = next.fetch_add(1)) {
            // An item past the run's failure would not have run at all.
            if (i > first_failure_.load()) continue;
            auto result = work(worker, i);
            if (result) done(i, {});
            else failed(i, std::move(result).take_error().text, {});
        }
    };
    std::vector<std::thread> helpers;
    for (std::size_t t = 1; t < threads; ++t) {
        try {
            helpers.emplace_back(loop, t);
        } catch (...) {
            break;  // fewer helpers; the calling thread still does the work
        }
    }
    loop(0);
    for (auto& helper : helpers) helper.join();
    if (auto text = failure()) return fail(std::move(*text));
    return {};
}

std::optional<std::string> OrderedRun::failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
}

std::uint64_t OrderedRun::changed() const {
    std::lock_guard lock(mutex_);
    return changed_;
}

Progress OrderedRun::progress() const {
    std::lock_guard lock(mutex_);
    return progress_;
}

}  // namespace qv::task
