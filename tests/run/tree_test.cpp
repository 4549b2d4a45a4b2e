// Whole-process tests of the processes of a program's tree under `grebe
// run`: forked workers and daemons answer `grebe stats` and are listed with
// their parents, programs started by exec (directly, through a shell, a
// start step) keep the library, 64-bit programs of the tree run unharmed,
// the program keeps its names, and no socket outlives its process.
#include <netinet/in.h>
#include <sys/prctl.h>

#include <fstream>
#include <sstream>

#include "run_util.h"

using namespace runtest;

namespace {

const char kTree[] = GREBE_RUN_TREE_TARGET_PATH;
const char kTreeEarly[] = GREBE_RUN_TREE_EARLY_TARGET_PATH;
const char kBusybox[] = "/usr/bin/busybox";

size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// The ELF class of a file: ELFCLASS32, ELFCLASS64, or 0 (absent, not ELF).
int elf_class(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    unsigned char id[EI_NIDENT];
    bool ok = read(fd, id, sizeof id) == (ssize_t)sizeof id && memcmp(id, ELFMAG, SELFMAG) == 0;
    close(fd);
    return ok ? id[EI_CLASS] : 0;
}

bool has_busybox() { return elf_class(kBusybox) == ELFCLASS32; }

std::string quoted(const std::string &s) { return "'" + s + "'"; }

// Waits (generously) until `path` exists: a daemon writes it when ready.
bool wait_for_file(const std::string &path) {
    for (int i = 0; i < 6000; i++) {
        if (access(path.c_str(), F_OK) == 0) return true;
        usleep(10 * 1000);
    }
    return false;
}

std::string file_text(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The row of `grebe stats` that lists `pid`: "PID PPID BACKEND PROGRAM".
std::string listed_row(const std::string &list, pid_t pid) {
    std::istringstream in(list);
    std::string line;
    while (std::getline(in, line)) {
        long p = 0;
        if (sscanf(line.c_str(), "%ld", &p) == 1 && p == pid) return line;
    }
    return "";
}

std::string row_for(pid_t pid, pid_t parent, const char *program) {
    char row[128];
    snprintf(row, sizeof row, "%-8ld %-8ld %-10s %s", (long)pid, (long)parent, "tracking", program);
    return row;
}

// Reads "WORD PID\n" from the program's output.
pid_t read_pid(int fd, const std::string &word) {
    std::string line = read_line(fd);
    long pid = 0;
    if (line.compare(0, word.size() + 1, word + " ") != 0 ||
        sscanf(line.c_str() + word.size() + 1, "%ld", &pid) != 1)
        return -1;
    return static_cast<pid_t>(pid);
}

}  // namespace

// ---- the program keeps its names ----

TEST(GrebeRunTree, TheProgramKeepsItsNamesOnTheTrackingBackend) {
    TempDir tmp;
    // Through a link of another name, in a folder with a blank.
    std::string dir = tmp.sub("with blank");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    std::string link = dir + "/names-link";
    ASSERT_EQ(symlink(kTree, link.c_str()), 0);
    for (const std::string &prog : {std::string(kTree), link}) {
        Result plain = run({prog, "names"});
        ASSERT_TRUE(plain.exited(0)) << plain.err;
        EXPECT_EQ(plain.err, "tracking=0\n") << "without the library";
        for (const char *follow : {"--children=none", "--no-follow-exec"}) {
            Result r = run({kTool, "run", "--report", "none", follow, "--socket-dir", tmp.sub("s"),
                            "--", prog, "names"});
            ASSERT_TRUE(r.exited(0)) << r.err;
            EXPECT_EQ(r.out, plain.out) << prog << " " << follow;
            EXPECT_EQ(r.err, "tracking=1\n") << prog << " " << follow;
        }
    }
}

TEST(GrebeRunTree, ABusyboxAppletThroughItsLinkAndPythonsExecutableWork) {
    if (!has_busybox()) GTEST_SKIP() << "no 32-bit busybox at " << kBusybox;
    TempDir tmp;
    for (const char *applet : {"sh", "echo"}) {
        std::string link = tmp.sub(applet);
        ASSERT_EQ(symlink(kBusybox, link.c_str()), 0);
    }
    Result r = run({kTool, "run", "--socket-dir", tmp.sub("s"), "--", tmp.sub("sh"), "-c",
                    "echo applet; " + quoted(tmp.sub("echo")) + " linked"});
    ASSERT_TRUE(r.exited(0)) << r.err;
    EXPECT_EQ(r.out, "applet\nlinked\n");
    EXPECT_EQ(r.err.find("applet not found"), std::string::npos) << r.err;

    // python3 and git are run as the machine has them: directly when they
    // are 32-bit programs, else from a 32-bit shell of the tree.
    struct Case {
        const char *path;
        std::vector<std::string> args;
        std::string out;
    };
    const Case cases[] = {
        {"/usr/bin/python3",
         {"-c", "import sys,subprocess; r=subprocess.run([sys.executable,'-c','print(7)']); "
                "sys.exit(r.returncode)"},
         "7\n"},
        {"/usr/bin/git", {"--version"}, "git version "},
    };
    int ran = 0;
    for (const Case &c : cases) {
        int cls = elf_class(c.path);
        if (!cls) continue;
        std::vector<std::string> args = {kTool, "run", "--socket-dir", tmp.sub("s"), "--"};
        if (cls == ELFCLASS32) {
            args.push_back(c.path);
            args.insert(args.end(), c.args.begin(), c.args.end());
        } else {
            std::string cmd = c.path;
            for (const std::string &a : c.args) cmd += " \"" + a + "\"";
            args.insert(args.end(), {kBusybox, "sh", "-c", cmd});
        }
        Result p = run(args);
        EXPECT_TRUE(p.exited(0)) << c.path << ": " << p.status << p.err;
        EXPECT_EQ(p.out.compare(0, c.out.size(), c.out), 0) << c.path << ": " << p.out;
        EXPECT_EQ(p.err.find("ELF class"), std::string::npos) << p.err;
        EXPECT_EQ(p.err.find("cannot be preloaded"), std::string::npos) << p.err;
        ran++;
    }
    if (!ran) GTEST_SKIP() << "neither /usr/bin/python3 nor /usr/bin/git is installed";
}

// ---- programs started by exec keep the library ----

// grebe run's options end at the program's name or at "--": every word
// after it is the program's, its options and "--" included, and the
// options before it are read as they always were (--name=value,
// abbreviations, -oFILE).
TEST(GrebeRunUsage, TheOptionsEndAtTheProgram) {
    if (!has_busybox()) GTEST_SKIP() << "no 32-bit busybox at " << kBusybox;
    TempDir tmp;
    const std::string listing = tmp.sub("listing");
    struct Case {
        std::vector<std::string> before; // grebe run's own words
        std::vector<std::string> after;  // after "busybox echo"
        bool listed;                     // the listing goes to `listing`
    } cases[] = {
        {{"--report", "none", "--no-live"}, {"-o", "x", "--report", "exit", "--"}, false},
        {{"--report=none", "--no-l"}, {"--version", "-h"}, false},
        {{"--report", "none", "--no-live", "--"}, {"--", "--bogus"}, false},
        {{"--no-live", "-o" + listing}, {"--dump", "x"}, true},
        {{"--no-live", "--out", listing, "--"}, {"-o", "y"}, true},
        {{}, {"--report", "none"}, false},
        {{"--"}, {"--help"}, false},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {kTool, "run"};
        args.insert(args.end(), c.before.begin(), c.before.end());
        args.insert(args.end(), {kBusybox, "echo"});
        args.insert(args.end(), c.after.begin(), c.after.end());
        std::string echoed;
        for (const std::string &word : c.after) echoed += (echoed.empty() ? "" : " ") + word;
        unlink(listing.c_str());
        Result r = run(args);
        std::string what = c.before.empty() ? "(none)" : c.before[0];
        EXPECT_TRUE(r.exited(0)) << what << ": " << r.status << " " << r.err;
        EXPECT_EQ(r.out, echoed + "\n") << what;
        EXPECT_EQ(access(listing.c_str(), F_OK) == 0, c.listed) << what;
        if (!c.listed && c.before.size() > 1) EXPECT_EQ(r.err, "") << what;
    }
}

TEST(GrebeRunTree, ProgramsStartedThroughAShellOrAStartStepAreAccounted) {
    if (!has_busybox()) GTEST_SKIP() << "no 32-bit busybox at " << kBusybox;
    TempDir tmp;
    std::string names = quoted(kTree) + " names";
    struct Case {
        std::vector<std::string> program;
        const char *what;
    };
    const std::vector<Case> cases = {
        {{kBusybox, "sh", "-c", "exec " + names}, "busybox sh -c exec"},
        {{kBusybox, "sh", "-c", names + "; true"}, "a child of busybox sh"},
        {{kTree, "exec", kTree, "names"}, "a start step that execs"},
        {{kBusybox, "sh", "-c", "/bin/sh -c \"" + names + "; true\""},
         "a child of /bin/sh (64-bit here) started by busybox sh"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {kTool, "run", "--children", "listing", "--summary",
                                         "--socket-dir", tmp.sub("s"), "--"};
        args.insert(args.end(), c.program.begin(), c.program.end());
        Result r = run(args);
        ASSERT_TRUE(r.exited(0)) << c.what << ": " << r.err;
        EXPECT_NE(r.out.find("exe=" + std::string(kTree) + "\n"), std::string::npos) << c.what;
        EXPECT_NE(r.err.find("tracking=1\n"), std::string::npos) << c.what << ": " << r.err;
        EXPECT_EQ(r.err.find("ELF class"), std::string::npos) << c.what << ": " << r.err;
        EXPECT_EQ(r.err.find("cannot be preloaded"), std::string::npos) << c.what << ": " << r.err;
        EXPECT_NE(r.err.find("Curr alloc: "), std::string::npos) << c.what << ": " << r.err;
        EXPECT_TRUE(tmp.entries(tmp.sub("s")).empty()) << c.what;

        // --no-follow-exec: only the first program has the library.
        args = {kTool, "run", "--no-follow-exec", "--report", "none", "--socket-dir",
                tmp.sub("s"), "--"};
        args.insert(args.end(), c.program.begin(), c.program.end());
        r = run(args);
        ASSERT_TRUE(r.exited(0)) << c.what << ": " << r.err;
        EXPECT_NE(r.err.find("tracking=0\n"), std::string::npos) << c.what << ": " << r.err;
    }
}

// A process whose exec failed goes on, and answers as before.
TEST(GrebeRunTree, AFailedExecKeepsTheSocket) {
    TempDir tmp;
    Child c = spawn({kTool, "run", "--socket-dir", tmp.sub("s"), "--", kTree, "exec-fail"});
    ASSERT_EQ(read_line(c.out), "ready\n");
    Result s = run({kTool, "stats", "--socket-dir", tmp.sub("s"), std::to_string(c.pid)});
    EXPECT_TRUE(s.exited(0)) << s.err;
    EXPECT_NE(s.out.find("Grand total bytes: "), std::string::npos) << s.out;
    Result r = finish(c);
    EXPECT_TRUE(r.exited(0)) << r.err;
    EXPECT_EQ(count_of(r.err, "Grand total bytes: "), 1u) << r.err;
    EXPECT_TRUE(tmp.entries(tmp.sub("s")).empty());
}

// The constructor of a library of the program runs before the helper's own:
// an exec from there (a start-up shim that replaces the program) still
// execs, and the program it starts keeps the library.
TEST(GrebeRunTree, AnExecFromALibrarysConstructorRuns) {
    TempDir tmp;
    Result plain = run({kTreeEarly, "wait"}, "", {{"TREE_EARLY_EXEC", kTree}});
    ASSERT_TRUE(plain.exited(0)) << plain.err;
    EXPECT_EQ(plain.err, "tracking=0\n");
    Result r = run({kTool, "run", "--report", "none", "--socket-dir", tmp.sub("s"), "--",
                    kTreeEarly, "wait"},
                   "", {{"TREE_EARLY_EXEC", kTree}});
    EXPECT_TRUE(r.exited(0)) << r.err;
    EXPECT_EQ(r.out, plain.out);
    EXPECT_EQ(r.err, "tracking=1\n");
}

// A process that dropped to another user starts programs that cannot open
// the preload folder, which is private to the user who ran grebe run: they
// are not followed, and their loader says nothing about it.
TEST(GrebeRunTree, AProgramStartedAfterADropToAnotherUserRunsWithoutLoaderMessages) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
    TempDir tmp;
    Result plain = run({kTree, "names"});
    ASSERT_TRUE(plain.exited(0)) << plain.err;
    for (const char *how : {"execv", "execve"}) {
        Result r = run({kTool, "run", "--report", "none", "--socket-dir", tmp.sub("s"), "--", kTree,
                        "drop-exec", "65534", kTree, how});
        if (r.out.compare(0, 11, "cannot-exec") == 0)
            GTEST_SKIP() << "the checkout is out of reach of user 65534: " << r.out;
        EXPECT_TRUE(r.exited(0)) << how << ": " << r.err;
        EXPECT_EQ(r.out, plain.out) << how;
        EXPECT_EQ(r.err, "tracking=0\n") << how;
    }
    // A start step that put a library of its own before grebe run's
    // entries: they are passed on as they are, none cut in the middle.
    const char kOwnLib[] = "/lib/i386-linux-gnu/libm.so.6";
    if (!has_busybox() || elf_class(kOwnLib) != ELFCLASS32) return;
    Result r = run({kTool, "run", "--report", "none", "--socket-dir", tmp.sub("s"), "--", kBusybox,
                    "sh", "-c",
                    std::string("LD_PRELOAD=") + kOwnLib + ":$LD_PRELOAD exec " + quoted(kTree) +
                        " drop-exec 65534 " + quoted(kTree) + " execv"});
    EXPECT_EQ(r.out, plain.out) << r.err;
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);) {
        size_t at = line.find("object '");
        if (at != std::string::npos)
            EXPECT_EQ(line.compare(at + 8, 11, "/tmp/grebe-"), 0) << "a whole entry: " << line;
    }
}

