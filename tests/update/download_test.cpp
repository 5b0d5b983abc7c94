/*
 * Runs download_release against a local HTTP server and compares the pending file, the Range
 * headers sent, the progress events and the error texts with what each reply should lead to. The
 * fixture publishes one generated release; a test first puts the pending file in some state or
 * picks a fault for the server, then runs the download. What a run leaves on disk decides how the
 * next one begins: a shorter file is continued with a Range request, while a full-length one is
 * fetched again from byte zero. Faults stay set until changed and recorded requests add up within
 * a test, so the order of runs inside a test matters.
 */
#include "update/download.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "fake_app.hpp"
#include "fake_http_server.hpp"
#include "fake_release.hpp"
#include "scratch.hpp"

namespace qv::update {
namespace {

using namespace std::chrono_literals;
using test::ReleaseFault;
using ::testing::ElementsAre;
using ::testing::Optional;

constexpr std::uint64_t kMiB = 1048576;

// Repeatable filler: a 32-bit generator that wraps on overflow, of which bits 16 to 23 are kept
// because the lowest bits of such a generator repeat quickly. The byte sequence has a period of
// 2^24, far above the sizes used here, so a chunk written at the wrong offset shows up in a
// comparison.
std::string release_bytes(std::size_t size) {
    std::string bytes;
    bytes.reserve(size);
    std::uint32_t x = 12345;
    for (std::size_t i = 0; i < size; ++i) {
        x = x * 1103515245 + 12345;
        bytes.push_back(static_cast<char>(x >> 16));
    }
    return bytes;
}

class Download : public ::testing::Test {
protected:
    explicit Download(std::size_t size = kMiB + kMiB / 2) : source(release_bytes(size)) { source.install(server); }

    // Size and digest come from the source's true bytes, so a fault changes what is served but not
    // what is expected. The last field can be dummy text because no key is passed to the download.
    auth::Release release() const { return {"1.3.0", source.url(server), source.sha256(), source.size(), "unused"}; }
    std::filesystem::path pending() const { return dir.path() / "Quorvale-update.pending"; }
    // The temporary stream truncates the old file and is closed at the end of the statement, so
    // the bytes are on disk before a run looks at them.
    void write_pending(const std::string& bytes) const { std::ofstream(pending(), std::ios::binary) << bytes; }
    std::string pending_bytes() const { return test::read_file(pending()); }

    Result<std::filesystem::path> run(DownloadLimits limits = {}) {
        return download_release(app, release(), dir.path(), limits);
    }

    // Checks the name and message of each event on the way and returns just the percentages, in
    // the order they were sent.
    std::vector<double> progress() {
        std::vector<double> values;
        for (const auto& [name, payload] : app.take_events()) {
            EXPECT_EQ(name, "qv-update");
            EXPECT_EQ(payload["message"], "Скачиваем Quorvale 1.3.0…");
            values.push_back(payload["progress"].get<double>());
        }
        return values;
    }

