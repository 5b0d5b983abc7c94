#pragma once
// The session broker: a loopback HTTP endpoint that gives the game's sign-in
// agent signed launch tickets while the game runs. Every refusal is the same
// 403; the caller never learns why.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <sys/types.h>

#include "auth/auth_state.hpp"
#include "pack/game_settings.hpp"
#include "platform/paths.hpp"
#include "support/crypto.hpp"
#include "support/http_client.hpp"
#include "support/result.hpp"

namespace qv::launch {

inline constexpr std::size_t kBrokerReadPiece = 1024;
inline constexpr std::size_t kBrokerBufferLimit = 8192;
inline constexpr std::uint64_t kBrokerBodyLimit = 2048;
inline constexpr std::chrono::milliseconds kBrokerTimeLimit{10000};
inline constexpr std::size_t kBrokerConnections = 4;
// The account service's ticket reply holds one short id; anything larger is
// refused rather than buffered or handed on to the game.
inline constexpr std::uint64_t kTicketReplyLimit = 64 * 1024;
// The game's agent sends the id on in requests no larger than the broker's own.
inline constexpr std::size_t kTicketIdLimit = 2048;

struct BrokerContext {
    platform::UniqueFd listener;
    std::string broker_key;
    std::string account_uuid;
    pack::GameSettings settings;
    std::shared_ptr<const Ed25519KeyPair> keys;
    std::shared_ptr<auth::SessionSlot> session;
    std::shared_ptr<http::Client> client;
    // The wall clock of the session expiry check.
    std::function<std::uint64_t()> now_ms;
    // Tests shorten these.
    std::chrono::milliseconds time_limit = kBrokerTimeLimit;
    std::size_t connections = kBrokerConnections;
};

struct ProofReply {
    std::string signature;
    std::string ticket_id;
};

// The reply bytes: 200 with the ticket and signature, or the fixed 403.
std::string broker_reply(const std::optional<ProofReply>& reply);

// Reads and answers one request on a connected socket; nullopt refuses.
// Every wait ends at `deadline`, the session lock's and the ticket request's
// included, so the lock is never held past a refusal.
std::optional<ProofReply> handle_proof_request(int fd, const BrokerContext& context,
                                               std::chrono::steady_clock::time_point deadline);

// The running accept loop of one launch. Cancelling closes the listener;
// connections already being served finish on their own within the limit.
class BrokerTask {
public:
    BrokerTask() = default;
    ~BrokerTask() { cancel(); }
    BrokerTask(const BrokerTask&) = delete;
    BrokerTask& operator=(const BrokerTask&) = delete;
    BrokerTask(BrokerTask&&) = delete;
    BrokerTask& operator=(BrokerTask&&) = delete;

    // Starts the loop on its own thread.
    static Result<std::unique_ptr<BrokerTask>> start(BrokerContext context);
    void cancel() noexcept;
    bool running() const noexcept { return thread_.joinable(); }

private:
    std::thread thread_;
    platform::UniqueFd wake_;  // eventfd that ends the loop
};

// The user owning the other end of an accepted loopback TCP connection, as
// the kernel reports it for the peer's socket (sock_diag, else /proc/net).
// None when the peer's socket cannot be found.
std::optional<uid_t> loopback_peer_owner(int connection);

// A listener on 127.0.0.1 with a port the system picks; close-on-exec.
Result<platform::UniqueFd> open_loopback_listener();
// "127.0.0.1:<port>" of a bound socket.
Result<std::string> local_address(int listener);

}  // namespace qv::launch