// With --no-live a forked child has no thread of ours (a child that enters
// a new user namespace must be single-threaded).
TEST(GrebeRunTree, WithoutLiveStatisticsAForkedChildStaysSingleThreaded) {
    TempDir tmp;
    Result r = run({kTool, "run", "--no-live", "--", kTree, "child-threads"});
    ASSERT_TRUE(r.exited(0)) << r.err;
    EXPECT_EQ(r.out, "threads 1\n");
    r = run({kTool, "run", "--socket-dir", tmp.sub("s"), "--", kTree, "child-threads"});
    ASSERT_TRUE(r.exited(0)) << r.err;
    EXPECT_NE(r.out, "threads 1\n") << "a socket is served by a thread of its own";
}

// ---- forked workers and daemons ----

TEST(GrebeRunTree, AForkedWorkerAnswersAndIsListedWithItsParent) {
    TempDir tmp;
    // A dump of an earlier run, to compare the worker with.
    std::string dumps = tmp.sub("dumps");
    ASSERT_EQ(mkdir(dumps.c_str(), 0700), 0);
    Result earlier = run({kTool, "run", "--report", "none", "--dump", dumps, "--socket-dir",
                          tmp.sub("s"), "--", kTree, "names"});
    ASSERT_TRUE(earlier.exited(0)) << earlier.err;
    std::string old_dump;
    for (const std::string &name : tmp.entries(dumps))
        if (name.find("_libid_0_") != std::string::npos) old_dump = dumps + "/" + name;
    ASSERT_FALSE(old_dump.empty());
    for (bool children_listing : {false, true}) {
        Child c = spawn({kTool, "run", "--children", children_listing ? "listing" : "none",
                         "--socket-dir", tmp.sub("s"), "--", kTree, "worker", "300"});
        // The two lines come in either order.
        pid_t parent = -1, worker = -1;
        for (int i = 0; i < 2; i++) {
            std::string line = read_line(c.out);
            long pid = 0;
            if (sscanf(line.c_str(), "parent %ld", &pid) == 1) parent = static_cast<pid_t>(pid);
            if (sscanf(line.c_str(), "worker %ld", &pid) == 1) worker = static_cast<pid_t>(pid);
        }
        ASSERT_EQ(parent, c.pid);
        ASSERT_GT(worker, 0);

        Result list = run({kTool, "stats", "--socket-dir", tmp.sub("s")});
        ASSERT_TRUE(list.exited(0)) << list.err;
        EXPECT_EQ(listed_row(list.out, parent), row_for(parent, getpid(), "tree_target")) << list.out;
        EXPECT_EQ(listed_row(list.out, worker), row_for(worker, parent, "tree_target")) << list.out;

        Result w = run({kTool, "stats", "--socket-dir", tmp.sub("s"), std::to_string(worker)});
        ASSERT_TRUE(w.exited(0)) << w.err;
        EXPECT_NE(w.out.find("Grand total bytes: "), std::string::npos) << w.out;
        Result csv = run({kTool, "stats", "--socket-dir", tmp.sub("s"), "--format", "csv",
                          std::to_string(worker)});
        EXPECT_TRUE(csv.exited(0)) << csv.err;
        Result diff = run({kTool, "diff", "--socket-dir", tmp.sub("s"), old_dump, "--live",
                           std::to_string(worker)});
        EXPECT_TRUE(diff.exited(0)) << diff.err;
        EXPECT_NE(diff.out.find("NEW: PID " + std::to_string(worker)), std::string::npos) << diff.out;
        EXPECT_NE(diff.out.find("+300"), std::string::npos) << "the worker's blocks: " << diff.out;

        Result r = finish(c);
        ASSERT_TRUE(r.exited(0)) << r.err;
        EXPECT_EQ(count_of(r.err, "Grand total bytes: "), children_listing ? 2u : 1u) << r.err;
        EXPECT_TRUE(tmp.entries(tmp.sub("s")).empty());
    }
}

