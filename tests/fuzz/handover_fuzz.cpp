// The single-instance hand-over as a later start sends it: raw bytes on the
// primary's socket. With an even first byte the rest is sent after a length
// prefix that matches it; with an odd one the rest goes out as it is. The
// primary must survive every message and still serve the next one.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "fuzz_support.hpp"
#include "shell/single_instance.hpp"

namespace {

constexpr std::string_view kIdentifier = "fuzz-handover";

struct Primary {
    std::unique_ptr<qv::shell::SingleInstance> guard;
    std::filesystem::path socket;
    std::atomic<std::size_t> delivered{0};
};

Primary& primary() {
    static Primary* made = [] {
        auto* p = new Primary();
        const auto folder = qv::fuzz::scratch_dir() / "instance";
        std::filesystem::create_directory(folder);
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
        auto started = qv::shell::SingleInstance::start(kIdentifier, {"quorvale"}, "/", folder);
        if (!started || started.value().handed_over()) std::abort();
        p->guard = std::move(started.value().primary);
        p->socket = folder / (std::string(kIdentifier) + ".sock");
        p->guard->set_handover([p](std::vector<std::string>, std::string) { p->delivered.fetch_add(1); });
        return p;
    }();
    return *made;
}

// Sends the bytes, then waits until the primary closes its end.
bool send_message(const std::filesystem::path& path, std::string_view bytes) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
    bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    for (std::size_t sent = 0; ok && sent < bytes.size();) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;  // the primary may stop reading early
        sent += static_cast<std::size_t>(n);
    }
    if (ok) {
        ::shutdown(fd, SHUT_WR);
        char sink[16];
        while (::recv(fd, sink, sizeof sink, 0) > 0) {
        }
    }
    ::close(fd);
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    Primary& p = primary();
    std::string bytes;
    const std::string_view rest = qv::fuzz::text_of(data + 1, size - 1);
    if ((data[0] & 1) == 0) {
        const auto length = static_cast<std::uint32_t>(rest.size());
        bytes = {static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
                 static_cast<char>(length)};
    }
    bytes.append(rest);
    QV_FUZZ_CHECK(send_message(p.socket, bytes));
    return 0;
}
