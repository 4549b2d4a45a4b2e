// The harness runs real programs (the shell, cat) the way the suite's
// runners do, and is checked on what they rely on.
#include "harness.h"

#include <gtest/gtest-spi.h>
#include <sys/stat.h>

#include <string>

namespace {

using harness::Options;
using harness::Result;

// Much more than a pipe holds, on input, output and error at once: a
// runner that writes all input first, or reads one pipe to its end before
// the other, never gets here.
TEST(Harness, LargeInputOutputAndErrorAtOnce) {
    std::string input;
    for (int i = 0; input.size() < (4u << 20); ++i) input += "line " + std::to_string(i) + "\n";
    Result r = harness::run({"/bin/sh", "-c", "tee /dev/stderr"}, {}, input);
    EXPECT_TRUE(r.exited(0)) << r.status << r.err.substr(0, 200);
    EXPECT_FALSE(r.timed_out);
    EXPECT_TRUE(r.out == input) << r.out.size() << " of " << input.size();
    EXPECT_TRUE(r.err == input) << r.err.size() << " of " << input.size();
}

// A program that stops reading its input early: the rest is not written,
// and the test is not ended by SIGPIPE.
TEST(Harness, InputNobodyReads) {
    std::string input(8u << 20, 'x');
    Result r = harness::run({"/bin/sh", "-c", "head -c 10; echo; exit 3"}, {}, input);
    EXPECT_TRUE(r.exited(3)) << r.status;
    EXPECT_EQ(r.out, std::string(10, 'x') + "\n");
}

// How a program ended: its status, or the signal.
TEST(Harness, ExitStatusAndSignal) {
    Result ok = harness::run({"/bin/sh", "-c", "echo out; echo err >&2; exit 7"});
    EXPECT_TRUE(ok.exited(7));
    EXPECT_EQ(ok.exit_code(), 7);
    EXPECT_EQ(ok.signal(), 0);
    EXPECT_EQ(ok.out, "out\n");
    EXPECT_EQ(ok.err, "err\n");
    Result killed = harness::run({"/bin/sh", "-c", "kill -TERM $$"});
    EXPECT_TRUE(killed.killed_by(SIGTERM)) << killed.status;
    EXPECT_EQ(killed.exit_code(), -1);
    Options merged;
    merged.args = {"/bin/sh", "-c", "echo one; echo two >&2; echo three"};
    merged.merge_stderr = true;
    EXPECT_EQ(harness::run(merged).out, "one\ntwo\nthree\n");
}

// A program that cannot be started, and a working directory that cannot
// be entered, say so and end with statuses of their own.
TEST(Harness, WhatCannotStart) {
    Result missing = harness::run({"/nonexistent/program"});
    EXPECT_TRUE(missing.exited(harness::kExecFailed)) << missing.status;
    EXPECT_NE(missing.err.find("cannot run /nonexistent/program"), std::string::npos) << missing.err;
    Options o;
    o.args = {"/bin/true"};
    o.cwd = "/nonexistent/dir";
    Result nodir = harness::run(o);
    EXPECT_TRUE(nodir.exited(harness::kCwdFailed)) << nodir.status;
    Options path;
    path.args = {"sh", "-c", "exit 4"};
    path.search_path = true;
    EXPECT_TRUE(harness::run(path).exited(4));
}

// Environment changes: set, replace, remove, remove by prefix, and a
// clean environment.
TEST(Harness, EnvironmentChanges) {
    setenv("HARNESS_TEST_KEEP", "kept", 1);
    setenv("HARNESS_TEST_GONE", "x", 1);
    setenv("HARNESS_PREFIX_A", "a", 1);
    setenv("HARNESS_PREFIX_B", "b", 1);
    Options o;
    o.args = {"/usr/bin/env"};
    o.env = {{"HARNESS_TEST_GONE", std::nullopt},
             {"HARNESS_PREFIX_*", std::nullopt},
             {"HARNESS_TEST_NEW", "with blank and = sign"},
             {"HARNESS_TEST_KEEP", "replaced"}};
    Result r = harness::run(o);
    ASSERT_TRUE(r.exited(0)) << r.err;
    EXPECT_NE(r.out.find("\nHARNESS_TEST_KEEP=replaced\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("HARNESS_TEST_KEEP=kept"), std::string::npos);
    EXPECT_NE(r.out.find("\nHARNESS_TEST_NEW=with blank and = sign\n"), std::string::npos);
    EXPECT_EQ(r.out.find("HARNESS_TEST_GONE"), std::string::npos);
    EXPECT_EQ(r.out.find("HARNESS_PREFIX_"), std::string::npos);
    o.clear_env = true;
    o.env = {{"ONLY", "this"}};
    EXPECT_EQ(harness::run(o).out, "ONLY=this\n");
}

// Past its time limit, the program's whole group is killed (a child it
// left holding the pipes too), the test fails saying which program, and
// the result says so.
TEST(Harness, TheTimeLimitKillsTheProcessGroup) {
    harness::ScratchDir dir("grebe-harness");
    std::string pidfile = dir.sub("pid");
    Options o;
    o.args = {"/bin/sh", "-c", "sleep 1000 & echo $! > '" + pidfile + "'; echo started; wait"};
    o.timeout = 2;  // counted from collect(), once the program has started
    harness::Child c = harness::spawn(o);
    ASSERT_EQ(harness::read_line(c.out), "started\n");
    Result r;
    EXPECT_NONFATAL_FAILURE(r = harness::collect(c), "still running after 2 s");
    EXPECT_TRUE(r.timed_out);
    EXPECT_TRUE(r.killed_by(SIGKILL)) << r.status;
    EXPECT_EQ(r.out, "");
    FILE *f = fopen(pidfile.c_str(), "r");
    ASSERT_NE(f, nullptr);
    int sleeper = 0;
    ASSERT_EQ(fscanf(f, "%d", &sleeper), 1);
    fclose(f);
    // The sleeper is gone (a zombie until its reaper, init or a subreaper,
    // takes it): wait for that, without a clock of our own.
    for (;;) {
        std::string stat;
        if (FILE *s = fopen(("/proc/" + std::to_string(sleeper) + "/stat").c_str(), "r")) {
            char buf[512] = "";
            size_t n = fread(buf, 1, sizeof buf - 1, s);
            fclose(s);
            stat.assign(buf, n);
        }
        size_t paren = stat.rfind(')');
        if (stat.empty() || (paren != std::string::npos && stat.compare(paren + 1, 3, " Z ") == 0)) break;
        usleep(10000);
    }
}

// What the program left running in its group when it ended (a child in
// the background, its output elsewhere) ends with it: no test leaves
// processes behind.
TEST(Harness, WhatTheProgramLeftInItsGroupEndsWithIt) {
    Result r = harness::run({"/bin/sh", "-c", "sleep 1000 >/dev/null 2>&1 </dev/null & echo $!"});
    ASSERT_TRUE(r.exited(0)) << r.status;
    pid_t left = atoi(r.out.c_str());
    ASSERT_GT(left, 0) << r.out;
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, left, 0));
    if (pidfd < 0) {
        EXPECT_EQ(errno, ESRCH) << "the background child is still there";
        return;
    }
    struct pollfd p = {pidfd, POLLIN, 0};
    // Ended when it is readable; the limit only guards against a hang.
    EXPECT_EQ(poll(&p, 1, 60000), 1) << "the background child " << left << " still runs";
    close(pidfd);
    kill(left, SIGKILL);
}

// A line the program never ends: read_line() fails the test in its time
// limit, with what came, instead of waiting for ever.
TEST(Harness, ALineThatNeverComesFailsInTime) {
    harness::Child c = harness::spawn({"/bin/sh", "-c", "printf part; exec sleep 1000"});
    std::string line;
    EXPECT_NONFATAL_FAILURE(line = harness::read_line(c.out, 2), "no whole line on descriptor");
    EXPECT_EQ(line, "part");
    Result r = harness::kill_and_collect(c);
    EXPECT_TRUE(r.killed_by(SIGKILL)) << r.status;
}

// A program that closed its output but runs on is still waited for
// within the limit.
TEST(Harness, TheTimeLimitAlsoCoversAProgramWithClosedOutput) {
    Options o;
    o.args = {"/bin/sh", "-c", "exec >&- 2>&-; sleep 1000"};
    o.timeout = 2;
    Result r;
    EXPECT_NONFATAL_FAILURE(r = harness::run(o), "its process group was killed");
    EXPECT_TRUE(r.timed_out);
}

// A program that has ended while another process (not of its group) keeps
// its output open: the test fails saying so, within the limit.
TEST(Harness, OutputHeldOpenAfterTheProgramEnded) {
    harness::ScratchDir dir("grebe-harness");
    std::string pidfile = dir.sub("pid");
    Options o;
    o.args = {"/bin/sh", "-c", "setsid sleep 1000 & echo $! > '" + pidfile + "'"};
    o.timeout = 1;
    harness::Child c = harness::spawn(o);
    // Ended for sure (not reaped yet) before the limit starts.
    siginfo_t info = {};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(c.pid), &info, WEXITED | WNOWAIT), 0);
    Result r;
    EXPECT_NONFATAL_FAILURE(r = harness::collect(c), "its output is still held open by another process");
    EXPECT_TRUE(r.timed_out);
    EXPECT_TRUE(r.exited(0)) << r.status;
    FILE *f = fopen(pidfile.c_str(), "r");
    ASSERT_NE(f, nullptr);
    int held = 0;
    ASSERT_EQ(fscanf(f, "%d", &held), 1);
    fclose(f);
    EXPECT_EQ(kill(held, SIGKILL), 0);
}

