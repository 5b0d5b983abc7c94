/*
 * Lets pack tests run the real update and verify code against a temporary folder and an in-process
 * server. A test publishes a manifest, runs a job with the harness's environment, then reads the
 * folder back to see what changed. The fault plan and the log capture plug into the file-operation
 * and logging hooks and record what passes through under a mutex, since jobs may run on other
 * threads. The descriptor helper reads /proc and so needs Linux.
 */
#pragma once
// A game folder, the stand-in content-delivery service on loopback and a
// pack environment that trusts the test publisher and that service.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_content.hpp"
#include "fake_http_server.hpp"
#include "pack/pack_env.hpp"
#include "pack/pack_state.hpp"
#include "pack/update_job.hpp"
#include "pack/verify.hpp"
#include "platform/paths.hpp"
#include "scratch.hpp"
#include "support/log.hpp"

namespace qv::pack::testing {

using qv::test::FakeContent;
using qv::test::FakeHttpServer;
using qv::test::ManifestBuilder;
using qv::test::TestPublisher;

class PackHarness {
public:
    // Only works out the path of the game folder and does not create it, which is why named() has
    // to cope with a missing one.
    PackHarness() : game_dir(temp.path() / "data" / ".quorvale" / "client-embercrest") {
        content.install(server);
        // The key text ends in a newline, so whatever reads it has to accept one.
        env.publisher_key_text = publisher.public_key_base64() + "\n";
        env.builtin_source = source();
        env.server_id = "quorvale-embercrest";
        // Short limits keep a test with a stalled server down to seconds.
        env.connect_timeout = std::chrono::milliseconds(2000);
        env.idle_timeout = std::chrono::milliseconds(1500);
    }

    std::string source() const { return server.base_url() + std::string(qv::test::kPackSourcePath); }

    void publish(const ManifestBuilder& pack) { content.publish_pack(pack, publisher); }

    // Runs on the calling thread with the harness's own cancel flag and status cell, not those of
    // a PackManager. Raising `cancel` beforehand therefore reaches the job.
    Result<UpdateCounts> run(bool repair) { return update_pack(game_dir, repair, source(), cancel, status, env); }

    std::filesystem::path java() const { return game_dir / std::string(platform::kJavaRelative); }
    std::filesystem::path agent() const { return game_dir / std::string(platform::kAgentRelative); }
    Result<PackFileLocks> verify() { return verify_pack(game_dir, source(), java(), agent(), env); }
    // Puts every file and settings file of the pack in place.
    void install(const ManifestBuilder& pack) const { qv::test::write_files(game_dir, pack.contents()); }

    // Files below the game folder whose names contain `part`.
    std::vector<std::string> named(std::string_view part) const {
        std::vector<std::string> found;
        std::error_code ec;
        if (!std::filesystem::exists(game_dir, ec)) return found;
        // The error_code forms do not throw. A failed step turns the iterator into the end one, so
        // the walk stops and returns what it had found.
        for (auto it = std::filesystem::recursive_directory_iterator(game_dir, ec);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name.find(part) != std::string::npos)
                found.push_back(it->path().lexically_relative(game_dir).string());
        }
        return found;
    }

    std::string read(std::string_view relative) const { return qv::test::read_file(game_dir / std::string(relative)); }
    bool exists(std::string_view relative) const {
        std::error_code ec;
        // symlink_status does not follow links, so a dangling link counts as present, where
        // std::filesystem::exists would say no. An entry whose status cannot be read also counts
        // as present.
        return std::filesystem::symlink_status(game_dir / std::string(relative), ec).type() !=
               std::filesystem::file_type::not_found;
    }
    void write(std::string_view relative, std::string_view bytes) const {
        qv::test::write_files(game_dir, {{std::string(relative), std::string(bytes)}});
    }

