#include "platform/opener.hpp"

#include <gio/gio.h>

#include <memory>

#include "platform/process.hpp"

namespace qv::platform {
namespace {

constexpr const char* kFileManager = "org.freedesktop.FileManager1";
constexpr int kBusTimeoutMs = 1500;

struct Unref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct VariantUnref {
    void operator()(GVariant* value) const { g_variant_unref(value); }
};

// Whether a bus method that answers a list or a flag names the file manager.
bool bus_knows(GDBusConnection* bus, const char* method, GVariant* args) {
    GError* error = nullptr;
    std::unique_ptr<GVariant, VariantUnref> reply(g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, args, nullptr,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, kBusTimeoutMs, nullptr, &error));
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

bool ask_file_manager(const std::filesystem::path& file) {
    // A private connection: the shared one would end the whole process if the
    // bus went away, and it is closed again right after the call.
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!address) {
        g_clear_error(&error);
        return false;
    }
    std::unique_ptr<GDBusConnection, Unref> bus(g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error));
    g_free(address);
    if (!bus) {
        g_clear_error(&error);
        return false;
    }
    if (!bus_knows(bus.get(), "NameHasOwner", g_variant_new("(s)", kFileManager)) &&
        !bus_knows(bus.get(), "ListActivatableNames", nullptr)) {
        return false;
    }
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
    g_dbus_connection_call(bus.get(), kFileManager, "/org/freedesktop/FileManager1", kFileManager, "ShowItems",
                           g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr,
                           nullptr);
    const bool sent = g_dbus_connection_flush_sync(bus.get(), nullptr, nullptr) == TRUE;
    g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
    return sent;
}

}  // namespace

Result<void> open_with_desktop(const std::string& target) { return spawn_detached({"xdg-open", target}); }

Result<void> show_in_file_manager(const std::filesystem::path& file) {
    if (ask_file_manager(file)) return ok();
    return open_with_desktop(file.parent_path().string());
}

}  // namespace qv::platform
