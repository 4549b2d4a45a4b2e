// What a program does must not change under `grebe run`: a fatal signal
// ends it where it was sent, with the signal's status (and the listing
// first); a failed allocation returns NULL with libc's errno; the refused
// and edge calls of the heap functions answer as libc's do, on both
// backends.
#include <gtest/gtest.h>

#include <signal.h>
#include <string.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "run_util.h"

namespace {

using namespace runtest;

const char kInvisible[] = GREBE_INVISIBLE_TARGET_PATH;

size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::vector<std::string> under_run(const TempDir &tmp, std::vector<std::string> options,
                                   std::vector<std::string> program) {
    std::vector<std::string> args = {kTool, "run", "--socket-dir", tmp.sub("s")};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("--");
    args.insert(args.end(), program.begin(), program.end());
    return args;
}

struct SignalCase {
    const char *how;
    int sig;
    int threads;
};

// Without the library the program ends at the signal: nothing after it
// is printed and the status is the signal's.  Under grebe run the same,
// with one whole listing first.
TEST(InvisibleSignals, AFatalSignalEndsTheProgramWhereItWasSent) {
    const SignalCase cases[] = {
        {"raise", SIGTERM, 0}, {"raise", SIGTERM, 8}, {"raise", SIGINT, 8},
        {"raise", SIGHUP, 8},  {"raise", SIGQUIT, 8}, {"raise", SIGINT, 0},
        {"kill", SIGTERM, 0},  {"kill", SIGTERM, 8},  {"self", SIGHUP, 8},
        {"other", SIGTERM, 0}, {"other", SIGINT, 8},  {"ignored", SIGTERM, 0},
        {"ignored", SIGHUP, 8},
    };
    for (const SignalCase &c : cases) {
        SCOPED_TRACE(testing::Message() << c.how << " " << c.sig << " threads " << c.threads);
        std::vector<std::string> program = {kInvisible, "end", c.how, std::to_string(c.sig),
                                            std::to_string(c.threads)};
        Result plain = run(program);
        ASSERT_TRUE(WIFSIGNALED(plain.status)) << plain.status;
        ASSERT_EQ(WTERMSIG(plain.status), c.sig);
        ASSERT_EQ(plain.out, "");
        for (const char *backend : {"tracking", "traceback"}) {
            SCOPED_TRACE(backend);
            TempDir tmp;
            Result r = run(under_run(tmp, {"--backend", backend}, program));
            ASSERT_TRUE(WIFSIGNALED(r.status)) << r.status << r.out << r.err;
            EXPECT_EQ(WTERMSIG(r.status), c.sig);
            EXPECT_EQ(r.out, "") << "code after the signal ran";
            EXPECT_EQ(count_of(r.err, "grebe run: pid "), 1u) << r.err;
        }
    }
}

// A program that fills its heap under a bounded address space gets NULL
// with ENOMEM and carries on, as without the library; with the abort
// policy asked for, it ends by SIGABRT with one line on standard error.
TEST(InvisibleFailures, AnExhaustedHeapReturnsNullWithEnomem) {
    Result plain = run({kInvisible, "oom"});
    ASSERT_TRUE(plain.exited(0)) << plain.status;
    ASSERT_EQ(plain.out, "null errno=ENOMEM after many\n");
    for (const char *backend : {"tracking", "traceback"}) {
        SCOPED_TRACE(backend);
        TempDir tmp;
        Result r = run(under_run(tmp, {"--report", "none", "--backend", backend}, {kInvisible, "oom"}));
        EXPECT_TRUE(r.exited(0)) << r.status << r.err;
        EXPECT_EQ(r.out, plain.out);
    }
    TempDir tmp;
    Result r = run(under_run(tmp, {"--report", "none", "--abort-on-alloc-failure"}, {kInvisible, "oom"}));
    ASSERT_TRUE(WIFSIGNALED(r.status)) << r.status << r.out << r.err;
    EXPECT_EQ(WTERMSIG(r.status), SIGABRT);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(count_of(r.err, "libgrebe: out of memory for a block of 1048576 bytes"), 1u) << r.err;
    EXPECT_EQ(count_of(r.err, "\n"), 1u) << r.err;
}

// Every call of the table gives what libc gives: a block or NULL, the same
// errno, a block aligned as asked.
TEST(InvisibleFailures, RefusedAndEdgeCallsAnswerAsLibcDoes) {
    Result plain = run({kInvisible, "failures"});
    ASSERT_TRUE(plain.exited(0)) << plain.status;
    // A few lines the table is there for, so that a libc that changed its
    // answers is noticed here rather than hidden by the comparison.
    EXPECT_NE(plain.out.find("malloc(0xFFFFFFFF): null errno=ENOMEM\n"), std::string::npos);
    EXPECT_NE(plain.out.find("calloc(0x10000, 0x10001): null errno=ENOMEM\n"), std::string::npos);
    EXPECT_NE(plain.out.find("pvalloc(0xFFFFF001): null errno=ENOMEM\n"), std::string::npos);
    EXPECT_NE(plain.out.find("memalign(0x80000001, 1): null errno=EINVAL\n"), std::string::npos);
    EXPECT_NE(plain.out.find("memalign(1<<30, 100): block errno=0\n"), std::string::npos);
    EXPECT_NE(plain.out.find("posix_memalign(1u<<30, 100): rc=0 block"), std::string::npos);
    for (const char *backend : {"tracking", "traceback"}) {
        SCOPED_TRACE(backend);
        TempDir tmp;
        Result r = run(under_run(tmp, {"--report", "none", "--backend", backend},
                                 {kInvisible, "failures"}));
        EXPECT_TRUE(r.exited(0)) << r.status << r.err;
        EXPECT_EQ(r.out, plain.out);
    }
}

// With allocation failures ignored and a low-memory callback registered,
// the request that fails calls the callback, is asked again, and is served
// from what the callback gave back.
TEST(InvisibleFailures, TheRequestAfterTheLowMemoryCallbackIsServed) {
    TempDir tmp;
    Result r = run(under_run(tmp, {"--report", "none"}, {kInvisible, "lowmem"}));
    ASSERT_TRUE(r.exited(0)) << r.status << r.err;
    EXPECT_EQ(r.out, "callbacks=yes; the request that called it was served\n");
}

}  // namespace
