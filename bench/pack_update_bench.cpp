// Pack job throughput on a generated pack: a check of an intact pack, a
// repair from the cache, and a fresh install over loopback, each beside the
// system tools on the same files (sha256sum, openssl dgst, curl). The fresh
// install is also measured on 20,000 files of 1 KiB, and both installs end in
// a line "ratio <name> <install/reference>" against curl fetching the same
// files followed by one fsync per file (coreutils sync on each file).
//
// QV_BENCH_PROFILE=full: about 5,000 files and 1 GB; otherwise (CI) about
// 2,000 files and 120 MB. QV_BENCH_DIR chooses the scratch folder (default
// below the temporary folder); it is removed afterwards.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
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
#include "pack_bench_support.hpp"
#include "support/base64.hpp"
#include "support/crypto.hpp"

namespace {

namespace fs = std::filesystem;
using qv::pack::PackEnv;

// A keep-alive loopback server for GET requests, one thread per connection.
class LoopbackServer {
public:
    explicit LoopbackServer(std::map<std::string, std::string> routes) : routes_(std::move(routes)) {
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~LoopbackServer() {
        stopping_ = true;
        ::shutdown(listener_.fd, SHUT_RDWR);
        ::close(listener_.fd);
        acceptor_.join();
        std::lock_guard lock(mutex_);
        for (int c : clients_) ::shutdown(c, SHUT_RDWR);
        for (auto& t : workers_) t.join();
        for (int c : clients_) ::close(c);
    }
    std::string base() const { return listener_.base(); }
    std::size_t connections() const { return connections_; }

private:
    void accept_loop() {
        while (!stopping_) {
            int client = ::accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            int one = 1;
            ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            ++connections_;
            std::lock_guard lock(mutex_);
            clients_.push_back(client);
            workers_.emplace_back([this, client] { qv::bench::answer_requests(client, routes_); });
        }
    }

    std::map<std::string, std::string> routes_;
    const qv::bench::Listener listener_ = qv::bench::listen_on_loopback();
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

    explicit Fixture(const std::string& name, std::vector<std::uint64_t> sizes_wanted = {}) {
        root = qv::bench::scratch_folder("qv-pack-bench-" + name + "-");
        game = root / "game";
        source_files = root / "files";
        fs::create_directories(source_files);

        std::mt19937_64 random(42);
        std::map<std::string, std::string> routes;
        nlohmann::json entries = nlohmann::json::array();
        const std::vector<std::uint64_t> sizes =
            sizes_wanted.empty() ? qv::bench::file_sizes(qv::bench::profile(), random) : std::move(sizes_wanted);
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            const std::uint64_t size = sizes[i];
            std::string data = qv::bench::random_bytes(random, size);
            const std::string path = qv::bench::file_path(i);
            const std::string digest = qv::to_hex_lower(qv::sha256(data));
            fs::create_directories((source_files / path).parent_path());
            std::ofstream(source_files / path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(size));
            entries.push_back({{"path", path}, {"size", size}, {"sha256", digest}});
            files.emplace_back(path, digest);
            bytes += size;
            routes["/beta/embercrest/downloads/pack/" + digest] = std::move(data);
        }
        auto key = qv::Ed25519KeyPair::generate();
        if (!key) std::abort();
        routes["/beta/embercrest/api/launcher/v1/pack"] = qv::bench::signed_manifest(entries, key.value());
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
        return qv::bench::run_over_list(list, command);
    }
};

Fixture& fixture() {
    static Fixture f("large");
    return f;
}

Fixture& small_fixture() {
    static Fixture f("small", std::vector<std::uint64_t>(20000, 1024));
    return f;
}

void report(benchmark::State& state, std::uint64_t bytes, std::size_t files) {
    state.counters["MB/s"] = benchmark::Counter(static_cast<double>(bytes) / 1e6 * state.iterations(),
                                                benchmark::Counter::kIsRate);
    state.counters["files/s"] =
        benchmark::Counter(static_cast<double>(files) * state.iterations(), benchmark::Counter::kIsRate);
}

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void fresh_install(benchmark::State& state, Fixture& f, const std::string& key) {
    double seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(f.game);
        ::sync();
        state.ResumeTiming();
        const auto start = Clock::now();
        auto result = f.run(true);
        seconds += seconds_since(start);
        if (!result) state.SkipWithError(result.error().c_str());
    }
    report(state, f.bytes, f.files.size());
    state.counters["connections"] = static_cast<double>(f.server->connections());
    if (state.iterations() > 0) qv::bench::timings()[key] = seconds / static_cast<double>(state.iterations());
}

// One curl process fetches every file into a folder, then every file gets
// its own fsync: the least a durable install has to do.
void curl_with_fsync(benchmark::State& state, Fixture& f, const std::string& key) {
    const fs::path out_dir = f.root / "curl-out";
    const fs::path config = f.root / "curl-fsync.cfg";
    const fs::path list = f.root / "curl-out-list";
    {
        std::ofstream out(config);
        std::ofstream names(list, std::ios::binary);
        out << "create-dirs\n";
        for (const auto& [path, digest] : f.files) {
            out << "url = \"" << f.env.builtin_source << "/downloads/pack/" << digest << "\"\noutput = \""
                << (out_dir / path).string() << "\"\n";
            names << (out_dir / path).string() << '\0';
        }
    }
    const std::string fetch = "curl -s -f -K '" + config.string() + "'";
    const std::string flush = "xargs -0 sync < '" + list.string() + "'";
    double seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(out_dir);
        ::sync();
        state.ResumeTiming();
        const auto start = Clock::now();
        if (std::system(fetch.c_str()) != 0 || std::system(flush.c_str()) != 0) state.SkipWithError("curl failed");
        seconds += seconds_since(start);
    }
    report(state, f.bytes, f.files.size());
    if (state.iterations() > 0) qv::bench::timings()[key] = seconds / static_cast<double>(state.iterations());
}

void BM_FreshInstallOverLoopback(benchmark::State& state) { fresh_install(state, fixture(), "install-large"); }
void BM_Baseline_CurlFsyncEach(benchmark::State& state) {
    curl_with_fsync(state, fixture(), "curl-fsync-large");
    qv::bench::print_ratio("install_large_vs_curl_fsync", "install-large", "curl-fsync-large");
}
void BM_SmallFiles_FreshInstall(benchmark::State& state) { fresh_install(state, small_fixture(), "install-small"); }
void BM_SmallFiles_Baseline_CurlFsyncEach(benchmark::State& state) {
    curl_with_fsync(state, small_fixture(), "curl-fsync-small");
    qv::bench::print_ratio("install_small_vs_curl_fsync", "install-small", "curl-fsync-small");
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
BENCHMARK(BM_Baseline_CurlFsyncEach)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_SmallFiles_FreshInstall)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_SmallFiles_Baseline_CurlFsyncEach)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_CheckIntactPack)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Baseline_Sha256sum)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Baseline_OpensslDgst)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_RepairFromCache)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