    // Declared before the source, so it is built first and destroyed last; the constructor body
    // installs the source once both exist.
    test::FakeHttpServer server;
    test::FakeReleaseSource source;
    test::TempDir dir;
    test::FakeApp app;
};

TEST_F(Download, FreshDownloadHasNoRangeAndRisesToExactly100) {
    const auto path = run();
    ASSERT_TRUE(path.ok()) << path.error();
    EXPECT_EQ(path.value(), pending());
    EXPECT_EQ(pending_bytes(), source.bytes());
    EXPECT_THAT(source.ranges(), ElementsAre(std::nullopt));

    const auto values = progress();
    // With a single report the sorted check below would hold trivially.
    ASSERT_GT(values.size(), 1u);
    EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
    EXPECT_GT(values.front(), 0.0);
    EXPECT_EQ(values.back(), 100.0);
}

TEST_F(Download, ResumesAPartialFileWithARangeRequest) {
    write_pending(source.bytes().substr(0, kMiB));
    const auto path = run();
    ASSERT_TRUE(path.ok()) << path.error();
    EXPECT_EQ(pending_bytes(), source.bytes());
    EXPECT_THAT(source.ranges(), ElementsAre(Optional(std::string("bytes=1048576-"))));
    // The first report already counts the bytes on disk.
    const auto values = progress();
    ASSERT_FALSE(values.empty());
    EXPECT_GT(values.front(), 100.0 * kMiB / source.size());
    EXPECT_EQ(values.back(), 100.0);
}

TEST_F(Download, PlainReplyToARangeRestartsFromByteZero) {
    // The partial file does not even match: only the new body may count.
    write_pending(std::string(kMiB, 'z'));
    // The server answers with the whole body although a range was asked for, so appending it would
    // leave 1 MiB of 'z' in front of the release.
    source.set_fault(ReleaseFault::ignore_range);
    const auto path = run();
    ASSERT_TRUE(path.ok()) << path.error();
    EXPECT_EQ(pending_bytes(), source.bytes());
    EXPECT_THAT(source.ranges(), ElementsAre(Optional(std::string("bytes=1048576-"))));
    // A first report below 66.7 percent shows that the discarded bytes are no longer counted.
    EXPECT_LT(progress().front(), 100.0 * kMiB / source.size());
}

TEST_F(Download, RefusesAPartialReplyThatDoesNotContinueTheFile) {
    const std::string partial = source.bytes().substr(0, kMiB);
    for (auto fault : {ReleaseFault::wrong_range_start, ReleaseFault::range_without_total,
                       ReleaseFault::range_other_total, ReleaseFault::range_missing}) {
        // Written anew for each fault, so a round that damaged the file cannot affect the next
        // one.
        write_pending(partial);
        source.set_fault(fault);
        const auto result = run();
        ASSERT_FALSE(result.ok()) << static_cast<int>(fault);
        EXPECT_EQ(result.error(), "Некорректная докачка обновления");
        EXPECT_EQ(pending_bytes(), partial) << static_cast<int>(fault);
    }
    // None of the four refused replies may have reported progress: the range is checked before any
    // of its body counts.
    EXPECT_TRUE(progress().empty());
}

TEST_F(Download, CompleteFileIsNotResumedAndAPartialReplyStillStartsItAfresh) {
    // An earlier download of the full length (here of other bytes) is fetched
    // again without a Range header.
    write_pending(std::string(source.size(), 'z'));
    auto path = run();
    ASSERT_TRUE(path.ok()) << path.error();
    EXPECT_EQ(pending_bytes(), source.bytes());

    // A server that answers 206 "bytes 0-…/size" to a request without a range
    // must not have its body appended to stale bytes.
    write_pending(std::string(source.size() + 10, 'z'));
    server.route("GET", "/whole-as-206", [&](const test::RecordedRequest&) {
        return test::Reply::text(206, source.bytes(), "application/octet-stream")
            .with_header("Content-Range",
                         "bytes 0-" + std::to_string(source.size() - 1) + "/" + std::to_string(source.size()));
    });
    auto r = release();
    r.url = server.base_url() + "/whole-as-206";
    path = download_release(app, r, dir.path(), {});
    ASSERT_TRUE(path.ok()) << path.error();
    EXPECT_EQ(pending_bytes(), source.bytes());
    // Still one entry, from the first run: the second request went to the route added above, which
    // the source does not record.
    EXPECT_THAT(source.ranges(), ElementsAre(std::nullopt));
    EXPECT_FALSE(server.requests().back().has_header("range"));
}

// In each case the server ends its reply normally but the content is wrong. `kept` says whether
// the pending file must survive: an overlong body leaves a correct prefix, while a file that fails
// as damaged is removed so that a retry does not build on it.
TEST_F(Download, SizeAndDigestMismatches) {
    struct Case {
        ReleaseFault fault;
        std::size_t param;
        std::string expected;
        bool kept;
    };
    const std::vector<Case> cases = {
        {ReleaseFault::long_body, 0, "Размер обновления не совпадает", true},
        {ReleaseFault::short_body, 1, "Обновление повреждено. Нажмите Повторить.", false},
        {ReleaseFault::corrupt, 1000, "Обновление повреждено. Нажмите Повторить.", false},
    };
    for (const auto& c : cases) {
        // The overlong case leaves its prefix behind, which would turn the next case into a
        // resumed download.
        std::filesystem::remove(pending());
        source.set_fault(c.fault, c.param);
        const auto result = run();
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), c.expected);
        EXPECT_EQ(std::filesystem::exists(pending()), c.kept) << c.expected;
        if (c.kept) {
            // Every chunk up to the one that crossed the size, and no more.
            const auto kept = pending_bytes();
            EXPECT_LE(kept.size(), source.size());
            EXPECT_GT(kept.size(), 0u);
            EXPECT_EQ(kept, source.bytes().substr(0, kept.size()));
        }
    }
}

