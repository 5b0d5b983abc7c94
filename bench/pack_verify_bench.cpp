// The check before a launch on a generated pack with a warm page cache:
// the whole verify_pack, the hashing step alone, and the same files hashed by
// the system tools, run here as child processes over a NUL-separated list:
//
//   xargs -0 sha256sum < list > /dev/null
//   xargs -0 -P$(nproc) -n 64 sha256sum < list > /dev/null
//   xargs -0 openssl dgst -sha256 < list > /dev/null
//   xargs -0 -P8 -n <an eighth of the files> openssl dgst -sha256 < list > /dev/null
//
// Then the cost per file on 20,000 files of 1 KiB: validate_pack_path alone
// and through the per-job checker, the hashing step and the whole check,
// beside the same tools. The tools get exactly the files the manifest lists.
//
// The ratio lines come from interleaved rounds (QV_BENCH_PAIRS, at least 5;
// the median of each side): "ratio verify_<pack>_whole_vs_openssl8" for the
// whole verify_pack on eight threads (manifest stage included) and "ratio
// verify_<pack>_warm_vs_openssl8" for the hashing call alone, both against
// eight openssl processes, each followed by the load average. The held
// files are let go after the clock stops, as the game holds them until it ends.
//
// QV_BENCH_PROFILE=full: about 5,000 files and 1 GB; otherwise (CI) about
// 2,000 files and 120 MB. QV_BENCH_DIR chooses the scratch folder (default
// below the temporary folder); it is removed afterwards. The held descriptors
// need a high open-files limit; the benchmark raises it where it may, and
// where it cannot, lists only as many files as can be held (see "files").
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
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
#include "pack_bench_support.hpp"
#include "platform/paths.hpp"
#include "support/base64.hpp"
#include "support/crypto.hpp"
#include "support/log.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kSmallFiles = 20000;
constexpr std::size_t kSmallFileBytes = 1024;

// Serves fixed bodies to one keep-alive client at a time: a verification
// makes one request.
class ManifestServer {
public:
    explicit ManifestServer(std::map<std::string, std::string> routes) : routes_(std::move(routes)) {
        thread_ = std::thread([this] { serve(); });
    }
    ~ManifestServer() {
        ::shutdown(listener_.fd, SHUT_RDWR);
        ::close(listener_.fd);
        thread_.join();
    }
    std::string base() const { return listener_.base(); }

private:
    void serve() {
        while (true) {
            const int client = ::accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            qv::bench::answer_requests(client, routes_);
            ::close(client);
        }
    }
    std::map<std::string, std::string> routes_;
    const qv::bench::Listener listener_ = qv::bench::listen_on_loopback();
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
        envelope = qv::bench::signed_manifest(entries, key);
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
        root = qv::bench::scratch_folder("qv-verify-bench-");
        large.game = root / "large";
        small.game = root / "small";

        std::mt19937_64 random(7);
        large.add_runtime();
        const std::vector<std::uint64_t> sizes = qv::bench::file_sizes(qv::bench::profile(), random);
        for (std::size_t i = 0; i < sizes.size(); ++i)
            large.add(qv::bench::file_path(i), qv::bench::random_bytes(random, sizes[i]));
        small.add_runtime();
        for (std::size_t i = 0; i < kSmallFiles; ++i)
            small.add("assets/small/" + std::to_string(i / 200) + "/f" + std::to_string(i),
                      qv::bench::random_bytes(random, kSmallFileBytes));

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

    // The files the manifest lists: the launcher and the tools get the same set.
    void write_list(const GeneratedPack& pack) const {
        std::ofstream out(root / (pack.name + "-list"), std::ios::binary);
        for (const auto& entry : pack.files) out << (pack.game / entry.path).string() << '\0';
    }