// A fork while another thread is inside a report of the library: the
// child's helper thread may be asked for statistics at once (here from a
// fork handler of the program, which runs before the library's handlers
// registered later), and the child still answers and exits.
TEST(GrebeRunTree, AChildForkedDuringAReportAnswersAndEnds) {
    TempDir tmp;
    Result r = run({kTool, "run", "--report", "none", "--socket-dir", tmp.sub("s"), "--", kTree,
                    "fork-in-report"});
    EXPECT_TRUE(r.exited(0)) << r.err;
    EXPECT_EQ(r.out, "kid-done 0\n") << r.err;
    EXPECT_TRUE(tmp.entries(tmp.sub("s")).empty());
}

TEST(GrebeRunTree, ADaemonAnswersAndTakesItsSocketWithIt) {
    for (const char *how : {"daemon", "libc-daemon"}) {
        SCOPED_TRACE(how);
        TempDir tmp;
        // The daemon's parent is this test once the middle process has gone.
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        std::string note = tmp.sub("daemon");
        Result r = run({kTool, "run", "--socket-dir", tmp.sub("s"), "--", kTree, how, note, "200"});
        ASSERT_TRUE(r.exited(0)) << r.err;
        EXPECT_EQ(count_of(r.err, "Grand total bytes: "), 1u) << "the first process's only: " << r.err;
        ASSERT_TRUE(wait_for_file(note));
        pid_t daemon = -1;
        ASSERT_EQ(sscanf(file_text(note).c_str(), "daemon %d", &daemon), 1);

        Result list = run({kTool, "stats", "--socket-dir", tmp.sub("s")});
        EXPECT_EQ(listed_row(list.out, daemon), row_for(daemon, getpid(), "tree_target")) << list.out;
        Result s = run({kTool, "stats", "--socket-dir", tmp.sub("s"), std::to_string(daemon)});
        EXPECT_TRUE(s.exited(0)) << s.err;
        EXPECT_NE(s.out.find("Grand total bytes: "), std::string::npos) << s.out;
        EXPECT_EQ(tmp.entries(tmp.sub("s")), std::vector<std::string>{std::to_string(daemon) + ".sock"})
            << "the middle process's socket went with its _exit";

        kill(daemon, SIGTERM);
        int status = 0;
        ASSERT_EQ(waitpid(daemon, &status, 0), daemon);
        prctl(PR_SET_CHILD_SUBREAPER, 0);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
        EXPECT_TRUE(tmp.entries(tmp.sub("s")).empty());
    }
}

