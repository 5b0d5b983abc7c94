/*
 * Keeps sign-in secrets in buffers that are zeroed before they are given up, and stores them
 * through libsecret or in a map in memory. Each SecretServiceStore operation checks the name,
 * copies its inputs and passes a blocking libsecret routine to limited(), which runs it on a
 * separate thread and waits up to a deadline. A call that misses the deadline is remembered in
 * outstanding_, and the next one has to wait for it. MemoryCredentialStore does the same
 * operations under one mutex, with call counters and switches that force failures.
 */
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

// A moved-from container is only promised to be valid, so it is emptied explicitly.
SecretBytes::SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }

// The old bytes are zeroed before the buffer is replaced; the assignment alone would free them
// with the secret still inside. The self check keeps an object from wiping itself.
SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
        wipe();
        bytes_ = std::move(other.bytes_);
        other.bytes_.clear();
    }
    return *this;
}

// explicit_bzero is not optimised away, as a plain memset before a release may be. It has to come
// before clear(), which sets the size to zero and would leave nothing to overwrite.
void SecretBytes::wipe() noexcept {
    if (!bytes_.empty()) explicit_bzero(bytes_.data(), bytes_.size());
    bytes_.clear();
}

// ---- Secret Service ------------------------------------------------------

namespace {

// The schema name and the target attribute are what a lookup matches on: changing either makes
// items saved earlier impossible to find. The label is only for display.
constexpr const char* kSchemaName = "com.quorvale.launcher.Credential";
constexpr const char* kTargetAttribute = "target";
constexpr const char* kItemLabel = "Quorvale sign-in";
constexpr const char* kContentType = "application/octet-stream";

// Built once, on first use, and valid until the program ends, so calls that outlive their caller
// can still use it. The zeroed remainder of `attributes` marks the end of the list.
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
// Drops the list's reference to each item as well as the list nodes.
struct ItemListFree {
    void operator()(GList* items) const { g_list_free_full(items, g_object_unref); }
};

// The end of one Secret Service call, which may outlive its caller.
struct CallEnd {
    // Guards `ended` and, in Call, `result`.
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false;

    // Returns at once if the call has already ended, even when the deadline has passed; false
    // means it is still running.
    bool wait_until(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex);
        return changed.wait_until(lock, deadline, [&] { return ended; });
    }
};

// The result stays empty until the worker stores it. The untyped base lets outstanding_ refer to a
// call of any result type.
template <class T>
struct Call : CallEnd {
    std::optional<T> result;
};

class SecretServiceStore final : public CredentialStore {
public:
    explicit SecretServiceStore(std::chrono::milliseconds limit) : limit_(limit) {}

    CredentialRead read(std::string_view target) override {
        std::string name(target);
        if (!usable(name)) return {};
        // The closure owns its copy of the name, because the thread may go on after the caller's
        // view is gone.
        return limited(CredentialRead{}, [name = std::move(name)] { return read_now(name); });
    }

    // The secret is copied into a SecretBytes inside the closure, so the worker's copy is wiped
    // when the closure is destroyed, however late the call ends.
    StoreStatus write(std::string_view target, std::span<const std::uint8_t> secret) override {
        std::string name(target);
        if (!usable(name)) return StoreStatus::failed;
        return limited(StoreStatus::failed,
                       [name = std::move(name), bytes = SecretBytes(secret)] { return write_now(name, bytes); });
    }

