#pragma once
// The page's command table: exact names, argument binding, synchronous bodies
// on the main thread and asynchronous ones on the runtime, one answer each.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/app.hpp"
#include "shell/ipc.hpp"
#include "support/result.hpp"

namespace qv::app {

// Binds the JSON arguments of one request by exact key and type.
class Args {
public:
    Args(nlohmann::json object, std::string command);

    Result<std::string> text(std::string_view key) const;
    // May be missing or null.
    Result<std::optional<std::string>> optional_text(std::string_view key) const;
    Result<bool> flag(std::string_view key) const;
    // Any present member, handed to `read`, whose error is the reply's.
    template <class Read>
    auto value(std::string_view key, Read&& read) const -> decltype(read(std::declval<const nlohmann::json&>())) {
        return read(TRY(any(key)));
    }

    const std::string& command() const { return command_; }
    // The raw member, for arguments with more than one accepted form.
    const nlohmann::json* find(std::string_view key) const;
    Result<nlohmann::json> any(std::string_view key) const;

private:
    nlohmann::json object_;
    std::string command_;
};

// A body's reply: the JSON text of the value, or the error text.
using Reply = Result<std::string>;
inline constexpr std::string_view kNull = "null";
std::string json_text(const nlohmann::json& value);

enum class Kind { Sync, Async };

struct Command {
    std::string_view name;
    Kind kind;
    std::function<Reply(shell::App&, const Args&)> body;
};

const std::vector<Command>& command_table();

// Handles one request from `table`; false when no command carries the name.
bool dispatch(const std::vector<Command>& table, shell::App& app, shell::IpcRequest& request);
// The same with the launcher's table.
bool dispatch_command(shell::App& app, shell::IpcRequest& request);

}  // namespace qv::app
