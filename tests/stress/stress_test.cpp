// Runs the threaded stress programs in processes of their own: the short
// forms that CI runs.  GREBE_STRESS_ROUNDS asks for longer runs.
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../common/harness.h"

namespace {

// The status is the raw value from waitpid, or -1 when no pipe could be made; -1 does not pass
// WIFEXITED either, so the test fails on it.
struct Outcome {
    int status;
    std::string out;
};

// Runs `args` with standard output and error captured together; a
// non-empty `heap_dir` is the shared-memory heap's folder.
Outcome run(const std::vector<std::string> &args, const std::string &heap_dir = "") {
    harness::Options o;
    o.args = args;
    if (!heap_dir.empty()) o.env = {{"SHHEAP_DIR", heap_dir}};
    o.merge_stderr = true;
    o.timeout = 280;  // the test's own limit is 300 s
    harness::Result r = harness::run(o);
    return {r.status, r.out};
}

// Every heap function on both heaps in `threads` threads, with dlopen
// churn and forks; every type must end where it started.
void stress(const char *threads, const char *default_rounds, const char *forks) {
    harness::ScratchDir dir("grebe stress");
    ASSERT_TRUE(dir.ok());
    const char *rounds = getenv("GREBE_STRESS_ROUNDS");
    Outcome r = run({GREBE_STRESS, rounds ? rounds : default_rounds, forks, GREBE_STRESS_DL, threads}, dir.path());
    EXPECT_TRUE(dir.remove());
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.out;
    EXPECT_NE(r.out.find("stress_ok=1\n"), std::string::npos) << r.out;
}

TEST(Stress, SixteenThreadsEveryHeapFunctionDlopenFork) { stress("16", "20000", "8"); }

TEST(Stress, EightThreadsEveryHeapFunctionDlopenFork) { stress("8", "30000", "12"); }

// Threads taking turns by a barrier: the counters at every barrier and
// every high-water mark equal a serial replay, with 8 and with 16 threads.
TEST(Stress, HighWaterMarksEqualASerialReplay) {
    const char *rounds = getenv("GREBE_STRESS_ROUNDS") ? "400" : "60";
    for (const char *threads : {"8", "16"}) {
        Outcome r = run({GREBE_PEAKS, threads, rounds});
        EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << threads << " threads\n" << r.out;
        EXPECT_NE(r.out.find("peaks_ok=1\n"), std::string::npos) << threads << " threads\n" << r.out;
    }
}

// The starting thread's lean accounting, shut at a random moment by the
// first heap call of another thread, of every kind; also where the system
// refuses membarrier and every update fences itself.
TEST(Stress, LeanAccountingShutByAnotherThreadAtAnyMoment) {
    const char *trials = getenv("GREBE_STRESS_ROUNDS") ? "40000" : "3000";
    for (bool fenced : {false, true}) {
        std::vector<std::string> args = {GREBE_LEAN_RACE, trials};
        if (fenced) args.insert(args.begin(), GREBE_NO_MEMBARRIER);
        Outcome r = run(args);
        // A system without seccomp filters cannot refuse membarrier here.
        if (fenced && WIFEXITED(r.status) && WEXITSTATUS(r.status) == 77) continue;
        EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << (fenced ? "fenced\n" : "") << r.out;
        EXPECT_NE(r.out.find("lean_race_ok=1\n"), std::string::npos) << (fenced ? "fenced\n" : "") << r.out;
    }
}

// The same trials where the kernel keeps the fork token's page in a child
// (no MADV_WIPEONFORK): a child made by _Fork while another thread was
// inside a marked update tells itself apart by its process id, and does
// not wait for that thread's mark, which nothing clears there.
TEST(Stress, ChildWithoutForkHandlersDoesNotWaitForAnAbsentThread) {
    harness::Options o;
    o.args = {GREBE_LEAN_RACE_NOWIPE, "1100"};
    o.merge_stderr = true;
    o.timeout = 120;
    harness::Result r = harness::run(o);
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.out;
    EXPECT_NE(r.out.find("lean_race_ok=1\n"), std::string::npos) << r.out;
}

}  // namespace
