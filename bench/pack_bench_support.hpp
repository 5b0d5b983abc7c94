#pragma once
// What the pack benchmarks share: the size of the generated pack, its files,
// its signed manifest, and a loopback server's socket and request loop.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/base64.hpp"
#include "support/crypto.hpp"

namespace qv::bench {

struct Profile {
    std::size_t files;
    std::uint64_t bytes;
};

// QV_BENCH_PROFILE=full: about 5,000 files and 1 GB; otherwise about 2,000
// files and 120 MB.
inline Profile profile() {
    const char* name = std::getenv("QV_BENCH_PROFILE");
    if (name != nullptr && std::string(name) == "full") return {5000, 1000ull * 1000 * 1000};
    return {2000, 120ull * 1000 * 1000};
}

// A folder of this process below QV_BENCH_DIR, or below the temporary folder.
inline std::filesystem::path scratch_folder(const std::string& prefix) {
    const char* dir = std::getenv("QV_BENCH_DIR");
    return std::filesystem::path(dir ? dir : std::filesystem::temp_directory_path().string()) /
           (prefix + std::to_string(::getpid()));
}

// The size of every generated file, summing to the profile's bytes: mostly
// small files with a few large ones, like assets beside libraries.
inline std::vector<std::uint64_t> file_sizes(const Profile& p, std::mt19937_64& random) {
    const std::uint64_t mean = p.bytes / p.files;
    std::vector<std::uint64_t> sizes(p.files);
    std::uint64_t planned = 0;
    for (std::size_t i = 0; i < p.files; ++i) {
        sizes[i] = (i % 50 == 0) ? mean * 20 : mean / 3 + random() % mean;
        planned += sizes[i];
    }
    for (auto& size : sizes) size = size * p.bytes / planned;
    return sizes;
}

// Where the i-th generated file goes, spread over the three top folders.
inline std::string file_path(std::size_t i) {
    const std::string folder = i % 3 == 0 ? "assets/objects/" : i % 3 == 1 ? "libraries/lib/" : "instance/mods/";
    return folder + std::to_string(i / 100) + "/f" + std::to_string(i) + ".bin";
}

inline std::string random_bytes(std::mt19937_64& random, std::uint64_t size) {
    std::string data(size, '\0');
    for (std::size_t k = 0; k + 8 <= data.size(); k += 8) {
        const std::uint64_t word = random();
        std::memcpy(&data[k], &word, 8);
    }
    return data;
}

// The manifest envelope for these entries, signed with the key.
inline std::string signed_manifest(const nlohmann::json& entries, const qv::Ed25519KeyPair& key) {
    const std::string text =
        nlohmann::json{{"serverId", "quorvale-embercrest"}, {"protocol", 1}, {"files", entries}}.dump();
    return nlohmann::json{{"payload", qv::base64_encode(text)}, {"signature", qv::base64_encode(key.sign(text).value())}}
        .dump();
}

// Seconds per iteration of the measurements of this run, by name, so that a
// figure can be printed against its reference measured in the same run.
inline std::map<std::string, double>& timings() {
    static std::map<std::string, double> seconds;
    return seconds;
}

// The machine's load averages over 1, 5 and 15 minutes, as /proc/loadavg has them.
inline std::string load_average() {
    std::FILE* file = std::fopen("/proc/loadavg", "r");
    if (file == nullptr) return "unknown";
    double one = 0, five = 0, fifteen = 0;
    const int got = std::fscanf(file, "%lf %lf %lf", &one, &five, &fifteen);
    std::fclose(file);
    if (got != 3) return "unknown";
    char text[64];
    std::snprintf(text, sizeof text, "%.2f %.2f %.2f", one, five, fifteen);
    return text;
}

// Prints "ratio <name> <project/reference> load <1m> <5m> <15m>" once both
// were measured.
inline void print_ratio(const std::string& name, const std::string& project, const std::string& reference) {
    const auto& t = timings();
    const auto p = t.find(project);
    const auto r = t.find(reference);
    if (p == t.end() || r == t.end() || r->second <= 0) return;
    std::printf("ratio %s %.3f load %s\n", name.c_str(), p->second / r->second, load_average().c_str());
    std::fflush(stdout);
}

// Pairs of rounds a paired figure takes (QV_BENCH_PAIRS, at least 5).
inline std::size_t pairs() {
    const char* text = std::getenv("QV_BENCH_PAIRS");
    const long wanted = text != nullptr ? std::atol(text) : 0;
    return static_cast<std::size_t>(std::max(5L, wanted));
}

inline double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Runs the launcher's side and each reference one after another, round by
// round, so that a change of load hits every side alike; each side's figure
// is its median. A side returns its seconds, or a negative number when it failed.
struct PairedSide {
    std::string key;
    std::function<double()> run;
};
inline bool run_paired(const std::vector<PairedSide>& sides) {
    std::vector<std::vector<double>> seconds(sides.size());
    for (std::size_t round = 0; round < pairs(); ++round) {
        for (std::size_t i = 0; i < sides.size(); ++i) {
            const double s = sides[i].run();
            if (s < 0) {
                std::fprintf(stderr, "%s failed\n", sides[i].key.c_str());
                return false;
            }
            seconds[i].push_back(s);
        }
    }
    for (std::size_t i = 0; i < sides.size(); ++i) {
        timings()[sides[i].key] = median(seconds[i]);
        std::printf("median %s %.1f ms over %zu rounds\n", sides[i].key.c_str(), median(seconds[i]) * 1000,
                    seconds[i].size());
    }
    std::fflush(stdout);
    return true;
}

// Runs a command over a NUL-separated list of files; false when it failed.
inline bool run_over_list(const std::filesystem::path& list, const std::string& command) {
    const std::string line = "xargs -0 " + command + " < '" + list.string() + "' > /dev/null";
    return std::system(line.c_str()) == 0;
}

struct Listener {
    int fd;
    std::uint16_t port;

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
};

// A listening socket on a free loopback port; aborts when there is none.
inline Listener listen_on_loopback() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        std::abort();
    return {fd, ntohs(address.sin_port)};
}

inline bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// Answers the GET requests of one keep-alive connection from fixed bodies
// (404 for any other path) until the client goes away.
inline void answer_requests(int client, const std::map<std::string, std::string>& routes) {
    std::string buffer;
    char chunk[8192];
    while (true) {
        std::size_t end;
        while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t got = ::recv(client, chunk, sizeof chunk, 0);
            if (got <= 0) return;
            buffer.append(chunk, static_cast<std::size_t>(got));
        }
        const std::string line = buffer.substr(0, buffer.find("\r\n"));
        buffer.erase(0, end + 4);
        const auto first = line.find(' ');
        const auto it = routes.find(line.substr(first + 1, line.rfind(' ') - first - 1));
        const std::string* body = it == routes.end() ? nullptr : &it->second;
        const std::string head =
            body ? "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body->size()) + "\r\n\r\n"
                 : std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
        if (!send_all(client, head) || (body && !send_all(client, *body))) return;
    }
}

}  // namespace qv::bench
