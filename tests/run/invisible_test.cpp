// What a program does must not change under `grebe run`: a fatal signal
// ends it where it was sent, with the signal's status (and the listing
// first); a failed allocation returns NULL with libc's errno; the refused
// and edge calls of the heap functions answer as libc's do, on both
// backends.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>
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

// Runs `program` under grebe run on each backend (no listing) and expects
// it to end normally with the output it gives without the library.
void expect_as_plain_on_both_backends(const std::vector<std::string> &program, const Result &plain) {
    for (const char *backend : {"tracking", "traceback"}) {
        SCOPED_TRACE(backend);
        TempDir tmp;
        Result r = run(under_run(tmp, {"--report", "none", "--backend", backend}, program));
        EXPECT_TRUE(r.exited(0)) << r.status << r.err;
        EXPECT_EQ(r.out, plain.out);
    }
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
        {"ignored", SIGHUP, 8}, {"midlock", SIGTERM, 0}, {"midlock", SIGINT, 8},
        {"twice", SIGTERM, 0},  {"twice", SIGTERM, 8},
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

// A signal ignored when the program starts (a background job's SIGINT)
// and set to its default by the program ends it with the listing too.
TEST(InvisibleSignals, ASignalIgnoredAtTheStartAndSetToTheDefaultGetsTheListing) {
    for (int sig : {SIGINT, SIGQUIT}) {
        SCOPED_TRACE(sig);
        TempDir tmp;
        // The program is started with the signal ignored, through a shell
        // that sets it so before exec.
        std::string cmd = "trap '' " + std::to_string(sig) + "; exec '" + kTool + "' run --socket-dir '" +
                          tmp.sub("s") + "' -- '" + kInvisible + "' end default " +
                          std::to_string(sig) + " 0";
        Result r = run({"/bin/sh", "-c", cmd});
        ASSERT_TRUE(WIFSIGNALED(r.status)) << r.status << r.out << r.err;
        EXPECT_EQ(WTERMSIG(r.status), sig);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(count_of(r.err, "grebe run: pid "), 1u) << r.err;
    }
}

// When the listing cannot go out (its standard error closed by the reader,
// or a full pipe nobody reads), the program still ends at the signal, by
// it, after a bounded wait.
TEST(InvisibleSignals, AnOutputThatTakesNothingDoesNotLetTheProgramRunOn) {
    for (const char *how : {"raise", "full"}) {
        for (int threads : {0, 8}) {
            SCOPED_TRACE(testing::Message() << how << " threads " << threads);
            TempDir tmp;
            Child c = spawn(under_run(tmp, {}, {kInvisible, "end", how, "15", std::to_string(threads)}));
            std::string out, err;
            int status = -1;
            if (strcmp(how, "raise") == 0) {
                close(c.err);  // closed: every write of the listing fails
                c.err = -1;
                Result r = finish(c);
                out = r.out;
                status = r.status;
            } else {
                // Never read: the program fills it and the listing finds no
                // room.  Its standard output is read to its end.
                close(c.in);
                char buf[256];
                ssize_t n;
                while ((n = read(c.out, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
                close(c.out);
                waitpid(c.pid, &status, 0);
                close(c.err);
            }
            ASSERT_TRUE(WIFSIGNALED(status)) << status;
            EXPECT_EQ(WTERMSIG(status), SIGTERM);
            EXPECT_EQ(out, "");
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
    expect_as_plain_on_both_backends({kInvisible, "oom"}, plain);
    TempDir tmp;
    Result r = run(under_run(tmp, {"--report", "none", "--abort-on-alloc-failure"}, {kInvisible, "oom"}));
    ASSERT_TRUE(WIFSIGNALED(r.status)) << r.status << r.out << r.err;
    EXPECT_EQ(WTERMSIG(r.status), SIGABRT);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(count_of(r.err, "libgrebe: out of memory for a block of 1048576 bytes"), 1u) << r.err;
    EXPECT_EQ(count_of(r.err, "\n"), 1u) << r.err;
    // Also while another thread holds the lock of stdout (blocked in
    // printf): the end does not wait for it.
    TempDir held;
    r = run(under_run(held, {"--report", "none", "--abort-on-alloc-failure"}, {kInvisible, "oomheld"}));
    ASSERT_TRUE(WIFSIGNALED(r.status)) << r.status << r.out << r.err;
    EXPECT_EQ(WTERMSIG(r.status), SIGABRT);
    EXPECT_EQ(count_of(r.err, "libgrebe: out of memory for a block of 1048576 bytes"), 1u) << r.err;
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
    expect_as_plain_on_both_backends({kInvisible, "failures"}, plain);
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

// ---- C++: the code that called operator new is charged ----

// A folder with a short name holding copies of the C++ fixture, so that
// the rows of the program and of its shared object differ within the
// width of a type name.
class ShortDir {
  public:
    std::string copy(const char *from, const char *name) {
        std::string to = dir_.sub(name);
        int in = open(from, O_RDONLY), out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0755);
        char buf[65536];
        ssize_t n;
        while (in >= 0 && out >= 0 && (n = read(in, buf, sizeof buf)) > 0)
            if (write(out, buf, n) != n) break;
        if (in >= 0) close(in);
        if (out >= 0) close(out);
        return to;
    }
    const std::string &path() const { return dir_.path(); }

  private:
    harness::ScratchDir dir_{"gc"};  // as short as "/tmp/gcxXXXXXX"
};

TEST(InvisibleCxx, NewIsChargedToTheCodeThatCalledIt) {
    ShortDir dir;
    ASSERT_FALSE(dir.path().empty());
    std::string prog = dir.copy(GREBE_CXX_TARGET_PATH, "cxxmain");
    std::string part = dir.copy(GREBE_CXX_PART_PATH, "libcxxpart.so");
    Result plain = run({prog, "rows"});
    ASSERT_TRUE(plain.exited(0)) << plain.status << plain.err;
    {
        TempDir tmp;
        Result r = run(under_run(tmp, {}, {prog, "rows"}));
        ASSERT_TRUE(r.exited(0)) << r.status << r.err;
        EXPECT_EQ(r.out, plain.out);
        Row mine = find_row(r.err, "[r-xp]" + prog);
        Row theirs = find_row(r.err, "[r-xp]" + part);
        ASSERT_TRUE(mine.found) << r.err;
        ASSERT_TRUE(theirs.found) << r.err;
        EXPECT_EQ(mine.cur_allocs, 2u) << r.err;
        EXPECT_EQ(mine.cur_bytes, 12u + 200000u) << r.err;
        EXPECT_EQ(theirs.cur_allocs, 2u) << r.err;
        EXPECT_EQ(theirs.cur_bytes, 12u + 120000u) << r.err;
        Row runtime = find_row(r.err, "libstdc++");
        EXPECT_LT(runtime.cur_bytes, 100000u) << r.err;
    }
    {
        TempDir tmp;
        Result r = run(under_run(tmp, {"--backend", "traceback"}, {prog, "rows"}));
        ASSERT_TRUE(r.exited(0)) << r.status << r.err;
        ObjectRow mine = find_object(r.err, prog);
        ObjectRow theirs = find_object(r.err, part);
        ASSERT_TRUE(mine.found) << r.err;
        ASSERT_TRUE(theirs.found) << r.err;
        EXPECT_EQ(mine.live_bytes, 12u + 200000u) << r.err;
        EXPECT_EQ(theirs.live_bytes, 12u + 120000u) << r.err;
    }
}

// The new-handler loop, std::bad_alloc, the nothrow and aligned forms are
// the C++ runtime's, with and without the library.
TEST(InvisibleCxx, TheRuntimesNewHandlerAndBadAllocStay) {
    Result plain = run({GREBE_CXX_TARGET_PATH, "throws"});
    ASSERT_TRUE(plain.exited(0)) << plain.status << plain.err;
    ASSERT_EQ(plain.out.rfind("bad_alloc after 2 handler calls\n", 0), 0u) << plain.out;
    expect_as_plain_on_both_backends({GREBE_CXX_TARGET_PATH, "throws"}, plain);
}

// A new served after the new-handler made room is the caller's too.
TEST(InvisibleCxx, ANewServedAfterTheNewHandlerIsTheCallers) {
    ShortDir dir;
    ASSERT_FALSE(dir.path().empty());
    std::string prog = dir.copy(GREBE_CXX_TARGET_PATH, "cxxmain");
    dir.copy(GREBE_CXX_PART_PATH, "libcxxpart.so");
    Result plain = run({prog, "retry"});
    ASSERT_TRUE(plain.exited(0)) << plain.status << plain.err;
    ASSERT_EQ(plain.out, "served after 1 handler calls\n");
    TempDir tmp;
    Result r = run(under_run(tmp, {}, {prog, "retry"}));
    ASSERT_TRUE(r.exited(0)) << r.status << r.err;
    EXPECT_EQ(r.out, plain.out);
    Row runtime = find_row(r.err, "libstdc++");
    EXPECT_LT(runtime.cur_bytes, 60u << 20) << r.err;
    Row mine = find_row(r.err, "[r-xp]" + prog);
    ASSERT_TRUE(mine.found) << r.err;
    EXPECT_GE(mine.cur_bytes, 60u << 20) << r.err;
}

// The "Non grebe users" table of a listing: its type rows.
std::string non_user_rows(const std::string &listing) {
    size_t at = listing.find("Non grebe users(0)");
    if (at == std::string::npos) return "";
    size_t end = listing.find("Total bytes:", at);
    return listing.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// ---- plugins: a library loaded where another was gets its own row ----

TEST(InvisibleReload, ALibraryLoadedWhereAnUnloadedOneWasGetsItsOwnRow) {
    ShortDir dir;
    ASSERT_FALSE(dir.path().empty());
    std::string a = dir.copy(GREBE_PLUGIN_A_PATH, "liba.so");
    std::string b = dir.copy(GREBE_PLUGIN_B_PATH, "libb.so");
    const int rounds = 20;
    // One thread, and two (each thread remembers its recent callers).
    for (const char *mode : {"one", "threads"}) {
    SCOPED_TRACE(mode);
    Result plain = run({GREBE_RELOAD_TARGET_PATH, dir.path(), std::to_string(rounds), mode});
    ASSERT_TRUE(plain.exited(0)) << plain.status << plain.err;
    if (plain.out != "same address\n") GTEST_SKIP() << "the loader placed the plugins apart";
    TempDir tmp;
    Result r = run(under_run(tmp, {}, {GREBE_RELOAD_TARGET_PATH, dir.path(), std::to_string(rounds), mode}));
    ASSERT_TRUE(r.exited(0)) << r.status << r.err;
    EXPECT_EQ(r.out, plain.out);
    // The blocks of the unloaded plugins keep their rows while they live.
    Row ra = find_row(r.err, "[r-xp]" + a), rb = find_row(r.err, "[r-xp]" + b);
    ASSERT_TRUE(ra.found) << r.err;
    ASSERT_TRUE(rb.found) << r.err;
    EXPECT_EQ(ra.cur_allocs, unsigned(rounds)) << r.err;
    EXPECT_EQ(ra.cur_bytes, 1000u * rounds) << r.err;
    EXPECT_EQ(rb.cur_allocs, unsigned(rounds)) << r.err;
    EXPECT_EQ(rb.cur_bytes, 3000u * rounds) << r.err;
    // The rescans' own memory (GLib's tree nodes and slabs) is the
    // library's, in its own handle: no row of "Non grebe users" holds it.
    std::string rows = non_user_rows(r.err);
    EXPECT_EQ(rows.find("/libgrebe"), std::string::npos) << rows;
    EXPECT_EQ(rows.find("/libglib"), std::string::npos) << rows;
    }
}

// A thread whose cancellation is pending allocates from a library loaded
// since the latest scan: the scan's reads of the memory map are no
// cancellation points of the program's malloc, which would end the thread
// holding the accounting lock (main's next malloc then waits for ever).
TEST(InvisibleReload, APendingCancellationDoesNotEndAThreadInsideMalloc) {
    ShortDir dir;
    ASSERT_FALSE(dir.path().empty());
    dir.copy(GREBE_PLUGIN_A_PATH, "liba.so");
    Result plain = run({GREBE_RELOAD_TARGET_PATH, dir.path(), "1", "cancel"});
    ASSERT_TRUE(plain.exited(0)) << plain.status << plain.err;
    ASSERT_EQ(plain.out, "cancelled after its allocation\n");
    TempDir tmp;
    Result r = run(under_run(tmp, {}, {GREBE_RELOAD_TARGET_PATH, dir.path(), "1", "cancel"}));
    ASSERT_TRUE(r.exited(0)) << r.status << r.err;
    EXPECT_EQ(r.out, plain.out);
}

// ---- the library's own memory for reports ----

TEST(InvisibleReports, AListingServedLeavesTheProgramsRowsAsTheyWere) {
    TempDir tmp;
    Live live(tmp, "tracking", 100);
    ASSERT_TRUE(live.ready());
    std::string pid = std::to_string(live.pid());
    // The first request starts the helper's relay thread, whose start-up
    // the loader's row shows from then on.
    Result first = live.stats({pid});
    ASSERT_TRUE(first.exited(0)) << first.err;
    std::string before = non_user_rows(first.out);
    ASSERT_NE(before, "") << first.out;
    const std::vector<std::vector<std::string>> requests = {
        {pid}, {pid, "--debug"}, {pid, "--format", "json"}, {pid, "--format", "csv"},
        {pid, "--summary"}, {pid, "--uuid", "0"}, {pid}};
    for (const auto &q : requests) {
        SCOPED_TRACE(q.back());
        Result r = live.stats(q);
        ASSERT_TRUE(r.exited(0)) << r.err;
    }
    Result last = live.stats({pid});
    ASSERT_TRUE(last.exited(0)) << last.err;
    EXPECT_EQ(non_user_rows(last.out), before);
    // Nothing of the library's own is charged to its mapping.
    EXPECT_EQ(before.find("libgrebe"), std::string::npos) << before;
}

// A release hook of the program's own runs while the library holds its
// lock; what it allocates is still the program's, in the program's row.
TEST(InvisibleReports, WhatTheProgramsReleaseHookAllocatesIsThePrograms) {
    ShortDir dir;
    ASSERT_FALSE(dir.path().empty());
    std::string prog = dir.copy(GREBE_HOOK_TARGET_PATH, "hook");
    TempDir tmp;
    Result r = run(under_run(tmp, {}, {prog}));
    ASSERT_TRUE(r.exited(0)) << r.status << r.err;
    ASSERT_EQ(r.out, "kept 4\n");
    Row row = find_row(r.err, "[r-xp]" + prog);
    ASSERT_TRUE(row.found) << r.err;
    EXPECT_EQ(row.cur_allocs, 4u) << r.err;
    EXPECT_EQ(row.cur_bytes, 4u * 7777u) << r.err;
}

}  // namespace
