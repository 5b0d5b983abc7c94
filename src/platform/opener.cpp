#include "platform/opener.hpp"

#include <gio/gio.h>

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/process.hpp"

namespace qv::platform {
namespace {

constexpr const char* kFileManager = "org.freedesktop.FileManager1";
constexpr int kBusTimeoutMs = 1500;
constexpr const char* kDesktopOpener = "xdg-open";

struct Unref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct VariantUnref {
    void operator()(GVariant* value) const { g_variant_unref(value); }
};

// Whether a bus method that answers a list or a flag names the file manager.
bool bus_knows(GDBusConnection* bus, const char* method, GVariant* args, GCancellable* cancellable) {
    GError* error = nullptr;
    std::unique_ptr<GVariant, VariantUnref> reply(g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, args, nullptr,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, kBusTimeoutMs, cancellable, &error));
    if (!reply) {
        g_clear_error(&error);
        return false;
    }
    if (g_variant_is_of_type(reply.get(), G_VARIANT_TYPE("(b)"))) {
        gboolean owned = FALSE;
        g_variant_get(reply.get(), "(b)", &owned);
        return owned;
    }
    if (g_variant_is_of_type(reply.get(), G_VARIANT_TYPE("(as)"))) {
        GVariantIter* names = nullptr;
        g_variant_get(reply.get(), "(as)", &names);
        const gchar* name = nullptr;
        bool found = false;
        while (g_variant_iter_next(names, "&s", &name))
            if (g_strcmp0(name, kFileManager) == 0) found = true;
        g_variant_iter_free(names);
        return found;
    }
    return false;
}

struct CancellableUnref {
    void operator()(GCancellable* object) const { g_object_unref(object); }
};

// The bus connection, made and used by the asking thread only.
std::unique_ptr<GDBusConnection, Unref> connect_session_bus(const std::optional<std::string>& known_address,
                                                             GCancellable* cancellable) {
    GError* error = nullptr;
    std::string address;
    if (known_address) {
        address = *known_address;
    } else {
        gchar* found = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, cancellable, &error);
        if (!found) {
            g_clear_error(&error);
            return nullptr;
        }
        address = found;
        g_free(found);
    }
    // A private connection: the shared one would end the whole process if the
    // bus went away, and it is closed again right after the call.
    std::unique_ptr<GDBusConnection, Unref> bus(g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancellable, &error));
    g_clear_error(&error);
    return bus;
}

bool send_show_items(GDBusConnection* bus, const std::filesystem::path& file, GCancellable* cancellable) {
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(file.c_str(), nullptr, &error);
    if (!uri) {
        g_clear_error(&error);
        return false;
    }
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&uris, "s", uri);
    g_free(uri);
    // No callback: the call goes out as "no reply expected" and nothing waits.
    g_dbus_connection_call(bus, kFileManager, "/org/freedesktop/FileManager1", kFileManager, "ShowItems",
                           g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr,
                           nullptr);
    return g_dbus_connection_flush_sync(bus, cancellable, nullptr) == TRUE;
}

// One request to show a file, shared by the thread that talks to the bus and
// the one that waits for it with a time limit.
struct ShowRequest {
    enum class State { asking, file_manager, no_file_manager, given_up };
    std::mutex mutex;
    std::condition_variable changed;
    State state = State::asking;
    std::unique_ptr<GCancellable, CancellableUnref> cancellable{g_cancellable_new()};

    // Moves on from `asking` only; false when the request was given up.
    bool settle(State next) {
        {
            std::lock_guard lock(mutex);
            if (state != State::asking) return false;
            state = next;
        }
        changed.notify_all();
        return true;
    }
};

void ask_file_manager(const std::shared_ptr<ShowRequest>& request, const std::filesystem::path& file,
                      const std::optional<std::string>& address) {
    GCancellable* cancellable = request->cancellable.get();
    auto bus = connect_session_bus(address, cancellable);
    const bool owned = bus && (bus_knows(bus.get(), "NameHasOwner", g_variant_new("(s)", kFileManager), cancellable) ||
                               bus_knows(bus.get(), "ListActivatableNames", nullptr, cancellable));
    if (!owned) {
        request->settle(ShowRequest::State::no_file_manager);
    } else if (request->settle(ShowRequest::State::file_manager)) {
        // Ours to finish now: the waiting side no longer opens the folder.
        if (!send_show_items(bus.get(), file, cancellable)) (void)open_with_desktop(file.parent_path().string());
    }
    if (bus) g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
}

// The path of `program` through PATH, when an executable file of that name is there.
bool on_search_path(const char* program) {
    gchar* found = g_find_program_in_path(program);
    const bool there = found != nullptr;
    g_free(found);
    return there;
}

}  // namespace

Result<void> open_with_desktop(const std::string& target) { return spawn_detached({std::string(kDesktopOpener), target}); }

Result<void> show_in_file_manager(const std::filesystem::path& file, std::chrono::milliseconds limit) {
    // The fallback must be there to start; everything else happens later.
    if (!on_search_path(kDesktopOpener)) return fail(std::string(kDesktopOpener) + " was not found");
    std::optional<std::string> address;
    if (const char* value = std::getenv("DBUS_SESSION_BUS_ADDRESS"); value != nullptr && *value != '\0')
        address = value;
    try {
        std::thread([file, address, limit] {
            auto request = std::make_shared<ShowRequest>();
            std::thread([request, file, address] { ask_file_manager(request, file, address); }).detach();
            std::unique_lock lock(request->mutex);
            const bool settled = request->changed.wait_for(
                lock, limit, [&] { return request->state != ShowRequest::State::asking; });
            if (settled && request->state == ShowRequest::State::file_manager) return;
            // A bus that does not answer in time is left behind; the folder opens instead.
            request->state = ShowRequest::State::given_up;
            lock.unlock();
            g_cancellable_cancel(request->cancellable.get());
            (void)open_with_desktop(file.parent_path().string());
        }).detach();
    } catch (const std::system_error& error) {
        return fail(error.what());
    }
    return ok();
}

}  // namespace qv::platform