// Unlike a body that ends short, a broken connection leaves bytes worth keeping: 700000 arrive,
// and the second run asks for the rest from offset 700000.
TEST_F(Download, DroppedConnectionKeepsTheBytesAndTheNextRunFinishes) {
    source.set_fault(ReleaseFault::drop_after, 700000);
    auto result = run();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Загрузка обновления прервалась. Нажмите Повторить.");
    EXPECT_EQ(pending_bytes(), source.bytes().substr(0, 700000));

    source.set_fault(ReleaseFault::none);
    result = run();
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(pending_bytes(), source.bytes());
    EXPECT_THAT(source.ranges(), ElementsAre(std::nullopt, Optional(std::string("bytes=700000-"))));
}

// Even 416, which rejects the requested range itself, does not make the download drop the partial
// file.
TEST_F(Download, ErrorStatusesAndRedirectsLeaveThePendingFileAlone) {
    const std::string partial = source.bytes().substr(0, 5000);
    for (int status : {301, 302, 307, 404, 416, 500, 503}) {
        write_pending(partial);
        if (status >= 300 && status < 400)
            source.set_fault(ReleaseFault::redirect, static_cast<std::size_t>(status));
        else
            source.set_fault(ReleaseFault::status, static_cast<std::size_t>(status));
        const auto result = run();
        ASSERT_FALSE(result.ok()) << status;
        EXPECT_EQ(result.error(), "Сервер обновления вернул ошибку") << status;
        EXPECT_EQ(pending_bytes(), partial) << status;
    }
    // Redirects were never followed.
    EXPECT_EQ(server.request_count(), 7u);
}

TEST_F(Download, TransportFailuresAndTimeLimits) {
    // The total limit leaves a slow build (sanitizers, a loaded machine) ample
    // time for the head; the stalls outlast it by far and end with the server.
    DownloadLimits fast{1000ms, 2500ms};

    test::RefusingPort refusing;
    auto unreachable = release();
    unreachable.url = refusing.base_url() + "/quorvale";
    auto result = download_release(app, unreachable, dir.path(), fast);
    EXPECT_EQ(result.error(), "Не удалось скачать обновление");

    source.set_fault(ReleaseFault::stall_before_head, 60000);
    result = run(fast);
    EXPECT_EQ(result.error(), "Не удалось скачать обновление");
    // The pending file is not created until a reply head has arrived.
    EXPECT_FALSE(std::filesystem::exists(pending()));

    // The limit covers the body too; what arrived stays for the next run.
    source.set_fault(ReleaseFault::stall_mid_body, 60000);
    result = run(fast);
    EXPECT_EQ(result.error(), "Загрузка обновления прервалась. Нажмите Повторить.");
    const auto kept = pending_bytes();
    // How much arrives before the limit depends on timing, so the check is for a correct prefix
    // and not for a fixed length.
    EXPECT_EQ(kept, source.bytes().substr(0, kept.size()));
}

TEST_F(Download, FileSystemFailures) {
    // The pending name is taken by a folder: it cannot be opened for writing.
    std::filesystem::create_directory(pending());
    auto result = run();
    EXPECT_EQ(result.error(), "Нет доступа к папке лаунчера");
    // The name must be free for the symlink below. This call removes only an empty folder, so it
    // also shows that nothing was written inside.
    std::filesystem::remove(pending());

    result = download_release(app, release(), dir.path() / "missing", {});
    EXPECT_EQ(result.error(), "Нет доступа к папке лаунчера");

    // A device is never read as a partial file, and writes to it fail.
    std::filesystem::create_symlink("/dev/full", pending());
    result = run();
    EXPECT_EQ(result.error(), "Не удалось сохранить обновление");
    EXPECT_THAT(source.ranges().back(), std::nullopt);
}

}  // namespace
}  // namespace qv::update
