// Every file the tools write is opened without trusting what is at its
// name: a planted symbolic link, a FIFO, a second name of another file or
// another user's file in a shared folder is refused with a message and an
// exit status, never followed, written through or waited on; a new file is
// its owner's alone, and `--dump DIR` makes the folder it names.
#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support.h"

using namespace live;

namespace {

const char kTool[] = GREBE_TOOL_PATH;
const char kLua[] = "/usr/bin/lua5.4";
const char kScript[] = "x = {} for i = 1, 200 do x[i] = string.rep('y', 100) end";

struct Writer {
    const char *what;
    int refused_status;
    std::vector<std::string> (*args)(const std::string &out, const std::string &timeline);
};

const Writer kWriters[] = {
    {"run --output", 125,
     [](const std::string &out, const std::string &) {
         return std::vector<std::string>{kTool, "run", "--output", out, "--", kLua, "-e", kScript};
     }},
    {"run --timeline", 125,
     [](const std::string &out, const std::string &) {
         return std::vector<std::string>{kTool, "run", "--report", "none", "--timeline", out, "--", kLua, "-e", kScript};
     }},
    {"plot -o", 1,
     [](const std::string &out, const std::string &timeline) {
         return std::vector<std::string>{kTool, "plot", "-o", out, timeline};
     }},
};

// Bounded: a writer that waits on a FIFO is ended, and the case fails.
Result bounded(std::vector<std::string> args) {
    harness::Options o;
    o.args = std::move(args);
    o.search_path = true;
    o.timeout = 60;
    return harness::run(o);
}

class Outputs : public ::testing::Test {
  protected:
    void SetUp() override {
        timeline_ = dir_.sub("timeline.jsonl");
        Result r = run({kTool, "run", "--report", "none", "--timeline", timeline_, "--interval", "1", "--", kLua,
                        "-e", kScript});
        ASSERT_TRUE(r.exited(0)) << r.err;
        victim_ = dir_.sub("victim");
        write_file(victim_, "precious\n");
        chmod(victim_.c_str(), 0600);
    }
    TempDir dir_{"grebe outputs test"};
    std::string timeline_, victim_;
};

TEST_F(Outputs, PlantedLinksFifosAndSecondNamesAreRefused) {
    struct Plant {
        const char *what, *reason;
    } plants[] = {{"symbolic link", "a symbolic link"}, {"fifo", "not a regular file"},
                  {"hard link", "more than one name"}};
    int n = 0;
    for (const Writer &w : kWriters) {
        for (const Plant &p : plants) {
            SCOPED_TRACE(std::string(w.what) + ", " + p.what);
            std::string name = dir_.sub("out" + std::to_string(n++));
            std::string what = p.what;
            if (what == "symbolic link") ASSERT_EQ(symlink(victim_.c_str(), name.c_str()), 0);
            if (what == "fifo") ASSERT_EQ(mkfifo(name.c_str(), 0600), 0);
            if (what == "hard link") ASSERT_EQ(link(victim_.c_str(), name.c_str()), 0);
            Result r = bounded(w.args(name, timeline_));
            EXPECT_TRUE(r.exited(w.refused_status)) << r.status << r.err;
            EXPECT_NE(r.err.find(p.reason), std::string::npos) << r.err;
            EXPECT_EQ(read_file(victim_), "precious\n");
            struct stat st;
            ASSERT_EQ(lstat(name.c_str(), &st), 0);
            if (what == "symbolic link") EXPECT_TRUE(S_ISLNK(st.st_mode));
            if (what == "fifo") EXPECT_TRUE(S_ISFIFO(st.st_mode));
        }
    }
}

// Another user's file, writable by all, in a folder everyone may write
// (sticky, as /tmp): that user would read what is written.  Needs root to
// make the other user's file.
// The file is checked when `grebe run` starts and written later (the
// report at the program's exit, each sample of the timeline): swapped for a
// link after the check, it is refused then too (before, the link was
// resolved and its target named to the writer, which emptied the victim).
TEST_F(Outputs, AFileSwappedForALinkAfterItsCheckIsNotFollowed) {
    TempDir shim_dir("grebe_swap");
    std::string shim = shim_dir.sub("bind_swap.so");
    Result cp = run({"/bin/cp", BIND_SWAP_PATH, shim});
    ASSERT_TRUE(cp.exited(0)) << cp.err;
    std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
    for (int w = 0; w < 2; w++) {
        const Writer &writer = kWriters[w];
        SCOPED_TRACE(writer.what);
        std::string out = dir_.sub("swapped" + std::to_string(w));
        Result r = bounded([&] {
            std::vector<std::string> args = writer.args(out, timeline_);
            args.insert(args.begin(), {"/usr/bin/env", "LD_PRELOAD=" + shim, "GREBE_TEST_SWAP_NAME=" + out,
                                       "GREBE_TEST_LINK_TO=" + victim_,
                                       "ASAN_OPTIONS=" + asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0"});
            return args;
        }());
        struct stat st;
        ASSERT_EQ(lstat(out.c_str(), &st), 0);
        ASSERT_TRUE(S_ISLNK(st.st_mode)) << "the swap did not happen";
        EXPECT_EQ(read_file(victim_), "precious\n") << r.err;
        unlink(out.c_str());
        unlink((out + ".moved").c_str());
    }
    unlink(shim.c_str());
    EXPECT_TRUE(shim_dir.remove());
}

TEST_F(Outputs, AnotherUsersFileInASharedFolderIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make another user's file";
    std::string shared = dir_.sub("shared");
    ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    int n = 0;
    for (const Writer &w : kWriters) {
        SCOPED_TRACE(w.what);
        std::string name = shared + "/report" + std::to_string(n++);
        write_file(name, "theirs\n");
        ASSERT_EQ(chmod(name.c_str(), 0666), 0);
        ASSERT_EQ(chown(name.c_str(), 65534, 65534), 0);
        Result r = bounded(w.args(name, timeline_));
        EXPECT_TRUE(r.exited(w.refused_status)) << r.status << r.err;
        EXPECT_NE(r.err.find("owned by another user"), std::string::npos) << r.err;
        EXPECT_EQ(read_file(name), "theirs\n");
    }
}

// A new file is readable by its owner only; an old one of the owner's is
// written over.
TEST_F(Outputs, NewFilesAreTheOwnersAlone) {
    int n = 0;
    for (const Writer &w : kWriters) {
        SCOPED_TRACE(w.what);
        for (bool existing : {false, true}) {
            std::string name = dir_.sub("new" + std::to_string(n++));
            if (existing) write_file(name, std::string(100000, 'z'));
            Result r = bounded(w.args(name, timeline_));
            EXPECT_TRUE(r.exited(0)) << r.status << r.err;
            struct stat st;
            ASSERT_EQ(stat(name.c_str(), &st), 0);
            if (!existing) EXPECT_EQ(st.st_mode & 0777, 0600u) << std::oct << st.st_mode;
            EXPECT_EQ(read_file(name).find("zzzz"), std::string::npos) << "the old content was kept";
        }
    }
}

// `--dump DIR` makes the folder when it is missing (its owner's alone) and
// refuses a link in its place.
TEST_F(Outputs, DumpFolderIsMadeForItsOwner) {
    std::string dump = dir_.sub("dumps");
    Result r = bounded({kTool, "run", "--report", "none", "--dump", dump, "--", kLua, "-e", kScript});
    ASSERT_TRUE(r.exited(0)) << r.err;
    struct stat st;
    ASSERT_EQ(lstat(dump.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u) << std::oct << st.st_mode;
    Result listed = run({"/bin/sh", "-c", "ls \"$0\" | grep -c '^module-'", dump});
    EXPECT_NE(listed.out, "0\n") << "no dump files in " << dump;

    std::string elsewhere = dir_.sub("elsewhere"), link = dir_.sub("dump-link");
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
    ASSERT_EQ(symlink(elsewhere.c_str(), link.c_str()), 0);
    for (const std::string &given : {link, link + "/"}) {
        r = bounded({kTool, "run", "--report", "none", "--dump", given, "--", kLua, "-e", kScript});
        EXPECT_TRUE(r.exited(125)) << given << ": " << r.status << r.err;
        EXPECT_NE(r.err.find("symbolic link"), std::string::npos) << r.err;
    }
    Result none = run({"/bin/sh", "-c", "ls -A \"$0\" | wc -l", elsewhere});
    EXPECT_EQ(none.out, "0\n") << "dump files were written through the link";
}

// A program that closed its standard descriptors: the timeline's samples
// are never written through descriptor 0, 1 or 2 (the next file the
// program opens would get them, or its own output would go into the
// timeline).
TEST_F(Outputs, TimelineSamplesNeverUseTheStandardDescriptors) {
    std::string tl = dir_.sub("closed.jsonl"), result = dir_.sub("closed.result");
    Result r = bounded({kTool, "run", "--report", "none", "--timeline", tl, "--interval", "2", "--",
                        CLOSED_STD_TARGET_PATH, tl, result});
    ASSERT_TRUE(r.exited(0)) << r.status << r.err;
    std::string got = read_file(result);
    int low = -1, samples = -1;
    ASSERT_EQ(sscanf(got.c_str(), "low=%d samples=%d", &low, &samples), 2) << got;
    EXPECT_GE(samples, 5) << "too few samples seen: " << got;
    EXPECT_EQ(low, 0) << got;
}

}  // namespace
