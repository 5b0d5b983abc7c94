#include "shell/ipc.hpp"

#include <set>
#include <vector>

namespace qv::shell {

std::optional<IpcMessage> read_ipc_message(std::string_view text) {
    // One frame per object being read: the keys seen so far and the last one.
    struct Frame {
        std::set<std::string, std::less<>> keys;
        std::string last_key;
    };
    std::vector<Frame> frames;
    std::set<std::string, std::less<>> twice;  // arguments holding a key given twice
    bool refused = false;

    auto watch = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        using Event = nlohmann::json::parse_event_t;
        if (event == Event::object_start) {
            frames.emplace_back();
        } else if (event == Event::object_end) {
            if (!frames.empty()) frames.pop_back();
        } else if (event == Event::key && !frames.empty() && parsed.is_string()) {
            const std::string& key = parsed.get_ref<const std::string&>();
            Frame& frame = frames.back();
            frame.last_key = key;
            if (!frame.keys.insert(key).second) {
                // Only inside an argument is this the binding's to refuse.
                if (frames.size() >= 2 && frames[0].last_key == "args") {
                    twice.insert(frames[1].last_key);
                } else {
                    refused = true;
                }
            }
        }
        return true;
    };
    nlohmann::json message = nlohmann::json::parse(text.begin(), text.end(), watch, false);
    if (refused || !message.is_object()) return std::nullopt;
    const auto cmd = message.find("cmd");
    if (cmd == message.end() || !cmd->is_string()) return std::nullopt;
    IpcMessage read{cmd->get<std::string>(), nlohmann::json::object()};
    if (const auto args = message.find("args"); args != message.end()) read.args = std::move(*args);
    // JSON.stringify never writes a key twice; a value whose keys are given
    // twice is no value of any argument form, so every binding refuses it.
    if (read.args.is_object())
        for (const auto& name : twice) read.args[name] = nlohmann::json(nlohmann::json::value_t::discarded);
    return read;
}

}  // namespace qv::shell