// The helper's daemon() answers as libc's does: a chdir("/") that fails
// does not fail the call.
TEST(GrebeRunTree, DaemonAnswersAsLibcsDoesWhenTheRootCannotBeEntered) {
    TempDir tmp;
    Result plain = run({kTree, "daemon-chdir"});
    ASSERT_TRUE(plain.exited(0)) << plain.err;
    EXPECT_EQ(plain.out, "daemon-rc 0\n");
    Result r = run({kTool, "run", "--report", "none", "--socket-dir", tmp.sub("s"), "--", kTree,
                    "daemon-chdir"});
    EXPECT_TRUE(r.exited(0)) << r.err;
    EXPECT_EQ(r.out, plain.out) << r.err;
}

// A real daemon: busybox's web server detaches (fork, setsid) and forks a
// child for each connection; the daemon answers, the connection's child
// prints nothing, and SIGTERM takes the daemon's socket along.
TEST(GrebeRunTree, BusyboxHttpdAsADaemonAnswers) {
    if (!has_busybox()) GTEST_SKIP() << "no 32-bit busybox at " << kBusybox;
    TempDir tmp;
    std::string www = tmp.sub("www");
    ASSERT_EQ(mkdir(www.c_str(), 0700), 0);
    {
        std::ofstream page(www + "/index.html");
        page << "hello from the daemon\n";
    }
    // A free loopback port (another test could take it meanwhile; then the
    // daemon cannot listen and the test says so).
    int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(probe, (struct sockaddr *)&addr, sizeof addr), 0);
    ASSERT_EQ(getsockname(probe, (struct sockaddr *)&addr, &len), 0);
    close(probe);
    std::string port = std::to_string(ntohs(addr.sin_port));

    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    Result r = run({kTool, "run", "--socket-dir", tmp.sub("s"), "--", kBusybox, "httpd", "-p",
                    "127.0.0.1:" + port, "-h", www});
    ASSERT_TRUE(r.exited(0)) << r.err;
    std::vector<std::string> sockets = tmp.entries(tmp.sub("s"));
    ASSERT_EQ(sockets.size(), 1u) << "the daemon's only";
    pid_t daemon = static_cast<pid_t>(atol(sockets[0].c_str()));
    ASSERT_GT(daemon, 0);

    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(c, (struct sockaddr *)&addr, sizeof addr), 0) << "port " << port;
    const char request[] = "GET /index.html HTTP/1.0\r\n\r\n";
    ASSERT_EQ(write(c, request, sizeof request - 1), (ssize_t)(sizeof request - 1));
    std::string answer = read_all(c);
    close(c);
    EXPECT_NE(answer.find("hello from the daemon"), std::string::npos) << answer;

    Result list = run({kTool, "stats", "--socket-dir", tmp.sub("s")});
    EXPECT_EQ(listed_row(list.out, daemon), row_for(daemon, getpid(), "busybox")) << list.out;
    Result s = run({kTool, "stats", "--socket-dir", tmp.sub("s"), std::to_string(daemon)});
    EXPECT_TRUE(s.exited(0)) << s.err;
    EXPECT_NE(s.out.find("Grand total bytes: "), std::string::npos) << s.out;

    kill(daemon, SIGTERM);
    int status = 0;
    // The connection's child may be reaped here too.
    while (waitpid(-1, &status, 0) != daemon) {
    }
    // A connection's child still running is ours now: it ends by itself.
    int other;
    while (waitpid(-1, &other, 0) > 0) {
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_TRUE(tmp.entries(tmp.sub("s")).empty());
}

