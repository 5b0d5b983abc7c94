#include "platform/credential_store.hpp"

#include <libsecret/secret.h>
#include <string.h>

#include <condition_variable>
#include <optional>
#include <system_error>
#include <mutex>
#include <thread>
#include <utility>

namespace qv::platform {

// ---- SecretBytes ---------------------------------------------------------

SecretBytes::SecretBytes(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}

SecretBytes::SecretBytes(std::string_view bytes)
    : bytes_(reinterpret_cast<const std::uint8_t*>(bytes.data()),
             reinterpret_cast<const std::uint8_t*>(bytes.data()) + bytes.size()) {}

SecretBytes::~SecretBytes() { wipe(); }

SecretBytes::SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
        wipe();
        bytes_ = std::move(other.bytes_);
        other.bytes_.clear();
    }
    return *this;
}

void SecretBytes::wipe() noexcept {
    if (!bytes_.empty()) explicit_bzero(bytes_.data(), bytes_.size());
    bytes_.clear();
}

// ---- Secret Service ------------------------------------------------------

namespace {

constexpr const char* kSchemaName = "com.quorvale.launcher.Credential";
constexpr const char* kTargetAttribute = "target";
constexpr const char* kItemLabel = "Quorvale sign-in";
constexpr const char* kContentType = "application/octet-stream";

const SecretSchema* credential_schema() {
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = kSchemaName;
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0].name = kTargetAttribute;
        s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        return s;
    }();
    return &schema;
}

struct HashTableFree {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
struct ValueFree {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
struct ObjectFree {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct ItemListFree {
    void operator()(GList* items) const { g_list_free_full(items, g_object_unref); }
};

// How long a cancelled call gets to wind down before it is left behind.
constexpr std::chrono::milliseconds kCancelGrace{1000};

// Runs one Secret Service call on its own thread and waits at most `limit`
// for it, so that a prompt nobody answers, or a service that does not reply,
// never blocks the caller (who holds the session lock) for longer. Past the
// limit the call is cancelled; one that still does not end is left to finish
// alone (libsecret does not always honour a cancelled prompt) and the caller
// gets `fallback`. `call` owns everything it uses.
template <class T, class Call>
T limited(std::chrono::milliseconds limit, T fallback, Call call) {
    struct Shared {
        std::mutex mutex;
        std::condition_variable finished;
        std::optional<T> result;
        std::unique_ptr<GCancellable, ObjectFree> cancellable{g_cancellable_new()};
    };
    auto shared = std::make_shared<Shared>();
    std::thread worker;
    try {
        worker = std::thread([shared, call = std::move(call)]() mutable {
            T result = call(shared->cancellable.get());
            std::lock_guard lock(shared->mutex);
            shared->result = std::move(result);
            shared->finished.notify_all();
        });
    } catch (const std::system_error&) {
        return fallback;
    }
    std::unique_lock lock(shared->mutex);
    auto ended = [&] { return shared->result.has_value(); };
    bool done = shared->finished.wait_for(lock, limit, ended);
    if (!done) {
        g_cancellable_cancel(shared->cancellable.get());
        done = shared->finished.wait_for(lock, kCancelGrace, ended);
    }
    if (!done) {
        lock.unlock();
        worker.detach();
        return fallback;
    }
    T result = std::move(*shared->result);
    lock.unlock();
    worker.join();
    return result;
}

class SecretServiceStore final : public CredentialStore {
public:
    explicit SecretServiceStore(std::chrono::milliseconds limit) : limit_(limit) {}

    CredentialRead read(std::string_view target) override {
        std::string name(target);
        if (!usable(name)) return {};
        return limited(limit_, CredentialRead{},
                       [name = std::move(name)](GCancellable* cancellable) { return read_now(name, cancellable); });
    }

    StoreStatus write(std::string_view target, std::span<const std::uint8_t> secret) override {
        std::string name(target);
        if (!usable(name)) return StoreStatus::failed;
        return limited(limit_, StoreStatus::failed,
                       [name = std::move(name), bytes = SecretBytes(secret)](GCancellable* cancellable) {
                           return write_now(name, bytes, cancellable);
                       });
    }

    StoreStatus remove(std::string_view target) override {
        std::string name(target);
        if (!usable(name)) return StoreStatus::failed;
        return limited(limit_, StoreStatus::failed,
                       [name = std::move(name)](GCancellable* cancellable) { return remove_now(name, cancellable); });
    }

private:
    static CredentialRead read_now(const std::string& name, GCancellable* cancellable) {
        auto attributes = attributes_for(name);
        GError* raw_error = nullptr;
        std::unique_ptr<SecretService, ObjectFree> service(
            secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancellable, &raw_error));
        std::unique_ptr<GError, ErrorFree> error(raw_error);
        if (error || !service) return {};
        // Locked items are found too and unlocked through the desktop's
        // prompt: a saved sign-in in a locked keyring is not "nothing saved".
        raw_error = nullptr;
        std::unique_ptr<GList, ItemListFree> items(secret_service_search_sync(
            service.get(), credential_schema(), attributes.get(),
            static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), cancellable,
            &raw_error));
        error.reset(raw_error);
        if (error) return {};
        if (!items) return {StoreStatus::not_found, {}};
        auto* item = static_cast<SecretItem*>(items->data);
        if (secret_item_get_locked(item)) return {};
        std::unique_ptr<SecretValue, ValueFree> value(secret_item_get_secret(item));
        if (!value) return {};
        gsize length = 0;
        const gchar* data = secret_value_get(value.get(), &length);
        CredentialRead result{StoreStatus::ok, {}};
        if (data != nullptr && length > 0) {
            result.secret = SecretBytes(std::string_view(data, length));
        }
        return result;  // the SecretValue clears its own memory when released
    }

