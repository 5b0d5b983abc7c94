/*
 * Keeps one refresh token in the credential store under a name hashed from the service's base
 * address. Reading and writing apply the same token rule, so a value that breaks it is neither
 * stored nor handed out. Store statuses become user-facing texts in store_failure.
 */
#include "auth/saved_login.hpp"

#include <string.h>

#include <cstdint>
#include <vector>

#include "support/crypto.hpp"
#include "support/json_strict.hpp"

namespace qv::auth {
namespace {

// Part of the hashed scope: changing it changes the target name, and entries saved before would no
// longer be found.
constexpr std::string_view kScopePrefix = "production|";

bool token_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The failure text, with what to do when there is no keyring at all.
std::string store_failure(std::string_view text, platform::StoreStatus status) {
    std::string out(text);
    // The hint begins with its own space, so it is appended directly.
    if (status == platform::StoreStatus::unavailable) out += kNoKeyringHint;
    return out;
}

}  // namespace

// The length is fixed: 29 characters of prefix plus 64 hexadecimal digits for the 32-byte digest
// make 93.
std::string hash_login_scope(std::string_view scope) {
    const Sha256Digest digest = sha256(scope);
    return std::string(kSavedLoginPrefix) + to_hex_lower(digest);
}

std::string saved_login_target(std::string_view base_address) {
    std::string scope(kScopePrefix);
    scope += base_address;
    return hash_login_scope(scope);
}

std::string saved_login_target(const AuthState& state) { return saved_login_target(state.base_address()); }

bool is_valid_refresh_token(std::string_view token) {
    if (token.size() < kRefreshTokenMin || token.size() > kRefreshTokenMax) return false;
    for (char c : token) {
        if (!token_char(c)) return false;
    }
    return true;
}

Result<std::optional<std::string>> read_saved_login(platform::CredentialStore& store, std::string_view target) {
    platform::CredentialRead stored = store.read(target);
    switch (stored.status) {
        case platform::StoreStatus::not_found:
            return std::optional<std::string>();
        case platform::StoreStatus::failed:
        case platform::StoreStatus::unavailable:
            return fail(store_failure(kSavedLoginReadFailedText, stored.status));
        case platform::StoreStatus::ok:
            break;
    }
    // Only a value of 1 to 1024 bytes is looked at; anything else is unusable.
    const std::size_t size = stored.secret.size();
    // An empty or oversized value becomes an empty view, which then fails the 16-character minimum
    // and takes the deletion path below.
    const std::string_view bytes = size >= 1 && size <= kRefreshTokenMax ? stored.secret.view() : std::string_view();
    if (is_valid_utf8(bytes) && is_valid_refresh_token(bytes)) return std::optional<std::string>(std::string(bytes));
    // From here on `bytes` must not be used, as it points into the wiped secret.
    stored.secret.wipe();

    // If the unusable entry cannot be deleted, the read itself fails instead of reporting nothing
    // saved.
    TRY(delete_saved_login(store, target));
    return std::optional<std::string>();
}

Result<void> write_saved_login(platform::CredentialStore& store, std::string_view target, std::string_view token) {
    if (!is_valid_refresh_token(token)) return fail(std::string(kSavedLoginBadTokenText));

    std::vector<std::uint8_t> buffer(token.begin(), token.end());
    const platform::StoreStatus status = store.write(target, buffer);
    // Wiped before the status is checked, so a failed write clears the copy too, and before
    // clear(), which would set the size to 0. Unlike memset, explicit_bzero is not optimised away.
    explicit_bzero(buffer.data(), buffer.size());
    buffer.clear();
    buffer.shrink_to_fit();

    if (status != platform::StoreStatus::ok) return fail(store_failure(kSavedLoginWriteFailedText, status));
    return ok();
}

Result<void> delete_saved_login(platform::CredentialStore& store, std::string_view target) {
    const platform::StoreStatus status = store.remove(target);
    if (status == platform::StoreStatus::failed || status == platform::StoreStatus::unavailable)
        return fail(store_failure(kSavedLoginDeleteFailedText, status));
    return ok();
}

}  // namespace qv::auth
