/*
 * Connects the commands of the launcher's page to the modules that do the work. A request is
 * looked up by name in the command table, its arguments are wrapped in Args, and the body runs
 * either at once or as a task on the runtime, depending on its Kind. Bodies check their arguments,
 * fetch shared state from the app and return a Reply, which holds JSON text or an error message.
 * run_body passes that reply to the responder and turns exceptions into rejections, so bodies do
 * not answer requests themselves.
 */
#include "lib/commands.hpp"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <memory>
#include <utility>

#include "auth/appearance.hpp"
#include "auth/auth_state.hpp"
#include "auth/session.hpp"
#include "auth/boot.hpp"
#include "auth/profile_changes.hpp"
#include "auth/server_status.hpp"
#include "auth/sign_in.hpp"
#include "desktop/desktop.hpp"
#include "launch_watch/launch_command.hpp"
#include "diagnostics/report.hpp"
#include "diagnostics/selection.hpp"
#include "diagnostics/show_report.hpp"
#include "pack/game_settings.hpp"
#include "pack/pack_commands.hpp"
#include "pack/pack_state.hpp"
#include "platform/opener.hpp"
#include "platform/paths.hpp"
#include "support/log.hpp"
#include "support/settings.hpp"
#include "update/self_update.hpp"
#include "update/window_ready.hpp"

