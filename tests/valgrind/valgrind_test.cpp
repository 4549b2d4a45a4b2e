// The allocator under valgrind memcheck.  Valgrind is told to leave the
// program's own malloc alone (it replaces only libc's), so that libgrebe's
// heap functions run, headers, trailers and counters included, on raw
// blocks that memcheck tracks: a write past a raw block, a read of memory
// never written or a release of something that is no raw block fails the
// test.  (Leaks are not checked: a live block is reached only through its
// user pointer, 12 bytes into the raw block, which memcheck cannot tell
// from a lost one, and the C library's own blocks kept to the end now come
// through the library's functions, past valgrind's suppressions.)  Threads
// are scheduled fairly, so that one waiting for grebe_lock never starves the
// holder.
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../common/harness.h"
#include "../common/preload_links.h"

namespace {

constexpr const char *kValgrind = "/usr/bin/valgrind";
constexpr int kErrorStatus = 99;

struct Result {
    int status = -1;
    std::string out, err;
};

// Runs `program` under memcheck as `argv0` (the program's short name
// selects the backend), through a link of that name in a temporary
// directory.
Result memcheck(const std::string &program, const std::string &argv0, const std::vector<std::string> &args,
                const std::vector<std::string> &env = {}) {
    harness::ScratchDir dir("grebe-valgrind");
    if (!dir.ok()) return {};
    std::string link = dir.sub(argv0);
    if (symlink(program.c_str(), link.c_str()) != 0) return {};
    harness::Options o;
    o.args = {kValgrind, "--quiet", "--error-exitcode=" + std::to_string(kErrorStatus),
              "--leak-check=no", "--fair-sched=yes",
              "--soname-synonyms=somalloc=nouserintercepts", link};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = {{"PCMON_ENABLE", std::nullopt}};
    for (const std::string &e : env) {
        size_t eq = e.find('=');
        o.env.emplace_back(e.substr(0, eq), eq == std::string::npos ? "" : e.substr(eq + 1));
    }
    o.timeout = 280;  // the test's own limit is 300 s
    harness::Result h = harness::run(o);
    Result r;
    r.status = h.status;
    r.out = std::move(h.out);
    r.err = std::move(h.err);
    std::string path = dir.path();
    if (!dir.remove()) ADD_FAILURE() << "could not remove " << path;
    return r;
}

class Memcheck : public testing::Test {
protected:
    void SetUp() override {
        if (access(kValgrind, X_OK) != 0) GTEST_SKIP() << "valgrind is not installed";
    }
};

void expect_clean(const Result &r, const std::string &done) {
    EXPECT_TRUE(WIFEXITED(r.status)) << "status " << r.status << "\n" << r.err;
    if (WIFEXITED(r.status)) {
        EXPECT_NE(WEXITSTATUS(r.status), kErrorStatus) << "memcheck found errors:\n" << r.err.substr(0, 6000);
        EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.out << "\n" << r.err.substr(0, 2000);
    }
    EXPECT_NE(r.out.find(done), std::string::npos) << r.out;
}

// Early blocks, tracked blocks of every entry point, released headers.
TEST_F(Memcheck, EarlyAndTrackedBlocks) {
    expect_clean(memcheck(GREBE_HOST, "host-pyx", {"early"}), "done early failures=0\n");
}

// The platform hooks and the state file's marker word around the lock.
TEST_F(Memcheck, HooksAndMarkerWord) {
    expect_clean(memcheck(GREBE_HOST, "host-pyx", {"marker"}), "done marker failures=0\n");
}

// Threads allocating over several objects while libraries come and go.
TEST_F(Memcheck, ThreadsOverSeveralObjects) {
    Result r = memcheck(GREBE_HOST, "host-pyx", {"stress", GREBE_PTEST_B});
    expect_clean(r, "done stress failures=0\n");
    EXPECT_NE(r.out.find("types_sum_consistent=1\n"), std::string::npos) << r.out;
}

// Registration, reports on every sink (with the diagnostic section) and
// reports to sockets whose peer has gone.
TEST_F(Memcheck, RegistrationAndReports) {
    expect_clean(memcheck(REPORT_HOST, "report-pyx", {"tracking-listing"}), "{mark:end}");
    expect_clean(memcheck(REPORT_HOST, "report-pyx", {"closed-peer"}), "{pipe:default signals=0}");
}

// A real program, every heap call of it through the preloaded library.
TEST_F(Memcheck, LuaOnTheTrackingBackend) {
    if (access("/usr/bin/lua5.4", X_OK) != 0) GTEST_SKIP() << "lua5.4 is not installed";
    char *real = realpath("/usr/bin/lua5.4", nullptr);
    std::string lua = real ? real : "/usr/bin/lua5.4";
    free(real);
    PreloadLinks preload({GREBE_LIB, GREBE_PTEST_SHOW});
    Result r = memcheck("/usr/bin/lua5.4", "lua5.4-pyx",
                        {"-e", "local t = {} for i = 1, 2000 do t[i] = string.rep('x', i % 50) .. i end "
                               "t = nil collectgarbage() print('lua done')"},
                        {preload.env(),
                         "GREBE_SHOW_TYPES=" + lua});
    expect_clean(r, "lua done\n");
    // The blocks were the library's: Lua's mapping has its type.
    EXPECT_NE(r.err.find("type [r-xp]" + lua + " max_allocs "), std::string::npos) << r.err;
}

}  // namespace
