#pragma once
// One request from the page: the command name, its JSON arguments and the
// responder that answers it exactly once.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qv::shell {

class Responder {
public:
    virtual ~Responder() = default;
    // Both are safe from any thread; only the first answer counts.
    void resolve(const nlohmann::json& value) {
        if (!answered_.exchange(true)) deliver(true, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    // Sends an already-serialised JSON value (records written in their own key order).
    void resolve_raw(std::string json_text) {
        if (!answered_.exchange(true)) deliver(true, std::move(json_text));
    }
    void reject(const std::string& text) {
        if (!answered_.exchange(true)) deliver(false, nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    bool answered() const { return answered_.load(); }

protected:
    // ok: payload is the value's JSON; !ok: payload is the error text as a JSON string.
    virtual void deliver(bool ok, std::string payload_json) = 0;

private:
    std::atomic<bool> answered_{false};
};

// The shell's own texts for an unknown command and a bad argument.
inline std::string command_not_found_text(std::string_view command) {
    return "Команда " + std::string(command) + " не найдена";
}
inline std::string argument_error_text(std::string_view command, std::string_view key) {
    return "Команда " + std::string(command) + ": некорректный аргумент " + std::string(key);
}

struct IpcRequest {
    std::string command;
    nlohmann::json args;  // always an object
    std::shared_ptr<Responder> responder;
};

// The page's message {"cmd": name, "args": {...}}; nullopt when it is not
// one, or when the envelope itself gives a key twice. An argument that gives a
// key twice anywhere inside (or that is itself given twice) is kept as a
// discarded value, which every argument binding refuses: the later member
// never silently wins.
struct IpcMessage {
    std::string command;
    nlohmann::json args;
};
std::optional<IpcMessage> read_ipc_message(std::string_view text);

}  // namespace qv::shell