    // Has to stay above game_dir, whose initializer uses it: members are built in the order they
    // are declared.
    qv::test::TempDir temp{"qv-pack"};
    FakeHttpServer server;
    FakeContent content;
    TestPublisher publisher = TestPublisher::primary();
    std::filesystem::path game_dir;
    PackEnv env;
    std::atomic<bool> cancel{false};
    StatusCell status;
};

// Records the file operations the seam sees, and fails chosen ones.
struct FaultPlan {
    // With part ".jar" and at_end set, "mods/a.jar" matches and "mods/a.jar.tmp" does not; without
    // at_end both do. An empty part matches every path.
    struct Rule {
        FsOp op;
        std::string part;  // matched against the path
        int error;
        bool at_end = false;  // the path must end with `part`
    };
    std::vector<Rule> rules;
    std::mutex mutex;
    std::vector<std::pair<FsOp, std::string>> seen;

    // The hook points at this plan, which must outlive whatever holds it. Calls are recorded
    // before the rules are tried, so failed operations are counted too. The first matching rule
    // decides, and 0 means no fault.
    FsFault hook() {
        return [this](FsOp op, const std::string& path) {
            std::lock_guard lock(mutex);
            seen.emplace_back(op, path);
            for (const auto& rule : rules) {
                // The length is tested first because the unsigned subtraction would wrap around
                // for a path shorter than `part`.
                const bool hit = rule.at_end ? path.size() >= rule.part.size() &&
                                                   path.compare(path.size() - rule.part.size(), rule.part.size(),
                                                                rule.part) == 0
                                             : path.find(rule.part) != std::string::npos;
                if (rule.op == op && hit) return rule.error;
            }
            return 0;
        };
    }
    // Matches anywhere in the path, even for parts whose rule has at_end set.
    std::size_t count(FsOp op, std::string_view part) {
        std::lock_guard lock(mutex);
        std::size_t n = 0;
        for (const auto& [o, p] : seen) n += (o == op && p.find(part) != std::string::npos) ? 1 : 0;
        return n;
    }
};

// Every line written through the log facade while it lives.
class LogCapture {
public:
    struct Line {
        log::Level level;
        std::string target;
        std::string message;
    };
    LogCapture() {
        log::set_sink([this](log::Level level, std::string_view target, std::string_view message) {
            std::lock_guard lock(mutex_);
            lines_.push_back(Line{level, std::string(target), std::string(message)});
        });
    }
    // Removes the sink before the members it writes to are destroyed. It puts in an empty sink and
    // not the previous one, so only one capture should live at a time.
    ~LogCapture() { log::set_sink({}); }
    // The installed sink points at this very object, so a copy would receive nothing and would
    // clear the sink when it ended.
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Returns a copy, so the caller can walk it while other threads go on logging.
    std::vector<Line> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::vector<std::string> messages(log::Level level) {
        std::vector<std::string> out;
        // Goes through lines(), which takes the lock; holding mutex_ here as well would deadlock,
        // as std::mutex is not recursive.
        for (const auto& line : lines()) {
            if (line.level == level) out.push_back(line.message);
        }
        return out;
    }

private:
    std::mutex mutex_;
    std::vector<Line> lines_;
};

// The descriptors of this process that name something inside `dir`.
inline std::vector<int> descriptors_below(const std::filesystem::path& dir) {
    std::vector<int> found;
    std::error_code ec;
    // The links in /proc show resolved paths, so the folder is resolved too; otherwise a temporary
    // folder reached through a link would match nothing.
    const auto base = std::filesystem::weakly_canonical(dir, ec);
    for (const auto& item : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code link_ec;
        const auto target = std::filesystem::read_symlink(item.path(), link_ec);
        // Sockets and pipes read as names like "socket:[123]", which are not absolute paths.
        if (link_ec || !target.is_absolute()) continue;
        if (platform::path_within(target, base)) found.push_back(std::stoi(item.path().filename().string()));
    }
    return found;
}

}  // namespace qv::pack::testing
