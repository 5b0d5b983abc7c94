// The check before a launch on a generated pack with a warm page cache:
// the whole verify_pack, the hashing step alone, and the same files hashed by
// the system tools, run here as child processes over a NUL-separated list:
//
//   xargs -0 sha256sum < list > /dev/null
//   xargs -0 -P$(nproc) -n 64 sha256sum < list > /dev/null
//   xargs -0 openssl dgst -sha256 < list > /dev/null
//
// Then the cost per file on 20,000 files of 1 KiB: validate_pack_path alone,
// the hashing step and the whole check, beside the same tools.
//
// QV_BENCH_PROFILE=full: about 5,000 files and 1 GB; otherwise (CI) about
// 2,000 files and 120 MB. QV_BENCH_DIR chooses the scratch folder (default
// below the temporary folder); it is removed afterwards. The held descriptors
// need a high open-files limit; the benchmark raises it where it may, and
// where it cannot, lists only as many files as can be held (see "files").
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "pack/path_rules.hpp"
#include "pack/verify.hpp"
#include "platform/paths.hpp"
#include "support/base64.hpp"
#include "support/crypto.hpp"
#include "support/log.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kSmallFiles = 20000;
constexpr std::size_t kSmallFileBytes = 1024;

struct Profile {
    std::size_t files;
    std::uint64_t bytes;
};

Profile profile() {
    const char* name = std::getenv("QV_BENCH_PROFILE");
    if (name != nullptr && std::string(name) == "full") return {5000, 1000ull * 1000 * 1000};
    return {2000, 120ull * 1000 * 1000};
}

// Serves fixed bodies to one keep-alive client at a time: a verification
// makes one request.
class ManifestServer {
public:
    explicit ManifestServer(std::map<std::string, std::string> routes) : routes_(std::move(routes)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            std::abort();
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~ManifestServer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    void serve() {
        while (true) {
            const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            answer(client);
            ::close(client);
        }
    }
    void answer(int client) {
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
            const auto it = routes_.find(line.substr(first + 1, line.rfind(' ') - first - 1));
            const std::string body = it == routes_.end() ? std::string() : it->second;
            const std::string head = std::string(it == routes_.end() ? "HTTP/1.1 404 Not Found" : "HTTP/1.1 200 OK") +
                                     "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
            if (!send_all(client, head) || !send_all(client, body)) return;
        }
    }
    static bool send_all(int fd, std::string_view data) {
        while (!data.empty()) {
            const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
            if (sent <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(sent));
        }
        return true;
    }

    std::map<std::string, std::string> routes_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// One installed pack in its own game folder, with its signed manifest.
struct GeneratedPack {
    std::string name;
    fs::path game;
    std::vector<qv::pack::Entry> files;
    std::string envelope;
    std::uint64_t bytes = 0;
    qv::pack::PackEnv env;

    // Every file written, listed or not.
    std::vector<std::string> on_disk;
    std::uint64_t disk_bytes = 0;

    void add(const std::string& path, const std::string& data) {
        const fs::path target = game / path;
        fs::create_directories(target.parent_path());
        std::ofstream(target, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
        on_disk.push_back(path);
        disk_bytes += data.size();
        files.push_back({path, data.size(), qv::to_hex_lower(qv::sha256(data))});
        bytes += data.size();
    }
    // A launch holds one descriptor per listed file: a manifest longer than
    // the open-files limit allows cannot pass. Lists only what fits.
    void fit_to(std::size_t held) {
        while (files.size() > held) {
            bytes -= files.back().size;
            files.pop_back();
        }
    }
    // The four runtime files a launch needs and one mod, so every guarded
    // place has something listed.
    void add_runtime() {
        for (std::string_view path : qv::pack::kRequiredRuntimeEntries)
            add(std::string(path), "runtime " + std::string(path));
        add("instance/mods/core.jar", "PK core mod");
    }
    void sign(const qv::Ed25519KeyPair& key) {
        nlohmann::json entries = nlohmann::json::array();
        for (const auto& entry : files)
            entries.push_back({{"path", entry.path}, {"size", entry.size}, {"sha256", entry.sha256}});
        const std::string text =
            nlohmann::json{{"serverId", "quorvale-embercrest"}, {"protocol", 1}, {"files", entries}}.dump();
        envelope = nlohmann::json{{"payload", qv::base64_encode(text)},
                                  {"signature", qv::base64_encode(key.sign(text).value())}}
                       .dump();
    }
    qv::Result<qv::pack::PackFileLocks> verify(std::size_t threads) {
        env.verify_threads = threads;
        return qv::pack::verify_pack(game, env.builtin_source, game / std::string(qv::platform::kJavaRelative),
                                     game / std::string(qv::platform::kAgentRelative), env);
    }
    qv::Result<qv::pack::PackFileLocks> lock(std::size_t threads) {
        env.verify_threads = threads;
        return qv::pack::lock_pack_files(game, files, env);
    }
};

struct Fixture {
    fs::path root;
    GeneratedPack large{"large", {}, {}, {}, 0, {}, {}, 0};
    GeneratedPack small{"small", {}, {}, {}, 0, {}, {}, 0};
    std::unique_ptr<ManifestServer> server;

