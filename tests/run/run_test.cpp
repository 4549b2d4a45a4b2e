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

#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "../../tools/preload/protocol.h"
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
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    close(p[0]);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 2);
        execl(kTool, kTool, "run", "--socket-dir", tmp.sub("s").c_str(), "--", kTarget, "exit",
              "3", (char *)nullptr);
        _exit(120);
    }
    close(p[1]);
    int status;
    waitpid(pid, &status, 0);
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

    Child w = spawn({kTool, "run", "--socket-dir", tmp.sub("s"), "--", kTarget, "wait", "10"});
    ASSERT_EQ(read_line(w.out), "ready\n");
    kill(w.pid, SIGTERM);
    r = finish(w);
    ASSERT_TRUE(WIFSIGNALED(r.status)) << r.status;
    EXPECT_EQ(WTERMSIG(r.status), SIGTERM);
    EXPECT_EQ(r.err, "") << "no listing from a process killed by a signal";
}

TEST(GrebeRun, NameEnvironmentAndChildren) {
    TempDir tmp;
    // The tracking backend is chosen by the name; the user's LD_PRELOAD and
    // nothing of the tool's reaches what the program starts.
    Result r = run({kTool, "run", "--report", "none", "--socket-dir", tmp.sub("s"), "--", kTarget,
                    "env"},
                   "", {{"LD_PRELOAD", "/nonexistent/grebe-test-preload.so"}, {"PCMON_ENABLE", "x"}});
    ASSERT_TRUE(r.exited(0)) << r.err;
    EXPECT_NE(r.out.find("argv0=" + std::string(kTarget) + "-pyx\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("LD_PRELOAD=/nonexistent/grebe-test-preload.so\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("PCMON_ENABLE=(unset)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("GREBE_RUN_vars=0\n"), std::string::npos) << r.out;

    r = run({kTool, "run", "--backend", "traceback", "--report", "none", "--socket-dir",
             tmp.sub("s"), "--", kTarget, "env"},
            "", {{"LD_PRELOAD", nullptr}, {"PCMON_ENABLE", nullptr}});
    ASSERT_TRUE(r.exited(0)) << r.err;
    EXPECT_NE(r.out.find("argv0=" + std::string(kTarget) + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("LD_PRELOAD=(unset)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("PCMON_ENABLE=(unset)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("GREBE_RUN_vars=0\n"), std::string::npos) << r.out;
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
        EXPECT_NE(r.err.find("Usage: grebe "), std::string::npos);
    }
    Result help = run({kTool, "run", "--help"});
    ASSERT_TRUE(help.exited(0));
    EXPECT_NE(help.out.find("busybox"), std::string::npos);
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
    EXPECT_NE(list.out.find("PID      BACKEND    PROGRAM\n"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find(pid), std::string::npos) << list.out;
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
        pid_t pid = fork();
        if (pid == 0) {
            if (setgroups(0, nullptr) || setgid(other) || setuid(other)) _exit(10);
            int fd = connect_socket(socket);
            if (fd < 0) _exit(errno == EACCES ? 2 : 3);
            // Closed without an answer: before the request could be sent,
            // or after it (end of file, or a reset as it was never read).
            grebe_run_req q = stats_request();
            if (send(fd, &q, sizeof q, MSG_NOSIGNAL) != (ssize_t)sizeof q)
                _exit(errno == EPIPE || errno == ECONNRESET ? 0 : 4);
            char c;
            ssize_t n = read(fd, &c, 1);
            _exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 1);
        }
        int status;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