namespace qv::app {

// The command name is kept only so that argument errors can say which command was called.
Args::Args(nlohmann::json object, std::string command) : object_(std::move(object)), command_(std::move(command)) {}

// Arguments that are not a JSON object behave like an empty one, so the typed getters report the
// key as missing. The pointer leads into this Args and is valid only while it lives.
const nlohmann::json* Args::find(std::string_view key) const {
    if (!object_.is_object()) return nullptr;
    auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
}

// A missing key, a null and another type all give the same argument error.
Result<std::string> Args::text(std::string_view key) const {
    const nlohmann::json* member = find(key);
    if (!member || !member->is_string()) return fail(shell::argument_error_text(command_, key));
    return member->get<std::string>();
}

// A missing key and an explicit null both mean no value, but a wrong type is still an error: 5 is
// refused, while an empty string is a present value.
Result<std::optional<std::string>> Args::optional_text(std::string_view key) const {
    const nlohmann::json* member = find(key);
    if (!member || member->is_null()) return std::optional<std::string>{};
    if (!member->is_string()) return fail(shell::argument_error_text(command_, key));
    return std::optional<std::string>(member->get<std::string>());
}

// Only a JSON boolean is accepted; 1 or "true" is refused rather than converted.
Result<bool> Args::flag(std::string_view key) const {
    const nlohmann::json* member = find(key);
    if (!member || !member->is_boolean()) return fail(shell::argument_error_text(command_, key));
    return member->get<bool>();
}

// Only presence is checked, so an explicit null is returned as a value, unlike in the getters
// above.
Result<nlohmann::json> Args::any(std::string_view key) const {
    const nlohmann::json* member = find(key);
    if (!member) return fail(shell::argument_error_text(command_, key));
    return *member;
}

std::string json_text(const nlohmann::json& value) {
    // An indent of -1 gives compact text. The replace handler matters for strings with invalid
    // UTF-8, such as file paths: the default handler would throw, while this one puts U+FFFD in
    // their place.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

constexpr std::string_view kTarget = "quorvale::commands";

Reply null_reply() { return std::string(kNull); }

// Lets a body end with one call to a module: an error passes through unchanged and success becomes
// a null reply. The overloads further down do the same for results that carry data.
Reply from(Result<void> result) {
    TRY(std::move(result));
    return null_reply();
}

// Null when the window does not exist, so callers have to check before use.
shell::WindowPort* main_window(shell::App& app) { return app.window(desktop::kMainWindow); }

std::shared_ptr<auth::AuthState> auth_state(shell::App& app) { return app.state<auth::AuthState>(); }

// --- window commands --------------------------------------------------------

Reply start_drag(shell::App& app, const Args&) {
    shell::WindowPort* window = main_window(app);
    if (!window) return fail("window not found");
    return from(window->start_drag());
}

Reply minimize_window(shell::App& app, const Args&) {
    // Minimizing is best effort: a missing window or a failed call still gets a null reply, and
    // the visibility is applied afterwards in either case.
    if (shell::WindowPort* window = main_window(app)) (void)window->minimize();
    desktop::apply_window_visibility(app);
    return null_reply();
}

Reply toggle_maximize_window(shell::App& app, const Args&) {
    shell::WindowPort* window = main_window(app);
    if (!window) return fail("Не удалось определить размер окна");
    auto maximized = window->is_maximized();
    if (!maximized) return fail("Не удалось определить размер окна");
    auto changed = *maximized ? window->unmaximize() : window->maximize();
    if (!changed) return fail("Не удалось изменить размер окна");
    // The reply is the new state, worked out as the opposite of the one read above. The window is
    // not asked again, so true means it has just been told to maximize.
    return json_text(!*maximized);
}

Reply close_window(shell::App& app, const Args&) {
    // The flag is read once, before the window is touched. While a game runs the window is only
    // hidden, so the launcher is not asked to close under it; otherwise a normal close is
    // requested.
    const bool game = auth_state(app)->game_running->load();
    if (shell::WindowPort* window = main_window(app)) {
        if (game) (void)window->hide();
        else (void)window->request_close();
    }
    desktop::apply_window_visibility(app);
    return null_reply();
}

Reply open_site(shell::App&, const Args&) {
    if (!platform::open_with_desktop(std::string(settings::kSiteUrl))) return fail("Не удалось открыть сайт");
    return null_reply();
}

Reply open_social_link(shell::App&, const Args& args) {
    // The page names a channel and never passes a link, so this command can open only the two
    // fixed addresses.
    const std::string channel = TRY(args.text("channel"));
    std::string_view link;
    if (channel == "telegram") link = settings::kTelegramUrl;
    else if (channel == "discord") link = settings::kDiscordUrl;
    else return fail("Неизвестная ссылка");
    if (!platform::open_with_desktop(std::string(link))) return fail("Не удалось открыть ссылку");
    return null_reply();
}

Reply window_ready(shell::App& app, const Args&) {
    shell::WindowPort* window = main_window(app);
    if (!window) return fail("Не удалось открыть окно лаунчера");
    return from(update::confirm_window_ready(*window));
}

// --- pack state -------------------------------------------------------------

Reply pack_status(shell::App& app, const Args&) { return pack::pack_status_reply(*app.state<pack::PackManager>()); }

Reply pack_cancel(shell::App& app, const Args&) {
    pack::pack_cancel(*app.state<pack::PackManager>());
    return null_reply();
}

// Tests may register their own game folder, pack source and publisher.
pack::PackStartInputs pack_inputs(shell::App& app) {
    // Returns a copy of the registered inputs, so a command can fill in fields for its own request
    // without changing what later requests see.
    auto configured = app.states().try_get<pack::PackStartInputs>();
    return configured ? *configured : pack::PackStartInputs{};
}

Reply pack_start(shell::App& app, const Args& args) {
    const bool repair = TRY(args.flag("repair"));
    auto auth = auth_state(app);
    pack::PackStartInputs inputs = pack_inputs(app);
    // These are plain pointers into the auth state. The callback below holds a shared pointer to
    // that state, which keeps it alive for as long as the inputs and their callback are kept.
    inputs.launcher_checked = &auth->launcher_checked;
    inputs.game_running = auth->game_running.get();
    inputs.profile_needs_nickname = [auth]() -> Result<bool> {
        // A failed profile fetch is returned as an error and is not mistaken for a profile that
        // needs no nickname.
        return TRY(auth::fetch_profile(*auth)).profile.needsNickname;
    };
    inputs.blocking = app.runtime().blocking_pool();
    return from(pack::pack_start(*app.state<pack::PackManager>(), repair, inputs));
}

Reply open_game_folder(shell::App& app, const Args&) {
    // The folder is created before opening because it may not exist yet. The result of that step
    // is ignored: if the folder is still missing, opening it is what reports the problem.
    const std::filesystem::path folder = TRY(pack_inputs(app).game_settings()).game_dir / "instance";
    (void)platform::make_private_dirs(folder);
    if (auto opened = platform::open_with_desktop(folder.string()); !opened)
        return fail("Не удалось открыть папку: " + opened.error());
    return null_reply();
}

// --- game launch ---------------------------------------------------------------

Reply launch_minecraft(shell::App& app, const Args& args) {
    const nlohmann::json* member = args.find("config");
    // A missing config and one that cannot be read both end in the same argument error, before any
    // launch state is touched.
    const auto config = member ? launch::read_launch_config(*member) : std::nullopt;
    if (!config) return fail(shell::argument_error_text(args.command(), "config"));
    const pack::PackStartInputs packs = pack_inputs(app);
    launch::LaunchCommandInputs inputs;
    // The game settings, pack source and environment come from the same inputs as pack_start, so a
    // registered game folder applies to installing and launching alike.
    inputs.host.game_settings = packs.game_settings;
    // The three callbacks hold the app by reference, so the app must outlive whatever keeps them,
    // including a game that is still running.
    inputs.host.enter_game_mode = [&app] { desktop::enter_game_mode(app); };
    inputs.host.leave_game_mode = [&app] { desktop::leave_game_mode(app); };
    inputs.host.emit_game_exit = [&app](const nlohmann::json& payload) { app.emit("qv-game-exit", payload); };
    inputs.pack_source = packs.pack_source;
    inputs.env = packs.env;
    inputs.blocking = app.runtime().blocking_pool();
    return from(launch::launch_minecraft(*app.state<pack::PackManager>(), *auth_state(app), inputs, *config));
}

// --- account -----------------------------------------------------------------

Reply from(Result<nlohmann::json> result) { return json_text(TRY(std::move(result))); }

// Profiles have their own serializer, whose text is used directly as the reply instead of going
// through json_text.
Reply from(Result<auth::Profile> result) { return auth::serialize_profile(TRY(std::move(result))); }

Reply boot(shell::App& app, const Args&) {
    auto auth = auth_state(app);
    // Without the desktop's state the privacy settings were never applied.
    auto desktop = app.states().try_get<desktop::DesktopState>();
    // True needs all three: a desktop state, a flag inside it, and that flag being set. If one is
    // missing the boot is told that privacy is not applied.
    const bool privacy = desktop && desktop->input_privacy_applied && desktop->input_privacy_applied->load();
    // Tests may put their own release settings in place.
    auto update_options = app.states().try_get<update::UpdateOptions>();
    // Passed on as a callable, so qv_boot decides when the update runs. It captures locals by
    // reference and must not be called after this function returns.
    auto self_update = [&]() {
        return update_options ? update::run_self_update(app, *auth, *update_options)
                              : update::run_self_update(app, *auth);
    };
    return from(auth::qv_boot(*auth, privacy, self_update));
}

Reply configuration(shell::App& app, const Args&) { return from(auth::qv_configuration(*auth_state(app))); }

Reply profile(shell::App& app, const Args&) { return from(auth::qv_profile(*auth_state(app))); }

Reply lookup(shell::App& app, const Args& args) {
    // The argument is checked before the auth state is used, so a malformed request ends here with
    // an argument error. The other account commands keep the same order.
    const std::string login = TRY(args.text("login"));
    return from(auth::qv_lookup(*auth_state(app), login));
}

Reply public_appearance(shell::App& app, const Args& args) {
    const std::string login = TRY(args.text("login"));
    return from(auth::qv_public_appearance(*auth_state(app), login));
}

Reply invitation_preview(shell::App& app, const Args& args) {
    const std::string code = TRY(args.text("code"));
    return from(auth::qv_invitation_preview(*auth_state(app), code));
}

Reply sign_in(shell::App& app, const Args& args) {
    const std::string login = TRY(args.text("login"));
    const std::string password = TRY(args.text("password"));
    // The flag is required even for a plain sign-in, while the invitation code may be absent or
    // null. Arguments are read in sequence, so the first bad one determines the error.
    const bool register_account = TRY(args.flag("register"));
    const std::optional<std::string> invitation_code = TRY(args.optional_text("invitationCode"));
    return from(auth::qv_auth(*auth_state(app), login, password, register_account, invitation_code));
}

Reply sign_out(shell::App& app, const Args&) { return from(auth::qv_logout(*auth_state(app))); }

Reply choose_nickname(shell::App& app, const Args& args) {
    const std::string nickname = TRY(args.text("nickname"));
    return from(auth::qv_initial_nickname(*auth_state(app), nickname));
}

Reply change_nickname(shell::App& app, const Args& args) {
    const std::string nickname = TRY(args.text("nickname"));
    return from(auth::qv_nickname(*auth_state(app), nickname));
}

Reply change_password(shell::App& app, const Args& args) {
    // The keys are camelCase as the page sends them; they have to match exactly, since a differing
    // key counts as missing.
    const std::string current = TRY(args.text("currentPassword"));
    const std::string next = TRY(args.text("newPassword"));
    return from(auth::qv_password(*auth_state(app), current, next));
}

Reply set_model(shell::App& app, const Args& args) {
    const std::string model = TRY(args.text("model"));
    return from(auth::qv_model(*auth_state(app), model));
}

Reply set_texture(shell::App& app, const Args& args) {
    const std::string kind = TRY(args.text("kind"));
    // Only data may be left out or null; kind, model and reset are required in each request, also
    // when reset is true.
    const std::optional<std::string> data = TRY(args.optional_text("data"));
    const std::string model = TRY(args.text("model"));
    const bool reset = TRY(args.flag("reset"));
    return from(auth::qv_texture(*auth_state(app), kind, data, model, reset));
}

Reply appearance(shell::App& app, const Args&) { return from(auth::qv_appearance(*auth_state(app))); }

// --- diagnostic report --------------------------------------------------------

// Tests may register their own game folder, network targets and clock.
diagnostics::DiagnosticsEnv diagnostics_env(shell::App& app) {
    // As with the pack inputs, the registered value is copied and a default one is used when
    // nothing is registered.
    auto configured = app.states().try_get<diagnostics::DiagnosticsEnv>();
    return configured ? *configured : diagnostics::DiagnosticsEnv{};
}

Reply report(shell::App& app, const Args& args) {
    auto auth = auth_state(app);
    auto manager = app.state<pack::PackManager>();
    // The parser receives the command name as well, so that its errors can name the command as
    // those of the plain getters do.
    const auto selection = TRY(args.value("selection", [&](const nlohmann::json& value) {
        return diagnostics::parse_diagnostics_selection(value, args.command());
    }));
    std::string comment = TRY(args.text("comment"));
    const diagnostics::DiagnosticsEnv env = diagnostics_env(app);
    const std::string path = TRY(diagnostics::qv_diagnostics(*auth, *manager, selection, std::move(comment), env,
                                                              app.runtime().blocking_pool()));
    // The path has to become a quoted JSON string, because the responder takes the reply as
    // finished JSON. A bare path would not be valid there.
    return json_text(path);
}

Reply show_report(shell::App& app, const Args& args) {
    const std::string path = TRY(args.text("path"));
    const diagnostics::DiagnosticsEnv env = diagnostics_env(app);
    // The function that shows the file is passed in, so the diagnostics code handles the path and
    // settings without depending on the file manager itself.
    return from(diagnostics::show_report_file(env.game_settings, path, [](const std::filesystem::path& file) {
        return platform::show_in_file_manager(file);
    }));
}

Reply server_status(shell::App& app, const Args&) {
    // Tests point the query at their own status service.
    auto configured = app.states().try_get<auth::StatusSettings>();
    const auth::StatusSettings settings = configured ? *configured : auth::StatusSettings::standard();
    // The query result goes straight to the serializer; this body has no error branch of its own.
    return auth::serialize_server_status(auth::query_server_status(settings));
}

std::vector<Command> build_table() {
    // The names are the contract with the page, so renaming one here breaks its callers. Sync
    // bodies run inside dispatch and hold up its caller until they finish, so commands that wait
    // for the network or for long work belong under Async.
    return {
        {"qv_boot", Kind::Async, boot},
        {"qv_configuration", Kind::Async, configuration},
        {"qv_profile", Kind::Async, profile},
        {"qv_lookup", Kind::Async, lookup},
        {"qv_public_appearance", Kind::Async, public_appearance},
        {"qv_invitation_preview", Kind::Async, invitation_preview},
        {"qv_auth", Kind::Async, sign_in},
        {"qv_logout", Kind::Async, sign_out},
        {"qv_initial_nickname", Kind::Async, choose_nickname},
        {"qv_nickname", Kind::Async, change_nickname},
        {"qv_password", Kind::Async, change_password},
        {"qv_model", Kind::Async, set_model},
        {"qv_texture", Kind::Async, set_texture},
        {"qv_appearance", Kind::Async, appearance},
        {"qv_server_status", Kind::Async, server_status},
        {"qv_pack_start", Kind::Async, pack_start},
        {"qv_pack_status", Kind::Sync, pack_status},
        {"qv_pack_cancel", Kind::Sync, pack_cancel},
        {"launch_minecraft", Kind::Async, launch_minecraft},
        {"qv_diagnostics", Kind::Async, report},
        {"qv_show_report", Kind::Sync, show_report},
        {"qv_window_ready", Kind::Sync, window_ready},
        {"qv_open_site", Kind::Sync, open_site},
        {"qv_open_social", Kind::Sync, open_social_link},
        {"start_drag", Kind::Sync, start_drag},
        {"minimize_window", Kind::Sync, minimize_window},
        {"toggle_maximize_window", Kind::Sync, toggle_maximize_window},
        {"close_window", Kind::Sync, close_window},
        {"open_game_folder", Kind::Sync, open_game_folder},
    };
}

void answer(shell::Responder& responder, Reply reply) {
    // A reply is already JSON text and is sent raw; encoding it again would turn an object into a
    // string.
    if (reply) responder.resolve_raw(std::move(*reply));
    else responder.reject(reply.error());
}

// Runs a body; an exception becomes a rejection so the request still gets its one answer.
void run_body(const Command& command, shell::App& app, const Args& args, shell::Responder& responder) {
    try {
        // The body is called inside the try block, so an exception thrown while it reads its
        // arguments is caught as well.
        answer(responder, command.body(app, args));
    } catch (const std::exception& e) {
        // The exception's text goes only to the log; the page gets a general message with the
        // command name.
        log::error(kTarget, std::string(command.name) + " failed: " + e.what());
        responder.reject("Команда " + std::string(command.name) + " завершилась с ошибкой");
    } catch (...) {
        // Catches thrown values not derived from std::exception. Without it one could leave a
        // runtime task with the request unanswered.
        log::error(kTarget, std::string(command.name) + " failed");
        responder.reject("Команда " + std::string(command.name) + " завершилась с ошибкой");
    }
}

}  // namespace

const std::vector<Command>& command_table() {
    // Built on first use, which C++ makes thread-safe for a local static, and constant afterwards.
    // Running tasks hold references to its elements, so the table must not be rebuilt or changed.
    static const std::vector<Command> table = build_table();
    return table;
}

bool dispatch_command(shell::App& app, shell::IpcRequest& request) { return dispatch(command_table(), app, request); }

bool dispatch(const std::vector<Command>& table, shell::App& app, shell::IpcRequest& request) {
    auto it = std::find_if(table.begin(), table.end(),
                           [&](const Command& c) { return c.name == request.command; });
    // False means the name is unknown and the request has not been answered. Its arguments are
    // still intact at this point, so the caller can handle it in another way.
    if (it == table.end()) return false;
    const Command& command = *it;
    // The arguments are moved out of the request, so from here on they must be read through args.
    Args args(std::move(request.args), request.command);
    if (command.kind == Kind::Sync) {
        run_body(command, app, args, *request.responder);
        return true;
    }
    // The task needs its own hold on the responder, because it can run after dispatch has returned
    // and the request is gone. The app and the command are captured by reference, so a table
    // passed in here must outlive its tasks.
    auto responder = request.responder;
    const bool spawned = app.runtime().spawn([&app, &command, args = std::move(args), responder] {
        run_body(command, app, args, *responder);
    });
    // If the runtime does not accept the task, the rejection is sent from here so the page is not
    // left waiting. The result is still true, since the command was known and has been answered.
    if (!spawned) responder->reject("Команда " + std::string(command.name) + " завершилась с ошибкой");
    return true;
}

}  // namespace qv::app
