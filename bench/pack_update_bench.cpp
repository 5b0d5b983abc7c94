// Pack job throughput on a generated pack: a check of an intact pack, a
// repair from the cache, and a fresh install over loopback, each beside the
// system tools on the same files (sha256sum, openssl dgst, curl).
//
// QV_BENCH_PROFILE=full: about 5,000 files and 1 GB; otherwise (CI) about
// 2,000 files and 120 MB. QV_BENCH_DIR chooses the scratch folder (default
// below the temporary folder); it is removed afterwards.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "pack/update_job.hpp"
#include "support/base64.hpp"
#include "support/crypto.hpp"

namespace {

namespace fs = std::filesystem;
using qv::pack::PackEnv;

struct Profile {
    std::size_t files;
    std::uint64_t bytes;
};

Profile profile() {
    const char* name = std::getenv("QV_BENCH_PROFILE");
    if (name != nullptr && std::string(name) == "full") return {5000, 1000ull * 1000 * 1000};
    return {2000, 120ull * 1000 * 1000};
}

// A keep-alive loopback server for GET requests, one thread per connection.
class LoopbackServer {
public:
    explicit LoopbackServer(std::map<std::string, std::string> routes) : routes_(std::move(routes)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            std::abort();
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~LoopbackServer() {
        stopping_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        acceptor_.join();
        std::lock_guard lock(mutex_);
        for (int c : clients_) ::shutdown(c, SHUT_RDWR);
        for (auto& t : workers_) t.join();
        for (int c : clients_) ::close(c);
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::size_t connections() const { return connections_; }

private:
    void accept_loop() {
        while (!stopping_) {
            int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            int one = 1;
            ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            ++connections_;
            std::lock_guard lock(mutex_);
            clients_.push_back(client);
            workers_.emplace_back([this, client] { serve(client); });
        }
    }
    void serve(int client) {
        std::string buffer;
        char chunk[8192];
        while (true) {
            std::size_t end;
            while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
                ssize_t got = ::recv(client, chunk, sizeof chunk, 0);
                if (got <= 0) return;
                buffer.append(chunk, static_cast<std::size_t>(got));
            }
            const std::string line = buffer.substr(0, buffer.find("\r\n"));
            buffer.erase(0, end + 4);
            const auto first = line.find(' ');
            const std::string path = line.substr(first + 1, line.rfind(' ') - first - 1);
            auto it = routes_.find(path);
            const std::string* body = it == routes_.end() ? nullptr : &it->second;
            std::string head = body ? "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body->size()) + "\r\n\r\n"
                                    : std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
            if (!send_all(client, head) || (body && !send_all(client, *body))) return;
        }
    }
    static bool send_all(int fd, std::string_view data) {
        while (!data.empty()) {
            ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
            if (sent <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(sent));
        }
        return true;
    }

    std::map<std::string, std::string> routes_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> connections_{0};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<int> clients_;
    std::vector<std::thread> workers_;
};

// The generated pack, its signed manifest, and the server that publishes it.
struct Fixture {
    fs::path root;
    fs::path game;
    fs::path source_files;  // the pack files as plain files, for the baselines
    std::vector<std::pair<std::string, std::string>> files;  // path, digest
    std::uint64_t bytes = 0;
    std::unique_ptr<LoopbackServer> server;
    PackEnv env;

