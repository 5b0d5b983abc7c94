// The Secret Service store against a real keyring. It runs only inside the
// private D-Bus session that run_with_keyring.sh sets up, never against the
// keyring of whoever runs the tests.
#include <gtest/gtest.h>

#include <libsecret/secret.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "auth/saved_login.hpp"
#include "platform/credential_store.hpp"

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

TEST_F(SecretServiceStore, LockedKeyringIsAReadFailureWithinTheLimit) {
    ASSERT_EQ(store->write(kTarget, bytes_of("Rt_saved-before-the-lock")), StoreStatus::ok);
    ASSERT_TRUE(lock_default_collection());

    // Nobody answers the unlock prompt here: the read fails, and never waits past its limit.
    const auto limit = std::chrono::milliseconds(3000);
    auto limited = qv::platform::make_secret_service_store(limit);
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(limited->read(kTarget).status, StoreStatus::failed);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, limit + std::chrono::seconds(5));

    auto saved = qv::auth::read_saved_login(*limited, kTarget);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), qv::auth::kSavedLoginReadFailedText);
}

}  // namespace