// A function run in a child: its exit status and output, and the
// environment change made for it only.
TEST(Harness, FunctionInAChild) {
    Options o;
    o.env = {{"HARNESS_CHILD_ONLY", "yes"}};
    Result r = harness::run_function(o, [] {
        printf("child %s\n", getenv("HARNESS_CHILD_ONLY"));
        return 5;
    });
    EXPECT_TRUE(r.exited(5));
    EXPECT_EQ(r.out, "child yes\n");
    EXPECT_EQ(getenv("HARNESS_CHILD_ONLY"), nullptr);
}

// A function child gets the environment a program would get from the same
// changes (removal by prefix included), and holds no pipe end but its own
// standard streams: it sees the end of its input, and a program the test
// started before it still sees the end of its own.
TEST(Harness, FunctionChildLikeAProgram) {
    setenv("HARNESS_FN_KEEP", "kept", 1);
    setenv("HARNESS_FN_PREFIX_A", "a", 1);
    Options o;
    o.args = {"/usr/bin/env"};
    o.env = {{"HARNESS_FN_PREFIX_*", std::nullopt}, {"HARNESS_FN_NEW", "new"}, {"HARNESS_FN_KEEP", "replaced"}};
    o.timeout = 20;
    Result program = harness::run(o);
    ASSERT_TRUE(program.exited(0)) << program.err;
    Result function = harness::run_function(o, [] {
        for (char **e = environ; *e; ++e) printf("%s\n", *e);
        return 0;
    });
    EXPECT_TRUE(function.exited(0));
    EXPECT_EQ(function.out, program.out);
    EXPECT_EQ(function.out.find("HARNESS_FN_PREFIX_"), std::string::npos) << function.out;
    unsetenv("HARNESS_FN_KEEP");
    unsetenv("HARNESS_FN_PREFIX_A");

    harness::Child cat = harness::spawn(Options{{"/bin/cat"}});
    struct stat other;
    ASSERT_EQ(fstat(cat.in, &other), 0);
    Result reader = harness::run_function(o, [&] {
        struct stat in, st;
        if (fstat(0, &in) != 0) return 2;
        if (DIR *d = opendir("/proc/self/fd")) {
            while (struct dirent *e = readdir(d)) {
                int fd = atoi(e->d_name);
                if (fd <= 2 || fd == dirfd(d) || fstat(fd, &st) != 0) continue;
                if (st.st_dev == other.st_dev && st.st_ino == other.st_ino) return 3;
                if (st.st_dev == in.st_dev && st.st_ino == in.st_ino) return 4;
            }
            closedir(d);
        }
        char buf[256];
        while (read(0, buf, sizeof buf) > 0) {
        }
        return 0;
    });
    EXPECT_FALSE(reader.timed_out);
    EXPECT_TRUE(reader.exited(0)) << reader.status << " (3: another child's input, 4: its own input's other end)";
    Result cat_result = harness::collect(cat, "text");
    EXPECT_TRUE(cat_result.exited(0));
    EXPECT_EQ(cat_result.out, "text");
}

