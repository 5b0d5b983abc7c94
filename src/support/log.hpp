#pragma once
// Log facade: modules write through it; the shell installs the sink.
#include <functional>
#include <string_view>

namespace qv::log {

enum class Level { Trace, Debug, Info, Warn, Error };

std::string_view level_name(Level level);  // "TRACE" … "ERROR"

using Sink = std::function<void(Level, std::string_view target, std::string_view message)>;

// Installs the process-wide sink; an empty sink drops every line.
void set_sink(Sink sink);
void write(Level level, std::string_view target, std::string_view message);

inline void info(std::string_view target, std::string_view message) { write(Level::Info, target, message); }
inline void warn(std::string_view target, std::string_view message) { write(Level::Warn, target, message); }
inline void error(std::string_view target, std::string_view message) { write(Level::Error, target, message); }

}  // namespace qv::log
