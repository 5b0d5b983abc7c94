// What the game's side sends the session broker: raw bytes on a connection,
// answered for a live, signed-in session with the ticket route of a loopback
// stand-in. A request is answered with a ticket only when it is a proof
// request carrying the launch's key, the account service is never asked for
// anything else, the session lock is free again after every answer, and the
// reply is framed with its body's exact length.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "auth/auth_state.hpp"
#include "fake_http_server.hpp"
#include "fuzz_support.hpp"
#include "launch_watch/broker.hpp"
#include "support/base64.hpp"

namespace {

using namespace std::chrono_literals;

// The seeds carry this key and these values.
constexpr std::string_view kKey = "5e1f0c2a9b7d4e6f8a3c1b0d2e4f6a8c0b1d3e5f7a9c2b4d6e8f0a1c3e5b7d9f";
constexpr std::string_view kUuid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
constexpr std::string_view kServerId = "quorvale-embercrest";
constexpr std::uint64_t kNow = 1750000000000;

struct Stage {
    qv::test::FakeHttpServer service;
    qv::launch::BrokerContext context;
    std::atomic<std::size_t> tickets{0};
};

Stage& stage() {
    static Stage* made = [] {
        auto* s = new Stage();
        s->service.route("POST", "/api/launcher/v1/launch/tickets", [s](const qv::test::RecordedRequest&) {
            s->tickets.fetch_add(1);
            return qv::test::Reply::json(200, {{"ticketId", "fuzz-ticket"}});
        });
        auto& c = s->context;
        c.broker_key = std::string(kKey);
        c.account_uuid = std::string(kUuid);
        c.settings.server_id = std::string(kServerId);
        c.settings.auth_base = s->service.base_url();
        auto keys = qv::Ed25519KeyPair::generate();
        if (!keys) std::abort();
        c.keys = std::make_shared<const qv::Ed25519KeyPair>(std::move(*keys));
        c.session = std::make_shared<qv::auth::SessionSlot>();
        qv::auth::Session session;
        session.accessToken = "fuzz-access-token";
        session.expiresAt = kNow + 3600000;
        session.profile.uuid = std::string(kUuid);
        c.session->session = session;
        qv::http::Options options;
        options.total_timeout = 3s;
        auto client = qv::http::Client::create(options);
        if (!client) std::abort();
        c.client = *client;
        c.now_ms = [] { return kNow; };
        return s;
    }();
    return *made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // More than the broker ever buffers, and within what the socket holds.
    if (size > 32768) return 0;
    Stage& s = stage();
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
    qv::platform::UniqueFd ours(pair[0]);
    qv::platform::UniqueFd broker_end(pair[1]);
    ::fcntl(broker_end.get(), F_SETFL, O_NONBLOCK);
    std::size_t sent = 0;
    while (sent < size) {
        const ssize_t n = ::send(ours.get(), data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0) std::abort();
        sent += static_cast<std::size_t>(n);
    }
    // The stream ends here: a short body is refused at once, not at the limit.
    ::shutdown(ours.get(), SHUT_WR);

    const std::size_t tickets_before = s.tickets.load();
    const auto reply =
        qv::launch::handle_proof_request(broker_end.get(), s.context, std::chrono::steady_clock::now() + 10s);

    QV_FUZZ_CHECK(s.context.session->mutex.try_lock());
    s.context.session->mutex.unlock();

    const std::string_view bytes = qv::fuzz::text_of(data, size);
    if (reply) {
        QV_FUZZ_CHECK(bytes.starts_with("POST /proof HTTP/1.1\r\n"));
        QV_FUZZ_CHECK(bytes.find("Bearer " + std::string(kKey)) != std::string_view::npos);
        QV_FUZZ_CHECK(reply->ticket_id == "fuzz-ticket");
        QV_FUZZ_CHECK(reply->signature.size() == 88);
        const auto signature = qv::base64_decode_strict(reply->signature);
        QV_FUZZ_CHECK(signature && signature->size() == 64);
        QV_FUZZ_CHECK(s.tickets.load() == tickets_before + 1);
    } else {
        QV_FUZZ_CHECK(s.tickets.load() == tickets_before);
    }

    const std::string wire = qv::launch::broker_reply(reply);
    const std::size_t split = wire.find("\r\n\r\n");
    QV_FUZZ_CHECK(split != std::string::npos);
    const std::string body = wire.substr(split + 4);
    QV_FUZZ_CHECK(wire.find("Content-Length: " + std::to_string(body.size()) + "\r\n") < split);
    QV_FUZZ_CHECK(nlohmann::json::accept(body));
    return 0;
}
