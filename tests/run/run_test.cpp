// Whole-process tests of `grebe run` and `grebe stats`: real programs
// (Debian's i386 lua5.4 and a small target program) started through the
// tool, their exit listings, exit statuses and signals, the refusals, and
// live statistics read from another process over the private socket.
#include <gtest/gtest.h>

#include <dirent.h>
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "../../tools/shared/protocol.h"
#include "../common/preload_links.h"
#include "run_util.h"

namespace {

using namespace runtest;

// ---- the listing at exit, on Debian's lua5.4 ----

// Builds 3000 tables, lets them go and collects them, keeps 50, and exits
// without closing the Lua state: the interpreter's row has a high-water
// mark of thousands of blocks and some blocks still live.
const char kLuaScript[] =
    "local t = {} for i = 1, 3000 do t[i] = {i} end t = nil "
    "collectgarbage() collectgarbage() "
    "keep = {} for i = 1, 50 do keep[i] = {i} end "
    "io.write('lua done\\n') os.exit(0)";

TEST(GrebeRunLua, TrackingListingShowsTheInterpreterWithLiveAndPeakBlocks) {
    if (!has_lua()) GTEST_SKIP() << kLua << " (Debian's lua5.4:i386) is not installed";
    TempDir tmp;
    Result r = run({kTool, "run", "--socket-dir", tmp.sub("s"), "--", kLua, "-e", kLuaScript});
    ASSERT_TRUE(r.exited(0)) << r.err;
    EXPECT_EQ(r.out, "lua done\n");  // the program's own output, untouched
    EXPECT_NE(r.err.find("Private Mem stats for UUID : Grebe Library(103)"), std::string::npos);
    EXPECT_NE(r.err.find("Private Mem stats for UUID : Non grebe users(0)"), std::string::npos);
    EXPECT_NE(r.err.find("Grand total bytes: "), std::string::npos);
    EXPECT_EQ(r.err.find('\0'), std::string::npos) << "the listing is plain text";
    // Debian links the Lua library into the interpreter, so its blocks are
    // in the row of the interpreter's own mapping.
    Row lua = find_row(r.err, "/usr/bin/lua5.4");
    ASSERT_TRUE(lua.found) << r.err;
    EXPECT_GT(lua.cur_allocs, 50u);
    EXPECT_GE(lua.max_allocs, 3000u);
    EXPECT_LT(lua.cur_allocs, lua.max_allocs);
    EXPECT_LE(lua.cur_bytes, lua.max_bytes);
}

TEST(GrebeRunLua, TracebackListingShowsTheInterpreterWithLiveBlocks) {
    if (!has_lua()) GTEST_SKIP() << kLua << " (Debian's lua5.4:i386) is not installed";
    TempDir tmp;
    Result r = run({kTool, "run", "--backend", "traceback", "--socket-dir", tmp.sub("s"), "--",
                    kLua, "-e", kLuaScript});
    ASSERT_TRUE(r.exited(0)) << r.err;
    EXPECT_EQ(r.out, "lua done\n");  // also no message of the library's stream set-up
    EXPECT_NE(r.err.find("pcmon: "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Private Mem stats"), std::string::npos) << "no tracking tables";
    ObjectRow lua = find_object(r.err, "/usr/bin/lua5.4");
    ASSERT_TRUE(lua.found) << r.err;
    EXPECT_GT(lua.live, 50u);
    EXPECT_GE(lua.allocs, 3000u);
    // The library, which grebe run preloads through a link to its folder,
    // is named by the folder the link leads to (as the helper's own file
    // in the closing note), not by the private preload folder.
    size_t table = r.err.find("Live blocks by object");
    ASSERT_NE(table, std::string::npos) << r.err;
    std::string objects = r.err.substr(table);
    EXPECT_EQ(objects.find("/tmp/grebe-" + std::to_string(geteuid()) + "/preload/"), std::string::npos)
        << objects;
    EXPECT_NE(objects.find("libgrebe.so"), std::string::npos) << objects;
}

TEST(GrebeRunLua, SummaryToFileAndDumpFilesReadBack) {
    if (!has_lua()) GTEST_SKIP() << kLua << " (Debian's lua5.4:i386) is not installed";
    TempDir tmp;
    ASSERT_EQ(mkdir(tmp.sub("dump").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(tmp.sub("elsewhere").c_str(), 0700), 0);
    // Relative paths, and a program that changes its directory before it
    // exits: the listing and the dump files still land where they were asked.
    std::string script = std::string("local t = {} for i = 1, 200 do t[i] = {i} end ") +
                         "os.execute('true') io.write('ok\\n') os.exit(4)";
    Result r = run({kTool, "run", "--summary", "--output", "report.txt", "--dump", "dump",
                    "--no-live", "--", kLua, "-e", script},
                   "", {}, tmp.path().c_str());
    ASSERT_TRUE(r.exited(4)) << r.err;
    EXPECT_EQ(r.out, "ok\n");
    EXPECT_EQ(r.err, "");

    FILE *f = fopen(tmp.sub("report.txt").c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::string report;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) report.append(buf, n);
    fclose(f);
    EXPECT_NE(report.find("Private Mem stats for UUID : Non grebe users(0)"), std::string::npos);
    EXPECT_NE(report.find("Curr alloc: "), std::string::npos) << report;
    EXPECT_EQ(report.find("TYPE NAME"), std::string::npos) << "summary forms only";

    // One dump file per handle (slot 0: the built-in handle, slot 1: the
    // "Non grebe users" handle), named after the program.
    std::vector<std::string> files = tmp.entries(tmp.sub("dump"));
    ASSERT_GE(files.size(), 2u);
    std::string users_file;
    for (const auto &name : files) {
        EXPECT_EQ(name.rfind("module-1_realm-0_lua5.4_binary_grebe_libid_", 0), 0u) << name;
        if (name.find("_binary_grebe_libid_1_") != std::string::npos) users_file = name;
    }
    ASSERT_FALSE(users_file.empty());
    Result back = run({kTool, "read", tmp.sub("dump") + "/" + users_file});
    ASSERT_TRUE(back.exited(0)) << back.err;
    Row lua = find_row(back.out, "/usr/bin/lua5.4");
    ASSERT_TRUE(lua.found) << back.out;
    EXPECT_GE(lua.max_allocs, 200u);
}

// ---- exit statuses, signals, standard streams, environment ----

struct StatusCase {
    const char *backend;
    std::vector<std::string> args;
    int exit_code;  // -1: killed by `signal`
    int signal;
};

TEST(GrebeRun, ExitStatusAndSignalsAreThePrograms) {
    const StatusCase cases[] = {
        {"tracking", {"exit", "0"}, 0, 0},      {"tracking", {"exit", "3"}, 3, 0},
        {"tracking", {"exit", "255"}, 255, 0},  {"traceback", {"exit", "42"}, 42, 0},
        {"tracking", {"signal", "15"}, -1, 15}, {"tracking", {"signal", "6"}, -1, 6},
        {"tracking", {"signal", "11"}, -1, 11}, {"traceback", {"signal", "9"}, -1, 9},
    };
    for (const auto &tc : cases) {
        TempDir tmp;
        std::vector<std::string> args = {kTool, "run", "--backend", tc.backend, "--report", "none",
                                         "--socket-dir", tmp.sub("s"), "--", kTarget};
        args.insert(args.end(), tc.args.begin(), tc.args.end());
        Result r = run(args);
        std::string what = std::string(tc.backend) + " " + tc.args[0] + " " + tc.args[1];
        if (tc.exit_code >= 0) {
            EXPECT_TRUE(r.exited(tc.exit_code)) << what << ": status " << r.status << r.err;
        } else {
            ASSERT_TRUE(WIFSIGNALED(r.status)) << what << ": status " << r.status << r.err;
            EXPECT_EQ(WTERMSIG(r.status), tc.signal) << what;
        }
        EXPECT_EQ(r.err, "") << what;
        if (tc.exit_code >= 0) {
            EXPECT_TRUE(tmp.entries(tmp.sub("s")).empty()) << what << ": socket left behind";
        } else {
            // Nothing runs in a signal handler, so the socket stays; the
            // next listing finds it dead and removes it.
            Result list = run({kTool, "stats", "--socket-dir", tmp.sub("s")});
            EXPECT_TRUE(list.exited(0)) << list.err;
            EXPECT_NE(list.out.find("No reachable programs"), std::string::npos) << list.out;
            EXPECT_TRUE(tmp.entries(tmp.sub("s")).empty()) << what << ": stale socket kept";
        }
    }
}

TEST(GrebeRun, ListingIntoAClosedPipeKeepsTheExitStatus) {
    // Standard error is a pipe nobody reads any more: the listing at exit
    // meets EPIPE, and the program still ends with its own status.
    TempDir tmp;
    Child c = spawn({kTool, "run", "--socket-dir", tmp.sub("s"), "--", kTarget, "exit", "3"});
    close(c.err);
    c.err = -1;
    int status = finish(c).status;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << "status " << status;
}

TEST(GrebeRun, StandardInputAndOutputPassThrough) {
    std::string input;
    for (int i = 0; i < 2000; ++i) input += "line " + std::to_string(i) + " \t\x01\xff\n";
    for (const char *backend : {"tracking", "traceback"}) {
        TempDir tmp;
        Result r = run({kTool, "run", "--backend", backend, "--socket-dir", tmp.sub("s"), "--",
                        kTarget, "echo"},
                       input);
        ASSERT_TRUE(r.exited(0)) << backend << r.err;
        EXPECT_EQ(r.out, input) << backend;
        EXPECT_FALSE(r.err.empty()) << backend << ": the listing goes to standard error";
    }
}

TEST(GrebeRun, TheProgramsOutputComesBeforeTheListingInOneStream) {
    // Standard output and error into one pipe (a log, `2>&1 | less`): what
    // the program printed and left in its stdio buffer at exit is written
    // before the listing, as on a terminal, not after it by exit's own
    // flush.
    for (const char *backend : {"tracking", "traceback"}) {
        TempDir tmp;
        harness::Options o;
        o.args = {kTool, "run", "--backend", backend, "--socket-dir", tmp.sub("s"), "--", kTarget, "echo"};
        o.merge_stderr = true;
        Result r = harness::run(o, "the program's line\n");
        ASSERT_TRUE(r.exited(0)) << backend << r.out;
        EXPECT_EQ(r.out.rfind("the program's line\n", 0), 0u) << backend << ":\n" << r.out;
        EXPECT_NE(r.out.find("grebe run: pid "), std::string::npos) << backend << ":\n" << r.out;
    }
}

TEST(GrebeRun, SignalsFromOutsideReachTheProgram) {
    TempDir tmp;
    // The program's own handler gets SIGUSR1 (the helper's thread blocks
    // every signal), and SIGTERM's default action ends it.
    Child c = spawn({kTool, "run", "--socket-dir", tmp.sub("s"), "--", kTarget, "usr1"});
    ASSERT_EQ(read_line(c.out), "ready\n");
    kill(c.pid, SIGUSR1);
    Result r = finish(c);
    EXPECT_TRUE(r.exited(5)) << r.status << r.err;
    EXPECT_EQ(r.out, "got usr1\n");
    EXPECT_NE(r.err.find("Grand total bytes: "), std::string::npos) << r.err;

    Child w = spawn({kTool, "run", "--report", "none", "--socket-dir", tmp.sub("s"), "--", kTarget,
                     "wait", "10"});
    ASSERT_EQ(read_line(w.out), "ready\n");
    kill(w.pid, SIGTERM);
    r = finish(w);
    ASSERT_TRUE(WIFSIGNALED(r.status)) << r.status;
    EXPECT_EQ(WTERMSIG(r.status), SIGTERM);
    EXPECT_EQ(r.err, "") << "no listing asked for";
}

// ---- the listing when a signal ends the program ----

// The row of the target program's own mapping (names are cut at 39).
std::string target_row_name() { return ("[r-xp]" + std::string(kTarget)).substr(0, 39); }

size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

struct SignalCase {
    int signal;
    std::vector<std::string> options;  // grebe run options
    const char *what;
};

TEST(GrebeRunSignals, ASignalAtItsDefaultPrintsTheListingAndEndsTheProgramByIt) {
    const SignalCase cases[] = {
        {SIGTERM, {}, "SIGTERM"},
        {SIGINT, {}, "SIGINT (Ctrl-C)"},
        {SIGHUP, {}, "SIGHUP"},
        {SIGQUIT, {}, "SIGQUIT"},
        {SIGTERM, {"--no-live"}, "SIGTERM without live statistics"},
        {SIGINT, {"--summary"}, "SIGINT, summary"},
        {SIGTERM, {"--dump", "DUMP"}, "SIGTERM with dump files"},
        {SIGTERM, {"--backend", "traceback"}, "SIGTERM, traceback backend"},
        {SIGINT, {"--report", "none", "--dump", "DUMP"}, "SIGINT, dump files only"},
    };
    for (const auto &tc : cases) {
        TempDir tmp;
        ASSERT_EQ(mkdir(tmp.sub("dump").c_str(), 0700), 0);
        std::vector<std::string> args = {kTool, "run", "--socket-dir", tmp.sub("s")};
        bool report = true, dump = false, summary = false, traceback = false;
        for (const auto &o : tc.options) {
            args.push_back(o == "DUMP" ? tmp.sub("dump") : o);
            report = report && o != "none";
            dump = dump || o == "DUMP";
            summary = summary || o == "--summary";
            traceback = traceback || o == "traceback";
        }
        args.insert(args.end(), {"--", kTarget, "wait", "300"});
        Child c = spawn(args);
        ASSERT_EQ(read_line(c.out), "ready\n") << tc.what;
        std::string socket = tmp.sub("s") + "/" + std::to_string(c.pid) + ".sock";
        // Its input stays open until it has ended: it is stopped while it
        // waits, with its blocks live.
        int input = c.in;
        c.in = -1;
        kill(c.pid, tc.signal);
        Result r = finish(c);
        close(input);
        ASSERT_TRUE(WIFSIGNALED(r.status)) << tc.what << ": status " << r.status << r.err;
        EXPECT_EQ(WTERMSIG(r.status), tc.signal) << tc.what;
        EXPECT_EQ(r.out, "") << tc.what << ": the program's output is its own";
        if (!report) {
            EXPECT_EQ(r.err, "") << tc.what;
        } else if (traceback) {
            EXPECT_NE(r.err.find("pcmon: "), std::string::npos) << tc.what << r.err;
            EXPECT_TRUE(find_object(r.err, kTarget).found) << tc.what << r.err;
        } else if (summary) {
            EXPECT_NE(r.err.find("Curr alloc: "), std::string::npos) << tc.what << r.err;
            EXPECT_EQ(r.err.find("TYPE NAME"), std::string::npos) << tc.what;
        } else {
            EXPECT_EQ(count_of(r.err, "Grand total bytes: "), 1u) << tc.what << r.err;
            Row row = find_row(r.err, target_row_name());
            ASSERT_TRUE(row.found) << tc.what << r.err;
            EXPECT_GE(row.cur_allocs, 300u) << tc.what << ": the blocks live when it was stopped";
            EXPECT_GE(row.cur_bytes, 300u * 100u) << tc.what;
            EXPECT_NE(r.err.find("the helper's own heap use is "), std::string::npos)
                << tc.what << r.err;
        }
        EXPECT_EQ(tmp.entries(tmp.sub("dump")).size() >= 2, dump) << tc.what;
        EXPECT_NE(access(socket.c_str(), F_OK), 0) << tc.what << ": socket left behind";
    }
}

TEST(GrebeRunSignals, ASignalRightAfterTheFirstAnswerOfTheSocketPrintsTheListing) {
    // A supervisor waits until the program answers `grebe stats`, then
    // stops it by SIGTERM: from the first answer on, the signal gets the
    // listing.  hold_start.c holds the start-up wherever the socket answers
    // before the helper's handler is in place (on a loaded machine the
    // program's first thread can stop there for as long as a client takes).
    // The program is stopped before its main has run, with every thread
    // of the helper's there.
    PreloadLinks hold({GREBE_RUN_HOLD_START_PATH});
    const std::string preload = hold.env().substr(strlen("LD_PRELOAD="));
    // A sanitizer build's runtime would refuse a library preloaded ahead of it.
    const std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
    const std::string asan_options = asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0";
    for (const char *backend : {"tracking", "traceback"}) {
        TempDir tmp;
        std::string dir = tmp.sub("s");
        Child c = spawn({kTool, "run", "--backend", backend, "--socket-dir", dir, "--", kTarget,
                         "wait", "300"},
                        {{"LD_PRELOAD", preload.c_str()},
                         {"HOLD_SOCKET_DIR", dir.c_str()},
                         {"ASAN_OPTIONS", asan_options.c_str()}});
        std::string pid = std::to_string(c.pid);
        bool answered = false, ended = false;
        for (int tries = 0; tries < 6000 && !answered && !ended; ++tries) {
            answered = run({kTool, "stats", "--socket-dir", dir, pid}).exited(0);
            siginfo_t info = {};
            ended = !answered && waitid(P_PID, c.pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                    info.si_pid == c.pid;
            if (!answered && !ended) usleep(20 * 1000);
        }
        if (!answered) {
            Result r = finish(c);
            FAIL() << backend << ": no answer (" << (ended ? "the program ended" : "two minutes")
                   << "), status " << r.status << r.err;
        }
        // The hold is there (else this would test nothing).
        std::string maps;
        {
            char buf[4096];
            int fd = open(("/proc/" + pid + "/maps").c_str(), O_RDONLY | O_CLOEXEC);
            for (ssize_t n; fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0;) maps.append(buf, n);
            if (fd >= 0) close(fd);
        }
        ASSERT_NE(maps.find("libhold_start.so"), std::string::npos) << backend << maps;
        int input = c.in;
        c.in = -1;
        kill(c.pid, SIGTERM);
        Result r = finish(c);
        close(input);
        ASSERT_TRUE(WIFSIGNALED(r.status)) << backend << ": status " << r.status << r.err;
        EXPECT_EQ(WTERMSIG(r.status), SIGTERM) << backend;
        if (std::string(backend) == "traceback")
            EXPECT_NE(r.err.find("pcmon: "), std::string::npos) << backend << r.err;
        else
            EXPECT_EQ(count_of(r.err, "Grand total bytes: "), 1u) << backend << r.err;
        EXPECT_NE(access((dir + "/" + pid + ".sock").c_str(), F_OK), 0)
            << backend << ": socket left behind";
    }
}

TEST(GrebeRunSignals, ASignalInTheMiddleOfASingleThreadsCountPrintsTheListing) {
    // The program's only thread counts its heap calls without the lock
    // while the helper's threads never take it; the signal stops it in the
    // middle of such a count most of the time.  The report's first hold of
    // the lock waits for the end of that count: the thread must finish it
    // (its handler returns, as inside a heap call under the lock), or the
    // report would wait for the thread that waits for the report, and the
    // program would end without its listing when the handler gives up.
    for (int round = 0; round < 8; ++round) {
        TempDir tmp;
        Child c = spawn({kTool, "run", "--socket-dir", tmp.sub("s"), "--", kTarget, "alloc-loop"});
        ASSERT_EQ(read_line(c.out), "ready\n");
        int input = c.in;
        c.in = -1;
        kill(c.pid, SIGTERM);
        Result r = finish(c);
        close(input);
        ASSERT_TRUE(WIFSIGNALED(r.status)) << "round " << round << ": status " << r.status << r.err;
        EXPECT_EQ(WTERMSIG(r.status), SIGTERM) << "round " << round;
        EXPECT_EQ(count_of(r.err, "Grand total bytes: "), 1u) << "round " << round << r.err;
        Row row = find_row(r.err, target_row_name());
        ASSERT_TRUE(row.found) << "round " << round << r.err;
        EXPECT_GE(row.cur_allocs, 63u) << "round " << round << ": the blocks live when it was stopped";
        EXPECT_LE(row.cur_allocs, 64u) << "round " << round;
    }
}

TEST(GrebeRunSignals, ASignalWhileEveryThreadAllocatesEndsTheProgramWithAListing) {
    // The signal lands in the middle of heap calls and printf on some
    // thread: the report waits for no thread, and the process ends by the
    // signal (a hang here would be the test's timeout).
    for (int round = 0; round < 5; ++round) {
        TempDir tmp;
        Child c = spawn({kTool, "run", "--socket-dir", tmp.sub("s"), "--", kTarget, "churn", "4"});
        ASSERT_EQ(read_line(c.out), "ready\n");
        int input = c.in;
        c.in = -1;
        kill(c.pid, round % 2 ? SIGINT : SIGTERM);
        Result r = finish(c);
        close(input);
        ASSERT_TRUE(WIFSIGNALED(r.status)) << "status " << r.status << r.err;
        EXPECT_EQ(WTERMSIG(r.status), round % 2 ? SIGINT : SIGTERM);
        EXPECT_EQ(count_of(r.err, "Grand total bytes: "), 1u) << r.err;
        EXPECT_TRUE(find_row(r.err, target_row_name()).found) << r.err;
    }
}

TEST(GrebeRunSignals, ASignalTheProgramRaisesItselfReportsOnce) {
    // signal(SIGTERM, SIG_DFL) keeps the default; raise() then returns to
    // the program, which goes on to exit: it still ends by the signal, with
    // one whole listing.
    TempDir tmp;
    Result r = run({kTool, "run", "--socket-dir", tmp.sub("s"), "--", kTarget, "signal", "15"});
    ASSERT_TRUE(WIFSIGNALED(r.status)) << r.status << r.err;
    EXPECT_EQ(WTERMSIG(r.status), SIGTERM);
    EXPECT_EQ(count_of(r.err, "Grand total bytes: "), 1u) << r.err;
    EXPECT_EQ(count_of(r.err, "grebe run: pid "), 1u) << r.err;
}

TEST(GrebeRunSignals, AProgramWithItsOwnHandlerIsLeftAlone) {
    TempDir tmp;
    // It finds SIGTERM at its default, installs its handler, gets the
    // signal there and exits normally: the listing comes at that exit.
    Child c = spawn({kTool, "run", "--socket-dir", tmp.sub("s"), "--", kTarget, "own-term"});
    ASSERT_EQ(read_line(c.out), "term=default\n");
    ASSERT_EQ(read_line(c.out), "ready\n");
    kill(c.pid, SIGTERM);
    Result r = finish(c);
    EXPECT_TRUE(r.exited(7)) << r.status << r.err;
    EXPECT_EQ(r.out, "got term\n");
    EXPECT_EQ(count_of(r.err, "Grand total bytes: "), 1u) << r.err;

    // A handler that cleans up, sets the default again and raises the
    // signal: the process ends right there, as without the helper, and
    // prints no listing (the signal was the program's).
    c = spawn({kTool, "run", "--socket-dir", tmp.sub("s"), "--", kTarget, "term-reraise"});
    ASSERT_EQ(read_line(c.out), "ready\n");
    kill(c.pid, SIGTERM);
    r = finish(c);
    ASSERT_TRUE(WIFSIGNALED(r.status)) << r.status << r.err;
    EXPECT_EQ(WTERMSIG(r.status), SIGTERM);
    EXPECT_EQ(r.out, "cleanup\n");
    EXPECT_EQ(r.err, "");

    // A program that ignores SIGTERM goes on, and reports at its exit.
    c = spawn({kTool, "run", "--socket-dir", tmp.sub("s"), "--", kTarget, "ignore-term"});
    ASSERT_EQ(read_line(c.out), "ready\n");
    kill(c.pid, SIGTERM);
    r = finish(c);
    EXPECT_TRUE(r.exited(0)) << r.status << r.err;
    EXPECT_EQ(count_of(r.err, "Grand total bytes: "), 1u) << r.err;
}

TEST(GrebeRunSignals, AForkedChildEndsByTheSignalWithoutAListing) {
    TempDir tmp;
    Result r = run({kTool, "run", "--socket-dir", tmp.sub("s"), "--", kTarget, "fork-term"});
    ASSERT_TRUE(r.exited(0)) << r.status << r.err;
    EXPECT_EQ(r.out, "child signal 15\n");
    EXPECT_EQ(count_of(r.err, "Grand total bytes: "), 1u) << "the parent's, at its exit: " << r.err;
}

// Waits for the child without reading its pipes (one of them is full and
// never read), then closes them.  Returns its wait status.
int wait_unread(Child &c) {
    int status = -1;
    if (waitpid(c.pid, &status, 0) != c.pid) status = -1;
    for (int fd : {c.in, c.out, c.err})
        if (fd >= 0) close(fd);
    c.in = c.out = c.err = -1;
    return status;
}

TEST(GrebeRunSignals, ASecondSignalDuringTheReportEndsTheProgramByTheFirst) {
    // Without the helper, SIGTERM would have ended the program before the
    // SIGINT came: the exit status is SIGTERM's.  Its standard error is a
    // full pipe, so the report takes a while; it has begun once the socket
    // is gone.
    TempDir tmp;
    Child c = spawn({kTool, "run", "--socket-dir", tmp.sub("s"), "--", kTarget, "stderr-full"});
    ASSERT_EQ(read_line(c.out), "ready\n");
    std::string socket = tmp.sub("s") + "/" + std::to_string(c.pid) + ".sock";
    ASSERT_EQ(access(socket.c_str(), F_OK), 0);
    kill(c.pid, SIGTERM);
    // The report cannot end while standard error is full, so the socket
    // goes and the program stays; a program that never removes it fails
    // the test after a generous wait instead of hanging it.
    bool gone = false;
    for (int i = 0; i < 120000 && !(gone = access(socket.c_str(), F_OK) != 0); ++i) usleep(1000);
    if (!gone) {
        kill(c.pid, SIGKILL);
        wait_unread(c);
        FAIL() << "the socket was still there two minutes after SIGTERM";
    }
    kill(c.pid, SIGINT);
    int status = wait_unread(c);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

TEST(GrebeRunSignals, DispositionsSetBehindTheWrappersAreThePrograms) {
    // A vfork child's signal() is the child's; the raw system call and
    // sigignore (libc's own sigaction) reach the system without the
    // wrappers.  sigaction() shows each as it is, and the default set
    // afterwards is the system's default: SIGTERM ends the program at once.
    TempDir tmp;
    Child c = spawn({kTool, "run", "--socket-dir", tmp.sub("s"), "--", kTarget, "behind-term"});
    EXPECT_EQ(read_line(c.out), "vfork child ignored: default\n");
    EXPECT_EQ(read_line(c.out), "raw handler: mine\n");
    EXPECT_EQ(read_line(c.out), "sigignore: ignore\n");
    EXPECT_EQ(read_line(c.out), "default: default\n");
    ASSERT_EQ(read_line(c.out), "ready\n");
    kill(c.pid, SIGTERM);
    Result r = finish(c);
    ASSERT_TRUE(WIFSIGNALED(r.status)) << r.status << r.err;
    EXPECT_EQ(WTERMSIG(r.status), SIGTERM);
    EXPECT_EQ(r.err, "") << "the signal was the program's";
}

TEST(GrebeRunSignals, TheProgramEndsAlsoWhenItBlocksTheSignalAfterwards) {
    // The helper's handler returns to the program, which blocks SIGTERM
    // before the report is done: the signal sent again still ends it (a
    // hang here would be the test's timeout).
    TempDir tmp;
    Child c = spawn({kTool, "run", "--socket-dir", tmp.sub("s"), "--", kTarget, "block-after-term"});
    ASSERT_EQ(read_line(c.out), "ready\n");
    kill(c.pid, SIGTERM);
    Result r = finish(c);
    ASSERT_TRUE(WIFSIGNALED(r.status)) << r.status << r.err;
    EXPECT_EQ(WTERMSIG(r.status), SIGTERM);
    EXPECT_EQ(count_of(r.err, "Grand total bytes: "), 1u) << r.err;
}

TEST(GrebeRunSignals, AStandardErrorNobodyReadsDoesNotKeepTheProgramAlive) {
    // Its standard error is a full pipe that is never read: the listing
    // cannot go out, and SIGTERM still ends the program (a hang here would
    // be the test's timeout).
    TempDir tmp;
    Child c = spawn({kTool, "run", "--socket-dir", tmp.sub("s"), "--", kTarget, "stderr-full"});
    ASSERT_EQ(read_line(c.out), "ready\n");
    kill(c.pid, SIGTERM);
    int status = wait_unread(c);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

TEST(GrebeRunSignals, AMessageToAStandardErrorNobodyReadsDoesNotKeepTheProgramAlive) {
    // Its standard error is a full pipe that is never read, and the report
    // has a message for it: the output file or the dump files, whose folder
    // was removed meanwhile, cannot be made.  SIGTERM still ends the
    // program (a hang here would be the test's timeout).
    for (const char *option : {"--output", "--dump"}) {
        TempDir tmp;
        std::string dir = tmp.sub("out dir"), file = dir + "/out.txt";
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        int output = strcmp(option, "--output") == 0;
        Child c = spawn({kTool, "run", "--socket-dir", tmp.sub("s"), option, output ? file : dir, "--",
                         kTarget, "stderr-full"});
        ASSERT_EQ(read_line(c.out), "ready\n") << option;
        if (output) ASSERT_EQ(unlink(file.c_str()), 0);
        ASSERT_EQ(rmdir(dir.c_str()), 0);
        kill(c.pid, SIGTERM);
        int status = wait_unread(c);
        ASSERT_TRUE(WIFSIGNALED(status)) << option << ": " << status;
        EXPECT_EQ(WTERMSIG(status), SIGTERM) << option;
    }
}

TEST(GrebeRunSignals, AStandardOutputNobodyReadsDoesNotKeepTheProgramAlive) {
    // A thread of the program is blocked in fwrite on a full pipe and holds
    // the stream's lock, which the dump files and the traceback listing
    // need: they are left out, and SIGTERM still ends the program (a hang
    // here would be the test's timeout).
    const std::vector<std::string> cases[] = {{"--dump", "DUMP"}, {"--backend", "traceback"}};
    for (const auto &options : cases) {
        TempDir tmp;
        ASSERT_EQ(mkdir(tmp.sub("dump").c_str(), 0700), 0);
        std::vector<std::string> args = {kTool, "run", "--socket-dir", tmp.sub("s")};
        for (const auto &o : options) args.push_back(o == "DUMP" ? tmp.sub("dump") : o);
        args.insert(args.end(), {"--", kTarget, "stdout-full"});
        Child c = spawn(args);
        ASSERT_EQ(read_line(c.err), "ready\n") << options[1];
        kill(c.pid, SIGTERM);
        int status = wait_unread(c);
        ASSERT_TRUE(WIFSIGNALED(status)) << options[1] << ": " << status;
        EXPECT_EQ(WTERMSIG(status), SIGTERM) << options[1];
    }
}

TEST(GrebeRun, NameEnvironmentAndChildren) {
    TempDir tmp;
    // The tracking backend is asked for by GREBE_BACKEND, not by the name.
    // With --no-follow-exec the user's LD_PRELOAD and nothing of the tool's
    // reaches what the program starts.
    Result r = run({kTool, "run", "--no-follow-exec", "--report", "none", "--socket-dir",
                    tmp.sub("s"), "--", kTarget, "env"},
                   "", {{"LD_PRELOAD", "/nonexistent/grebe-test-preload.so"}, {"PCMON_ENABLE", "x"},
                        {"GREBE_BACKEND", nullptr}});
    ASSERT_TRUE(r.exited(0)) << r.err;
    EXPECT_NE(r.out.find("argv0=" + std::string(kTarget) + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("LD_PRELOAD=/nonexistent/grebe-test-preload.so\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("PCMON_ENABLE=(unset)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("GREBE_RUN_vars=0\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("GREBE_BACKEND=(unset)\n"), std::string::npos) << r.out;

    r = run({kTool, "run", "--no-follow-exec", "--backend", "traceback", "--report", "none",
             "--socket-dir", tmp.sub("s"), "--", kTarget, "env"},
            "", {{"LD_PRELOAD", nullptr}, {"PCMON_ENABLE", nullptr}});
    ASSERT_TRUE(r.exited(0)) << r.err;
    EXPECT_NE(r.out.find("argv0=" + std::string(kTarget) + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("LD_PRELOAD=(unset)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("PCMON_ENABLE=(unset)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("GREBE_RUN_vars=0\n"), std::string::npos) << r.out;

    // By default what the program starts by exec keeps the library, the
    // helper, the backend and the options; the user's LD_PRELOAD follows
    // ours.  The program still runs under its own name.
    r = run({kTool, "run", "--report", "none", "--socket-dir", tmp.sub("s"), "--", kTarget, "env"},
            "", {{"LD_PRELOAD", "/nonexistent/grebe-test-preload.so"}, {"PCMON_ENABLE", "x"}});
    ASSERT_TRUE(r.exited(0)) << r.err;
    EXPECT_NE(r.out.find("argv0=" + std::string(kTarget) + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("/L/$LIB/libgrebe.so"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("/H/$LIB/libgrebe-run.so:/nonexistent/grebe-test-preload.so\n"),
              std::string::npos) << r.out;
    EXPECT_NE(r.out.find("PCMON_ENABLE=(unset)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("GREBE_BACKEND=tracking\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("GREBE_RUN_vars=0\n"), std::string::npos) << r.out;
}

// ---- programs that are refused before anything starts ----

TEST(GrebeRun, RefusesWhatIsNotADynamicallyLinked32BitProgram) {
    TempDir tmp;
    std::string mark = tmp.sub("started");
    auto make_file = [&](const std::string &name, const std::string &content, mode_t mode) {
        std::string p = tmp.sub(name);
        FILE *f = fopen(p.c_str(), "w");
        fwrite(content.data(), 1, content.size(), f);
        fclose(f);
        chmod(p.c_str(), mode);
        return p;
    };
    std::string script = make_file("script.sh", "#!/bin/sh\ntouch " + mark + "\n", 0755);
    std::string junk = make_file("junk", std::string("\x7f" "ELG\x01\x01 not a program", 20), 0755);
    std::string plain = make_file("plain", "#!/bin/sh\ntouch " + mark + "\n", 0644);

    struct Case {
        std::string program;
        int status;
        const char *message;
    };
    std::vector<Case> cases = {
        {script, 126, "a script, not a program"},
        {junk, 126, "not an ELF program"},
        {plain, 126, "not executable"},
        {kStaticTarget, 126, "statically linked"},
        {tmp.sub("missing"), 127, "not found"},
        {"grebe-no-such-program", 127, "not found"},
    };
    // A 64-bit program, if the machine has one where most do.
    for (const char *p : {"/usr/bin/true", "/bin/true"}) {
        int fd = open(p, O_RDONLY);
        unsigned char id[EI_NIDENT] = {};
        bool is64 = fd >= 0 && read(fd, id, sizeof id) == (ssize_t)sizeof id &&
                    id[EI_CLASS] == ELFCLASS64;
        if (fd >= 0) close(fd);
        if (is64) {
            cases.push_back({p, 126, "a 64-bit program"});
            break;
        }
    }
    for (const auto &tc : cases) {
        Result r = run({kTool, "run", "--socket-dir", tmp.sub("s"), "--", tc.program});
        EXPECT_TRUE(r.exited(tc.status)) << tc.program << ": status " << r.status;
        EXPECT_EQ(r.err.rfind("grebe run: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(tc.message), std::string::npos) << tc.program << ": " << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_NE(access(mark.c_str(), F_OK), 0) << tc.program << " was started";
    }
}

TEST(GrebeRun, UsageErrorsAndHelp) {
    const std::vector<std::vector<std::string>> wrong = {
        {"run"}, {"run", "--backend", "fast", "--", kTarget}, {"run", "--report", "later", kTarget},
        {"run", "--bogus", kTarget}, {"run", "--report", "none", "--output", "x", kTarget},
        {"stats", "--uuid", "2597", "1"}, {"stats", "12x"}, {"stats", "--summary"},
        {"stats", "1", "2"}};
    for (auto args : wrong) {
        args.insert(args.begin(), kTool);
        Result r = run(args);
        EXPECT_TRUE(r.exited(2)) << args[1] << " " << (args.size() > 2 ? args[2] : "");
        // One line that names the command, then where its help is.
        EXPECT_EQ(r.err.rfind("grebe " + args[1] + ": ", 0), 0u) << r.err;
        EXPECT_EQ(r.err.substr(r.err.find('\n') + 1), "Try 'grebe " + args[1] + " --help' for more information.\n")
            << r.err;
    }
    Result help = run({kTool, "run", "--help"});
    ASSERT_TRUE(help.exited(0));
    EXPECT_NE(help.out.find("keeps its argv[0]"), std::string::npos);
    EXPECT_NE(help.out.find("--no-follow-exec"), std::string::npos);
    EXPECT_NE(help.out.find("--children listing"), std::string::npos);
    EXPECT_NE(help.out.find("--backend traceback"), std::string::npos);
    help = run({kTool, "stats", "--help"});
    ASSERT_TRUE(help.exited(0));
    EXPECT_NE(help.out.find("grebe stats [options] PID"), std::string::npos);
    help = run({kTool, "--help"});
    EXPECT_NE(help.out.find("run "), std::string::npos);
    EXPECT_NE(help.out.find("stats "), std::string::npos);
}

// ---- live statistics ----

TEST(GrebeStats, ListingsOfARunningProgramFromAnotherProcess) {
    TempDir tmp;
    Live live(tmp, "tracking", 500);
    ASSERT_TRUE(live.ready());

    struct stat st;
    ASSERT_EQ(lstat(live.dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(lstat(live.socket().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    Result list = live.stats();
    ASSERT_TRUE(list.exited(0)) << list.err;
    std::string pid = std::to_string(live.pid());
    EXPECT_NE(list.out.find("PID      PPID     BACKEND    PROGRAM\n"), std::string::npos) << list.out;
    char row[64];
    snprintf(row, sizeof row, "%-8s %-8ld tracking", pid.c_str(), (long)getpid());
    EXPECT_NE(list.out.find(row), std::string::npos) << "listed with its parent, the test: " << list.out;
    EXPECT_NE(list.out.find("tracking   run_target"), std::string::npos) << list.out;

    Result full = live.stats({pid});
    ASSERT_TRUE(full.exited(0)) << full.err;
    EXPECT_NE(full.out.find("Private Mem stats for UUID : Grebe Library(103)"), std::string::npos);
    EXPECT_NE(full.out.find("Grand total bytes: "), std::string::npos);
    EXPECT_EQ(full.out.find('\0'), std::string::npos);
    // Type names are cut to 39 characters in the table.
    Row target = find_row(full.out, ("[r-xp]" + std::string(kTarget)).substr(0, 39));
    ASSERT_TRUE(target.found) << full.out;
    EXPECT_GE(target.cur_allocs, 500u);
    EXPECT_GE(target.cur_bytes, 500u * 100u);

    Result raw = live.stats({pid, "--raw"});
    EXPECT_NE(raw.out.find("Grand total bytes: "), std::string::npos);
    EXPECT_NE(raw.out.find('\0'), std::string::npos) << "--raw keeps the NUL bytes";

    Result one = live.stats({pid, "--uuid", "103"});
    ASSERT_TRUE(one.exited(0)) << one.err;
    EXPECT_NE(one.out.find("Grebe Library(103)"), std::string::npos);
    EXPECT_EQ(one.out.find("Non grebe users"), std::string::npos);
    EXPECT_EQ(one.out.find("Grand total"), std::string::npos);

    Result none = live.stats({pid, "--uuid", "77"});
    EXPECT_TRUE(none.exited(1));
    EXPECT_NE(none.err.find("no library with UUID 77"), std::string::npos) << none.err;

    Result summary = live.stats({pid, "--summary"});
    ASSERT_TRUE(summary.exited(0));
    EXPECT_NE(summary.out.find("Curr alloc: "), std::string::npos);
    EXPECT_EQ(summary.out.find("TYPE NAME"), std::string::npos);

    Result debug = live.stats({pid, "--debug"});
    ASSERT_TRUE(debug.exited(0));
    EXPECT_NE(debug.out.find("Final libname tree: "), std::string::npos) << debug.out;
    EXPECT_NE(debug.out.find("Types in use "), std::string::npos);
    // The diagnostic section is only for the request that asked for it.
    Result after = live.stats({pid});
    EXPECT_EQ(after.out.find("Final libname tree: "), std::string::npos);

    // Requests at the same time wait for each other; each gets a whole
    // listing of its own.
    std::vector<Child> many;
    for (int i = 0; i < 6; ++i)
        many.push_back(spawn({kTool, "stats", "--socket-dir", live.dir(), pid}));
    for (Child &c : many) {
        Result r = finish(c);
        EXPECT_TRUE(r.exited(0)) << r.err;
        EXPECT_TRUE(find_row(r.out, ("[r-xp]" + std::string(kTarget)).substr(0, 39)).found);
        EXPECT_EQ(r.out.find("Grand total bytes: "), r.out.rfind("Grand total bytes: "));
    }

    Result gone = live.stats({"999999999"});
    EXPECT_TRUE(gone.exited(1));
    EXPECT_NE(gone.err.find("no program with PID 999999999"), std::string::npos) << gone.err;

    Result ended = live.end();
    EXPECT_TRUE(ended.exited(0)) << ended.status;
    EXPECT_NE(access(live.socket().c_str(), F_OK), 0) << "socket removed at exit";
}

// Clients that send nothing, garbage or half a request, or go away in the
// middle of a report: the program goes on, and serves the next client.
class GrebeStatsBadClients : public ::testing::TestWithParam<const char *> {};

TEST_P(GrebeStatsBadClients, CostTheProgramNothing) {
    TempDir tmp;
    Live live(tmp, GetParam(), 300);
    ASSERT_TRUE(live.ready());

    grebe_run_req good = stats_request();
    grebe_run_req bad_magic = good, bad_op = good, bad_detail = good, bad_libid = good,
                  bad_flags = good;
    bad_magic.magic = 0x12345678;
    bad_op.op = 9;
    bad_detail.detail = 7;
    bad_libid.libid = 100000;
    bad_flags.flags = 0x80;
    for (const grebe_run_req &q : {bad_magic, bad_op, bad_detail, bad_libid, bad_flags}) {
        int fd = connect_socket(live.socket());
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, &q, sizeof q), (ssize_t)sizeof q);
        std::string answer = read_all(fd);
        close(fd);
        ASSERT_GE(answer.size(), sizeof(grebe_run_ans));
        grebe_run_ans a;
        memcpy(&a, answer.data(), sizeof a);
        EXPECT_EQ(a.magic, GREBE_RUN_ANS_MAGIC);
        EXPECT_EQ(a.status, GREBE_RUN_MALFORMED);
    }
    // Half a request, then gone; connected and gone at once.
    for (size_t part : {size_t{0}, size_t{10}}) {
        int fd = connect_socket(live.socket());
        ASSERT_GE(fd, 0);
        if (part) ASSERT_EQ(write(fd, &good, part), (ssize_t)part);
        close(fd);
    }
    // A full request, then gone before the answer, or after a few bytes of
    // it: every remaining line of the report meets a closed socket.
    for (int i = 0; i < 40; ++i) {
        int fd = connect_socket(live.socket());
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, &good, sizeof good), (ssize_t)sizeof good);
        if (i % 2) {
            char few[16];
            ASSERT_GT(read(fd, few, sizeof few), 0);
        }
        close(fd);
    }
    EXPECT_TRUE(live.alive());
    Result r = live.stats({std::to_string(live.pid())});
    ASSERT_TRUE(r.exited(0)) << r.err;
    EXPECT_NE(r.out.find(strcmp(GetParam(), "tracking") == 0 ? "Grand total bytes: " : "pcmon: "),
              std::string::npos)
        << r.out;
    Result ended = live.end();
    EXPECT_TRUE(ended.exited(0)) << "status " << ended.status << " (killed by SIGPIPE?)";
}

INSTANTIATE_TEST_SUITE_P(Backends, GrebeStatsBadClients, ::testing::Values("tracking", "traceback"));

// Another user's connection is refused: by the directory and the socket's
// modes, and, where those are opened up, by the check of the peer's user.
TEST(GrebeStats, AnotherUsersConnectionIsRefused) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to switch to a second user; run the tests as root to cover it";
    TempDir tmp;
    Live live(tmp, "tracking", 10);
    ASSERT_TRUE(live.ready());
    // A user and group that no account here uses: nothing to create or
    // remove afterwards.
    const uid_t other = 61234;
    auto as_other = [&](const std::string &socket) {
        harness::Options o;
        o.as_user = other;
        Result r = harness::run_function(o, [&] {
            int fd = connect_socket(socket);
            if (fd < 0) return errno == EACCES ? 2 : 3;
            // Closed without an answer: before the request could be sent,
            // or after it (end of file, or a reset as it was never read).
            grebe_run_req q = stats_request();
            if (send(fd, &q, sizeof q, MSG_NOSIGNAL) != (ssize_t)sizeof q)
                return errno == EPIPE || errno == ECONNRESET ? 0 : 4;
            char c;
            ssize_t n = read(fd, &c, 1);
            return n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 1;
        });
        return WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1;
    };
    EXPECT_EQ(as_other(live.socket()), 2) << "the private directory keeps others out";

    ASSERT_EQ(chmod(tmp.path().c_str(), 0711), 0);
    ASSERT_EQ(chmod(live.dir().c_str(), 0711), 0);
    ASSERT_EQ(chmod(live.socket().c_str(), 0666), 0);
    EXPECT_EQ(as_other(live.socket()), 0) << "the helper refuses another user's request";
    EXPECT_TRUE(live.alive());

    // And what the other user's grebe stats says about it: it does not use
    // a socket directory of somebody else's, and in a directory of its own
    // (a second name of the socket put there) it does not talk to a
    // program that runs as somebody else.
    std::string theirs_dir = tmp.sub("theirs");
    ASSERT_EQ(mkdir(theirs_dir.c_str(), 0700), 0);
    ASSERT_EQ(chown(theirs_dir.c_str(), other, other), 0);
    ASSERT_EQ(link(live.socket().c_str(), (theirs_dir + "/" + std::to_string(live.pid()) + ".sock").c_str()), 0);
    struct {
        std::string dir;
        const char *message;
    } tries[] = {{live.dir(), "owned by another user; not used"},
                 {theirs_dir, "runs as another user; nothing is read from it"}};
    for (const auto &t : tries) {
        Result theirs = finish(spawn({kTool, "stats", "--socket-dir", t.dir, std::to_string(live.pid())},
                                     {}, nullptr, other));
        if (theirs.exited(120)) {
            std::cout << "[ note     ] the tool is not executable by uid " << other
                      << " here; its message is not checked\n";
            break;
        }
        EXPECT_TRUE(theirs.exited(1)) << theirs.status << theirs.err;
        EXPECT_NE(theirs.err.find(t.message), std::string::npos) << theirs.err;
        EXPECT_EQ(theirs.out, "");
    }
    EXPECT_TRUE(live.alive());

    ASSERT_EQ(chmod(live.dir().c_str(), 0700), 0);
    Result mine = live.stats({std::to_string(live.pid())});
    EXPECT_TRUE(mine.exited(0)) << mine.err;
    EXPECT_NE(mine.out.find("Grand total bytes: "), std::string::npos);
}

}  // namespace

// ---- grebe diff ----

namespace {

// Keeps n strings of about 1000 bytes (each one block; the garbage of
// making them is collected), then exits without closing the Lua state (or,
// with `wait`, says so and waits for its input to end).
std::string lua_keep(int n, bool wait = false) {
    return "keep = {} for i = 1, " + std::to_string(n) +
           " do keep[i] = string.rep('x', 1000) .. i end collectgarbage() collectgarbage() " +
           (wait ? "io.write('ready\\n') io.stdout:flush() io.read('a') " : "") + "os.exit(0)";
}

// Runs lua5.4 under grebe run with --dump into `dir`.
void dump_lua(const TempDir &tmp, const std::string &dir, int n) {
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    Result r = run({kTool, "run", "--report", "none", "--dump", dir, "--socket-dir", tmp.sub("s"),
                    "--", kLua, "-e", lua_keep(n)});
    ASSERT_TRUE(r.exited(0)) << r.err;
}

struct Change {
    bool found = false;
    long long blocks = 0, bytes = 0, peak_blocks = 0, peak_bytes = 0;
    size_t line = 0;  // its line number among the rows
};

// The row of a diff table whose name column ends with `name`.
Change find_change(const std::string &text, const std::string &name) {
    Change c;
    size_t pos = text.find("PEAK BYTES"), line = 0;
    if (pos == std::string::npos) return c;
    pos = text.find('\n', pos) + 1;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        std::string l = text.substr(pos, end - pos);
        pos = end == std::string::npos ? text.size() : end + 1;
        if (l.rfind("----", 0) == 0) break;
        ++line;
        if (l.size() < name.size() || l.compare(l.size() - name.size(), name.size(), name) != 0)
            continue;
        c.found = sscanf(l.c_str(), "%lld %lld %lld %lld", &c.blocks, &c.bytes, &c.peak_blocks,
                         &c.peak_bytes) == 4;
        c.line = line;
        return c;
    }
    return c;
}

// The only file of `dir` whose name holds `part`.
std::string file_with(const TempDir &tmp, const std::string &dir, const std::string &part) {
    for (const auto &name : tmp.entries(dir))
        if (name.find(part) != std::string::npos) return dir + "/" + name;
    return "";
}

void write_whole(const std::string &path, const std::string &data) {
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(data.data(), 1, data.size(), f), data.size());
    fclose(f);
}

// The same record as a big-endian machine writes it: a non-zero order
// word and every 32-bit field of the image reversed.
std::string as_big_endian(std::string rec) {
    auto swap_at = [&rec](size_t off) { std::reverse(rec.begin() + off, rec.begin() + off + 4); };
    uint32_t ntypes;
    memcpy(&ntypes, rec.data() + 4 + 44, 4);
    rec[0] = rec[1] = rec[2] = 0;
    rec[3] = 1;
    for (size_t off : {4u + 4, 4u + 40, 4u + 44, 4u + 48, 4u + 52}) swap_at(off);
    for (uint32_t i = 0; i < ntypes; ++i)
        for (size_t off : {52u, 56u, 60u, 64u, 68u}) swap_at(4 + 56 + 72 * i + off);
    return rec;
}

}  // namespace

TEST(GrebeDiffLua, TwoDumpsShowTheInterpretersGrowthFirst) {
    if (!has_lua()) GTEST_SKIP() << kLua << " (Debian's lua5.4:i386) is not installed";
    TempDir tmp;
    dump_lua(tmp, tmp.sub("before"), 100);
    dump_lua(tmp, tmp.sub("after"), 1100);

    Result r = run({kTool, "diff", tmp.sub("before"), tmp.sub("after")});
    ASSERT_TRUE(r.exited(0)) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("(application lua5.4, little-endian, 2 handles)"), std::string::npos) << r.out;
    // 1000 more strings of more than 1000 bytes, each its own block.
    Change lua = find_change(r.out, "[r-xp]/usr/bin/lua5.4");
    ASSERT_TRUE(lua.found) << r.out;
    EXPECT_EQ(lua.line, 1u) << "largest growth first: " << r.out;
    EXPECT_GE(lua.blocks, 1000);
    EXPECT_LT(lua.blocks, 1200);
    EXPECT_GE(lua.bytes, 1000 * 1000);
    EXPECT_LT(lua.bytes, 1200 * 1000);
    EXPECT_GE(lua.peak_blocks, lua.blocks);
    EXPECT_GE(lua.peak_bytes, lua.bytes);
    EXPECT_NE(r.out.find("Total of "), std::string::npos);
    // Unchanged types are left out: the built-in handle is the same in both.
    EXPECT_EQ(r.out.find("GR_MEM_grebe_lib_name"), std::string::npos) << r.out;

    // The other way round: the same amounts, shrinking.
    Result back = run({kTool, "diff", tmp.sub("after"), tmp.sub("before")});
    ASSERT_TRUE(back.exited(0)) << back.err;
    Change shrink = find_change(back.out, "[r-xp]/usr/bin/lua5.4");
    ASSERT_TRUE(shrink.found) << back.out;
    EXPECT_EQ(shrink.blocks, -lua.blocks);
    EXPECT_EQ(shrink.bytes, -lua.bytes);

    // --all shows the unchanged ones too; one file against one file.
    Result all = run({kTool, "diff", "--all", file_with(tmp, tmp.sub("before"), "_libid_0_"),
                      file_with(tmp, tmp.sub("after"), "_libid_0_")});
    ASSERT_TRUE(all.exited(0)) << all.err;
    EXPECT_NE(all.out.find("GR_MEM_grebe_lib_name"), std::string::npos) << all.out;
    EXPECT_NE(all.out.find("(application lua5.4, little-endian, 1 handle)"), std::string::npos);

    Result csv = run({kTool, "diff", "--format", "csv", tmp.sub("before"), tmp.sub("after")});
    ASSERT_TRUE(csv.exited(0)) << csv.err;
    EXPECT_EQ(csv.out.rfind("registry,libid,handle,type_index,type,old_live_blocks,new_live_blocks,"
                            "live_blocks_change,old_live_bytes,new_live_bytes,live_bytes_change,"
                            "old_peak_blocks,new_peak_blocks,peak_blocks_change,old_peak_bytes,"
                            "new_peak_bytes,peak_bytes_change\n",
                            0),
              0u)
        << csv.out;
    size_t at = csv.out.find(",[r-xp]/usr/bin/lua5.4,");
    ASSERT_NE(at, std::string::npos) << csv.out;
    unsigned long long old_allocs, new_allocs;
    long long change;
    ASSERT_EQ(sscanf(csv.out.c_str() + at + strlen(",[r-xp]/usr/bin/lua5.4,"), "%llu,%llu,%lld",
                     &old_allocs, &new_allocs, &change),
              3);
    EXPECT_EQ(change, lua.blocks);
    EXPECT_EQ((long long)(new_allocs - old_allocs), change);
    EXPECT_NE(csv.out.find("\ntotal,,,,,"), std::string::npos) << csv.out;

    Result json = run({kTool, "diff", "--format", "json", tmp.sub("before"), tmp.sub("after")});
    ASSERT_TRUE(json.exited(0)) << json.err;
    EXPECT_EQ(json.out.rfind("{\"old\":{\"source\":", 0), 0u) << json.out;
    EXPECT_NE(json.out.find("\"type\":\"[r-xp]/usr/bin/lua5.4\""), std::string::npos);
    EXPECT_NE(json.out.find("\"change\":{\"live_blocks\":" + std::to_string(lua.blocks) +
                            ",\"live_bytes\":" + std::to_string(lua.bytes)),
              std::string::npos)
        << json.out;
    EXPECT_NE(json.out.find("],\"total\":{\"old\":"), std::string::npos);
}

TEST(GrebeDiffLua, ADumpAgainstTheRunningProgram) {
    if (!has_lua()) GTEST_SKIP() << kLua << " (Debian's lua5.4:i386) is not installed";
    TempDir tmp;
    dump_lua(tmp, tmp.sub("before"), 100);
    Child c = spawn({kTool, "run", "--report", "none", "--socket-dir", tmp.sub("s"), "--", kLua, "-e",
                     lua_keep(1100, true)});
    ASSERT_EQ(read_line(c.out), "ready\n");
    Result r = run({kTool, "diff", "--socket-dir", tmp.sub("s"), tmp.sub("before"), "--live",
                    std::to_string(c.pid)});
    Result ended = finish(c);
    EXPECT_TRUE(ended.exited(0)) << ended.err;
    ASSERT_TRUE(r.exited(0)) << r.err;
    EXPECT_NE(r.out.find("NEW: PID " + std::to_string(c.pid) + " (now)  (application lua5.4,"),
              std::string::npos)
        << r.out;
    Change lua = find_change(r.out, "[r-xp]/usr/bin/lua5.4");
    ASSERT_TRUE(lua.found) << r.out;
    EXPECT_EQ(lua.line, 1u) << r.out;
    EXPECT_GE(lua.blocks, 1000);
    EXPECT_GE(lua.bytes, 1000 * 1000);

    // A program that is not there.
    Result gone = run({kTool, "diff", "--socket-dir", tmp.sub("s"), tmp.sub("before"), "--live",
                       "999999999"});
    EXPECT_TRUE(gone.exited(1));
    EXPECT_NE(gone.err.find("no program with PID 999999999"), std::string::npos) << gone.err;
}

TEST(GrebeDiff, MismatchedSnapshotsAreToldInOneLineEach) {
    if (!has_lua()) GTEST_SKIP() << kLua << " (Debian's lua5.4:i386) is not installed";
    TempDir tmp;
    dump_lua(tmp, tmp.sub("lua"), 10);
    ASSERT_EQ(mkdir(tmp.sub("target").c_str(), 0700), 0);
    Result t = run({kTool, "run", "--report", "none", "--dump", tmp.sub("target"), "--socket-dir",
                    tmp.sub("s"), "--", kTarget, "exit", "0"});
    ASSERT_TRUE(t.exited(0)) << t.err;
    std::string lua_file = file_with(tmp, tmp.sub("lua"), "_libid_1_");
    std::string target_file = file_with(tmp, tmp.sub("target"), "_libid_1_");
    // The big-endian copies keep their application's name.
    std::string lua_big = tmp.sub("module-1_realm-0_lua5.4_binary_grebe_libid_1_big");
    std::string target_big = tmp.sub("module-1_realm-0_run_target_binary_grebe_libid_1_big");
    write_whole(lua_big, as_big_endian(harness::read_file(lua_file)));
    write_whole(target_big, as_big_endian(harness::read_file(target_file)));

    const char kApps[] = "grebe diff: mismatched applications: ";
    const char kOrders[] = "grebe diff: mismatched byte orders: ";
    struct Case {
        std::string old_path, new_path;
        std::vector<std::string> lines;  // the starts of the lines expected
    } cases[] = {
        {tmp.sub("lua"), tmp.sub("target"), {kApps}},
        {lua_file, lua_big, {kOrders}},
        {target_big, lua_file, {kApps, kOrders}},
    };
    for (const auto &tc : cases) {
        Result r = run({kTool, "diff", tc.old_path, tc.new_path});
        EXPECT_TRUE(r.exited(1)) << tc.old_path << " " << tc.new_path << ": " << r.status;
        EXPECT_EQ(r.out, "") << "nothing compared";
        std::vector<std::string> lines;
        for (size_t pos = 0; pos < r.err.size();) {
            size_t end = r.err.find('\n', pos);
            lines.push_back(r.err.substr(pos, end - pos));
            pos = end == std::string::npos ? r.err.size() : end + 1;
        }
        ASSERT_EQ(lines.size(), tc.lines.size()) << r.err;
        for (size_t i = 0; i < lines.size(); ++i)
            EXPECT_EQ(lines[i].rfind(tc.lines[i], 0), 0u) << r.err;
    }
    Result apps = run({kTool, "diff", tmp.sub("lua"), tmp.sub("target")});
    EXPECT_NE(apps.err.find("OLD is from lua5.4, NEW from run_target"), std::string::npos) << apps.err;

    // Two big-endian dumps compare, by type name (their indices are lost).
    Result big = run({kTool, "diff", "--all", lua_big, lua_big});
    ASSERT_TRUE(big.exited(0)) << big.err;
    EXPECT_NE(big.out.find("big-endian"), std::string::npos);
    EXPECT_NE(big.out.find("    ? [r-xp]/usr/bin/lua5.4"), std::string::npos) << big.out;

    // A directory with the files of two dumps, and inputs that are not dumps.
    for (const auto &name : tmp.entries(tmp.sub("target")))
        write_whole(tmp.sub("lua") + "/" + name, harness::read_file(tmp.sub("target") + "/" + name));
    Result two = run({kTool, "diff", tmp.sub("lua"), tmp.sub("target")});
    EXPECT_TRUE(two.exited(1));
    EXPECT_NE(two.err.find("holds the files of more than one dump"), std::string::npos) << two.err;
    ASSERT_EQ(mkdir(tmp.sub("empty").c_str(), 0700), 0);
    write_whole(tmp.sub("junk"), "not a dump file at all, just text");
    for (const auto &bad : {tmp.sub("empty"), tmp.sub("junk"), tmp.sub("missing")}) {
        Result r = run({kTool, "diff", bad, target_file});
        EXPECT_TRUE(r.exited(1)) << bad;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << bad << ": " << r.err;
    }
}

// The dump record of the "Non grebe users" handle of one run of the
// target, in `rec`, with its number of types; empty when the run failed.
void non_grebe_record(const TempDir &tmp, std::string *rec, uint32_t *ntypes) {
    ASSERT_EQ(mkdir(tmp.sub("dump").c_str(), 0700), 0);
    Result t = run({kTool, "run", "--report", "none", "--dump", tmp.sub("dump"), "--socket-dir",
                    tmp.sub("s"), "--", kTarget, "exit", "0"});
    ASSERT_TRUE(t.exited(0)) << t.err;
    *rec = harness::read_file(file_with(tmp, tmp.sub("dump"), "_libid_1_"));
    ASSERT_GE(rec->size(), 4u + 56);
    memcpy(ntypes, &(*rec)[4 + 44], 4);
}

TEST(GrebeDiff, NamesWithLineBreaksStayInTheirRow) {
    // Handle and type names come from the files: a line break in one must
    // not start a row of its own in the table.
    TempDir tmp;
    std::string rec;
    uint32_t ntypes = 0;
    ASSERT_NO_FATAL_FAILURE(non_grebe_record(tmp, &rec, &ntypes));
    ASSERT_GE(rec.size(), 4u + 56 + 72 * ntypes);
    const char kHandle[] = "hand\nle", kType[] = "ty\npe\t+1 forged";
    memcpy(&rec[4 + 8], kHandle, sizeof kHandle);
    for (uint32_t i = 0; i < ntypes; ++i) memcpy(&rec[4 + 56 + 72 * i], kType, sizeof kType);
    std::string evil = tmp.sub("module-1_realm-0_run_target_binary_grebe_libid_1_evil");
    write_whole(evil, rec);
    Result r = run({kTool, "diff", "--all", evil, evil});
    ASSERT_TRUE(r.exited(0)) << r.err;
    EXPECT_NE(r.out.find("hand?le("), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("ty?pe?+1 forged\n"), std::string::npos) << r.out;
    for (const char *piece : {"\nle(", "\npe"})
        EXPECT_EQ(r.out.find(piece), std::string::npos) << piece << " begins a line: " << r.out;
}

// A type whose index differs between the two dumps (the "Non grebe users"
// handle numbers the mappings in the order a run found them) is the same
// type when its name is: its change is new minus old.
TEST(GrebeDiff, ATypeUnderAnotherIndexIsMatchedByName) {
    TempDir tmp;
    std::string rec;
    uint32_t ntypes = 0;
    ASSERT_NO_FATAL_FAILURE(non_grebe_record(tmp, &rec, &ntypes));
    ASSERT_GE(ntypes, 1u);
    ASSERT_GE(rec.size(), 4u + 56 + 72 * ntypes);
    // Entry 0: name, bits (index in bits 0-9), live and peak blocks, live
    // and peak bytes.
    auto set = [&](std::string &r, uint32_t index, const uint32_t (&v)[4]) {
        char *e = &r[4 + 56];
        const char kName[] = "moved type";
        memset(e, 0, 52);
        memcpy(e, kName, sizeof kName);
        uint32_t bits;
        memcpy(&bits, e + 52, 4);
        bits = (bits & ~0x3FFu) | index;
        memcpy(e + 52, &bits, 4);
        memcpy(e + 56, v, sizeof v);
    };
    std::string old_rec = rec, new_rec = rec;
    set(old_rec, 0, {2, 3, 200, 300});
    set(new_rec, 1000, {3, 3, 700, 700});
    std::string old_file = tmp.sub("module-1_realm-0_run_target_binary_grebe_libid_1_old");
    std::string new_file = tmp.sub("module-1_realm-0_run_target_binary_grebe_libid_1_new");
    write_whole(old_file, old_rec);
    write_whole(new_file, new_rec);
    Result r = run({kTool, "diff", old_file, new_file});
    ASSERT_TRUE(r.exited(0)) << r.err;
    Change c = find_change(r.out, "moved type");
    ASSERT_TRUE(c.found) << r.out;
    EXPECT_EQ(c.blocks, 1);
    EXPECT_EQ(c.bytes, 500);
    EXPECT_EQ(c.peak_blocks, 0);
    EXPECT_EQ(c.peak_bytes, 400);
    EXPECT_EQ(r.out.find("moved type", r.out.find("moved type") + 1), std::string::npos) << "one row: " << r.out;
    Result csv = run({kTool, "diff", "--format", "csv", old_file, new_file});
    ASSERT_TRUE(csv.exited(0)) << csv.err;
    EXPECT_NE(csv.out.find(",moved type,2,3,1,200,700,500,3,3,0,300,700,400\n"), std::string::npos) << csv.out;
}

// JSON names follow the one escaping rule of the machine-readable formats
// (as `grebe stats --format json` and `grebe read --format json` write
// them): each byte that is not UTF-8 is U+FFFD, control characters are
// escapes, valid UTF-8 is kept.
TEST(GrebeDiff, JsonNamesAreEscapedAsEverywhere) {
    TempDir tmp;
    std::string rec;
    uint32_t ntypes = 0;
    ASSERT_NO_FATAL_FAILURE(non_grebe_record(tmp, &rec, &ntypes));
    ASSERT_GE(rec.size(), 4u + 56 + 72 * ntypes);
    const char kHandle[] = "h\xff\r\"\xc3\xa9";
    const char kType[] = "t\xc3 \xed\xa0\x80\x7f\\\xe2\x82\xac";
    memcpy(&rec[4 + 8], kHandle, sizeof kHandle);
    for (uint32_t i = 0; i < ntypes; ++i) memcpy(&rec[4 + 56 + 72 * i], kType, sizeof kType);
    std::string file = tmp.sub("module-1_realm-0_run_target_binary_grebe_libid_1_\xfe");
    write_whole(file, rec);
    Result r = run({kTool, "diff", "--all", "--format", "json", file, file});
    ASSERT_TRUE(r.exited(0)) << r.err;
    EXPECT_NE(r.out.find("\"handle\":\"h\\ufffd\\r\\\"\xc3\xa9\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"type\":\"t\\ufffd \\ufffd\\ufffd\\ufffd\\u007f\\\\\xe2\x82\xac\""), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("_libid_1_\\ufffd\",\"application\":\"run_target\""), std::string::npos) << r.out;
}

// With --live, the socket folder must be one `grebe run` would use (ours,
// no link, closed to others): anybody could otherwise answer in the name
// of any PID.  A folder that is not there is a program that cannot be
// reached.
TEST(GrebeDiff, ALiveSocketFolderThatIsNotPrivateIsNotUsed) {
    TempDir tmp;
    std::string rec;
    uint32_t ntypes = 0;
    ASSERT_NO_FATAL_FAILURE(non_grebe_record(tmp, &rec, &ntypes));
    std::string old_file = tmp.sub("module-1_realm-0_run_target_binary_grebe_libid_1_old");
    write_whole(old_file, rec);
    ASSERT_EQ(mkdir(tmp.sub("open").c_str(), 0700), 0);
    ASSERT_EQ(chmod(tmp.sub("open").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(tmp.sub("private").c_str(), 0700), 0);
    ASSERT_EQ(symlink(tmp.sub("private").c_str(), tmp.sub("link").c_str()), 0);
    write_whole(tmp.sub("file"), "x");
    struct Case {
        const char *dir, *says;
    } cases[] = {
        {"open", "group or others have access (needs mode 0700); not used"},
        {"link", "not a directory; not used"},
        {"file", "not a directory; not used"},
        {"private", "no program with PID 999999999 is reachable"},
        {"missing", "no program with PID 999999999 is reachable"},
    };
    for (const Case &c : cases) {
        Result r = run({kTool, "diff", "--socket-dir", tmp.sub(c.dir), old_file, "--live", "999999999"});
        EXPECT_TRUE(r.exited(1)) << c.dir << ": " << r.status;
        EXPECT_EQ(r.out, "") << c.dir;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.dir << ": " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.dir << ": " << r.err;
    }
}

TEST(GrebeDiff, AFifoIsRefusedWithoutWaitingForAWriter) {
    // A hang here would be the test's timeout.
    TempDir tmp;
    ASSERT_EQ(mkfifo(tmp.sub("fifo").c_str(), 0600), 0);
    Result r = run({kTool, "diff", tmp.sub("fifo"), tmp.sub("fifo")});
    EXPECT_TRUE(r.exited(1)) << r.status;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("not a regular file"), std::string::npos) << r.err;
}

TEST(GrebeDiff, UsageAndHelp) {
    const std::vector<std::vector<std::string>> wrong = {
        {"diff"}, {"diff", "a"}, {"diff", "a", "b", "c"}, {"diff", "--format", "xml", "a", "b"},
        {"diff", "a", "--live", "x"}, {"diff", "a", "b", "--live", "1"}, {"diff", "--bogus", "a", "b"},
        {"diff", "--timeout", "5", "a", "b"}};
    for (auto args : wrong) {
        args.insert(args.begin(), kTool);
        Result r = run(args);
        EXPECT_TRUE(r.exited(2)) << args[2];
        EXPECT_EQ(r.err.rfind("grebe diff: ", 0), 0u) << r.err;
        EXPECT_EQ(r.err.substr(r.err.find('\n') + 1), "Try 'grebe diff --help' for more information.\n") << r.err;
    }
    Result help = run({kTool, "diff", "--help"});
    ASSERT_TRUE(help.exited(0));
    for (const char *option : {"--live PID", "--all", "--format text", "--format csv", "--format json",
                               "--socket-dir DIR", "--timeout SEC", "--help", "Exit status: "})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    Result top = run({kTool, "--help"});
    EXPECT_NE(top.out.find("diff "), std::string::npos);
}
