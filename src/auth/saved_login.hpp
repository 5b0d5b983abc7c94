#pragma once
// The saved sign-in: the session's refresh token, and nothing else, kept in
// the user's credential store under a name derived from the account service's
// address, so that the next start signs in by itself.
//
// Every operation is a blocking store call made while the caller holds the
// session lock. Nothing here logs, and no message contains the token. When
// no keyring answers at all, each failure text says what to set up.
#include <optional>
#include <string>
#include <string_view>

#include "auth/auth_state.hpp"
#include "platform/credential_store.hpp"
#include "support/result.hpp"

namespace qv::auth {

inline constexpr std::string_view kSavedLoginPrefix = "Quorvale/launcher/session/v1/";
inline constexpr std::size_t kRefreshTokenMin = 16;
inline constexpr std::size_t kRefreshTokenMax = 1024;

inline constexpr std::string_view kSavedLoginReadFailedText = "Не удалось прочитать сохранённый вход из связки ключей.";
inline constexpr std::string_view kSavedLoginDeleteFailedText = "Не удалось удалить сохранённый вход из связки ключей.";
inline constexpr std::string_view kSavedLoginBadTokenText = "Некорректный ключ сохранения входа.";
inline constexpr std::string_view kSavedLoginWriteFailedText = "Не удалось сохранить вход в связке ключей.";
// Follows each of the three texts above when no keyring answers at all.
inline constexpr std::string_view kNoKeyringHint =
    " Установите и разблокируйте связку ключей рабочего стола, например GNOME Keyring или KWallet.";

// The prefix followed by the lower-case hexadecimal SHA-256 of the scope's
// UTF-8 bytes: 93 characters.
std::string hash_login_scope(std::string_view scope);
// The target name for an account service: the scope is "production|" and
// the base address (scheme and host, no trailing slash).
std::string saved_login_target(std::string_view base_address);
std::string saved_login_target(const AuthState& state);

// 16 to 1024 characters from A-Z, a-z, 0-9, "-" and "_".
bool is_valid_refresh_token(std::string_view token);

// nullopt when nothing usable is saved. A stored value that breaks the token
// rule is deleted and reads as nothing saved.
Result<std::optional<std::string>> read_saved_login(platform::CredentialStore& store, std::string_view target);
// Replaces the entry with the token. The copy handed to the store is wiped
// right after the call; the caller's string is left alone.
Result<void> write_saved_login(platform::CredentialStore& store, std::string_view target, std::string_view token);
// A missing entry counts as deleted.
Result<void> delete_saved_login(platform::CredentialStore& store, std::string_view target);

}  // namespace qv::auth
