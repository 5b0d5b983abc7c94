// A message from the page, read the way the window host reads it, then
// dispatched through the launcher's own command table. Nothing is managed in
// the application, no window exists and no opener is on PATH, so every
// command stops after binding its arguments; each request must still get
// exactly one answer.
#include <stdlib.h>

#include "auth/server_status.hpp"
#include "fake_app.hpp"
#include "fuzz_support.hpp"
#include "lib/commands.hpp"
#include "support/log.hpp"

namespace {

qv::test::FakeApp& fixture_app() {
    static qv::test::FakeApp* app = [] {
        auto* made = new qv::test::FakeApp();
        made->has_window = false;
        // The status query would otherwise go to the local stand-in's port.
        auto status = std::make_shared<qv::auth::StatusSettings>(qv::auth::StatusSettings::standard());
        status->base_address = "http://127.0.0.1:9";
        status->timeout = std::chrono::milliseconds(200);
        made->manage(std::move(status));
        return made;
    }();
    return *app;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qv::log::set_sink([](qv::log::Level, std::string_view, std::string_view) {});
    const auto empty_bin = qv::fuzz::scratch_dir() / "bin";
    std::filesystem::create_directories(empty_bin);
    ::setenv("PATH", empty_bin.c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    nlohmann::json message = nlohmann::json::parse(qv::fuzz::text_of(data, size), nullptr, false);
    if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) return 0;
    auto responder = std::make_shared<qv::test::RecordingResponder>();
    qv::shell::IpcRequest request{message["cmd"].get<std::string>(),
                                  message.contains("args") ? message["args"] : nlohmann::json::object(), responder};
    qv::test::FakeApp& app = fixture_app();
    const bool handled = app.on_main([&] { return qv::app::dispatch_command(app, request); });
    if (!handled) return 0;
    QV_FUZZ_CHECK(responder->wait(std::chrono::seconds(20)).has_value());
    QV_FUZZ_CHECK(responder->answers().size() == 1);
    return 0;
}