    static StoreStatus write_now(const std::string& name, const SecretBytes& secret, GCancellable* cancellable) {
        auto attributes = attributes_for(name);
        // libsecret copies the bytes into its own non-swappable memory.
        std::unique_ptr<SecretValue, ValueFree> value(
            secret_value_new(reinterpret_cast<const gchar*>(secret.bytes().data()),
                             static_cast<gssize>(secret.size()), kContentType));
        if (!value) return StoreStatus::failed;
        GError* raw_error = nullptr;
        const gboolean stored =
            secret_password_storev_binary_sync(credential_schema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                               kItemLabel, value.get(), cancellable, &raw_error);
        std::unique_ptr<GError, ErrorFree> error(raw_error);
        return stored && !error ? StoreStatus::ok : StoreStatus::failed;
    }

    static StoreStatus remove_now(const std::string& name, GCancellable* cancellable) {
        auto attributes = attributes_for(name);
        GError* raw_error = nullptr;
        const gboolean removed =
            secret_password_clearv_sync(credential_schema(), attributes.get(), cancellable, &raw_error);
        std::unique_ptr<GError, ErrorFree> error(raw_error);
        if (error) return StoreStatus::failed;
        return removed ? StoreStatus::ok : StoreStatus::not_found;
    }

    // Attribute values travel as D-Bus strings: UTF-8 without NUL bytes.
    static bool usable(const std::string& name) {
        return !name.empty() && name.find('\0') == std::string::npos &&
               g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr);
    }

    static std::unique_ptr<GHashTable, HashTableFree> attributes_for(const std::string& name) {
        std::unique_ptr<GHashTable, HashTableFree> table(g_hash_table_new(g_str_hash, g_str_equal));
        // Neither key nor value is owned by the table; both outlive the call.
        g_hash_table_insert(table.get(), const_cast<gchar*>(kTargetAttribute), const_cast<gchar*>(name.c_str()));
        return table;
    }

    std::chrono::milliseconds limit_;
};

}  // namespace

std::shared_ptr<CredentialStore> make_secret_service_store(std::chrono::milliseconds limit) {
    return std::make_shared<SecretServiceStore>(limit);
}

// ---- Memory --------------------------------------------------------------

CredentialRead MemoryCredentialStore::read(std::string_view target) {
    std::lock_guard lock(mutex_);
    ++calls_.reads;
    if (fail_reads_) return {};
    const auto it = entries_.find(target);
    if (it == entries_.end()) return {StoreStatus::not_found, {}};
    return {StoreStatus::ok, SecretBytes(it->second.bytes())};
}

StoreStatus MemoryCredentialStore::write(std::string_view target, std::span<const std::uint8_t> secret) {
    std::lock_guard lock(mutex_);
    ++calls_.writes;
    if (fail_writes_) return StoreStatus::failed;
    entries_.insert_or_assign(std::string(target), SecretBytes(secret));
    return StoreStatus::ok;
}

StoreStatus MemoryCredentialStore::remove(std::string_view target) {
    std::lock_guard lock(mutex_);
    ++calls_.removes;
    if (fail_removes_) return StoreStatus::failed;
    const auto it = entries_.find(target);
    if (it == entries_.end()) return StoreStatus::not_found;
    entries_.erase(it);
    return StoreStatus::ok;
}

void MemoryCredentialStore::plant(std::string_view target, std::string_view bytes) {
    std::lock_guard lock(mutex_);
    entries_.insert_or_assign(std::string(target), SecretBytes(bytes));
}

std::optional<std::string> MemoryCredentialStore::peek(std::string_view target) const {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(target);
    if (it == entries_.end()) return std::nullopt;
    return std::string(it->second.view());
}

std::size_t MemoryCredentialStore::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

void MemoryCredentialStore::fail_reads(bool on) {
    std::lock_guard lock(mutex_);
    fail_reads_ = on;
}

void MemoryCredentialStore::fail_writes(bool on) {
    std::lock_guard lock(mutex_);
    fail_writes_ = on;
}

void MemoryCredentialStore::fail_removes(bool on) {
    std::lock_guard lock(mutex_);
    fail_removes_ = on;
}

MemoryCredentialStore::Calls MemoryCredentialStore::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

}  // namespace qv::platform
