/*
 * Lets one process per identifier and folder hold a file lock, and has later starts pass it their
 * arguments and working folder over a Unix socket. start() tries the lock: the holder opens the
 * socket and a listener thread, while a later start sends a length-prefixed JSON message and waits
 * for a one-byte answer, retrying until it is answered, gets the lock itself or runs out of time.
 * The listener keeps each message as pending until set_handover() has given a callback, which then
 * runs on the listener's thread. The lock, not the socket file, decides who is primary.
 */
#include "shell/single_instance.hpp"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "support/file_io.hpp"
#include "support/json_strict.hpp"

namespace qv::shell {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// A connected peer gets this long per write, and this long for its whole
// message, before it is dropped: a peer that trickles bytes must not hold
// the listener from the next start.
constexpr std::chrono::milliseconds kPeerTimeout{2000};
constexpr std::chrono::milliseconds kRetryPause{50};
constexpr char kAck = 'k';

std::string errno_text(int err) { return std::generic_category().message(err); }

using Fd = qv::UniqueFd;

// The identifier becomes part of two file names: a slash would lead out of the folder, and a zero
// byte would cut the path short in the system calls.
bool valid_identifier(std::string_view id) {
    if (id.empty() || id == "." || id == ".." || id.size() > 64) return false;
    for (char c : id) {
        if (c == '/' || c == '\0') return false;
    }
    return true;
}

qv::Result<void> ensure_private_folder(const std::filesystem::path& folder) {
    struct stat st {};
    // lstat rather than stat, so that a link is seen as a link and refused below instead of being
    // followed.
    if (::lstat(folder.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            return qv::fail("the instance folder " + folder.string() + " cannot be read: " + errno_text(errno));
        }
        // Two first starts may both find the folder absent. The one that loses the race gets
        // EEXIST and goes on to check what is there now, like any existing folder.
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
            return qv::fail("the instance folder " + folder.string() + " cannot be created: " + errno_text(errno));
        }
        if (::lstat(folder.c_str(), &st) != 0) {
            return qv::fail("the instance folder " + folder.string() + " cannot be read: " + errno_text(errno));
        }
    }
    if (S_ISLNK(st.st_mode)) return qv::fail("the instance folder " + folder.string() + " is a link");
    if (!S_ISDIR(st.st_mode)) return qv::fail("the instance folder " + folder.string() + " is not a folder");
    if (st.st_uid != ::geteuid()) {
        return qv::fail("the instance folder " + folder.string() + " belongs to another user");
    }
    // Any group or other bit refuses the folder: 0700 passes, while 0750 leaves 050 under the mask
    // and fails.
    if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return qv::fail("the instance folder " + folder.string() + " is open to other users (mode " + mode + ")");
    }
    return qv::ok();
}

