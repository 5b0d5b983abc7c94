/*
 * Keeps the sink in a shared pointer behind a mutex, which is held only to swap or copy that
 * pointer.
 */
#include "support/log.hpp"

#include <memory>
#include <mutex>

namespace qv::log {
namespace {
std::mutex g_mutex;
std::shared_ptr<const Sink> g_sink;
}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Trace: return "TRACE";
        case Level::Debug: return "DEBUG";
        case Level::Info: return "INFO";
        case Level::Warn: return "WARN";
        case Level::Error: return "ERROR";
    }
    return "INFO";
}

void set_sink(Sink sink) {
    auto next = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
    std::lock_guard lock(g_mutex);
    g_sink = std::move(next);
}

void write(Level level, std::string_view target, std::string_view message) {
    std::shared_ptr<const Sink> sink;
    {
        std::lock_guard lock(g_mutex);
        sink = g_sink;
    }
    // Called without the lock, so a sink may itself log; the copy keeps it alive if another thread
    // replaces it meanwhile.
    if (sink) (*sink)(level, target, message);
}

}  // namespace qv::log