// The scratch directory goes with everything in it: deep folders, a
// folder left without permissions, links (not followed).
TEST(Harness, ScratchDirRemovesItself) {
    harness::ScratchDir outside("grebe harness outside");
    std::string keep = outside.sub("keep");
    FILE *k = fopen(keep.c_str(), "w");
    ASSERT_NE(k, nullptr);
    fclose(k);
    std::string path;
    {
        harness::ScratchDir dir("grebe harness scratch");
        ASSERT_TRUE(dir.ok());
        path = dir.path();
        EXPECT_NE(path.find("/tmp/grebe harness scratch-"), std::string::npos);
        ASSERT_EQ(mkdir(dir.sub("a").c_str(), 0700), 0);
        ASSERT_EQ(mkdir(dir.sub("a/b").c_str(), 0700), 0);
        FILE *f = fopen(dir.sub("a/b/file").c_str(), "w");
        ASSERT_NE(f, nullptr);
        fclose(f);
        ASSERT_EQ(symlink(outside.path().c_str(), dir.sub("link").c_str()), 0);
        ASSERT_EQ(chmod(dir.sub("a").c_str(), 0), 0);
        EXPECT_EQ(dir.entries(dir.path()).size(), 2u);
    }
    struct stat st;
    EXPECT_NE(lstat(path.c_str(), &st), 0) << path << " is still there";
    EXPECT_EQ(lstat(keep.c_str(), &st), 0) << "the link was followed";
}

}  // namespace