    StoreStatus remove(std::string_view target) override {
        std::string name(target);
        if (!usable(name)) return StoreStatus::failed;
        return limited(StoreStatus::failed, [name = std::move(name)] { return remove_now(name); });
    }

private:
    // Runs one call on its own thread and waits at most the limit for it, so
    // that a prompt nobody answers, or a service that does not reply, never
    // keeps the caller (who holds the session lock) longer. The call is never
    // cancelled: cancelling one whose unlock prompt is open makes the keyring
    // daemon abort, and every other program loses its unlocked keyring. Past
    // the limit the caller gets `fallback`; the call goes on until the prompt
    // is answered or dismissed, and its result is dropped. Until it has ended
    // the next call waits for it, within its own limit, and then fails
    // without starting: calls never overlap and prompts never pile up.
    template <class T, class Body>
    T limited(T fallback, Body body) {
        // Set before the lock, so time spent queueing counts. With a limit of 5 s, a call at 0 s
        // may hold the lock until 5 s; one that arrives at 1 s then has only until 6 s to wait for
        // it and do its own work.
        const auto deadline = std::chrono::steady_clock::now() + limit_;
        std::lock_guard order(order_);
        if (outstanding_) {
            if (!outstanding_->wait_until(deadline)) return fallback;
            outstanding_.reset();
        }
        // Shared by the caller and the worker, so it lives until the later of the two lets go.
        auto call = std::make_shared<Call<T>>();
        std::thread worker;
        try {
            worker = std::thread([call, body = std::move(body)]() mutable {
                // Runs without the mutex; otherwise the waiting caller could not wake at its
                // deadline.
                T result = body();
                {
                    std::lock_guard lock(call->mutex);
                    // Stored under the same lock as `ended`, so whoever sees `ended` also finds
                    // the result.
                    call->result = std::move(result);
                    call->ended = true;
                }
                call->changed.notify_all();
            });
        } catch (const std::system_error&) {
            // The thread could not be started: nothing is running, and nothing is left
            // outstanding.
            return fallback;
        }
        if (!call->wait_until(deadline)) {
            // Destroying a thread that is still joinable would terminate the program. If the call
            // ends just after the wait gave up, the next call finds it ended and goes straight on.
            worker.detach();
            outstanding_ = call;
            return fallback;
        }
        // The worker has already stored its result, so this wait is short, and the result can be
        // read without the lock.
        worker.join();
        return std::move(*call->result);
    }

    static CredentialRead read_now(const std::string& name) {
        auto attributes = attributes_for(name);
        GError* raw_error = nullptr;
        // No service at all is reported as unavailable, apart from the failures further down.
        std::unique_ptr<SecretService, ObjectFree> service(
            secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw_error));
        std::unique_ptr<GError, ErrorFree> error(raw_error);
        if (error || !service) return {StoreStatus::unavailable, {}};
        // Locked items are found too and unlocked through the desktop's
        // prompt: a saved sign-in in a locked keyring is not "nothing saved".
        raw_error = nullptr;
        // Without SECRET_SEARCH_ALL the search returns at most one item, so the head of the list
        // is the only one to look at.
        std::unique_ptr<GList, ItemListFree> items(secret_service_search_sync(
            service.get(), credential_schema(), attributes.get(),
            static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr,
            &raw_error));
        error.reset(raw_error);
        // A failed search returns the default result; only an empty list without an error means
        // that nothing is saved.
        if (error) return {};
        if (!items) return {StoreStatus::not_found, {}};
        auto* item = static_cast<SecretItem*>(items->data);
        // Still locked after the unlock request, for instance because the prompt was dismissed:
        // the item exists, so this is not not_found.
        if (secret_item_get_locked(item)) return {};
        std::unique_ptr<SecretValue, ValueFree> value(secret_item_get_secret(item));
        if (!value) return {};
        gsize length = 0;
        const gchar* data = secret_value_get(value.get(), &length);
        CredentialRead result{StoreStatus::ok, {}};
        // An empty stored secret is still a successful read, with no bytes. The length is passed
        // on, so zero bytes inside the secret survive.
        if (data != nullptr && length > 0) {
            result.secret = SecretBytes(std::string_view(data, length));
        }
        return result;  // the SecretValue clears its own memory when released
    }

    // Whether anything on the session bus provides the Secret Service; the
    // calls below use the connection this leaves behind.
    static bool service_answers() {
        GError* raw_error = nullptr;
        std::unique_ptr<SecretService, ObjectFree> service(
            secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw_error));
        std::unique_ptr<GError, ErrorFree> error(raw_error);
        return !error && service;
    }

    // Asks for the service first, so that its absence comes back as unavailable and not as a
    // failed write. An item with the same target is updated in place.
    static StoreStatus write_now(const std::string& name, const SecretBytes& secret) {
        if (!service_answers()) return StoreStatus::unavailable;
        auto attributes = attributes_for(name);
        // libsecret copies the bytes into its own non-swappable memory.
        std::unique_ptr<SecretValue, ValueFree> value(
            secret_value_new(reinterpret_cast<const gchar*>(secret.bytes().data()),
                             static_cast<gssize>(secret.size()), kContentType));
        if (!value) return StoreStatus::failed;
        GError* raw_error = nullptr;
        const gboolean stored =
            secret_password_storev_binary_sync(credential_schema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                               kItemLabel, value.get(), nullptr, &raw_error);
        std::unique_ptr<GError, ErrorFree> error(raw_error);
        return stored && !error ? StoreStatus::ok : StoreStatus::failed;
    }

    static StoreStatus remove_now(const std::string& name) {
        if (!service_answers()) return StoreStatus::unavailable;
        auto attributes = attributes_for(name);
        GError* raw_error = nullptr;
        const gboolean removed =
            secret_password_clearv_sync(credential_schema(), attributes.get(), nullptr, &raw_error);
        std::unique_ptr<GError, ErrorFree> error(raw_error);
        if (error) return StoreStatus::failed;
        // False without an error means that no item matched.
        return removed ? StoreStatus::ok : StoreStatus::not_found;
    }

    // Attribute values travel as D-Bus strings: UTF-8 without NUL bytes.
    static bool usable(const std::string& name) {
        return !name.empty() && name.find('\0') == std::string::npos &&
               g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr);
    }

    // Borrows the characters of `name`, which must stay alive and unchanged as long as the table
    // is used.
    static std::unique_ptr<GHashTable, HashTableFree> attributes_for(const std::string& name) {
        std::unique_ptr<GHashTable, HashTableFree> table(g_hash_table_new(g_str_hash, g_str_equal));
        // Neither key nor value is owned by the table; both outlive the call.
        g_hash_table_insert(table.get(), const_cast<gchar*>(kTargetAttribute), const_cast<gchar*>(name.c_str()));
        return table;
    }

    std::chrono::milliseconds limit_;
    // Held for the whole of limited(), so it both keeps calls in sequence and guards outstanding_.
    std::mutex order_;
    // Null unless the latest call started ran past its limit. That call's closure refers to no
    // member of the store, so it can finish even after the store is gone.
    std::shared_ptr<CallEnd> outstanding_;
};

}  // namespace

