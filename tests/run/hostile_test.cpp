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

std::string base(const std::string &path) { return path.substr(path.rfind('/') + 1); }

// A copy of `from` in `dir`: the mapping names stay short enough for the
// dump files' type names (52 characters) whatever the checkout's path.
std::string copy_file(const std::string &from, const std::string &dir) {
    std::string to = dir + "/" + base(from);
    std::string cmd = "cp '" + from + "' '" + to + "'";
    return system(cmd.c_str()) == 0 ? to : "";
}

}  // namespace

// Libraries loaded in another order get other type numbers in the "Non
// grebe users" handle, and a library new in the second run has no match:
// the pairing by name must neither crash nor lose a change.
TEST(GrebeDiffOrder, LibrariesLoadedInAnotherOrderAndANewOne) {
    TempDir tmp;
    const std::string a = copy_file(kLibA, tmp.path()), b = copy_file(kLibB, tmp.path()),
                      c3 = copy_file(kLibC, tmp.path());
    ASSERT_FALSE(a.empty() || b.empty() || c3.empty());
    dump_libs(tmp, tmp.sub("d1"), {a, b});
    dump_libs(tmp, tmp.sub("d2"), {b, a, c3});
    struct Expect {
        std::string lib;
        long long blocks;
    } expect[] = {{a, 20 - 10}, {b, 10 - 20}, {c3, 30}};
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
        CsvChange c = csv_change(csv.out, "/" + base(e.lib));
        ASSERT_TRUE(c.found) << e.lib << ": " << csv.out;
        EXPECT_EQ(c.blocks, e.blocks) << e.lib << ": " << csv.out;
        EXPECT_EQ(c.bytes, e.blocks * 64) << e.lib << ": " << csv.out;
    }
    // Each library appears in one row only.
    for (const Expect &e : expect) {
        std::string name = "/" + base(e.lib) + ",";
        size_t first = csv.out.find(name);
        EXPECT_EQ(csv.out.find(name, first + 1), std::string::npos) << csv.out;
    }

    // The same against the running program.
    Child c = spawn({kTool, "run", "--report", "none", "--socket-dir", tmp.sub("s"), "--", kHostile,
                     "libs-wait", "10", b, a, c3});
    ASSERT_EQ(read_line(c.out), "ready\n");
    for (const char *format : {"text", "csv"}) {
        Result r = run({kTool, "diff", "--format", format, "--socket-dir", tmp.sub("s"),
                        tmp.sub("d1"), "--live", std::to_string(c.pid)});
        ASSERT_TRUE(r.exited(0)) << format << ": " << r.status << " " << r.err;
        if (std::string(format) == "csv")
            for (const Expect &e : expect) {
                CsvChange ch = csv_change(r.out, "/" + base(e.lib));
                ASSERT_TRUE(ch.found) << e.lib << ": " << r.out;
                EXPECT_EQ(ch.blocks, e.blocks) << e.lib << ": " << r.out;
            }
    }
    Result ended = finish(c);
    EXPECT_TRUE(ended.exited(0)) << ended.err;
}

// A directory entry named like a dump file that is a link or a FIFO is not
// read, and a line says so; the regular files of the dump still compare.
TEST(GrebeDiffOrder, DumpNamedLinksAndFifosAreSkippedWithAWord) {
    TempDir tmp;
    const std::string a = copy_file(kLibA, tmp.path());
    ASSERT_FALSE(a.empty());
    dump_libs(tmp, tmp.sub("d1"), {a});
    dump_libs(tmp, tmp.sub("d2"), {a});
    std::string some;
    for (const auto &name : tmp.entries(tmp.sub("d2")))
        if (name.find("_libid_0_") != std::string::npos) some = name;
    ASSERT_FALSE(some.empty());
    const std::string link = tmp.sub("d2") + "/" + some + "x";
    const std::string fifo = tmp.sub("d2") + "/" + some + "y";
    ASSERT_EQ(symlink("/etc/passwd", link.c_str()), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Without a writer the FIFO would hold an open up for ever: a hang is
    // the test's timeout.
    Result r = run({kTool, "diff", tmp.sub("d1"), tmp.sub("d2")});
    EXPECT_TRUE(r.exited(0)) << r.status << r.err;
    EXPECT_NE(r.err.find(link + ": not a regular file (a symbolic link); skipped"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(fifo + ": not a regular file (a FIFO); skipped"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("Total of "), std::string::npos) << r.out;
}
