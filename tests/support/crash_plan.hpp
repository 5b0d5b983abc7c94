#pragma once
// How many random kills a crash test makes and from which seed. The test
// command keeps the default; scripts/crash.sh sets QV_CRASH_ROUNDS (and
// QV_CRASH_SEED to replay a run) for a long one.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

namespace qv::test {

struct CrashPlan {
    long rounds;
    unsigned seed;
};

inline CrashPlan crash_plan(const char* what, long default_rounds) {
    CrashPlan plan{default_rounds, static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count())};
    if (const char* rounds = std::getenv("QV_CRASH_ROUNDS"); rounds && *rounds) plan.rounds = std::atol(rounds);
    if (const char* seed = std::getenv("QV_CRASH_SEED"); seed && *seed)
        plan.seed = static_cast<unsigned>(std::strtoul(seed, nullptr, 10));
    // On the console as well as in a failure's trace, so a long run that
    // hangs can still be replayed.
    std::cout << what << ": " << plan.rounds << " rounds, QV_CRASH_SEED=" << plan.seed << std::endl;
    return plan;
}

// Waits for a child of this process; a child that outlives `limit` is
// killed. The wait status, or -1 when it had to be killed or never started.
inline int wait_child(pid_t child, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    if (child <= 0) return -1;  // never a wait for (or a kill of) anyone else
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return status;
}

}  // namespace qv::test
