/*
 * Sends work given to post_main through a queue to one thread, which runs it in posting order.
 * Events and exit codes are appended under the queue's mutex, while the window, tray and web view
 * fakes keep plain fields without a lock. A test therefore sets those fields before the work
 * starts and reads them after drain() or inside on_main(). The responder at the end is
 * independent: it stores answers under its own lock and wakes whoever waits for one.
 */
#pragma once
// An application handle for tests: a real main thread that runs posted work,
// and recording fakes of the window, the tray and the web view.
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/app.hpp"
#include "shell/ipc.hpp"

namespace qv::test {

// Records every call in order; queries answer from its fields.
class FakeWindow final : public shell::WindowPort {
public:
    bool visible = true;
    bool minimized = false;
    bool maximized = false;
    // Set to nullopt to play a window that is on no monitor.
    std::optional<shell::MonitorInfo> monitor = shell::MonitorInfo{1920, 1080, 1};
    std::set<std::string> failing;  // names of operations that fail
    std::vector<std::string> calls;
    double width = 520;
    double height = 260;

    Result<bool> is_visible() override { return query("is_visible", visible); }
    Result<bool> is_minimized() override { return query("is_minimized", minimized); }
    Result<bool> is_maximized() override { return query("is_maximized", maximized); }
    Result<void> unminimize() override { return act("unminimize", [&] { minimized = false; }); }
    Result<void> show() override { return act("show", [&] { visible = true; }); }
    Result<void> hide() override { return act("hide", [&] { visible = false; }); }
    Result<void> focus() override { return act("focus", [] {}); }
    Result<void> minimize() override { return act("minimize", [&] { minimized = true; }); }
    Result<void> maximize() override { return act("maximize", [&] { maximized = true; }); }
    Result<void> unmaximize() override { return act("unmaximize", [&] { maximized = false; }); }
    Result<void> start_drag() override { return act("start_drag", [] {}); }
    Result<void> request_close() override { return act("request_close", [] {}); }
    // Does not go through query(), so a name in `failing` has no effect here; only the `monitor`
    // field decides the answer.
    std::optional<shell::MonitorInfo> current_monitor() override {
        calls.push_back("current_monitor");
        return monitor;
    }
    Result<void> set_logical_size(double w, double h) override {
        return act("set_logical_size", [&] {
            width = w;
            height = h;
        });
    }
    Result<void> center() override { return act("center", [] {}); }

private:
    // The call is logged before the failure check, so a test also sees the attempts that failed.
    Result<bool> query(const std::string& name, bool value) {
        calls.push_back(name);
        if (failing.count(name)) return fail(name + " failed");
        return value;
    }
    // The effect runs only on success. With "hide" in `failing`, hide() logs "hide", returns the
    // error "hide failed" and leaves `visible` true.
    template <class F>
    Result<void> act(const std::string& name, F&& effect) {
        calls.push_back(name);
        if (failing.count(name)) return fail(name + " failed");
        effect();
        return {};
    }
};

class FakeMenuItem final : public shell::MenuItemPort {
public:
    bool enabled = true;
    Result<void> set_enabled(bool on) override {
        enabled = on;
        return {};
    }
};

class FakeTray final : public shell::TrayPort {
public:
    // The loop reads the member `spec`, which already holds the moved value; the parameter `s` is
    // empty-handed by then. Items are keyed by id, so of two entries with the same id the later
    // one is kept.
    explicit FakeTray(shell::TraySpec s) : spec(std::move(s)) {
        for (const auto& item : spec.menu) {
            auto port = std::make_shared<FakeMenuItem>();
            port->enabled = item.enabled;
            items[item.id] = port;
        }
        tooltip = spec.tooltip;
    }
    Result<void> set_tooltip(std::string_view text) override {
        tooltip = std::string(text);
        return {};
    }
    // Null for an id the menu does not have. The shared pointer keeps an item usable even after
    // its tray is gone.
    std::shared_ptr<shell::MenuItemPort> menu_item(std::string_view id) override {
        auto it = items.find(std::string(id));
        return it == items.end() ? nullptr : it->second;
    }

    shell::TraySpec spec;
    std::string tooltip;
    std::map<std::string, std::shared_ptr<FakeMenuItem>> items;
};

// A feature counts as enabled until it is in `off`, so a fresh view has everything on.
class FakeWebView final : public shell::WebViewPort {
public:
    std::set<shell::BrowserFeature> off;
    std::set<shell::BrowserFeature> stuck_on;      // disable succeeds but the feature stays on
    std::set<shell::BrowserFeature> disable_fails;
    std::set<shell::BrowserFeature> read_fails;
    std::vector<std::string> calls;

