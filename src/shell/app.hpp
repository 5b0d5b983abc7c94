#pragma once
// The application handle: managed state, the task runtime, main-thread
// dispatch, events to the page and the exit request. The GTK host implements
// the platform half; tests implement it with plain threads.
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "shell/ports.hpp"
#include "shell/runtime.hpp"
#include "support/result.hpp"

namespace qv::shell {

// One value per type, registered once and never replaced.
class StateRegistry {
public:
    template <class T>
    void manage(std::shared_ptr<T> value) {
        std::lock_guard lock(mutex_);
        auto [it, inserted] = values_.emplace(std::type_index(typeid(T)), std::move(value));
        if (!inserted) throw std::logic_error(std::string("state for type ") + typeid(T).name() + " is already managed");
    }

    // Empty when the type was never registered.
    template <class T>
    std::shared_ptr<T> try_get() const {
        std::lock_guard lock(mutex_);
        auto it = values_.find(std::type_index(typeid(T)));
        if (it == values_.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }

    template <class T>
    std::shared_ptr<T> get() const {
        auto value = try_get<T>();
        if (!value) throw std::logic_error(std::string("state for type ") + typeid(T).name() + " is not managed");
        return value;
    }

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

class App {
public:
    virtual ~App() = default;

    StateRegistry& states() { return states_; }
    template <class T>
    void manage(std::shared_ptr<T> value) { states_.manage<T>(std::move(value)); }
    template <class T>
    std::shared_ptr<T> state() const { return states_.get<T>(); }

    Runtime& runtime() { return runtime_; }

    // Runs fn on the main thread later; safe from any thread.
    virtual void post_main(std::function<void()> fn) = 0;
    virtual bool on_main_thread() const = 0;
    // Sends an event to the page; failures are ignored. Safe from any thread.
    virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
    // Ends the process with the code once the main loop has unwound. Safe from any thread.
    virtual void request_exit(int code) = 0;

    // Window, tray and web view; main thread only. Null when absent.
    virtual WindowPort* window(std::string_view label) = 0;
    virtual TrayPort* tray(std::string_view id) = 0;
    virtual Result<TrayPort*> create_tray(TraySpec spec) = 0;
    // The application's default window icon (PNG), when the configuration has one.
    virtual const std::optional<std::string>& default_window_icon() const = 0;
    // Runs fn later on the main thread with the web view of window `label`.
    virtual Result<void> with_webview(std::string_view label, std::function<void(WebViewPort&)> fn) = 0;

    // Runs fn on the main thread and waits for it; inline when already there.
    template <class F>
    auto run_on_main(F&& fn) -> decltype(fn());

private:
    StateRegistry states_;
    Runtime runtime_;
};

template <class F>
auto App::run_on_main(F&& fn) -> decltype(fn()) {
    using R = decltype(fn());
    if (on_main_thread()) return fn();
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
    auto future = task->get_future();
    post_main([task] { (*task)(); });
    return future.get();
}

}  // namespace qv::shell