    // Runs a command over the pack's files as a NUL-separated list.
    bool over_files(const GeneratedPack& pack, const std::string& command) const {
        return qv::bench::run_over_list(root / (pack.name + "-list"), command);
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

// Times a call that holds the pack's files; the held files are let go
// outside the timed part.
template <typename HoldFiles>
void held_files_bench(benchmark::State& state, const GeneratedPack& pack, HoldFiles hold, const std::string& key) {
    Stopwatch watch;
    for (auto _ : state) {
        watch.start();
        auto locks = hold();
        watch.stop();
        if (!locks) return state.SkipWithError(locks.error().c_str());
        state.PauseTiming();
        locks.value().release();
        state.ResumeTiming();
    }
    report(state, pack.files.size(), pack.bytes, watch);
    if (state.iterations() > 0) qv::bench::timings()[key] = watch.seconds() / static_cast<double>(state.iterations());
}

void verify_bench(benchmark::State& state, GeneratedPack& pack) {
    TimingRecord timing;
    const auto threads = static_cast<std::size_t>(state.range(0));
    if (auto warm = pack.verify(threads); !warm) return state.SkipWithError(warm.error().c_str());
    held_files_bench(state, pack, [&] { return pack.verify(threads); },
                     "verify-" + pack.name + "-" + std::to_string(threads));
    timing.add_to(state);
}

void lock_bench(benchmark::State& state, GeneratedPack& pack) {
    const auto threads = static_cast<std::size_t>(state.range(0));
    held_files_bench(state, pack, [&] { return pack.lock(threads); },
                     "lock-" + pack.name + "-" + std::to_string(threads));
}

// The tools read every file on disk, held or not.
void tool_bench(benchmark::State& state, const GeneratedPack& pack, const std::string& command,
                const std::string& key = {}) {
    auto& f = fixture();
    f.write_list(pack);
    Stopwatch watch;
    for (auto _ : state) {
        watch.start();
        const bool ok = f.over_files(pack, command);
        watch.stop();
        if (!ok) return state.SkipWithError(command.c_str());
    }
    report(state, pack.files.size(), pack.bytes, watch);
    if (!key.empty() && state.iterations() > 0)
        qv::bench::timings()[key] = watch.seconds() / static_cast<double>(state.iterations());
}

// openssl over the list on 8 processes at once, each given an even share.
std::string parallel_openssl(const GeneratedPack& pack) {
    const std::size_t share = std::max<std::size_t>(1, (pack.files.size() + 7) / 8);
    return "-P8 -n " + std::to_string(share) + " openssl dgst -sha256";
}

double timed_seconds(const std::function<bool()>& work) {
    const auto start = std::chrono::steady_clock::now();
    if (!work()) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The figures that count, interleaved round by round on one warm page cache:
// the whole check before a launch as the player waits for it (manifest
// fetch and checks, quarantine, audits, hashing and holding every file), the
// hashing call alone, and eight openssl processes over the same listed
// files. Each ends in a ratio line with the load average.
void paired_verify(benchmark::State& state, GeneratedPack& pack) {
    auto& f = fixture();
    f.write_list(pack);
    const std::string openssl = parallel_openssl(pack);
    // The files stay held until the game ends: letting them go is no part of
    // the wait before a launch, so it happens outside the timed part.
    qv::Result<qv::pack::PackFileLocks> held = qv::pack::PackFileLocks{};
    auto hold = [&](qv::Result<qv::pack::PackFileLocks> locks) {
        if (!locks) std::fprintf(stderr, "%s\n", locks.error().c_str());
        held = std::move(locks);
        return held.ok();
    };
    auto timed_hold = [&](const std::function<qv::Result<qv::pack::PackFileLocks>()>& verify) {
        const double seconds = timed_seconds([&] { return hold(verify()); });
        held = qv::pack::PackFileLocks{};
        return seconds;
    };
    // Warm the page cache and the manifest service once.
    if (!hold(pack.verify(8))) return state.SkipWithError("verification failed");
    held = qv::pack::PackFileLocks{};
    for (auto _ : state) {
        const bool ok = qv::bench::run_paired({
            {"whole-" + pack.name, [&] { return timed_hold([&] { return pack.verify(8); }); }},
            {"warm-" + pack.name, [&] { return timed_hold([&] { return pack.lock(8); }); }},
            {"openssl8-" + pack.name, [&] { return timed_seconds([&] { return f.over_files(pack, openssl); }); }},
        });
        if (!ok) return state.SkipWithError("a paired round failed");
    }
    state.counters["files"] = static_cast<double>(pack.files.size());
    qv::bench::print_ratio("verify_" + pack.name + "_whole_vs_openssl8", "whole-" + pack.name,
                           "openssl8-" + pack.name);
    qv::bench::print_ratio("verify_" + pack.name + "_warm_vs_openssl8", "warm-" + pack.name, "openssl8-" + pack.name);
}

std::string parallel_sha256sum() {
    return "-P" + std::to_string(std::max(1u, std::thread::hardware_concurrency())) + " -n 64 sha256sum";
}

void BM_VerifyPack(benchmark::State& state) { verify_bench(state, fixture().large); }
void BM_LockAndHash(benchmark::State& state) { lock_bench(state, fixture().large); }
void BM_Tool_Sha256sum(benchmark::State& state) { tool_bench(state, fixture().large, "sha256sum"); }
void BM_Tool_Sha256sumParallel(benchmark::State& state) { tool_bench(state, fixture().large, parallel_sha256sum()); }
void BM_Tool_OpensslDgst(benchmark::State& state) {
    tool_bench(state, fixture().large, "openssl dgst -sha256", "openssl-large-1");
}
void BM_Tool_OpensslDgstParallel(benchmark::State& state) {
    tool_bench(state, fixture().large, parallel_openssl(fixture().large), "openssl-large-8");
}
void BM_Paired_VerifyAgainstOpenssl(benchmark::State& state) { paired_verify(state, fixture().large); }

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
// The same paths through the checker a job opens once.
void BM_SmallFiles_PackPathsValidate(benchmark::State& state) {
    auto& pack = fixture().small;
    Stopwatch watch;
    for (auto _ : state) {
        watch.start();
        const qv::pack::PackPaths paths(pack.game);
        for (const auto& path : pack.on_disk) {
            auto target = paths.validate(path);
            if (!target) return state.SkipWithError(target.error().c_str());
        }
        watch.stop();
    }
    report(state, pack.on_disk.size(), pack.disk_bytes, watch);
}
// The manifest stage's checks of every entry (path rules on disk included),
// with the CPU time of all its threads, which a loaded machine changes less
// than the wall time.
void BM_SmallFiles_CheckManifest(benchmark::State& state) {
    auto& pack = fixture().small;
    const qv::pack::Manifest manifest{pack.files, {}};
    auto cpu_seconds = [] {
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
        return seconds(usage.ru_utime) + seconds(usage.ru_stime);
    };
    Stopwatch watch;
    double cpu = 0;
    for (auto _ : state) {
        const double cpu_start = cpu_seconds();
        watch.start();
        auto checked = qv::pack::check_manifest(pack.game, manifest);
        watch.stop();
        cpu += cpu_seconds() - cpu_start;
        if (!checked) return state.SkipWithError(checked.error().c_str());
    }
    report(state, pack.files.size(), pack.bytes, watch);
    if (state.iterations() > 0) state.counters["cpu_ms"] = cpu * 1e3 / static_cast<double>(state.iterations());
}
void BM_SmallFiles_LockAndHash(benchmark::State& state) { lock_bench(state, fixture().small); }
void BM_SmallFiles_VerifyPack(benchmark::State& state) { verify_bench(state, fixture().small); }
void BM_SmallFiles_Tool_Sha256sum(benchmark::State& state) { tool_bench(state, fixture().small, "sha256sum"); }
void BM_SmallFiles_Tool_OpensslDgst(benchmark::State& state) {
    tool_bench(state, fixture().small, "openssl dgst -sha256", "openssl-small-1");
}
void BM_SmallFiles_Tool_OpensslDgstParallel(benchmark::State& state) {
    tool_bench(state, fixture().small, parallel_openssl(fixture().small), "openssl-small-8");
}
void BM_SmallFiles_Paired_VerifyAgainstOpenssl(benchmark::State& state) { paired_verify(state, fixture().small); }

// Thread counts: 1, 2, 4 and 0 (chosen from the machine, at most 8).
BENCHMARK(BM_VerifyPack)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_LockAndHash)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Tool_Sha256sum)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Tool_Sha256sumParallel)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Tool_OpensslDgst)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Tool_OpensslDgstParallel)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_SmallFiles_ValidatePath)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_SmallFiles_PackPathsValidate)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_SmallFiles_CheckManifest)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_SmallFiles_LockAndHash)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_SmallFiles_VerifyPack)->Arg(1)->Arg(8)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_SmallFiles_Tool_Sha256sum)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_SmallFiles_Tool_OpensslDgst)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_SmallFiles_Tool_OpensslDgstParallel)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
// The ratio lines: each one iteration of interleaved rounds (QV_BENCH_PAIRS, at least 5).
BENCHMARK(BM_Paired_VerifyAgainstOpenssl)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_SmallFiles_Paired_VerifyAgainstOpenssl)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
