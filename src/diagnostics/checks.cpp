/*
 * Gathers the report's measurements as text: system release, memory, graphics cards, disks, the
 * Java version and network reachability. system_info joins small files under /etc, /proc and /sys
 * with the output of external programs, and those programs run through run_timed_check, which
 * limits their time and output and redacts the result. check_network works apart from that,
 * resolving each target and then trying TCP. A source that cannot be read leaves an empty value or
 * a fixed text in its place, so the remaining sections still appear.
 */
#include "diagnostics/checks.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "diagnostics/redact.hpp"
#include "pack/audit.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "support/settings.hpp"

namespace qv::diagnostics {
namespace {

using platform::UniqueFd;

// Reads in chunks until the end or 65536 bytes, without asking for a size first, because files in
// /proc and /sys do not report a useful one. A file that cannot be opened gives an empty string.
std::string read_small_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string text;
    char buffer[4096];
    while (in && text.size() < 65536) {
        in.read(buffer, sizeof buffer);
        text.append(buffer, static_cast<std::size_t>(in.gcount()));
    }
    return text;
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r')) text.pop_back();
    return text;
}

// os-release's value of `key`, quotes removed.
std::string os_release_value(const std::string& text, std::string_view key) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // The "=" belongs to the prefix so that "VERSION" does not match "VERSION_ID=". The first
        // matching line wins.
        if (line.rfind(std::string(key) + "=", 0) != 0) continue;
        std::string value = line.substr(key.size() + 1);
        // Quotes go only as a matching pair; the size test keeps a lone quote character from
        // counting as both ends.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        return value;
    }
    return {};
}

// MemTotal and MemAvailable of /proc/meminfo, as the file gives them.
std::string meminfo_lines() {
    std::istringstream lines(read_small_file("/proc/meminfo"));
    std::string line;
    std::string out;
    while (std::getline(lines, line)) {
        if (line.rfind("MemTotal:", 0) == 0 || line.rfind("MemAvailable:", 0) == 0) out += line + "\n";
    }
    return out;
}

// One block per DRM card: the driver, the PCI vendor and device, and the
// modes of its connected outputs.
std::string drm_devices() {
    namespace fs = std::filesystem;
    std::string out;
    std::error_code ec;
    std::vector<fs::path> cards;
    // With the error_code overloads, a missing or unreadable directory ends the loop instead of
    // throwing, and the "DRM: -" line then stands for no cards.
    for (fs::directory_iterator it("/sys/class/drm", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Connectors sit beside the cards, so "card0" is kept while "card0-HDMI-A-1" is dropped
        // for its dash and "renderD128" for its prefix.
        if (name.rfind("card", 0) == 0 && name.find('-') == std::string::npos) cards.push_back(it->path());
    }
    std::sort(cards.begin(), cards.end());
    for (const auto& card : cards) {
        out += "Card: " + card.filename().string() + "\n";
        std::error_code link_ec;
        // The driver entry is a symlink whose last path component is the driver's name; "-" stands
        // for a link that cannot be read.
        const fs::path driver = fs::read_symlink(card / "device" / "driver", link_ec);
        out += "Driver: " + (link_ec ? std::string("-") : driver.filename().string()) + "\n";
        out += "Vendor: " + trimmed(read_small_file(card / "device" / "vendor")) + "\n";
        out += "Device: " + trimmed(read_small_file(card / "device" / "device")) + "\n";
        std::vector<fs::path> outputs;
        std::error_code list_ec;
        for (fs::directory_iterator it(card, list_ec), end; !list_ec && it != end; it.increment(list_ec)) {
            if (it->path().filename().string().rfind(card.filename().string() + "-", 0) == 0) outputs.push_back(it->path());
        }
        std::sort(outputs.begin(), outputs.end());
        for (const auto& output : outputs) {
            if (trimmed(read_small_file(output / "status")) != "connected") continue;
            std::string modes = trimmed(read_small_file(output / "modes"));
            // Only the first mode is printed; with an empty list find gives npos and the substring
            // is empty too.
            const std::string first = modes.substr(0, modes.find('\n'));
            out += "Output: " + output.filename().string() + " " + first + "\n";
        }
    }
    if (cards.empty()) out += "DRM: -\n";
    return out;
}

// Expects an AF_INET or AF_INET6 address, since any other family would be read as IPv6;
// check_network filters for this. The brackets separate the port from the colons of an IPv6
// address, as in "[::1]:443".
std::string format_address(const sockaddr* address) {
    char host[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        ::inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
        return std::string(host) + ":" + std::to_string(ntohs(v4->sin_port));
    }
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(v6->sin6_port));
}