    // disable_fails is checked before stuck_on: a feature in both gives an error. One in stuck_on
    // alone reports success, yet enabled() still answers true, which only a caller that reads the
    // setting back will notice.
    Result<void> disable(shell::BrowserFeature f) override {
        calls.push_back("disable " + std::to_string(static_cast<int>(f)));
        if (disable_fails.count(f)) return fail("set failed");
        if (!stuck_on.count(f)) off.insert(f);
        return {};
    }
    Result<bool> enabled(shell::BrowserFeature f) override {
        calls.push_back("read " + std::to_string(static_cast<int>(f)));
        if (read_fails.count(f)) return fail("read failed");
        return !off.count(f);
    }
};

class FakeApp final : public shell::App {
public:
    FakeApp() : main_([this] { loop(); }) {}
    // Work posted before this point still runs, because the loop leaves only once the queue is
    // empty. The join comes before any member is destroyed, so those last tasks can still use the
    // fakes. It must not run on the main thread, which cannot join itself.
    ~FakeApp() override {
        {
            std::lock_guard lock(mutex_);
            // Set under the lock so that the loop cannot check the flag, miss the change and then
            // sleep through the notification.
            stopping_ = true;
        }
        cv_.notify_all();
        main_.join();
    }

    // May be called from any thread, the main one included; a task posted by a running task starts
    // after that one returns.
    void post_main(std::function<void()> fn) override {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(fn));
        }
        cv_.notify_all();
    }
    bool on_main_thread() const override { return std::this_thread::get_id() == main_.get_id(); }

    void emit(std::string_view event, const nlohmann::json& payload) override {
        std::lock_guard lock(mutex_);
        events.emplace_back(std::string(event), payload);
    }
    void request_exit(int code) override {
        std::lock_guard lock(mutex_);
        exit_codes.push_back(code);
    }
    shell::WindowPort* window(std::string_view label) override {
        return label == "main" && has_window ? &main_window : nullptr;
    }
    shell::TrayPort* tray(std::string_view id) override {
        auto it = trays.find(std::string(id));
        return it == trays.end() ? nullptr : it->second.get();
    }
    // The raw pointer is taken before ownership moves into `trays`. A second tray with the same id
    // destroys the first, and pointers to the first end with it.
    Result<shell::TrayPort*> create_tray(shell::TraySpec spec) override {
        auto tray = std::make_unique<FakeTray>(std::move(spec));
        FakeTray* port = tray.get();
        trays[port->spec.id] = std::move(tray);
        return static_cast<shell::TrayPort*>(port);
    }
    // Success means only that fn was queued. It runs later on the main thread, so whatever it
    // captures must live until then.
    Result<void> with_webview(std::string_view label, std::function<void(shell::WebViewPort&)> fn) override {
        if (label != "main") return fail("no web view");
        post_main([this, fn = std::move(fn)] { fn(web_view); });
        return {};
    }
    const std::optional<std::string>& default_window_icon() const override { return icon; }

    // Runs fn on the main thread and waits, as the shell's loop would.
    template <class F>
    auto on_main(F&& fn) {
        return run_on_main(std::forward<F>(fn));
    }
    // Waits until everything posted so far has run.
    void drain() {
        // Relies on the queue's order: the empty task comes after all earlier ones. Work that
        // those tasks post in turn may land behind it and is not waited for.
        on_main([] {});
    }

    // Drains before locking, since pending tasks may call emit(), which needs the same mutex. The
    // log is left empty, so the next call returns only newer events.
    std::vector<std::pair<std::string, nlohmann::json>> take_events() {
        drain();
        std::lock_guard lock(mutex_);
        return std::exchange(events, {});
    }

    FakeWindow main_window;
    FakeWebView web_view;
    bool has_window = true;
    std::optional<std::string> icon = std::string("png");
    std::map<std::string, std::unique_ptr<FakeTray>> trays;
    std::vector<std::pair<std::string, nlohmann::json>> events;
    std::vector<int> exit_codes;

private:
    void loop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            // An empty queue after the wait means stopping_ is set, so this is the only way out.
            if (queue_.empty()) return;
            auto fn = std::move(queue_.front());
            queue_.pop_front();
            // Released while the task runs, because the task may call post_main() or emit() and
            // the mutex is not recursive.
            lock.unlock();
            fn();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    // Declared last so that the queue, mutex and fakes exist before the thread starts using them.
    std::thread main_;
};

// Collects the one answer a request gets.
class RecordingResponder final : public shell::Responder {
public:
    struct Answer {
        bool ok;
        std::string payload;  // JSON text
    };

    std::vector<Answer> answers() {
        std::lock_guard lock(mutex_);
        return answers_;
    }
    // Returns the first answer without removing it, so a repeated wait gives the same one at once;
    // nullopt when the limit passes. Use answers() to check that no second answer came.
    std::optional<Answer> wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, limit, [&] { return !answers_.empty(); })) return std::nullopt;
        return answers_.front();
    }

protected:
    void deliver(bool ok, std::string payload_json) override {
        {
            std::lock_guard lock(mutex_);
            answers_.push_back({ok, std::move(payload_json)});
        }
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Answer> answers_;
};

}  // namespace qv::test