void set_timeouts(int fd, std::chrono::milliseconds limit) {
    // A zero time means "no limit" to these socket options, so a deadline already passed becomes 1
    // ms instead of an endless wait. Otherwise 1500 ms splits into 1 s and 500000 us.
    if (limit < std::chrono::milliseconds{1}) limit = std::chrono::milliseconds{1};
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a peer that has
        // gone away into an error return; without it SIGPIPE could end the process.
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool recv_all(int fd, char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::recv(fd, data, size, 0);
        if (n < 0 && errno == EINTR) continue;
        // 0 means the peer closed before all bytes came. An expired receive timeout arrives as a
        // negative result and also ends the read.
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Reads exactly `size` bytes unless the deadline passes first.
bool recv_all_before(int fd, char* data, std::size_t size, Clock::time_point deadline) {
    while (size > 0) {
        // Recomputed on every round, so many small pieces cannot stretch the total time. Rounding
        // up keeps 0.4 ms as 1 ms; rounding down would give up early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd pfd{fd, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        // MSG_DONTWAIT keeps a readiness report that proves false from blocking here for the
        // socket's own timeout; the loop goes back to poll with the time still left.
        const ssize_t n = ::recv(fd, data, size, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Arguments and folder names on Linux may hold bytes that are not UTF-8. They are replaced in the
// output, where the default error handling would throw.
std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// {"argv":[...],"cwd":"..."}; trailing arguments are dropped if the whole would
// pass the size bound (the primary only needs to know that a start happened).
std::string encode_handover(const std::vector<std::string>& argv, const std::string& cwd) {
    json body = {{"argv", argv}, {"cwd", cwd}};
    std::string text = dump(body);
    if (text.size() <= kMaxHandoverBytes) return text;

    std::string cwd_text = dump(json(cwd));
    if (cwd_text.size() + 64 > kMaxHandoverBytes) cwd_text = "\"\"";
    // The 32 bytes cover the fixed part of the message, {"argv":[],"cwd":}, which takes 18.
    std::size_t used = cwd_text.size() + 32;
    json kept = json::array();
    for (const auto& arg : argv) {
        // Measured as written, with quotes, escapes and a comma: the argument a b counts 5 + 1 = 6
        // bytes. The loop stops at the first one that does not fit, so what is kept is an unbroken
        // beginning of the command line.
        const std::size_t size = dump(json(arg)).size() + 1;
        if (used + size > kMaxHandoverBytes) break;
        used += size;
        kept.push_back(arg);
    }
    return dump(json{{"argv", std::move(kept)}, {"cwd", json::parse(cwd_text)}});
}

struct Handed {
    std::vector<std::string> argv;
    std::string cwd;
};

std::optional<Handed> decode_handover(const std::string& text) {
    auto parsed = qv::parse_json_strict(text, {.max_bytes = kMaxHandoverBytes});
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const json& body = *parsed;
    const auto argv = body.find("argv");
    const auto cwd = body.find("cwd");
    if (argv == body.end() || !argv->is_array() || cwd == body.end() || !cwd->is_string()) return std::nullopt;
    Handed out;
    out.argv.reserve(argv->size());
    for (const auto& item : *argv) {
        // One item of another type refuses the whole message. serve_one() then closes the
        // connection without an answer, and the sender counts the attempt as failed.
        if (!item.is_string()) return std::nullopt;
        out.argv.push_back(item.get<std::string>());
    }
    out.cwd = cwd->get<std::string>();
    return out;
}

bool fill_address(const std::filesystem::path& path, sockaddr_un& addr) {
    const std::string& text = path.native();
    // The terminating zero must fit as well: with Linux's 108-byte field, a path of 107 bytes
    // passes and one of 108 does not.
    if (text.size() >= sizeof addr.sun_path) return false;
    addr = {};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
    return true;
}

bool try_lock(int fd) {
    int rc;
    do {
        // The kernel drops this lock when the holder's last descriptor for it closes, also when
        // the process is killed, so a lock file left on disk blocks nobody. LOCK_NB returns at
        // once when another process holds it.
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

// One attempt to hand over to the primary; true once it acknowledged.
bool hand_over(const sockaddr_un& addr, const std::string& body, Clock::time_point deadline) {
    Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock.valid()) return false;
    // The send timeout also limits connect, which can wait while the primary's queue of
    // connections is full.
    set_timeouts(sock.get(), std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    int rc;
    do {
        rc = ::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return false;

    const auto size = static_cast<std::uint32_t>(body.size());
    // Highest byte first, as serve_one() reads it: a body of 300 bytes is announced as 0, 0, 1,
    // 44.
    const char prefix[4] = {static_cast<char>(size >> 24), static_cast<char>(size >> 16),
                            static_cast<char>(size >> 8), static_cast<char>(size)};
    if (!send_all(sock.get(), prefix, sizeof prefix) || !send_all(sock.get(), body.data(), body.size())) return false;
    char ack = 0;
    // A connection can succeed and take data while it still waits in the listen queue, so only the
    // answer byte proves that the primary has read the message.
    return recv_all(sock.get(), &ack, 1) && ack == kAck;
}

}  // namespace

std::filesystem::path default_instance_folder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // A relative value is ignored, since it would name a different folder for each working
    // directory and the starts would not meet. The fallback carries the user id, so users do not
    // share a folder.
    if (runtime != nullptr && runtime[0] == '/') return std::filesystem::path(runtime) / "quorvale";
    return "/tmp/quorvale-" + std::to_string(::geteuid());
}

// The listener thread works on this object through a plain pointer, so it must stay at one address
// and outlive the thread; the destructor of SingleInstance joins before anything is released.
struct SingleInstance::Impl {
    std::filesystem::path folder;
    std::filesystem::path socket_path;
    Fd lock;
    Fd listener;
    Fd wake;
    std::thread thread;
    std::atomic<bool> stopping{false};

    std::mutex mutex;  // guards handover and pending
    Handover handover;
    std::vector<Handed> pending;

    void notify() const {
        const std::uint64_t one = 1;
        // Adds 1 to the event counter, which makes the listener's poll return. Several calls
        // before it wakes merge into one wake-up, which is enough because flush_pending() takes
        // everything waiting.
        [[maybe_unused]] const ssize_t n = ::write(wake.get(), &one, sizeof one);
    }

    void deliver(std::vector<Handed> items, const Handover& callback) {
        for (auto& item : items) {
            try {
                callback(std::move(item.argv), std::move(item.cwd));
            } catch (...) {
                // A failing callback must not end the listener.
            }
        }
    }

    // Runs on the listener thread only, so messages are delivered in the order they came. The
    // callback is copied and the list taken under the mutex but called without it, so a callback
    // may call set_handover() without a deadlock.
    void flush_pending() {
        Handover callback;
        std::vector<Handed> items;
        {
            std::lock_guard lock_guard(mutex);
            if (!handover || pending.empty()) return;
            callback = handover;
            items.swap(pending);
        }
        deliver(std::move(items), callback);
    }

    void serve_one() {
        Fd peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!peer.valid()) return;
        ucred cred{};
        socklen_t len = sizeof cred;
        // The kernel supplies the peer's user id, so it does not depend on what the peer sends.
        // Another user's connection is dropped before a byte is read.
        if (::getsockopt(peer.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) return;
        set_timeouts(peer.get(), kPeerTimeout);
        // The deadline bounds the prefix and the body together; the socket timeouts set above
        // bound the answer.
        const auto deadline = Clock::now() + kPeerTimeout;

        unsigned char prefix[4];
        if (!recv_all_before(peer.get(), reinterpret_cast<char*>(prefix), sizeof prefix, deadline)) return;
        const std::uint32_t size = (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
                                   (std::uint32_t{prefix[2]} << 8) | std::uint32_t{prefix[3]};
        // Checked before the buffer is allocated, as four bytes can announce almost 4 GiB.
        if (size > kMaxHandoverBytes) return;
        std::string body(size, '\0');
        if (!recv_all_before(peer.get(), body.data(), body.size(), deadline)) return;
        auto handed = decode_handover(body);
        if (!handed) return;
        // Answered before the callback runs, so the other start can end without waiting for
        // however long the callback takes.
        send_all(peer.get(), &kAck, 1);
        peer.reset();

        {
            std::lock_guard lock_guard(mutex);
            pending.push_back(std::move(*handed));
        }
        flush_pending();
    }

    void run() {
        while (!stopping.load()) {
            pollfd fds[2] = {{listener.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
            const int rc = ::poll(fds, 2, -1);
            if (rc < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents != 0) {
                std::uint64_t count = 0;
                // Reading sets the counter back to zero; otherwise poll would return at once on
                // every further round.
                [[maybe_unused]] const ssize_t n = ::read(wake.get(), &count, sizeof count);
                if (stopping.load()) return;
                flush_pending();
            }
            if (fds[0].revents != 0) serve_one();
        }
    }
};

SingleInstance::SingleInstance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The flag is set before the wake-up, so the woken thread is sure to see it. The descriptors are
// closed only after the join because the thread still uses them. This must not run on the listener
// thread, so not from the handover callback: a thread cannot join itself.
SingleInstance::~SingleInstance() {
    impl_->stopping.store(true);
    impl_->notify();
    if (impl_->thread.joinable()) impl_->thread.join();
    impl_->listener.reset();
    // Still holding the lock, so the socket is ours to remove.
    ::unlink(impl_->socket_path.c_str());
    impl_->wake.reset();
    impl_->lock.reset();
}

void SingleInstance::set_handover(Handover handover) {
    {
        std::lock_guard lock_guard(impl_->mutex);
        impl_->handover = std::move(handover);
    }
    // Wakes the listener so that messages kept from before the callback was set go out now, on its
    // thread and not on the caller's.
    impl_->notify();
}

const std::filesystem::path& SingleInstance::folder() const noexcept { return impl_->folder; }

qv::Result<SingleInstance::Outcome> SingleInstance::start(std::string_view identifier,
                                                          const std::vector<std::string>& argv,
                                                          const std::string& cwd,
                                                          std::optional<std::filesystem::path> folder_override,
                                                          std::chrono::milliseconds reach_timeout) {
    if (!valid_identifier(identifier)) return qv::fail("invalid single-instance identifier");
    auto impl = std::make_unique<Impl>();
    impl->folder = folder_override ? *folder_override : default_instance_folder();
    TRY(ensure_private_folder(impl->folder));

    const std::string name(identifier);
    const auto lock_path = impl->folder / (name + ".lock");
    impl->socket_path = impl->folder / (name + ".sock");
    sockaddr_un addr{};
    if (!fill_address(impl->socket_path, addr)) {
        return qv::fail("the instance socket path " + impl->socket_path.string() + " is too long");
    }

    // This file is left in place when the instance ends. If it were deleted, one process could
    // hold a lock on the old file while another locks a new one of the same name, and both would
    // be primary.
    impl->lock = Fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!impl->lock.valid()) {
        return qv::fail("the instance lock " + lock_path.string() + " cannot be opened: " + errno_text(errno));
    }

    bool primary = try_lock(impl->lock.get());
    if (!primary) {
        const std::string body = encode_handover(argv, cwd);
        const auto deadline = Clock::now() + reach_timeout;
        while (true) {
            // An Outcome without an instance tells the caller that the running process has taken
            // this start over.
            if (hand_over(addr, body, deadline)) return Outcome{};
            // The primary may have ended since: then this start takes over.
            if (try_lock(impl->lock.get())) {
                primary = true;
                break;
            }
            // With 30 ms left, a pause of 50 ms would pass the deadline, so it gives up now
            // instead of sleeping first.
            if (Clock::now() + kRetryPause >= deadline) {
                return qv::fail("Quorvale is already running but does not answer; try again shortly");
            }
            std::this_thread::sleep_for(kRetryPause);
        }
    }

    // A primary killed earlier leaves its socket file behind.
    if (::unlink(impl->socket_path.c_str()) != 0 && errno != ENOENT) {
        return qv::fail("the stale instance socket " + impl->socket_path.string() +
                        " cannot be removed: " + errno_text(errno));
    }
    // Non-blocking, because a peer may vanish between poll and accept; a blocking accept would
    // then hold the listener thread and the destructor's join.
    impl->listener = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!impl->listener.valid()) return qv::fail("the instance socket cannot be created: " + errno_text(errno));
    // Until listen succeeds, connections are refused; another start that comes in this gap simply
    // retries.
    if (::bind(impl->listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(impl->listener.get(), 16) != 0) {
        return qv::fail("the instance socket " + impl->socket_path.string() + " cannot be bound: " + errno_text(errno));
    }
    // Must exist before the thread starts, since its loop polls this descriptor from the first
    // round.
    impl->wake = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!impl->wake.valid()) {
        ::unlink(impl->socket_path.c_str());
        return qv::fail("the instance listener cannot be set up: " + errno_text(errno));
    }
    try {
        // The raw pointer stays valid when impl moves into the returned object: the move hands
        // over ownership and leaves the Impl at its address.
        impl->thread = std::thread([raw = impl.get()] { raw->run(); });
    } catch (const std::system_error& e) {
        ::unlink(impl->socket_path.c_str());
        return qv::fail(std::string("the instance listener thread cannot be started: ") + e.what());
    }
    return Outcome{std::unique_ptr<SingleInstance>(new SingleInstance(std::move(impl)))};
}

}  // namespace qv::shell