// ---- no socket outlives its process ----

TEST(GrebeRunTree, ProcessesEndedByASignalLeaveNoSocket) {
    TempDir tmp;
    for (const char *report : {"none", "exit"}) {
        // A forked child ended by SIGTERM: no listing of its own.
        Child c = spawn({kTool, "run", "--report", report, "--socket-dir", tmp.sub("s"), "--",
                         kTree, "kid-term"});
        pid_t kid = read_pid(c.out, "kid");
        ASSERT_GT(kid, 0);
        Result s = run({kTool, "stats", "--socket-dir", tmp.sub("s"), std::to_string(kid)});
        EXPECT_TRUE(s.exited(0)) << s.err;
        kill(kid, SIGTERM);
        EXPECT_EQ(read_line(c.out), "parent-done 15\n");
        Result r = finish(c);
        ASSERT_TRUE(r.exited(0)) << r.err;
        EXPECT_EQ(count_of(r.err, "Grand total bytes: "), strcmp(report, "exit") == 0 ? 1u : 0u)
            << r.err;
        EXPECT_TRUE(tmp.entries(tmp.sub("s")).empty()) << report;

        // The first process itself.
        c = spawn({kTool, "run", "--report", report, "--socket-dir", tmp.sub("s"), "--", kTree,
                   "wait"});
        ASSERT_EQ(read_line(c.out), "ready\n");
        kill(c.pid, SIGTERM);
        r = finish(c);
        EXPECT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGTERM) << r.status;
        EXPECT_TRUE(tmp.entries(tmp.sub("s")).empty()) << report;
    }
}
