// Timed external checks and the network check, with real processes and sockets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "diagnostics/checks.hpp"
#include "diagnostics/redact.hpp"
#include "scratch.hpp"

namespace qv::diagnostics {
namespace {

using namespace std::chrono_literals;

// Test programs are fixed scripts of our own.
CheckCommand script(const std::string& body) { return {"/bin/sh", {"-c", body}, {}}; }

TEST(TimedCheck, KeepsTheFirstBytesOfAFloodAndThenStandardError) {
    // The shell writes 100000 letters, of which the first 65536 are kept and 34464 dropped.
    // Standard error does not fall under that cut and is joined on directly, with no line feed
    // between.
    auto text = run_timed_check(script("head -c 100000 /dev/zero | tr '\\0' a; echo tail-of-err >&2"));
    EXPECT_EQ(text, std::string(65536, 'a') + "tail-of-err");
}

TEST(TimedCheck, DecodesLossilyAndRedactsLines) {
    // The byte 0xFF is not valid UTF-8 and turns into U+FFFD. The exit code 3 has no effect on the
    // text.
    auto text = run_timed_check(script("printf 'ok\\r\\nAccess TOKEN 42\\n\\377end\\n'; exit 3"));
    // The literal is split before end because a hex escape runs on as long as hex digits follow
    // and would swallow the e.
    EXPECT_EQ(text, "ok\n" + std::string(kHiddenLine) + "\n\xEF\xBF\xBD" "end");
}

TEST(TimedCheck, AProgramThatCannotStart) {
    // Three failures share one answer: a name absent from the search path, a path to nothing, and
    // a file without the execute bit.
    test::TempDir dir;
    EXPECT_EQ(run_timed_check({"qv-no-such-program", {}, {}}), kCheckUnavailableText);
    EXPECT_EQ(run_timed_check({(dir.path() / "missing").string(), {}, {}}), kCheckUnavailableText);
    std::ofstream(dir.path() / "plain") << "not executable";
    EXPECT_EQ(run_timed_check({(dir.path() / "plain").string(), {}, {}}), kCheckUnavailableText);
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST(TimedCheck, AHangingProgramIsKilledWithItsChildrenAtTheLimit) {
    test::TempDir dir;
    const auto pids = dir.path() / "pids";
    CheckLimits limits;
    limits.time_limit = 600ms;
    const auto started = std::chrono::steady_clock::now();
    // The child holds the output pipe too: nothing may wait for it.
    auto text = run_timed_check(script("sleep 30 & echo $! > '" + pids.string() + "'; echo $$ >> '" + pids.string() +
                                       "'; echo started; wait"),
                                limits);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(text, kCheckTimedOutText);
    EXPECT_GE(took, 600ms);
    EXPECT_LT(took, 3s);
    std::ifstream in(pids);
    pid_t child = 0, shell = 0;
    in >> child >> shell;
    // A pid that was not read would be 0, and kill with 0 addresses the test's own process group,
    // which is alive.
    ASSERT_GT(child, 0);
    // A killed process still answers signal 0 until it is reaped, so this polls for up to two
    // seconds.
    for (int i = 0; i < 100 && (alive(child) || alive(shell)); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(alive(child));
    EXPECT_FALSE(alive(shell));
}

TEST(TimedCheck, TheRealLimitIsFiveSeconds) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(run_timed_check(script("sleep 10")), kCheckTimedOutText);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GT(took, 5s);
    EXPECT_LT(took, 6500ms);
    EXPECT_EQ(run_timed_check(script("sleep 4.5; echo in time")), "in time");
}

TEST(TimedCheck, HelpersLeftBehindDoNotHoldTheCheck) {
    const auto started = std::chrono::steady_clock::now();
    // The background sleep inherits the output pipe, so a reader waiting for end of file would sit
    // for 30 seconds. The check has to end with the shell itself.
    EXPECT_EQ(run_timed_check(script("sleep 30 & echo done")), "done");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

TEST(JavaCheck, RunsJavaFromTheSearchPathWithoutTheJvmOptionVariables) {
    test::TempDir dir;
    const auto java = dir.path() / "java";
    test::ScopedEnv path("PATH", dir.path().string());
    // The search path holds this folder alone, so the script names its tools in full.
    std::ofstream(java) << "#!/bin/sh\necho \"args=$*\"\n/usr/bin/env | /bin/grep -E '^(JAVA_TOOL_OPTIONS|_JAVA_OPTIONS|JDK_JAVA_OPTIONS|CLASSPATH|QV_KEEP)=' | /usr/bin/sort\n";
    std::filesystem::permissions(java, std::filesystem::perms::owner_all);
    test::ScopedEnv a("JAVA_TOOL_OPTIONS", "-Xmx1m");
    test::ScopedEnv b("_JAVA_OPTIONS", "-Xmx1m");
    test::ScopedEnv c("JDK_JAVA_OPTIONS", "-Xmx1m");
    test::ScopedEnv d("CLASSPATH", "/tmp");
    test::ScopedEnv e("QV_KEEP", "kept");
    // Of the five variables the script looks for, QV_KEEP alone survives: four are removed and the
    // rest of the environment is passed on rather than cleared.
    EXPECT_EQ(java_version_check(), "args=-version\nQV_KEEP=kept");
    std::filesystem::remove(java);
    EXPECT_EQ(java_version_check(), kCheckUnavailableText);
}

// A loopback listener on a free port.
struct Listener {
    int fd = -1;
    std::uint16_t port = 0;
    Listener() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // The port is left at 0, which makes bind pick a free one; getsockname then reads it back
        // in network byte order.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd, 4);
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ~Listener() { ::close(fd); }
};

TEST(NetworkCheck, OneLinePerTargetInOrder) {
    Listener open;
    std::uint16_t closed = 0;
    {
        // Opening and closing a listener yields a port number that was free a moment ago, so a
        // connection to it is refused.
        Listener gone;
        closed = gone.port;
    }
    const std::string p = std::to_string(open.port);
    const std::string q = std::to_string(closed);
    // The open target needs no accept, because the kernel completes the handshake for a listening
    // socket. Names under .invalid are reserved and do not resolve.
    auto text = check_network({{"127.0.0.1", open.port}, {"127.0.0.1", closed}, {"qv-nothing.invalid", 443}});
    EXPECT_EQ(text, "127.0.0.1:" + p + ": DNS [127.0.0.1:" + p + "]; TCP доступен\n"
                    "127.0.0.1:" + q + ": DNS [127.0.0.1:" + q + "]; TCP недоступен\n"
                    "qv-nothing.invalid:443: DNS недоступен\n");
}

TEST(NetworkCheck, WritesIpv6AddressesInBrackets) {
    Listener open;  // IPv4 only: the IPv6 loopback refuses
    const std::string p = std::to_string(open.port);
    // The label keeps the host as it was given; the brackets go around the resolved address, where
    // they set it apart from the port.
    EXPECT_EQ(check_network({{"::1", open.port}}), "::1:" + p + ": DNS [[::1]:" + p + "]; TCP недоступен\n");
}

}  // namespace
}  // namespace qv::diagnostics
