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
#include "scratch.hpp"

namespace qv::pack::testing {

using qv::test::FakeContent;
using qv::test::FakeHttpServer;
using qv::test::ManifestBuilder;
using qv::test::TestPublisher;

class PackHarness {
public:
    PackHarness() : game_dir(temp.path() / "data" / ".quorvale" / "client-embercrest") {
        content.install(server);
        env.publisher_key_text = publisher.public_key_base64() + "\n";
        env.builtin_source = source();
        env.server_id = "quorvale-embercrest";
        env.connect_timeout = std::chrono::milliseconds(2000);
        env.idle_timeout = std::chrono::milliseconds(1500);
    }

    std::string source() const { return server.base_url() + std::string(qv::test::kPackSourcePath); }

    void publish(const ManifestBuilder& pack) { content.publish_pack(pack, publisher); }

    Result<UpdateCounts> run(bool repair) { return update_pack(game_dir, repair, source(), cancel, status, env); }

    // Files below the game folder whose names contain `part`.
    std::vector<std::string> named(std::string_view part) const {
        std::vector<std::string> found;
        std::error_code ec;
        if (!std::filesystem::exists(game_dir, ec)) return found;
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
        return std::filesystem::symlink_status(game_dir / std::string(relative), ec).type() !=
               std::filesystem::file_type::not_found;
    }
    void write(std::string_view relative, std::string_view bytes) const {
        qv::test::write_files(game_dir, {{std::string(relative), std::string(bytes)}});
    }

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
    struct Rule {
        FsOp op;
        std::string part;  // matched against the path
        int error;
    };
    std::vector<Rule> rules;
    std::mutex mutex;
    std::vector<std::pair<FsOp, std::string>> seen;

    FsFault hook() {
        return [this](FsOp op, const std::string& path) {
            std::lock_guard lock(mutex);
            seen.emplace_back(op, path);
            for (const auto& rule : rules) {
                if (rule.op == op && path.find(rule.part) != std::string::npos) return rule.error;
            }
            return 0;
        };
    }
    std::size_t count(FsOp op, std::string_view part) {
        std::lock_guard lock(mutex);
        std::size_t n = 0;
        for (const auto& [o, p] : seen) n += (o == op && p.find(part) != std::string::npos) ? 1 : 0;
        return n;
    }
};

}  // namespace qv::pack::testing