    Fixture() {
        const char* dir = std::getenv("QV_BENCH_DIR");
        root = fs::path(dir ? dir : fs::temp_directory_path().string()) /
               ("qv-verify-bench-" + std::to_string(::getpid()));
        large.game = root / "large";
        small.game = root / "small";

        const Profile p = profile();
        std::mt19937_64 random(7);
        auto random_bytes = [&](std::uint64_t size) {
            std::string data(size, '\0');
            for (std::size_t k = 0; k + 8 <= data.size(); k += 8) {
                const std::uint64_t word = random();
                std::memcpy(&data[k], &word, 8);
            }
            return data;
        };
        // Mostly small files with a few large ones, like assets beside libraries.
        large.add_runtime();
        const std::uint64_t mean = p.bytes / p.files;
        std::vector<std::uint64_t> sizes(p.files);
        std::uint64_t planned = 0;
        for (std::size_t i = 0; i < p.files; ++i) {
            sizes[i] = (i % 50 == 0) ? mean * 20 : mean / 3 + random() % mean;
            planned += sizes[i];
        }
        for (std::size_t i = 0; i < p.files; ++i) {
            const std::string folder =
                i % 3 == 0 ? "assets/objects/" : i % 3 == 1 ? "libraries/lib/" : "instance/mods/";
            large.add(folder + std::to_string(i / 100) + "/f" + std::to_string(i) + ".bin",
                      random_bytes(sizes[i] * p.bytes / planned));
        }
        small.add_runtime();
        for (std::size_t i = 0; i < kSmallFiles; ++i)
            small.add("assets/small/" + std::to_string(i / 200) + "/f" + std::to_string(i),
                      random_bytes(kSmallFileBytes));

        const std::size_t held = descriptors_to_spare();
        large.fit_to(held);
        small.fit_to(held);

        auto key = qv::Ed25519KeyPair::generate();
        if (!key) std::abort();
        large.sign(key.value());
        small.sign(key.value());
        server = std::make_unique<ManifestServer>(std::map<std::string, std::string>{
            {"/large/api/launcher/v1/pack", large.envelope}, {"/small/api/launcher/v1/pack", small.envelope}});
        for (GeneratedPack* pack : {&large, &small}) {
            pack->env.publisher_key_text = qv::base64_encode(key.value().public_key());
            pack->env.builtin_source = server->base() + "/" + pack->name;
            pack->env.server_id = "quorvale-embercrest";
        }
    }
    ~Fixture() {
        server.reset();
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    // Descriptors left for held pack files once the limit is as high as it
    // may go, keeping some for the process itself.
    static std::size_t descriptors_to_spare() {
        qv::platform::raise_open_file_limit();
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 512;
        const rlim_t wanted = kSmallFiles + 1024;
        if (limit.rlim_cur < wanted) {
            rlimit raised{wanted, std::max(wanted, limit.rlim_max)};
            if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
        }
        return limit.rlim_cur > 1024 ? static_cast<std::size_t>(limit.rlim_cur - 512) : 512;
    }

    void write_list(const GeneratedPack& pack) const {
        std::ofstream out(root / (pack.name + "-list"), std::ios::binary);
        for (const auto& path : pack.on_disk) out << (pack.game / path).string() << '\0';
    }

    // Runs a command over the pack's files as a NUL-separated list.
    bool over_files(const GeneratedPack& pack, const std::string& command) const {
        const fs::path list = root / (pack.name + "-list");
        const std::string line = "xargs -0 " + command + " < '" + list.string() + "' > /dev/null";
        return std::system(line.c_str()) == 0;
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// Measures the timed part of each iteration itself, for the cost per file.
class Stopwatch {
public:
    void start() { begin_ = Clock::now(); }
    void stop() { total_ += Clock::now() - begin_; }
    double seconds() const { return std::chrono::duration<double>(total_).count(); }

private:
    using Clock = std::chrono::steady_clock;
    Clock::time_point begin_;
    Clock::duration total_{};
};

void report(benchmark::State& state, std::size_t files, std::uint64_t bytes, const Stopwatch& watch) {
    const double iterations = static_cast<double>(state.iterations());
    const double seconds = watch.seconds();
    if (iterations == 0 || seconds <= 0) return;
    state.counters["MB/s"] = static_cast<double>(bytes) * iterations / 1e6 / seconds;
    state.counters["files/s"] = static_cast<double>(files) * iterations / seconds;
    state.counters["us/file"] = seconds * 1e6 / (static_cast<double>(files) * iterations);
    state.counters["files"] = static_cast<double>(files);
}

// The timing record of the last verification, as counters.
class TimingRecord {
public:
    TimingRecord() {
        qv::log::set_sink([this](qv::log::Level, std::string_view, std::string_view message) {
            std::lock_guard lock(mutex_);
            last_ = std::string(message);
        });
    }
    ~TimingRecord() { qv::log::set_sink({}); }
    void add_to(benchmark::State& state) {
        std::lock_guard lock(mutex_);
        static const std::regex kField("([a-z]+)_ms=([0-9]+)");
        for (auto it = std::sregex_iterator(last_.begin(), last_.end(), kField); it != std::sregex_iterator(); ++it)
            state.counters[(*it)[1].str() + "_ms"] = std::stod((*it)[2].str());
    }

private:
    std::mutex mutex_;
    std::string last_;
};

void verify_bench(benchmark::State& state, GeneratedPack& pack) {
    TimingRecord timing;
    const auto threads = static_cast<std::size_t>(state.range(0));
    if (auto warm = pack.verify(threads); !warm) return state.SkipWithError(warm.error().c_str());
    Stopwatch watch;
    for (auto _ : state) {
        watch.start();
        auto locks = pack.verify(threads);
        watch.stop();
        if (!locks) return state.SkipWithError(locks.error().c_str());
        state.PauseTiming();
        locks.value().release();
        state.ResumeTiming();
    }
    report(state, pack.files.size(), pack.bytes, watch);
    timing.add_to(state);
}

void lock_bench(benchmark::State& state, GeneratedPack& pack) {
    const auto threads = static_cast<std::size_t>(state.range(0));
    Stopwatch watch;
    for (auto _ : state) {
        watch.start();
        auto locks = pack.lock(threads);
        watch.stop();
        if (!locks) return state.SkipWithError(locks.error().c_str());
        state.PauseTiming();
        locks.value().release();
        state.ResumeTiming();
    }
    report(state, pack.files.size(), pack.bytes, watch);
}

// The tools read every file on disk, held or not.
void tool_bench(benchmark::State& state, const GeneratedPack& pack, const std::string& command) {
    auto& f = fixture();
    f.write_list(pack);
    Stopwatch watch;
    for (auto _ : state) {
        watch.start();
        const bool ok = f.over_files(pack, command);
        watch.stop();
        if (!ok) return state.SkipWithError(command.c_str());
    }
    report(state, pack.on_disk.size(), pack.disk_bytes, watch);
}

std::string parallel_sha256sum() {
    return "-P" + std::to_string(std::max(1u, std::thread::hardware_concurrency())) + " -n 64 sha256sum";
}

void BM_VerifyPack(benchmark::State& state) { verify_bench(state, fixture().large); }
void BM_LockAndHash(benchmark::State& state) { lock_bench(state, fixture().large); }
void BM_Tool_Sha256sum(benchmark::State& state) { tool_bench(state, fixture().large, "sha256sum"); }
void BM_Tool_Sha256sumParallel(benchmark::State& state) { tool_bench(state, fixture().large, parallel_sha256sum()); }
void BM_Tool_OpensslDgst(benchmark::State& state) { tool_bench(state, fixture().large, "openssl dgst -sha256"); }

void BM_SmallFiles_ValidatePath(benchmark::State& state) {
    auto& pack = fixture().small;
    Stopwatch watch;
    for (auto _ : state) {
        watch.start();
        for (const auto& path : pack.on_disk) {
            auto target = qv::pack::validate_pack_path(pack.game, path);
            if (!target) return state.SkipWithError(target.error().c_str());
        }
        watch.stop();
    }
    report(state, pack.on_disk.size(), pack.disk_bytes, watch);
}
void BM_SmallFiles_LockAndHash(benchmark::State& state) { lock_bench(state, fixture().small); }
void BM_SmallFiles_VerifyPack(benchmark::State& state) { verify_bench(state, fixture().small); }
void BM_SmallFiles_Tool_Sha256sum(benchmark::State& state) { tool_bench(state, fixture().small, "sha256sum"); }
void BM_SmallFiles_Tool_OpensslDgst(benchmark::State& state) {
    tool_bench(state, fixture().small, "openssl dgst -sha256");
}

// Thread counts: 1, 2, 4 and 0 (chosen from the machine, at most 8).
BENCHMARK(BM_VerifyPack)->Arg(1)->Arg(2)->Arg(4)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_LockAndHash)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Tool_Sha256sum)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Tool_Sha256sumParallel)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Tool_OpensslDgst)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_SmallFiles_ValidatePath)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_SmallFiles_LockAndHash)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_SmallFiles_VerifyPack)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_SmallFiles_Tool_Sha256sum)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_SmallFiles_Tool_OpensslDgst)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
