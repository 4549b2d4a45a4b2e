// Whole-process tests.  Each case starts a program in a fresh process with
// a chosen argv[0], environment and arguments and checks its output and
// how it ended.  The backend is chosen from argv[0] (the program's short
// name) and PCMON_ENABLE, so every case sets both explicitly.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../common/harness.h"
#include "../common/preload_links.h"

namespace {

struct Result {
    int status = -1;
    std::string out;
    std::string err;

    bool exited_ok() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
    bool aborted() const { return WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT; }
};

struct Launch {
    std::string path;                 // the file to run
    std::vector<std::string> argv;    // argv[0] first
    std::vector<std::string> env;     // NAME=value added to a clean environment
};

Result run(Launch l) {
    harness::Options o;
    o.program = l.path;
    o.args = l.argv;
    // The environment of this process without the variables that steer
    // the library, plus what the case adds.
    o.env = {{"PCMON_ENABLE", std::nullopt}, {"LD_PRELOAD", std::nullopt}, {"GREBE_*", std::nullopt}};
    for (const std::string &v : l.env) {
        size_t eq = v.find('=');
        o.env.emplace_back(v.substr(0, eq), eq == std::string::npos ? "" : v.substr(eq + 1));
    }
    harness::Result h = harness::run(o);
    Result r;
    r.status = h.status;
    r.out = std::move(h.out);
    r.err = std::move(h.err);
    return r;
}

Result host(const std::string &argv0, std::vector<std::string> args, std::vector<std::string> env = {}) {
    Launch l{GREBE_HOST, {argv0}, std::move(env)};
    l.argv.insert(l.argv.end(), args.begin(), args.end());
    return run(l);
}

std::string realpath_of(const std::string &p) {
    char *r = realpath(p.c_str(), nullptr);
    std::string s = r ? r : p;
    free(r);
    return s;
}

constexpr const char *kTracking = "host-pyx";
constexpr const char *kTraceback = "grebe_host";

// ---- backend choice ------------------------------------------------------------

const char *const kTrackingOut =
    "lib_init_done=1 builtin_slot=0\n"
    "pcmon_init=0 backtrace=0 init_at_backtrace=99\n"
    "sm_builtin_slot=0\n"
    "traceback_site=0/0 usable=100\n"
    "mark=UN\n"
    "after_free=0/0\n"
    "registered=1\n"
    "done backend failures=0\n";

// The traceback library received the call with the caller address inside
// the host's allocating function, was started exactly once, after one
// backtrace call, and the private registry stayed untouched.
const char *const kTracebackOut =
    "lib_init_done=0 builtin_slot=-1\n"
    "pcmon_init=1 backtrace=1 init_at_backtrace=0\n"
    "sm_builtin_slot=0\n"
    "traceback_site=1/100 usable=100\n"
    "after_free=0/0\n"
    "registered=0\n"
    "done backend failures=0\n";

TEST(Process, BackendChoice) {
    struct Case {
        const char *argv0;
        std::vector<std::string> env;
        bool tracking;
    } cases[] = {
        {"grebe_host", {}, false},
        {"host-pyx", {}, true},
        {"unpyx", {}, true},  // at the end of a longer word
        {"quorad-host", {}, true},
        {"avelmund", {}, true},
        {"HOST-PYX", {}, false},  // plain, case-sensitive substring test
        {"/some/dir/pyx/host", {}, false},  // only the short name counts
        {"host-pyx", {"PCMON_ENABLE="}, false},
        {"host-pyx", {"PCMON_ENABLE=1"}, false},
        {"grebe_host", {"PCMON_ENABLE=0"}, false},
        // A launcher's request, whatever the name; PCMON_ENABLE still
        // outranks it, and any other value leaves the choice to the name.
        {"grebe_host", {"GREBE_BACKEND=tracking"}, true},
        {"grebe_host", {"GREBE_BACKEND=tracking", "PCMON_ENABLE="}, false},
        {"grebe_host", {"GREBE_BACKEND=Tracking"}, false},
        {"grebe_host", {"GREBE_BACKEND="}, false},
        {"grebe_host", {"GREBE_BACKEND=traceback"}, false},
        {"host-pyx", {"GREBE_BACKEND=traceback"}, true},
    };
    for (const Case &c : cases) {
        Result r = host(c.argv0, {"backend"}, c.env);
        SCOPED_TRACE(std::string(c.argv0) + (c.env.empty() ? "" : " " + c.env[0]));
        EXPECT_TRUE(r.exited_ok()) << r.status << "\n" << r.err;
        EXPECT_EQ(r.out, c.tracking ? kTrackingOut : kTracebackOut);
    }
}

// The loader runs the library's own _init as the object's DT_INIT, and
// nothing else of ours at load time.
TEST(Process, InitIsTheLoadersEntry) {
    Result dyn = run({"/usr/bin/readelf", {"readelf", "-dW", GREBE_LIB}, {}});
    Result syms = run({"/usr/bin/readelf", {"readelf", "--dyn-syms", "-W", GREBE_LIB}, {}});
    ASSERT_TRUE(dyn.exited_ok());
    ASSERT_TRUE(syms.exited_ok());
    std::string init;
    std::istringstream d(dyn.out);
    for (std::string line; std::getline(d, line);) {
        EXPECT_EQ(line.find("(INIT_ARRAY)"), std::string::npos) << line;
        EXPECT_EQ(line.find("(PREINIT_ARRAY)"), std::string::npos) << line;
        if (line.find("(INIT)") != std::string::npos) init = line.substr(line.rfind(' ') + 1);
    }
    ASSERT_FALSE(init.empty());
    unsigned long init_addr = strtoul(init.c_str(), nullptr, 16);
    unsigned long sym_addr = 0;
    std::istringstream s(syms.out);
    for (std::string line; std::getline(s, line);) {
        if (line.size() > 6 && line.compare(line.size() - 6, 6, " _init") == 0) {
            std::istringstream f(line);
            std::string num, value;
            f >> num >> value;
            sym_addr = strtoul(value.c_str(), nullptr, 16);
        }
    }
    EXPECT_NE(sym_addr, 0u);
    EXPECT_EQ(init_addr, sym_addr);
}

// ---- the abort paths ---------------------------------------------------------------

TEST(Process, AbortPaths) {
    // A process the library ends on purpose says why in one line on
    // standard error, unless it has a message of its own.
    const std::string oom = "libgrebe: out of memory for a block of ";
    struct Case {
        std::vector<std::string> args;
        const char *out;
        std::string err;
    } cases[] = {
        // The ignore flag is set first: it does not apply here.
        {{"abort", "unregistered"},
         "before\nUUID 0x1234 is trying to alloc memory beforememory init. Lib id -1\n", ""},
        {{"abort", "libid"}, "before\nUUID 0xbb8 is trying to alloc memory beforememory init. Lib id -1\n", ""},
        {{"abort", "type"}, "before\nUUID 0x384 is trying to alloc memory for invalid mem_type(1024). Lib id 2\n", ""},
        {{"abort", "exhausted"}, "before\n", oom + "4026531840 bytes"},
        {{"abort", "wrap"}, "before\n", oom + "4294967288 bytes"},
        {{"early-exhausted"}, "before\n", oom + "4026531840 bytes"},
    };
    for (const Case &c : cases) {
        Result r = host(kTracking, c.args);
        SCOPED_TRACE(c.args.back());
        EXPECT_TRUE(r.aborted()) << r.status << "\n" << r.out;
        EXPECT_EQ(r.out, c.out);
        if (c.err.empty()) {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        }
    }
}

// ---- accounting in fresh processes ----------------------------------------------------

void expect_clean(const Result &r, const std::string &cmd) {
    EXPECT_TRUE(r.exited_ok()) << r.status << "\n" << r.err;
    EXPECT_EQ(r.out.find("FAIL"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("done " + cmd + " failures=0\n"), std::string::npos) << r.out;
}

TEST(Process, EarlyBlocksAndReleasedHeaders) { expect_clean(host(kTracking, {"early"}), "early"); }

// The platform hooks are called by their exported names (the host's own
// take their place), the release hook with the lock held.
// malloc, calloc, realloc and free of the program move its type's counters,
// the live bytes and every mark exactly, with one thread and with several.
TEST(Process, ProgramHeapCallsCountedExactly) {
    Result r = host(kTracking, {"lean"});
    expect_clean(r, "lean");
    EXPECT_NE(r.out.find("single_threaded=1\n"), std::string::npos) << r.out;
}

// A second thread that waits (as a preloaded helper's do), then reads
// listings while the first thread allocates, then allocates itself: the
// counts and marks stay exact throughout.
TEST(Process, HeapCallsCountedExactlyBesideAThreadThatWaits) {
    expect_clean(host(kTracking, {"sole"}), "sole");
}

TEST(Process, PlatformHooksAndTheMarkerWord) { expect_clean(host(kTracking, {"marker"}), "marker"); }

TEST(Process, LibraryLoadedAfterTheFirstSetup) {
    expect_clean(host(kTracking, {"dlopen", GREBE_PTEST_B}), "dlopen");
}

TEST(Process, ThreadsOverSeveralObjectsWithDlopen) {
    Result r = host(kTracking, {"stress", GREBE_PTEST_B});
    expect_clean(r, "stress");
    EXPECT_NE(r.out.find("types_sum_consistent=1\n"), std::string::npos) << r.out;
}

// Children forked while other threads are inside the allocator (and, on the
// tracking backend, inside a setup) must get through their heap calls.
TEST(Process, ForkWhileOtherThreadsAllocate) {
    for (const char *argv0 : {kTracking, kTraceback}) {
        SCOPED_TRACE(argv0);
        Result r = host(argv0, {"fork", "150"});
        expect_clean(r, "fork");
        EXPECT_NE(r.out.find("children_ok=150 of 150\n"), std::string::npos) << r.out;
    }
}

// Children made without fork handlers (_Fork) while eight threads allocate:
// the first heap call of each child finds the lock and the counters of a
// process whose other threads are gone, and starts them afresh.
TEST(Process, RawForkWhileEightThreadsAllocate) {
    for (const char *argv0 : {kTracking, kTraceback}) {
        SCOPED_TRACE(argv0);
        Result r = host(argv0, {"raw_fork", "1000"});
        expect_clean(r, "raw_fork");
        EXPECT_NE(r.out.find("children_ok=1000 of 1000\n"), std::string::npos) << r.out;
        // Some children were made while another thread held the lock.
        EXPECT_NE(r.out.find("lock_held_at_fork=1\n"), std::string::npos) << r.out;
    }
}

TEST(Process, LuaLibraryBlocksGoToItsMappingType) {
    Result r = host(kTracking, {"lua", "liblua5.4.so.0"});
    expect_clean(r, "lua");
    std::string want = "lua_type=[r-xp]" + realpath_of("/usr/lib/i386-linux-gnu/liblua5.4.so.0");
    want = want.substr(0, 9 + 52);
    EXPECT_NE(r.out.find(want + "\n"), std::string::npos) << r.out;
}

// ---- real programs ---------------------------------------------------------------------

std::string write_sort_input() {
    char path[] = "/tmp/grebe-sort-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return "";
    std::string text;
    unsigned seed = 12345;
    for (int i = 0; i < 5000; ++i) {
        seed = seed * 1103515245u + 12345u;
        text += "line " + std::to_string((seed >> 8) % 100000) + " " + std::string((seed >> 4) % 30, 'a' + i % 26) + "\n";
    }
    ssize_t w = write(fd, text.data(), text.size());
    close(fd);
    return w == static_cast<ssize_t>(text.size()) ? path : "";
}

// Runs a program plainly, under the tracking backend with the type helper
// preloaded, and under the traceback backend; the outputs must agree, and
// the program's own mapping must have been given its blocks.
void compare_runs(const std::string &path, const std::string &plain_name, const std::string &tracking_name,
                  const std::vector<std::string> &args) {
    Launch plain{path, {plain_name}, {}};
    plain.argv.insert(plain.argv.end(), args.begin(), args.end());
    Result base = run(plain);
    ASSERT_TRUE(base.exited_ok()) << base.err;
    ASSERT_FALSE(base.out.empty());

    std::string real = realpath_of(path);
    PreloadLinks both({GREBE_LIB, GREBE_PTEST_SHOW}), lib_only({GREBE_LIB});
    Launch tracking = plain;
    tracking.argv[0] = tracking_name;
    tracking.env = {both.env(), "GREBE_SHOW_TYPES=" + real};
    Result t = run(tracking);
    EXPECT_TRUE(t.exited_ok()) << t.status << "\n" << t.err;
    EXPECT_EQ(t.out, base.out);
    std::string type_line = "type [r-xp]" + real + " max_allocs ";
    size_t at = t.err.find(type_line);
    ASSERT_NE(at, std::string::npos) << t.err;
    EXPECT_GT(strtoul(t.err.c_str() + at + type_line.size(), nullptr, 10), 0u) << t.err;

    Launch traceback = plain;
    traceback.env = {lib_only.env(), "PCMON_ENABLE=1"};
    Result tb = run(traceback);
    EXPECT_TRUE(tb.exited_ok()) << tb.status << "\n" << tb.err;
    EXPECT_EQ(tb.out, base.out);
}

TEST(RealPrograms, Lua) {
    compare_runs("/usr/bin/lua5.4", "lua5.4", "lua5.4-pyx", {GREBE_TEST_DATA "/work.lua"});
}

// A library that registers from a constructor the loader runs before the
// library's own start-up still gets the first scan of the memory map, as
// every first registration does.
TEST(RealPrograms, RegistrationBeforeStartUpScans) {
    PreloadLinks both({GREBE_LIB, GREBE_PTEST_EARLY});
    Result r = run({"/usr/bin/busybox", {"busybox-pyx", "true"}, {both.env()}});
    ASSERT_TRUE(r.exited_ok()) << r.status << "\n" << r.err;
    if (r.err.find("early: started=0\n") == std::string::npos)
        GTEST_SKIP() << "the loader started libgrebe first: " << r.err;
    EXPECT_NE(r.err.find("early: registered=1 loaded=1\n"), std::string::npos) << r.err;
}

TEST(RealPrograms, BusyboxSort) {
    std::string input = write_sort_input();
    ASSERT_FALSE(input.empty());
    compare_runs("/usr/bin/busybox", "busybox", "busybox-pyx", {"sort", input});
    unlink(input.c_str());
}

}  // namespace
