// Showing a file over a private session bus on which a stand-in file manager
// owns org.freedesktop.FileManager1 and records what it is asked to show.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_opener.hpp"
#include "platform/opener.hpp"
#include "scratch.hpp"

namespace qv::platform {
namespace {

// The argument types must agree with the (as&s) format that on_call unpacks: an array of strings,
// then one string.
const char* kInterface =
    "<node><interface name='org.freedesktop.FileManager1'>"
    "<method name='ShowItems'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
    "</interface></node>";

// dbus-daemon on a private address, stopped at the end.
struct PrivateBus {
    std::string address;
    pid_t pid = 0;
    PrivateBus() {
        // With --fork the command returns once the daemon is up, so both lines can be read and the
        // pipe closed. If the program is absent nothing is printed, address stays empty and the
        // tests that need it skip.
        FILE* out = ::popen("dbus-daemon --session --fork --print-address=1 --print-pid=1 2>/dev/null", "r");
        if (!out) return;
        char line[512];
        if (std::fgets(line, sizeof line, out)) address = std::string(line).substr(0, std::string(line).find('\n'));
        if (std::fgets(line, sizeof line, out)) pid = static_cast<pid_t>(std::stol(line));
        ::pclose(out);
    }
    ~PrivateBus() {
        // pid stays 0 when none was read, and kill with 0 would signal the test's own process
        // group.
        if (pid > 0) ::kill(pid, SIGTERM);
    }
};

struct StandInFileManager {
    // Guards shown, which the loop thread fills and the test thread reads.
    std::mutex mutex;
    std::vector<std::string> shown;
    // A context of its own lets the loop thread serve calls while the test thread is blocked in
    // the code under test.
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    GDBusConnection* bus = nullptr;
    std::thread thread;

    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* args,
                        GDBusMethodInvocation* invocation, gpointer self) {
        auto* me = static_cast<StandInFileManager*>(self);
        if (g_strcmp0(method, "ShowItems") == 0) {
            GVariantIter* uris = nullptr;
            const gchar* startup = nullptr;
            // Unpacking as hands over an iterator that must be freed, while &s lends a pointer
            // into args that must not be.
            g_variant_get(args, "(as&s)", &uris, &startup);
            const gchar* uri = nullptr;
            std::lock_guard lock(me->mutex);
            while (g_variant_iter_next(uris, "&s", &uri)) me->shown.emplace_back(uri);
            g_variant_iter_free(uris);
        }
        // The empty reply tells the caller that the call succeeded; without it the caller would
        // wait until its timeout.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    bool start(const std::string& address) {
        // GDBus delivers method calls to the context that is the thread default at registration,
        // so this push has to come before the object is registered.
        g_main_context_push_thread_default(context);
        bus = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        bool ok = false;
        if (bus) {
            GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kInterface, nullptr);
            static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
            ok = g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", info->interfaces[0], &vtable,
                                                   this, nullptr, nullptr) > 0;
            g_dbus_node_info_unref(info);
            // The name is requested after the object is registered, so a caller that finds the
            // owner also finds the object.
            GVariant* reply = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.freedesktop.FileManager1", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
                2000, nullptr, nullptr);
            ok = ok && reply;
            if (reply) g_variant_unref(reply);
        }
        // The context is given up here first, because one thread at a time can own it and the new
        // thread is about to push it.
        g_main_context_pop_thread_default(context);
        thread = std::thread([this] {
            g_main_context_push_thread_default(context);
            g_main_loop_run(loop);
            g_main_context_pop_thread_default(context);
        });
        return ok;
    }

    std::vector<std::string> wait_shown() {
        // Polls for up to four seconds, 200 times 20 ms, and gives an empty list if no call came.
        for (int i = 0; i < 200; ++i) {
            {
                std::lock_guard lock(mutex);
                if (!shown.empty()) return shown;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::lock_guard lock(mutex);
        return shown;
    }

    ~StandInFileManager() {
        // The loop is stopped and its thread joined first, so no on_call can be running while the
        // connection, the context and the members go away.
        g_main_loop_quit(loop);
        if (thread.joinable()) thread.join();
        if (bus) {
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
        g_main_loop_unref(loop);
        g_main_context_unref(context);
    }
};

TEST(ShowInFileManager, AsksTheFileManagerOnTheSessionBusForTheFileItself) {
    PrivateBus bus;
    if (bus.address.empty()) GTEST_SKIP() << "dbus-daemon is not available";
    test::ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", bus.address);
    test::FakeOpener opener;
    StandInFileManager manager;
    ASSERT_TRUE(manager.start(bus.address));
    test::TempDir dir;
    // The space, percent and hash must be escaped in the URI, giving a%20b%25%23.zip; a raw hash
    // would begin a fragment.
    const auto file = dir.path() / "a b%#.zip";
    std::ofstream(file) << "x";
    ASSERT_TRUE(show_in_file_manager(file));
    gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
    EXPECT_EQ(manager.wait_shown(), std::vector<std::string>{uri});
    g_free(uri);
    // Gives a late opener time to show itself before the check that nothing was opened.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(opener.opened(0), "") << "the folder was opened as well";
}

TEST(ShowInFileManager, WithoutAFileManagerOnTheBusOpensTheFolder) {
    PrivateBus bus;
    if (bus.address.empty()) GTEST_SKIP() << "dbus-daemon is not available";
    test::ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", bus.address);
    test::FakeOpener opener;
    test::TempDir dir;
    // Nobody owns the file manager name on this bus, so the opener gets the parent folder. r.zip
    // itself is not created.
    ASSERT_TRUE(show_in_file_manager(dir.path() / "r.zip"));
    EXPECT_EQ(opener.opened(1), dir.path().string() + "\n");
}

// A session bus that takes connections and never says a word.
struct SilentBus {
    test::TempDir dir;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::string address;
    SilentBus() {
        sockaddr_un where{};
        where.sun_family = AF_UNIX;
        const std::string path = (dir.path() / "bus").string();
        // copy adds no terminator; the struct is zeroed and its last path byte left alone, so the
        // path still ends in a zero.
        path.copy(where.sun_path, sizeof where.sun_path - 1);
        // There is no accept: clients connect through the listen queue and then wait for an
        // answer. If a step fails, address stays empty and the test stops at its first assertion.
        if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0 && ::listen(fd, 16) == 0)
            address = "unix:path=" + path;
    }
    ~SilentBus() {
        if (fd >= 0) ::close(fd);
    }
};

TEST(ShowInFileManager, ABusThatNeverAnswersNeitherHoldsTheCallerNorTheFolder) {
    SilentBus bus;
    ASSERT_FALSE(bus.address.empty());
    test::ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", bus.address);
    test::FakeOpener opener;
    test::TempDir dir;
    // Asked from a thread of its own, so that a call that hangs fails the test
    // instead of stopping it.
    auto answered = std::make_shared<std::promise<bool>>();
    auto answer = answered->get_future();
    const auto file = dir.path() / "r.zip";
    // The detached thread may outlive the test, so it shares ownership of the promise and holds
    // its own copy of the path. The 300 ms given to the bus fit well inside the two seconds
    // allowed for the answer.
    std::thread([answered, file] { answered->set_value(show_in_file_manager(file, std::chrono::milliseconds(300)).ok()); })
        .detach();
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(2)), std::future_status::ready) << "the call waited for the bus";
    EXPECT_TRUE(answer.get());
    // Past its time limit the bus is left behind and the folder opens.
    EXPECT_EQ(opener.opened(1), dir.path().string() + "\n");
}

}  // namespace
}  // namespace qv::platform
