/*
 * Runs the saved-login functions against an in-memory credential store and checks both the result
 * they return and what is left in the store. A target string derived from a server origin is the
 * key, and the write, read and delete functions take the store and that key as arguments. The
 * tests go around those functions where needed: plant puts a raw value in place, peek looks at it,
 * the fail switches make store operations fail, and the call counters show whether the store was
 * reached. Stores are local to a test or to one loop pass, so no entry carries over between cases.
 */
#include "auth/saved_login.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/credential_store.hpp"

namespace {

using qv::platform::MemoryCredentialStore;

const std::string kTarget = qv::auth::saved_login_target("https://id.quorvale.net");
const std::string kReadFailed(qv::auth::kSavedLoginReadFailedText);
const std::string kDeleteFailed(qv::auth::kSavedLoginDeleteFailedText);
const std::string kBadToken(qv::auth::kSavedLoginBadTokenText);
const std::string kWriteFailed(qv::auth::kSavedLoginWriteFailedText);

// Repeats one allowed character, so a case built from this alone can fail the token rule only by
// its length.
std::string token_of(std::size_t length, char c = 'a') { return std::string(length, c); }

TEST(SavedLoginTarget, IsThePrefixAndTheScopeDigest) {
    // sha256("production|https://id.quorvale.net"), computed outside the program.
    EXPECT_EQ(kTarget, "Quorvale/launcher/session/v1/04b95e3cef5a5cc342dc237da6747869df6b4b35419757cb04b9196850d923ae");
    // The prefix is 29 characters and a SHA-256 digest in hex is 64, which gives 93.
    EXPECT_EQ(kTarget.size(), 93u);
    // The hash function takes the whole scope string, while saved_login_target takes just the
    // origin and puts the "production|" part in front itself.
    EXPECT_EQ(qv::auth::hash_login_scope("production|https://id.quorvale.net"), kTarget);

    EXPECT_EQ(qv::auth::saved_login_target("https://id.quorvale.net"), kTarget);
    // The origin is hashed as spelled, with no normalising. One changed letter or a trailing slash
    // gives another key, so a login saved under one spelling is not found under the other.
    EXPECT_NE(qv::auth::saved_login_target("https://id.quorvale.nes"), kTarget);
    EXPECT_NE(qv::auth::saved_login_target("https://id.quorvale.net/"), kTarget);
    EXPECT_EQ(qv::auth::saved_login_target("http://127.0.0.1:18741"),
              "Quorvale/launcher/session/v1/a8728f31befa1bafc9a83f44f2e4f44ede808154c58f6e05d4fcabb22f023ebd");
}

TEST(SavedLogin, WritesExactlyTheTokenBytesAndReadsThemBack) {
    MemoryCredentialStore store;
    // Eight characters covering both ends of each allowed range plus the two punctuation marks,
    // then eight more: 16 in total, the shortest length accepted.
    const std::string token = "AZaz09-_" + token_of(8, 'Q');
    ASSERT_TRUE(qv::auth::write_saved_login(store, kTarget, token).ok());
    EXPECT_EQ(store.peek(kTarget), token);  // single bytes, no terminator, nothing else

    auto read = qv::auth::read_saved_login(store, kTarget);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read.value(), token);

    // A second write replaces the one entry.
    ASSERT_TRUE(qv::auth::write_saved_login(store, kTarget, token_of(20, 'b')).ok());
    EXPECT_EQ(store.size(), 1u);
    EXPECT_EQ(qv::auth::read_saved_login(store, kTarget).value(), token_of(20, 'b'));
}

TEST(SavedLogin, TokenRuleOnWrite) {
    struct Case {
        const char* what;
        std::string token;
        bool ok;
    };
    // Cases with a forbidden character keep a permitted length, so only the character can cause
    // the refusal: 15 letters plus a full stop make 16. The NUL case is built with an explicit
    // count because a plain literal would end at the NUL.
    const std::vector<Case> cases = {
        {"15 characters", token_of(15), false},
        {"16 characters", token_of(16), true},
        {"1024 characters", token_of(1024, 'Z'), true},
        {"1025 characters", token_of(1025), false},
        {"empty", "", false},
        {"full stop", token_of(15) + ".", false},
        {"plus sign", token_of(15) + "+", false},
        {"slash", token_of(15) + "/", false},
        {"equals sign", token_of(16) + "=", false},
        {"space", token_of(8) + " " + token_of(8), false},
        {"non-ASCII letter", token_of(16) + "ж", false},
        {"NUL", token_of(8) + std::string(1, '\0') + token_of(8), false},
        {"URL-safe alphabet", "ABCxyz0189-_-_-_", true},
    };
    for (const auto& c : cases) {
        MemoryCredentialStore store;
        store.plant(kTarget, "previous-token-0000");
        auto written = qv::auth::write_saved_login(store, kTarget, c.token);
        EXPECT_EQ(written.ok(), c.ok) << c.what;
        // The validator on its own must agree with the write, or a caller checking first would get
        // a different answer.
        EXPECT_EQ(qv::auth::is_valid_refresh_token(c.token), c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(store.peek(kTarget), c.token) << c.what;
        } else {
            EXPECT_EQ(written.error(), kBadToken) << c.what;
            EXPECT_EQ(store.peek(kTarget), "previous-token-0000") << c.what << ": entry left alone";
            // The token is checked before the store is touched. Zero here also shows that plant is
            // not counted as a write.
            EXPECT_EQ(store.calls().writes, 0u) << c.what;
        }
    }
}