    Fixture() {
        const char* dir = std::getenv("QV_BENCH_DIR");
        root = fs::path(dir ? dir : fs::temp_directory_path().string()) / ("qv-pack-bench-" + std::to_string(::getpid()));
        game = root / "game";
        source_files = root / "files";
        fs::create_directories(source_files);

        const Profile p = profile();
        std::mt19937_64 random(42);
        std::map<std::string, std::string> routes;
        nlohmann::json entries = nlohmann::json::array();
        // Mostly small files with a few large ones, like assets beside libraries.
        const std::uint64_t mean = p.bytes / p.files;
        std::vector<std::uint64_t> sizes(p.files);
        std::uint64_t planned = 0;
        for (std::size_t i = 0; i < p.files; ++i) {
            sizes[i] = (i % 50 == 0) ? mean * 20 : mean / 3 + random() % mean;
            planned += sizes[i];
        }
        for (std::size_t i = 0; i < p.files; ++i) {
            const std::uint64_t size = sizes[i] * p.bytes / planned;
            std::string data(size, '\0');
            for (std::size_t k = 0; k + 8 <= data.size(); k += 8) {
                const std::uint64_t word = random();
                std::memcpy(&data[k], &word, 8);
            }
            const std::string path = (i % 3 == 0 ? "assets/objects/" : i % 3 == 1 ? "libraries/lib/" : "instance/mods/") +
                                     std::to_string(i / 100) + "/f" + std::to_string(i) + ".bin";
            const std::string digest = qv::to_hex_lower(qv::sha256(data));
            fs::create_directories((source_files / path).parent_path());
            std::ofstream(source_files / path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(size));
            entries.push_back({{"path", path}, {"size", size}, {"sha256", digest}});
            files.emplace_back(path, digest);
            bytes += size;
            routes["/beta/embercrest/downloads/pack/" + digest] = std::move(data);
        }
        const nlohmann::json payload = {{"serverId", "quorvale-embercrest"}, {"protocol", 1}, {"files", entries}};
        const std::string text = payload.dump();
        auto key = qv::Ed25519KeyPair::generate();
        if (!key) std::abort();
        const nlohmann::json envelope = {{"payload", qv::base64_encode(text)},
                                         {"signature", qv::base64_encode(key.value().sign(text).value())}};
        routes["/beta/embercrest/api/launcher/v1/pack"] = envelope.dump();
        server = std::make_unique<LoopbackServer>(std::move(routes));

        env.publisher_key_text = qv::base64_encode(key.value().public_key());
        env.builtin_source = server->base() + "/beta/embercrest";
        env.server_id = "quorvale-embercrest";
    }
    ~Fixture() {
        server.reset();
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    qv::Result<qv::pack::UpdateCounts> run(bool repair) {
        std::atomic<bool> cancel{false};
        qv::pack::StatusCell status;
        return qv::pack::update_pack(game, repair, env.builtin_source, cancel, status, env);
    }
    void remove_installed() {
        for (const auto& top : {"assets", "libraries", "instance"}) fs::remove_all(game / top);
    }
    // Runs a shell command over the list of plain files; false when it failed.
    bool over_files(const std::string& command) {
        const fs::path list = root / "list.txt";
        std::ofstream out(list);
        for (const auto& [path, digest] : files) out << (source_files / path).string() << '\0';
        out.close();
        const std::string line = "xargs -0 " + command + " < '" + list.string() + "' > /dev/null";
        return std::system(line.c_str()) == 0;
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void report(benchmark::State& state, std::uint64_t bytes, std::size_t files) {
    state.counters["MB/s"] = benchmark::Counter(static_cast<double>(bytes) / 1e6 * state.iterations(),
                                                benchmark::Counter::kIsRate);
    state.counters["files/s"] =
        benchmark::Counter(static_cast<double>(files) * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_FreshInstallOverLoopback(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(f.game);
        state.ResumeTiming();
        auto result = f.run(true);
        if (!result) state.SkipWithError(result.error().c_str());
    }
    report(state, f.bytes, f.files.size());
    state.counters["connections"] = static_cast<double>(f.server->connections());
}

void BM_CheckIntactPack(benchmark::State& state) {
    auto& f = fixture();
    if (!f.run(true)) state.SkipWithError("install failed");
    for (auto _ : state) {
        auto result = f.run(false);
        if (!result || result.value().missing != 0) state.SkipWithError("check failed");
    }
    report(state, f.bytes, f.files.size());
}

void BM_RepairFromCache(benchmark::State& state) {
    auto& f = fixture();
    if (!f.run(true)) state.SkipWithError("install failed");
    for (auto _ : state) {
        state.PauseTiming();
        f.remove_installed();
        state.ResumeTiming();
        auto result = f.run(true);
        if (!result) state.SkipWithError(result.error().c_str());
    }
    report(state, f.bytes, f.files.size());
}

void BM_Baseline_Sha256sum(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        if (!f.over_files("sha256sum")) state.SkipWithError("sha256sum failed");
    }
    report(state, f.bytes, f.files.size());
}

void BM_Baseline_OpensslDgst(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        if (!f.over_files("openssl dgst -sha256")) state.SkipWithError("openssl failed");
    }
    report(state, f.bytes, f.files.size());
}

void BM_Baseline_Curl(benchmark::State& state) {
    auto& f = fixture();
    // One curl process fetches every file, reusing its connection.
    const fs::path config = f.root / "curl.cfg";
    {
        std::ofstream out(config);
        for (const auto& [path, digest] : f.files)
            out << "url = \"" << f.env.builtin_source << "/downloads/pack/" << digest << "\"\noutput = \"/dev/null\"\n";
    }
    const std::string line = "curl -s -f -K '" + config.string() + "'";
    for (auto _ : state) {
        if (std::system(line.c_str()) != 0) state.SkipWithError("curl failed");
    }
    report(state, f.bytes, f.files.size());
}

BENCHMARK(BM_FreshInstallOverLoopback)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Baseline_Curl)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_CheckIntactPack)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Baseline_Sha256sum)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Baseline_OpensslDgst)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_RepairFromCache)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
