// Whole-process tests of what grebe diff, stats, run and plot do with
// hostile or unusual input: dumps whose libraries were loaded in another
// order, peers that never stop sending or never answer, programs that
// cannot be tracked, and oversized lines.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../../tools/preload/protocol.h"
#include "run_util.h"

namespace {

using namespace runtest;

const char kHostile[] = HOSTILE_TARGET_PATH;
const char kLibA[] = KEEP_LIB_A;
const char kLibB[] = KEEP_LIB_B;
const char kLibC[] = KEEP_LIB_C;

// Runs hostile_target under grebe run with its dump files written into
// `dir`; the i-th library of `libs` keeps 10*i blocks of 64 bytes.
void dump_libs(const TempDir &tmp, const std::string &dir, const std::vector<std::string> &libs) {
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    std::vector<std::string> args = {kTool, "run", "--report", "none", "--dump", dir,
                                     "--socket-dir", tmp.sub("s"), "--", kHostile, "libs", "10"};
    args.insert(args.end(), libs.begin(), libs.end());
    Result r = run(args);
    ASSERT_TRUE(r.exited(0)) << r.err;
}

struct CsvChange {
    bool found = false;
    long long blocks = 0, bytes = 0;
};

// The change of live blocks and bytes of the row whose type name ends
// with `name`, from diff's CSV (old, new and change of each counter).
CsvChange csv_change(const std::string &csv, const std::string &name) {
    CsvChange c;
    size_t at = csv.find(name + ",");
    if (at == std::string::npos) return c;
    unsigned long long o1, n1, o2, n2;
    c.found = sscanf(csv.c_str() + at + name.size() + 1, "%llu,%llu,%lld,%llu,%llu,%lld", &o1, &n1,
                     &c.blocks, &o2, &n2, &c.bytes) == 6;
    return c;
}

std::string base(const char *path) {
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

}  // namespace

// Libraries loaded in another order get other type numbers in the "Non
// grebe users" handle, and a library new in the second run has no match:
// the pairing by name must neither crash nor lose a change.
TEST(GrebeDiffOrder, LibrariesLoadedInAnotherOrderAndANewOne) {
    TempDir tmp;
    dump_libs(tmp, tmp.sub("d1"), {kLibA, kLibB});
    dump_libs(tmp, tmp.sub("d2"), {kLibB, kLibA, kLibC});
    struct Expect {
        const char *lib;
        long long blocks;
    } expect[] = {{kLibA, 20 - 10}, {kLibB, 10 - 20}, {kLibC, 30}};
    for (const char *format : {"text", "csv", "json"}) {
        Result r = run({kTool, "diff", "--format", format, tmp.sub("d1"), tmp.sub("d2")});
        ASSERT_TRUE(r.exited(0)) << format << ": " << r.status << " " << r.err;
        EXPECT_EQ(r.err, "");
        for (const Expect &e : expect)
            EXPECT_NE(r.out.find(base(e.lib)), std::string::npos) << format << ": " << r.out;
    }
    // The change of a type matched by name under another index is kept.
    Result csv = run({kTool, "diff", "--format", "csv", tmp.sub("d1"), tmp.sub("d2")});
    for (const Expect &e : expect) {
        CsvChange c = csv_change(csv.out, std::string("/") + base(e.lib));
        ASSERT_TRUE(c.found) << e.lib << ": " << csv.out;
        EXPECT_EQ(c.blocks, e.blocks) << e.lib << ": " << csv.out;
        EXPECT_EQ(c.bytes, e.blocks * 64) << e.lib << ": " << csv.out;
    }
    // Each library appears in one row only.
    for (const Expect &e : expect) {
        std::string name = std::string("/") + base(e.lib) + ",";
        size_t first = csv.out.find(name);
        EXPECT_EQ(csv.out.find(name, first + 1), std::string::npos) << csv.out;
    }

    // The same against the running program.
    Child c = spawn({kTool, "run", "--report", "none", "--socket-dir", tmp.sub("s"), "--", kHostile,
                     "libs-wait", "10", kLibB, kLibA, kLibC});
    ASSERT_EQ(read_line(c.out), "ready\n");
    for (const char *format : {"text", "csv"}) {
        Result r = run({kTool, "diff", "--format", format, "--socket-dir", tmp.sub("s"),
                        tmp.sub("d1"), "--live", std::to_string(c.pid)});
        ASSERT_TRUE(r.exited(0)) << format << ": " << r.status << " " << r.err;
        if (std::string(format) == "csv")
            for (const Expect &e : expect) {
                CsvChange ch = csv_change(r.out, std::string("/") + base(e.lib));
                ASSERT_TRUE(ch.found) << e.lib << ": " << r.out;
                EXPECT_EQ(ch.blocks, e.blocks) << e.lib << ": " << r.out;
            }
    }
    Result ended = finish(c);
    EXPECT_TRUE(ended.exited(0)) << ended.err;
}
