#pragma once
// A per-user store of small secrets, one entry per target name. The desktop
// keeps them in the Secret Service (the login keyring); tests use memory.
// There is deliberately no store that keeps secrets in a plain file.
//
// Nothing in here logs, and no status carries a secret.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::platform {

enum class StoreStatus {
    ok,
    not_found,  // no entry under that target name
    failed,     // the store refused, or did not answer in time
    unavailable,  // no session bus, or nothing on it provides the store
};

// Bytes of a secret; wiped when destroyed or reassigned.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::span<const std::uint8_t> bytes);
    explicit SecretBytes(std::string_view bytes);
    ~SecretBytes();
    SecretBytes(SecretBytes&& other) noexcept;
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;

    std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }
    std::string_view view() const noexcept { return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()}; }
    std::size_t size() const noexcept { return bytes_.size(); }
    bool empty() const noexcept { return bytes_.empty(); }
    // Overwrites the bytes with zeros (a write the compiler keeps) and drops them.
    void wipe() noexcept;

private:
    std::vector<std::uint8_t> bytes_;
};

struct CredentialRead {
    StoreStatus status = StoreStatus::failed;
    // The stored bytes exactly as stored, any length; only set with `ok`.
    SecretBytes secret;
};

class CredentialStore {
public:
    virtual ~CredentialStore() = default;

    // Blocking calls. Callers serialise them (the session lock); the
    // implementations are safe to call from any thread all the same.
    virtual CredentialRead read(std::string_view target) = 0;
    // Creates the entry or replaces the whole entry of that name.
    virtual StoreStatus write(std::string_view target, std::span<const std::uint8_t> secret) = 0;
    // `not_found` when there was nothing to remove.
    virtual StoreStatus remove(std::string_view target) = 0;
};

// The desktop's Secret Service through libsecret: one item in the default
// collection per target name, schema "com.quorvale.launcher.Credential" with
// the string attribute "target". Connecting happens on the first call, so
// creating it never fails; a missing bus or service makes calls fail. A
// saved item in a locked keyring is unlocked through the desktop's prompt;
// one that stays locked reads as `failed`, never as `not_found`. The caller
// waits at most `limit` (prompt included), and a call that has not ended by
// then counts as failed; an open prompt is left to the player, never
// cancelled, and the store's next call fails within its own limit while it
// is still open.
inline constexpr std::chrono::milliseconds kSecretServiceLimit{60000};
std::shared_ptr<CredentialStore> make_secret_service_store(std::chrono::milliseconds limit = kSecretServiceLimit);

// Entries in memory, with switches that make each operation fail, for tests.
class MemoryCredentialStore final : public CredentialStore {
public:
    CredentialRead read(std::string_view target) override;
    StoreStatus write(std::string_view target, std::span<const std::uint8_t> secret) override;
    StoreStatus remove(std::string_view target) override;

    // Puts raw bytes in place as if written from outside the launcher.
    void plant(std::string_view target, std::string_view bytes);
    // The stored bytes, when there is an entry.
    std::optional<std::string> peek(std::string_view target) const;
    std::size_t size() const;

    void fail_reads(bool on);
    void fail_writes(bool on);
    void fail_removes(bool on);

    struct Calls {
        std::size_t reads = 0;
        std::size_t writes = 0;
        std::size_t removes = 0;
    };
    Calls calls() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, SecretBytes, std::less<>> entries_;
    bool fail_reads_ = false;
    bool fail_writes_ = false;
    bool fail_removes_ = false;
    Calls calls_;
};

}  // namespace qv::platform
