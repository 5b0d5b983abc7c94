// The Secret Service store against a real keyring. It runs only inside the
// private D-Bus session that run_with_keyring.sh sets up, never against the
// keyring of whoever runs the tests.
#include <gtest/gtest.h>

#include <libsecret/secret.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "auth/saved_login.hpp"
#include "platform/credential_store.hpp"
#include "scratch.hpp"

namespace {

using qv::platform::StoreStatus;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

class SecretServiceStore : public ::testing::Test {
protected:
    void SetUp() override {
        const char* keyring = std::getenv("QV_TEST_KEYRING");
        if (keyring == nullptr) GTEST_SKIP() << "runs only under run_with_keyring.sh";
        if (std::string(keyring) != "running") GTEST_SKIP() << "gnome-keyring-daemon could not start";
        // Leftovers of an earlier run in the same keyring do not count.
        store->remove(kTarget);
        store->remove(kOther);
    }

    const std::string kTarget = qv::auth::saved_login_target("https://id.quorvale.net");
    const std::string kOther = qv::auth::saved_login_target("https://staging.quorvale.net");
    std::shared_ptr<qv::platform::CredentialStore> store = qv::platform::make_secret_service_store();
};

TEST_F(SecretServiceStore, WritesReplacesReadsAndRemovesOneItemPerTarget) {
    EXPECT_EQ(store->read(kTarget).status, StoreStatus::not_found);
    EXPECT_EQ(store->remove(kTarget), StoreStatus::not_found);

    ASSERT_EQ(store->write(kTarget, bytes_of("first-token-0000")), StoreStatus::ok);
    ASSERT_EQ(store->write(kTarget, bytes_of("second-token-000")), StoreStatus::ok);
    ASSERT_EQ(store->write(kOther, bytes_of("other-token-0000")), StoreStatus::ok);

    auto read = store->read(kTarget);
    ASSERT_EQ(read.status, StoreStatus::ok);
    EXPECT_EQ(read.secret.view(), "second-token-000");

    // One removal leaves nothing behind under that name, and the other name alone.
    EXPECT_EQ(store->remove(kTarget), StoreStatus::ok);
    EXPECT_EQ(store->read(kTarget).status, StoreStatus::not_found);
    EXPECT_EQ(store->read(kOther).secret.view(), "other-token-0000");
    EXPECT_EQ(store->remove(kOther), StoreStatus::ok);
}

TEST_F(SecretServiceStore, KeepsArbitraryBytes) {
    const std::string raw("\xff\x00\x01token\n", 9);
    ASSERT_EQ(store->write(kTarget, bytes_of(raw)), StoreStatus::ok);
    auto read = store->read(kTarget);
    ASSERT_EQ(read.status, StoreStatus::ok);
    EXPECT_EQ(read.secret.view(), raw);
    EXPECT_EQ(store->remove(kTarget), StoreStatus::ok);
}

TEST_F(SecretServiceStore, CarriesTheSavedSignIn) {
    const std::string token = "Rt_" + std::string(40, 'x') + "-9";
    ASSERT_TRUE(qv::auth::write_saved_login(*store, kTarget, token).ok());
    auto read = qv::auth::read_saved_login(*store, kTarget);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read.value(), token);

    // A value changed from outside into something unusable is removed by the next read.
    ASSERT_EQ(store->write(kTarget, bytes_of("not a token")), StoreStatus::ok);
    auto unusable = qv::auth::read_saved_login(*store, kTarget);
    ASSERT_TRUE(unusable.ok()) << unusable.error();
    EXPECT_EQ(unusable.value(), std::nullopt);
    EXPECT_EQ(store->read(kTarget).status, StoreStatus::not_found);

    ASSERT_TRUE(qv::auth::delete_saved_login(*store, kTarget).ok());
}

// Locks the default collection as a screen lock or the keyring's own menu would.
bool lock_default_collection() {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (service == nullptr) {
        g_clear_error(&error);
        return false;
    }
    SecretCollection* collection =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    bool locked = false;
    if (collection != nullptr) {
        GList* objects = g_list_append(nullptr, collection);
        locked = secret_service_lock_sync(service, objects, nullptr, nullptr, &error) == 1;
        g_list_free(objects);
        g_object_unref(collection);
    }
    g_clear_error(&error);
    g_object_unref(service);
    return locked;
}

// The process that owns the Secret Service name on the session bus, 0 when
// none does.
unsigned secret_service_owner() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        g_clear_error(&error);
        return 0;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixProcessID",
        g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        &error);
    unsigned pid = 0;
    if (reply != nullptr) {
        g_variant_get(reply, "(u)", &pid);
        g_variant_unref(reply);
    }
    g_clear_error(&error);
    g_object_unref(bus);
    return pid;
}

// Nobody answers the unlock prompt here. A read fails within its limit, and
// giving up leaves the prompt open: cancelling it would make the keyring
// daemon abort under every other program that uses it. While the prompt stays
// open, later calls fail within their own limit and open no more.
TEST_F(SecretServiceStore, LockedKeyringIsAReadFailureWithinTheLimit) {
    ASSERT_EQ(store->write(kTarget, bytes_of("Rt_saved-before-the-lock")), StoreStatus::ok);
    const unsigned daemon = secret_service_owner();
    ASSERT_NE(daemon, 0u);
    ASSERT_TRUE(lock_default_collection());

    const auto limit = std::chrono::milliseconds(3000);
    auto limited = qv::platform::make_secret_service_store(limit);
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(limited->read(kTarget).status, StoreStatus::failed);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, limit + std::chrono::seconds(5));

    const auto again = std::chrono::steady_clock::now();
    auto saved = qv::auth::read_saved_login(*limited, kTarget);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), qv::auth::kSavedLoginReadFailedText);
    EXPECT_EQ(limited->write(kOther, bytes_of("Rt_written-while-locked")), StoreStatus::failed);
    EXPECT_LT(std::chrono::steady_clock::now() - again, 2 * limit + std::chrono::seconds(5));

    // A daemon that died would have been started again under a new process.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(secret_service_owner(), daemon);
    EXPECT_EQ(::kill(static_cast<pid_t>(daemon), 0), 0);
}

// Without a session bus nothing can keep the sign-in: each text says what a
// Linux player has to set up.
TEST(NoKeyring, EveryCallFailsAndSaysWhatToSetUp) {
    qv::test::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qv-no-bus");
    auto store = qv::platform::make_secret_service_store(std::chrono::milliseconds(10000));
    const std::string target = qv::auth::saved_login_target("https://id.quorvale.net");
    EXPECT_EQ(store->read(target).status, StoreStatus::unavailable);
    EXPECT_EQ(store->write(target, bytes_of("Rt_0123456789abcdef")), StoreStatus::unavailable);
    EXPECT_EQ(store->remove(target), StoreStatus::unavailable);

    const std::string hint(qv::auth::kNoKeyringHint);
    EXPECT_EQ(qv::auth::read_saved_login(*store, target).error(),
              "Не удалось прочитать сохранённый вход из связки ключей." + hint);
    EXPECT_EQ(qv::auth::write_saved_login(*store, target, "Rt_0123456789abcdef").error(),
              "Не удалось сохранить вход в связке ключей." + hint);
    EXPECT_EQ(qv::auth::delete_saved_login(*store, target).error(),
              "Не удалось удалить сохранённый вход из связки ключей." + hint);
    EXPECT_EQ(hint, " Установите и разблокируйте связку ключей рабочего стола, например GNOME Keyring или KWallet.");
}

}  // namespace