TEST(SavedLogin, UnusableStoredValuesAreDeletedAndReadAsAbsent) {
    struct Case {
        const char* what;
        std::string stored;
    };
    // These values bypass the check on write, as if something else had stored them. The UTF-16
    // case passes its length of 16 explicitly, since the literal would otherwise stop after "a".
    // At 16 bytes its length is acceptable, so the NUL bytes are what make it unusable.
    const std::vector<Case> cases = {
        {"empty blob", ""},
        {"longer than 1024 bytes", token_of(1025)},
        {"not UTF-8", std::string("\xff\xfe\xfd") + token_of(16)},
        {"UTF-16 text of a token", std::string("a\0b\0c\0d\0e\0f\0g\0h\0", 16)},
        {"forbidden character", token_of(16) + "."},
        {"shorter than 16", token_of(15)},
        {"trailing terminator", token_of(16) + std::string(1, '\0')},
    };
    for (const auto& c : cases) {
        MemoryCredentialStore store;
        store.plant(kTarget, c.stored);
        auto read = qv::auth::read_saved_login(store, kTarget);
        ASSERT_TRUE(read.ok()) << c.what << ": " << read.error();
        // An unusable value is a successful read holding no token, the same result as for a
        // missing entry, so callers need no separate branch for it.
        EXPECT_EQ(read.value(), std::nullopt) << c.what;
        EXPECT_EQ(store.peek(kTarget), std::nullopt) << c.what << ": entry deleted";

        // When the deletion fails, the read reports the deletion's text.
        MemoryCredentialStore stuck;
        // A second store is needed because the read above has already deleted the entry from the
        // first.
        stuck.plant(kTarget, c.stored);
        stuck.fail_removes(true);
        auto failed = qv::auth::read_saved_login(stuck, kTarget);
        ASSERT_FALSE(failed.ok()) << c.what;
        EXPECT_EQ(failed.error(), kDeleteFailed) << c.what;
        EXPECT_EQ(stuck.peek(kTarget), c.stored) << c.what;
    }

    // The limits themselves are usable.
    for (std::size_t length : {16u, 1024u}) {
        MemoryCredentialStore store;
        store.plant(kTarget, token_of(length));
        EXPECT_EQ(qv::auth::read_saved_login(store, kTarget).value(), token_of(length));
        // A usable value must survive being read; deletion is only for values that break the token
        // rule.
        EXPECT_EQ(store.calls().removes, 0u);
    }
}

TEST(SavedLogin, MissingEntryIsAbsentForReadAndDeletedForDelete) {
    MemoryCredentialStore store;
    auto read = qv::auth::read_saved_login(store, kTarget);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read.value(), std::nullopt);
    // With no entry there is nothing to clean up, so the read must not attempt a removal.
    EXPECT_EQ(store.calls().removes, 0u);

    // Deleting is repeatable: an entry that is already gone counts as success.
    EXPECT_TRUE(qv::auth::delete_saved_login(store, kTarget).ok());
    store.plant(kTarget, token_of(16));
    EXPECT_TRUE(qv::auth::delete_saved_login(store, kTarget).ok());
    EXPECT_EQ(store.peek(kTarget), std::nullopt);
}

TEST(SavedLogin, StoreFailuresGiveTheirTexts) {
    MemoryCredentialStore store;
    store.plant(kTarget, token_of(16));

    store.fail_reads(true);
    auto read = qv::auth::read_saved_login(store, kTarget);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error(), kReadFailed);
    // Each switch is turned off before the next operation, so every error text comes from the one
    // failure under test.
    store.fail_reads(false);

    store.fail_writes(true);
    // One character longer than the planted token, so the peek below would reveal a write that got
    // through despite the failure.
    auto written = qv::auth::write_saved_login(store, kTarget, token_of(17));
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), kWriteFailed);
    store.fail_writes(false);

    store.fail_removes(true);
    auto deleted = qv::auth::delete_saved_login(store, kTarget);
    ASSERT_FALSE(deleted.ok());
    EXPECT_EQ(deleted.error(), kDeleteFailed);

    EXPECT_EQ(store.peek(kTarget), token_of(16));
    for (const std::string& text : {kReadFailed, kWriteFailed, kDeleteFailed}) {
        // Error texts may be shown or logged, so they must not carry the token. Searching for 16
        // letters also covers the 17-letter token, which contains them.
        EXPECT_EQ(text.find(token_of(16)), std::string::npos);
    }
}

TEST(SavedLogin, TargetsAreSeparateEntries) {
    MemoryCredentialStore store;
    const std::string other = qv::auth::saved_login_target("https://staging.quorvale.net");
    // Different fill letters make a mix-up between the two entries visible in the value read back.
    ASSERT_TRUE(qv::auth::write_saved_login(store, kTarget, token_of(16, 'a')).ok());
    ASSERT_TRUE(qv::auth::write_saved_login(store, other, token_of(16, 'b')).ok());
    ASSERT_TRUE(qv::auth::delete_saved_login(store, other).ok());
    EXPECT_EQ(qv::auth::read_saved_login(store, kTarget).value(), token_of(16, 'a'));
    EXPECT_EQ(qv::auth::read_saved_login(store, other).value(), std::nullopt);
}

}  // namespace
