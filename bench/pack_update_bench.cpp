// Pack job throughput on a generated pack: a check of an intact pack, a
// repair from the cache, and a fresh install over loopback, each beside the
// system tools on the same files (sha256sum, openssl dgst, curl). The fresh
// install is also measured on 20,000 files of 1 KiB. Both installs end in a
// line "ratio install_<pack>_vs_curl_durable <x> load <1m 5m 15m>" against a
// reference that does the same durable work with the same means: curl on as
// many connections as the launcher writes each file under a temporary name,
// then each file is flushed and renamed onto its name and each folder is
// flushed (on as many threads). Plain curl to files beside it gives "ratio
// install_<pack>_vs_curl_plain". Launcher and references run interleaved,
// round by round (QV_BENCH_PAIRS, at least 5), and each figure is a median.
//
// QV_BENCH_PROFILE=full: about 5,000 files and 1 GB; otherwise (CI) about
// 2,000 files and 120 MB. QV_BENCH_DIR chooses the scratch folder (default
// below the temporary folder); it is removed afterwards.
#include <fcntl.h>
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
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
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

double timed_seconds(const std::function<bool()>& work) {
    ::sync();
    const auto start = Clock::now();
    if (!work()) return -1;
    return seconds_since(start);
}

// Runs `work` on `threads` threads over the indices 0..count-1; false when any call failed.
bool on_threads(std::size_t threads, std::size_t count, const std::function<bool(std::size_t)>& work) {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> ok{true};
    std::vector<std::thread> pool;
    for (std::size_t t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            for (std::size_t i = next++; i < count; i = next++) {
                if (!work(i)) ok = false;
            }
        });
    for (auto& thread : pool) thread.join();
    return ok;
}

int sync_path(const fs::path& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return -1;
    const int synced = ::fsync(fd);
    ::close(fd);
    return synced;
}

// The references: curl config files for plain and temporary-name downloads.
struct CurlReference {
    fs::path plain_out, durable_out, plain_config, durable_config;
    std::vector<fs::path> targets;   // under durable_out
    std::vector<fs::path> folders;   // every folder of durable_out, the top one included

    explicit CurlReference(Fixture& f) {
        plain_out = f.root / "curl-plain";
        durable_out = f.root / "curl-durable";
        plain_config = f.root / "curl-plain.cfg";
        durable_config = f.root / "curl-durable.cfg";
        std::ofstream plain(plain_config), durable(durable_config);
        plain << "create-dirs\n";
        durable << "create-dirs\n";
        std::set<fs::path> seen{durable_out};
        for (const auto& [path, digest] : f.files) {
            const std::string url = f.env.builtin_source + "/downloads/pack/" + digest;
            const fs::path target = durable_out / path;
            plain << "url = \"" << url << "\"\noutput = \"" << (plain_out / path).string() << "\"\n";
            durable << "url = \"" << url << "\"\noutput = \"" << target.string() << ".part\"\n";
            targets.push_back(target);
            for (fs::path up = target.parent_path(); up != durable_out && seen.insert(up).second; up = up.parent_path()) {
            }
        }
        folders.assign(seen.begin(), seen.end());
    }
    static std::string curl(const fs::path& config) {
        return "curl -s -f --parallel --parallel-max " + std::to_string(qv::pack::kRepairConnections) + " -K '" +
               config.string() + "'";
    }
    bool plain_run() const {
        fs::remove_all(plain_out);
        return std::system(curl(plain_config).c_str()) == 0;
    }
    // Fetch, then flush and rename each file, then flush each folder.
    bool durable_run() const {
        if (std::system(curl(durable_config).c_str()) != 0) return false;
        const std::size_t threads = qv::pack::kRepairConnections;
        const bool files = on_threads(threads, targets.size(), [&](std::size_t i) {
            const fs::path part = targets[i].string() + ".part";
            return sync_path(part, O_RDONLY) == 0 && ::rename(part.c_str(), targets[i].c_str()) == 0;
        });
        return files && on_threads(threads, folders.size(),
                                   [&](std::size_t i) { return sync_path(folders[i], O_RDONLY | O_DIRECTORY) == 0; });
    }
};

// The fresh install and both references, interleaved round by round.
void paired_install(benchmark::State& state, Fixture& f) {
    const CurlReference curl(f);
    const std::string name = &f == &fixture() ? "large" : "small";
    for (auto _ : state) {
        const bool ok = qv::bench::run_paired({
            {"install-" + name,
             [&] {
                 fs::remove_all(f.game);
                 return timed_seconds([&] { return f.run(true).ok(); });
             }},
            {"curl-durable-" + name,
             [&] {
                 fs::remove_all(curl.durable_out);
                 return timed_seconds([&] { return curl.durable_run(); });
             }},
            {"curl-plain-" + name,
             [&] {
                 fs::remove_all(curl.plain_out);
                 return timed_seconds([&] { return curl.plain_run(); });
             }},
        });
        if (!ok) return state.SkipWithError("a paired round failed");
    }
    state.counters["connections"] = static_cast<double>(f.server->connections());
    qv::bench::print_ratio("install_" + name + "_vs_curl_durable", "install-" + name, "curl-durable-" + name);
    qv::bench::print_ratio("install_" + name + "_vs_curl_plain", "install-" + name, "curl-plain-" + name);
    fs::remove_all(curl.durable_out);
    fs::remove_all(curl.plain_out);
}

void BM_Paired_FreshInstall(benchmark::State& state) { paired_install(state, fixture()); }
void BM_SmallFiles_Paired_FreshInstall(benchmark::State& state) { paired_install(state, small_fixture()); }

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

BENCHMARK(BM_Paired_FreshInstall)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_SmallFiles_Paired_FreshInstall)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Baseline_Curl)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_CheckIntactPack)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Baseline_Sha256sum)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Baseline_OpensslDgst)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_RepairFromCache)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