// Does not contact the service; the first operation does.
std::shared_ptr<CredentialStore> make_secret_service_store(std::chrono::milliseconds limit) {
    return std::make_shared<SecretServiceStore>(limit);
}

// ---- Memory --------------------------------------------------------------

CredentialRead MemoryCredentialStore::read(std::string_view target) {
    std::lock_guard lock(mutex_);
    // Counted before the failure switch is looked at, so forced failures are included in calls().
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
    // Replaces an existing entry, whose old bytes are wiped by the move assignment.
    entries_.insert_or_assign(std::string(target), SecretBytes(secret));
    return StoreStatus::ok;
}

StoreStatus MemoryCredentialStore::remove(std::string_view target) {
    std::lock_guard lock(mutex_);
    ++calls_.removes;
    // Comes before the lookup, so with the switch on even an absent target reports failed and not
    // not_found.
    if (fail_removes_) return StoreStatus::failed;
    const auto it = entries_.find(target);
    if (it == entries_.end()) return StoreStatus::not_found;
    entries_.erase(it);
    return StoreStatus::ok;
}

// Puts an entry in directly: it is not counted as a write and ignores fail_writes_.
void MemoryCredentialStore::plant(std::string_view target, std::string_view bytes) {
    std::lock_guard lock(mutex_);
    entries_.insert_or_assign(std::string(target), SecretBytes(bytes));
}

// Looks at an entry without counting a read and regardless of fail_reads_; nullopt means absent,
// while an empty string is an entry without bytes.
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

// Stays in force until it is switched off again; the entries themselves are not touched.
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

// Returns a copy taken under the lock, so the counters belong to one moment.
MemoryCredentialStore::Calls MemoryCredentialStore::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

}  // namespace qv::platform