bool tcp_connects(const addrinfo& address, std::chrono::milliseconds timeout) {
    // The non-blocking socket lets connect return at once with EINPROGRESS, so that poll can apply
    // our timeout instead of the system's much longer one.
    UniqueFd fd(::socket(address.ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return false;
    if (::connect(fd.get(), address.ai_addr, address.ai_addrlen) == 0) return true;
    if (errno != EINPROGRESS) return false;
    pollfd p{fd.get(), POLLOUT, 0};
    int rc;
    do {
        rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (rc < 0 && errno == EINTR);
    if (rc <= 0) return false;
    // A socket becomes writable when the attempt ends, whether it succeeded or failed, so SO_ERROR
    // has to be read to tell a connection from a refusal.
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return false;
    return error == 0;
}

std::string host_of(std::string_view address) {
    auto scheme = address.find("://");
    if (scheme != std::string_view::npos) address.remove_prefix(scheme + 3);
    address = address.substr(0, address.find('/'));
    return std::string(address.substr(0, address.find(':')));
}

}  // namespace

std::string run_timed_check(CheckCommand command, const CheckLimits& limits) {
    platform::ProcessSpec spec;
    // Copied here because the next use moves the string into argv, where it becomes argv[0];
    // swapping the two would leave the program empty.
    spec.program = command.program;
    spec.search_path = true;
    spec.argv.push_back(std::move(command.program));
    for (auto& arg : command.args) spec.argv.push_back(std::move(arg));
    spec.env = platform::current_environment();
    for (const auto& name : command.unset_env)
        spec.env = platform::environment_with(std::move(spec.env), name, std::nullopt);
    const auto run =
        platform::run_captured(std::move(spec), {limits.time_limit, limits.poll_interval, limits.kept_per_stream});
    switch (run.outcome) {
        case platform::Captured::Outcome::not_started: return std::string(kCheckUnavailableText);
        case platform::Captured::Outcome::timed_out: return std::string(kCheckTimedOutText);
        case platform::Captured::Outcome::finished: break;
    }
    // Both streams are kept because some tools, java -version among them, print to standard error.
    // The exit status is not looked at here.
    return redact_text(pack::display_text(run.out + run.err));
}

std::string system_info() {
    std::string text;
    const std::string os_release = read_small_file("/etc/os-release");
    text += "Caption: " + os_release_value(os_release, "PRETTY_NAME") + "\n";
    utsname names{};
    if (::uname(&names) == 0) text += "Version: " + std::string(names.release) + " " + names.machine + "\n";
    text += meminfo_lines();
    // redact_text drops a final newline, so one is added after each program's output to keep the
    // next section on its own line.
    text += "\n" + run_timed_check({"lscpu", {}, {}}) + "\n";
    text += "\n" + drm_devices();
    text += "\n" + run_timed_check({"df", {"-l", "-B1", "-x", "tmpfs", "-x", "devtmpfs", "-x", "squashfs", "-x", "overlay",
                                          "--output=target,size,avail"}, {}}) + "\n";
    // The file-based parts have not been through the line rule yet, so it runs over the whole
    // text.
    return redact_text(text);
}

std::vector<NetworkTarget> default_network_targets() {
    return {
        {std::string(settings::kGameServerHost), 25565},
        {host_of(settings::account_service_base()), 443},
        {std::string(settings::kContentDeliveryHost), 443},
    };
}

std::string check_network(const std::vector<NetworkTarget>& targets, std::chrono::milliseconds connect_timeout) {
    std::string text;
    for (const auto& target : targets) {
        text += target.host + ":" + std::to_string(target.port) + ": ";
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        // Without a socket type getaddrinfo would list the same address once per type and use up
        // the three places below.
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        const std::string port = std::to_string(target.port);
        if (::getaddrinfo(target.host.c_str(), port.c_str(), &hints, &found) != 0 || !found) {
            text += "DNS недоступен\n";
            continue;
        }
        // The pointers in kept point into this list, so the owner must outlive their last use in
        // the TCP attempts.
        std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
        std::vector<const addrinfo*> kept;
        for (const addrinfo* a = found; a && kept.size() < 3; a = a->ai_next) {
            if (a->ai_family == AF_INET || a->ai_family == AF_INET6) kept.push_back(a);
        }
        text += "DNS [";
        for (std::size_t i = 0; i < kept.size(); ++i) text += (i ? ", " : "") + format_address(kept[i]->ai_addr);
        text += "]; ";
        // Addresses are tried in turn and the first success stops the search. With the default 700
        // ms, three silent addresses cost about 2.1 seconds for one target; the name lookup is not
        // covered by that timeout.
        const bool reached =
            std::any_of(kept.begin(), kept.end(), [&](const addrinfo* a) { return tcp_connects(*a, connect_timeout); });
        text += reached ? "TCP доступен\n" : "TCP недоступен\n";
    }
    return text;
}

std::string java_version_check() {
    return run_timed_check({std::string(kJavaCommand), {"-version"}, {"JAVA_TOOL_OPTIONS", "_JAVA_OPTIONS", "JDK_JAVA_OPTIONS", "CLASSPATH"}});
}

}  // namespace qv::diagnostics
