// Whole-process tests of what grebe diff, stats, run and plot do with
// hostile or unusual input: dumps whose libraries were loaded in another
// order, peers that never stop sending or never answer, programs that
// cannot be tracked, and oversized lines.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "../../tools/shared/protocol.h"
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

// ---- peers of the live socket that never stop sending or never answer ----

namespace {

enum class Peer { kFlood, kTrickle, kSilent };

// A stand-in for a program's helper on "<dir>/<name>.sock": kFlood
// answers every request with an endless stream as fast as it goes,
// kTrickle with a byte every 50 ms for ever, kSilent listens and never
// accepts.  Ended by the destructor.
class FakePeer {
  public:
    FakePeer(const std::string &dir, const std::string &name, Peer kind) {
        path_ = dir + "/" + name + ".sock";
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
        ready_ = fd >= 0 && bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) == 0 &&
                 listen(fd, 1) == 0;
        if (kind == Peer::kSilent) {
            fd_ = fd;
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            signal(SIGPIPE, SIG_IGN);
            for (;;) {
                int c = accept(fd, nullptr, nullptr);
                if (c < 0) continue;
                if (fork() == 0) {
                    grebe_run_req q;
                    if (recv(c, &q, sizeof q, MSG_WAITALL) != (ssize_t)sizeof q) _exit(0);
                    grebe_run_ans a = {GREBE_RUN_ANS_MAGIC, GREBE_RUN_OK};
                    if (send(c, &a, sizeof a, 0) != (ssize_t)sizeof a) _exit(0);
                    std::string chunk(65536, 'x');
                    for (size_t i = 79; i < chunk.size(); i += 80) chunk[i] = '\n';
                    for (;;) {
                        if (kind == Peer::kFlood) {
                            if (send(c, chunk.data(), chunk.size(), 0) < 0) _exit(0);
                        } else {
                            if (send(c, "x", 1, 0) < 0) _exit(0);
                            usleep(50 * 1000);
                        }
                    }
                }
                close(c);
            }
        }
        close(fd);
    }
    ~FakePeer() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0) close(fd_);
        unlink(path_.c_str());
    }
    bool ready() const { return ready_; }

  private:
    std::string path_;
    pid_t pid_ = -1;
    int fd_ = -1;
    bool ready_ = false;
};

double seconds_since(const struct timespec &start) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)(now.tv_sec - start.tv_sec) + (double)(now.tv_nsec - start.tv_nsec) / 1e9;
}

// A PID as the listing's first column shows it.
std::string padded(long pid) {
    char text[32];
    snprintf(text, sizeof text, "%-8ld", pid);
    return text;
}

std::string private_dir(const TempDir &tmp) {
    std::string dir = tmp.sub("s");
    mkdir(dir.c_str(), 0700);
    return dir;
}

}  // namespace

// A peer that keeps sending is read up to a size bound (64 MiB) or up to
// one deadline for the whole answer, however it spreads its bytes; every
// client of the live socket stops.  (A hang here is the test's timeout.)
TEST(LiveClients, APeerThatKeepsSendingIsCutOff) {
    TempDir tmp;
    std::string dir = private_dir(tmp);
    FakePeer flood(dir, "424250", Peer::kFlood), trickle(dir, "424251", Peer::kTrickle);
    ASSERT_TRUE(flood.ready() && trickle.ready());
    struct Case {
        std::vector<std::string> args;
        const char *message;
        bool bounded_output;
    } cases[] = {
        {{"stats", "--timeout", "600", "424250"}, "the answer is too long (more than 64 MiB)", true},
        {{"stats", "--timeout", "2", "424251"}, "the answer was not complete within 2 seconds", true},
        {{"stats", "--timeout", "2", "--raw", "424251"}, "the answer was not complete within 2 seconds",
         true},
        {{"stats", "--timeout", "600", "--format", "csv", "424250"}, "too large", false},
        {{"stats", "--timeout", "2", "--format", "json", "424251"}, "took too long", false},
        {{"diff", "--timeout", "2", "--live", "424251", "/nonexistent-old"}, nullptr, false},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {kTool};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.insert(args.begin() + 2, {"--socket-dir", dir});
        Result r = run(args);
        std::string what = c.args[0] + " " + c.args.back();
        EXPECT_TRUE(r.exited(1)) << what << ": " << r.status << " " << r.err;
        if (c.message) EXPECT_NE(r.err.find(c.message), std::string::npos) << what << ": " << r.err;
        EXPECT_LE(r.out.size(), 64u << 20) << what;
    }
    // diff against the trickling peer, with a real OLD.
    const std::string a = copy_file(kLibA, tmp.path());
    dump_libs(tmp, tmp.sub("d1"), {a});
    Result d = run({kTool, "diff", "--socket-dir", dir, "--timeout", "2", tmp.sub("d1"), "--live",
                    "424251"});
    EXPECT_TRUE(d.exited(1)) << d.status << " " << d.err;
    EXPECT_NE(d.err.find("took too long"), std::string::npos) << d.err;
}

// A listing that cannot be written (a full disk, a closed standard output)
// is one line on standard error and status 1, however long it is: here
// over a hundred lines of programs that do not answer.
TEST(LiveClients, AListingThatCannotBeWrittenIsToldAndFails) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    TempDir tmp;
    std::string dir = private_dir(tmp);
    std::vector<std::unique_ptr<FakePeer>> silent;
    for (int i = 0; i < 120; ++i) {
        silent.emplace_back(new FakePeer(dir, std::to_string(424300 + i), Peer::kSilent));
        ASSERT_TRUE(silent.back()->ready());
    }
    struct {
        const char *redirect, *why;
    } outputs[] = {{">/dev/full", "No space left on device"}, {">&-", "Bad file descriptor"}};
    for (const auto &o : outputs) {
        Result r = run({"/bin/sh", "-c", std::string("exec \"$0\" \"$@\" ") + o.redirect, kTool, "stats",
                        "--socket-dir", dir, "--timeout", "1"});
        EXPECT_EQ(r.signal(), 0) << o.redirect << ": " << r.err;
        EXPECT_TRUE(r.exited(1)) << o.redirect << ": " << r.status << " " << r.err;
        EXPECT_EQ(r.err, std::string("grebe stats: cannot write the output: ") + o.why + "\n") << o.redirect;
    }
}

// The listing asks every program at once: silent sockets and stopped
// programs cost one bound of a few seconds in all, not one timeout each,
// and a stopped program is shown as stopped.
TEST(LiveClients, SilentAndStoppedProgramsDoNotHoldUpTheListing) {
    TempDir tmp;
    std::string dir = private_dir(tmp);
    std::vector<std::unique_ptr<FakePeer>> silent;
    for (int i = 0; i < 5; ++i) {
        silent.emplace_back(new FakePeer(dir, std::to_string(424260 + i), Peer::kSilent));
        ASSERT_TRUE(silent.back()->ready());
    }
    std::vector<Child> stopped;
    for (int i = 0; i < 3; ++i) {
        stopped.push_back(spawn({kTool, "run", "--report", "none", "--socket-dir", dir, "--", kTarget,
                                 "wait", "1"}));
        ASSERT_EQ(read_line(stopped.back().out), "ready\n");
        ASSERT_EQ(kill(stopped.back().pid, SIGSTOP), 0);
    }
    // Stopped for sure before the listing asks.
    for (const Child &c : stopped) {
        int status;
        ASSERT_EQ(waitpid(c.pid, &status, WUNTRACED), c.pid);
        ASSERT_TRUE(WIFSTOPPED(status));
    }
    Child answering = spawn({kTool, "run", "--report", "none", "--socket-dir", dir, "--", kTarget,
                             "wait", "1"});
    ASSERT_EQ(read_line(answering.out), "ready\n");

    // With the default bound of 3 s for the whole listing, and with a
    // bound of 10 s (so that the answering program is listed also on a
    // loaded machine): one after another would take 8 times as long.
    struct timespec start;
    for (const char *bound : {"", "10"}) {
        std::vector<std::string> args = {kTool, "stats", "--socket-dir", dir};
        if (*bound) args.insert(args.end(), {"--timeout", bound});
        clock_gettime(CLOCK_MONOTONIC, &start);
        Result list = run(args);
        double took = seconds_since(start);
        EXPECT_TRUE(list.exited(0)) << list.err;
        EXPECT_LT(took, *bound ? 40.0 : 20.0) << list.out;
        for (const Child &c : stopped)
            EXPECT_NE(list.out.find(padded(c.pid) + " " + padded(getpid()) + " ?          "
                                    "(stopped: cannot answer until it is continued)"),
                      std::string::npos)
                << list.out;
        for (int i = 0; i < 5; ++i)
            EXPECT_NE(list.out.find(padded(424260 + i) + " -        ?          (no answer in time)"),
                      std::string::npos)
                << list.out;
        if (*bound)
            EXPECT_NE(list.out.find(padded(answering.pid) + " " + padded(getpid()) + " tracking   run_target"), std::string::npos)
                << list.out;
    }

    // One stopped program asked alone: said at once, whatever the timeout.
    clock_gettime(CLOCK_MONOTONIC, &start);
    Result one = run({kTool, "stats", "--socket-dir", dir, "--timeout", "600",
                      std::to_string(stopped[0].pid)});
    EXPECT_TRUE(one.exited(1));
    EXPECT_NE(one.err.find("is stopped"), std::string::npos) << one.err;
    Result json = run({kTool, "stats", "--socket-dir", dir, "--timeout", "600", "--format", "json",
                       std::to_string(stopped[0].pid)});
    EXPECT_TRUE(json.exited(1));
    EXPECT_NE(json.err.find("is stopped"), std::string::npos) << json.err;
    EXPECT_LT(seconds_since(start), 300.0);
    // A silent one: the timeout given.
    Result quiet = run({kTool, "stats", "--socket-dir", dir, "--timeout", "1", "424260"});
    EXPECT_TRUE(quiet.exited(1));
    EXPECT_NE(quiet.err.find("no answer within 1 seconds"), std::string::npos) << quiet.err;

    for (Child &c : stopped) {
        kill(c.pid, SIGKILL);
        finish(c);
    }
    finish(answering);
}

// Only sockets of ours are removed as left over: a FIFO or a regular file
// named like the socket of a process that is gone stays.
TEST(LiveClients, TheListingRemovesOnlyLeftOverSocketsOfOurs) {
    TempDir tmp;
    std::string dir = private_dir(tmp);
    const std::string fifo = dir + "/999999998.sock", file = dir + "/999999997.sock",
                      stale = dir + "/999999996.sock";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int f = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(f, 0);
    close(f);
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", stale.c_str());
    ASSERT_EQ(bind(s, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr), 0);
    close(s);  // left behind as a crash leaves it
    Result r = run({kTool, "stats", "--socket-dir", dir});
    EXPECT_TRUE(r.exited(0)) << r.err;
    struct stat st;
    EXPECT_EQ(lstat(fifo.c_str(), &st), 0) << "the FIFO was removed";
    EXPECT_EQ(lstat(file.c_str(), &st), 0) << "the regular file was removed";
    EXPECT_NE(lstat(stale.c_str(), &st), 0) << "the left-over socket stayed";
}

// ---- programs grebe run cannot track ----

// A set-user-ID or set-group-ID program runs with LD_PRELOAD ignored: it is
// refused in one line with status 126 (as a static program is), unless
// --allow-untracked, which starts it as it is.
TEST(GrebeRunPrivileged, SetuidAndSetgidProgramsAreRefusedInOneLine) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make a set-user-ID program of another user; run the tests "
                        "as root to cover it";
    TempDir tmp;
    struct statvfs fs;
    ASSERT_EQ(statvfs(tmp.path().c_str(), &fs), 0);
    if (fs.f_flag & ST_NOSUID)
        GTEST_SKIP() << tmp.path() << " is on a nosuid file system: set-user-ID bits do nothing there";
    const uid_t other = 61234;
    struct Case {
        const char *name;
        uid_t uid;
        gid_t gid;
        mode_t mode;
        const char *what;
    } cases[] = {
        {"setuid_target", other, 0, 04755, "a set-user-ID program (it runs as user 61234)"},
        {"setgid_target", 0, other, 02755, "a set-group-ID program (it runs as group 61234)"},
    };
    for (const Case &c : cases) {
        std::string copy = tmp.sub(c.name);
        ASSERT_EQ(system(("cp '" + std::string(kTarget) + "' '" + copy + "'").c_str()), 0);
        ASSERT_EQ(chown(copy.c_str(), c.uid, c.gid), 0);
        ASSERT_EQ(chmod(copy.c_str(), c.mode), 0);

        Result r = run({kTool, "run", "--socket-dir", tmp.sub("s"), "--", copy, "env"});
        EXPECT_TRUE(r.exited(126)) << c.name << ": " << r.status << " " << r.err;
        EXPECT_EQ(r.out, "") << c.name << ": the program must not have run";
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.err.rfind("grebe run: " + copy + ": " + c.what + "; ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find("--allow-untracked"), std::string::npos) << r.err;

        Result anyway = run({kTool, "run", "--allow-untracked", "--socket-dir", tmp.sub("s"), "--",
                             copy, "env"});
        EXPECT_TRUE(anyway.exited(0)) << c.name << ": " << anyway.status << " " << anyway.err;
        EXPECT_EQ(anyway.err, "grebe run: " + copy + ": " + c.what + "; it runs untracked\n");
        // Started as it is: neither its name nor its environment is ours.
        EXPECT_NE(anyway.out.find("argv0=" + copy + "\n"), std::string::npos) << anyway.out;
        EXPECT_NE(anyway.out.find("GREBE_RUN_vars=0\n"), std::string::npos) << anyway.out;
        // A notice that cannot be written (standard error on a full disk,
        // or closed) does not keep the program from starting.
        for (const char *redirect : {"2>/dev/full", "2>&-"}) {
            if (access("/dev/full", W_OK) != 0) break;
            Result quiet = run({"/bin/sh", "-c", std::string("exec \"$0\" \"$@\" ") + redirect, kTool, "run",
                                "--allow-untracked", "--socket-dir", tmp.sub("s"), "--", copy, "env"});
            EXPECT_TRUE(quiet.exited(0)) << c.name << " " << redirect << ": " << quiet.status << " " << quiet.err;
            EXPECT_NE(quiet.out.find("argv0=" + copy + "\n"), std::string::npos) << redirect << ": " << quiet.out;
        }
    }
    // The same bits that change nothing (root's own set-user-ID program
    // started by root) leave the program tracked.
    std::string own = tmp.sub("own_setuid_target");
    ASSERT_EQ(system(("cp '" + std::string(kTarget) + "' '" + own + "'").c_str()), 0);
    ASSERT_EQ(chmod(own.c_str(), 04755), 0);
    Result mine = run({kTool, "run", "--socket-dir", tmp.sub("s"), "--", own, "exit", "0"});
    EXPECT_TRUE(mine.exited(0)) << mine.err;
    EXPECT_NE(mine.err.find("Grand total bytes"), std::string::npos) << mine.err;
}

// The usual case: a set-user-ID root program started by another user.
TEST(GrebeRunPrivileged, ASetuidRootProgramStartedByAnotherUserIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a set-user-ID root program";
    const uid_t other = 61234;
    // The tool must be reachable by that user (not under a folder of mode
    // 0700, as a copy of the tree made by mktemp is).
    Result probe = finish(spawn({kTool, "--help"}, {}, "/", other));
    if (!probe.exited(0)) GTEST_SKIP() << kTool << " cannot be run by user " << other << " here";
    TempDir tmp;
    struct statvfs fs;
    ASSERT_EQ(statvfs(tmp.path().c_str(), &fs), 0);
    if (fs.f_flag & ST_NOSUID)
        GTEST_SKIP() << tmp.path() << " is on a nosuid file system: set-user-ID bits do nothing there";
    ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
    std::string root_setuid = tmp.sub("root_setuid_target");
    ASSERT_EQ(system(("cp '" + std::string(kTarget) + "' '" + root_setuid + "'").c_str()), 0);
    ASSERT_EQ(chmod(root_setuid.c_str(), 04755), 0);
    Result user = finish(spawn({kTool, "run", "--no-live", "--", root_setuid, "env"}, {}, "/", other));
    EXPECT_TRUE(user.exited(126)) << user.status << " " << user.err;
    EXPECT_EQ(user.out, "");
    EXPECT_EQ(user.err.rfind("grebe run: " + root_setuid + ": a set-user-ID program (it runs as user 0); ", 0),
              0u)
        << user.err;

    // A program with file capabilities (here CAP_NET_RAW, permitted and
    // effective) gains them when an ordinary user starts it.
    std::string with_caps = tmp.sub("caps_target");
    ASSERT_EQ(system(("cp '" + std::string(kTarget) + "' '" + with_caps + "'").c_str()), 0);
    struct vfs_cap_data caps = {};
    caps.magic_etc = VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE;
    caps.data[0].permitted = 1u << CAP_NET_RAW;
    if (setxattr(with_caps.c_str(), "security.capability", &caps, XATTR_CAPS_SZ_2, 0) != 0)
        GTEST_SKIP() << "cannot give a file capabilities here: " << strerror(errno);
    Result capped = finish(spawn({kTool, "run", "--no-live", "--", with_caps, "env"}, {}, "/", other));
    EXPECT_TRUE(capped.exited(126)) << capped.status << " " << capped.err;
    EXPECT_EQ(capped.out, "");
    EXPECT_EQ(capped.err.rfind("grebe run: " + with_caps + ": a program with file capabilities; ", 0), 0u)
        << capped.err;
}

// ---- grebe plot on files no run writes ----

namespace {

struct Measured {
    Result r;
    long max_rss_kb = 0;
};

// Runs the tool and takes the largest resident size it reached.
Measured run_measured(const std::vector<std::string> &args) {
    Measured m;
    m.r = finish(spawn(args));
    m.max_rss_kb = m.r.max_rss_kb;
    return m;
}

void write_text_file(const std::string &path, const std::string &text) {
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(text.data(), 1, text.size(), f), text.size());
    fclose(f);
}

}  // namespace

// A line of 40 MB, time that goes back, values that are no counters, a
// name of 3.8 KB and many samples: the page is drawn in bounded memory,
// every line left out is counted, the times drawn only go forward, and the
// long name is shortened with the whole name in a tooltip.
TEST(GrebePlotHostile, HugeLinesBackwardTimeAndLongNamesInBoundedMemory) {
    TempDir tmp;
    const std::string long_name = "/opt/" + std::string(3800, 'n') + "/libtail.so";
    std::string text = "{\"grebe_timeline\":1,\"pid\":7,\"program\":\"x\",\"interval_ms\":100}\n"
                       "{\"series\":0,\"registry\":\"private\",\"libid\":5,\"handle\":\"small\",\"type_index\":0,\"type\":\"t\"}\n"
                       "{\"series\":1,\"registry\":\"private\",\"libid\":0,\"handle\":\"Non grebe users\",\"type_index\":1,\"type\":\"[r-xp]" +
                       long_name + "\"}\n";
    // 20000 samples; the small library peaks at 777 once, in the middle.
    for (int i = 0; i < 20000; i++)
        text += "{\"t\":" + std::to_string(i * 100) + ",\"v\":[[0,1," + (i == 12345 ? "777" : "10") +
                "],[1,2,500]]}\n";
    text += "{\"t\":5,\"v\":[[0,1,10]]}\n";                  // back in time
    text += "{\"t\":2000000,\"v\":[[0,-1,10]]}\n";           // a negative counter
    text += "{\"t\":2000001,\"v\":[[0,1,99999999999]]}\n";   // past 32 bits
    text += "{\"t\":2000002,\"v\":[" + std::string(40 << 20, ' ') + "[0,1,10]]}\n";  // 40 MB
    text += "{\"t\":2000003,\"v\":[[0,1,20],[1,2,500]],\"final\":true}\n";
    std::string file = tmp.sub("t.jsonl"), page = tmp.sub("p.html");
    write_text_file(file, text);

    Measured m = run_measured({kTool, "plot", file, "-o", page});
    ASSERT_TRUE(m.r.exited(0)) << m.r.status << " " << m.r.err;
    // Before, a line of 40 MB alone took 1.4 GB.
    EXPECT_LT(m.max_rss_kb, 200 * 1024) << "KiB";
    EXPECT_NE(m.r.err.find("4 lines of " + file + " could not be read and were skipped (1 longer than "
                           "4 MiB, 1 going back in time, 2 with values that are no counters)"),
              std::string::npos)
        << m.r.err;

    std::string html = harness::read_file(page);
    // The figures of every sample: the peak of 777 and the final 20.
    EXPECT_NE(html.find("<tr><td>small</td><td class=\"n\" title=\"777\">777 B</td><td class=\"n\" "
                        "title=\"20\">20 B</td>"),
              std::string::npos);
    EXPECT_NE(html.find("20001 samples (one in 8 drawn)"), std::string::npos);
    // The times drawn go forward only.
    size_t at = html.find("{\"t\":[");
    ASSERT_NE(at, std::string::npos);
    std::string times = html.substr(at + 6, html.find(']', at) - at - 6);
    double prev = -1;
    for (size_t pos = 0; pos < times.size();) {
        double t = strtod(times.c_str() + pos, nullptr);
        EXPECT_GE(t, prev) << "at " << pos;
        prev = t;
        size_t comma = times.find(',', pos);
        pos = comma == std::string::npos ? times.size() : comma + 1;
    }
    EXPECT_EQ(prev, 2000003) << "the last sample is drawn";
    // The long name: shortened where it is shown, whole in the tooltip.
    const std::string shown = long_name.substr(0, 21) + "\xe2\x80\xa6";
    EXPECT_NE(html.find(" title=\"" + long_name + "\"><span class=\"sw\""), std::string::npos);
    EXPECT_NE(html.find("<tr><td title=\"" + long_name + "\">" + shown), std::string::npos);
    EXPECT_NE(html.find("/libtail.so</td>"), std::string::npos) << "the end of the name stays";
    EXPECT_NE(html.find("<title>" + long_name + "</title>"), std::string::npos) << "the band's tooltip";
    EXPECT_EQ(html.find("</span>" + long_name), std::string::npos) << "whole in the legend";
    EXPECT_EQ(html.find(">" + long_name + "</td>"), std::string::npos) << "whole in the table";
}

// ---- names from the program's memory in the listing at exit ----

// A library path with ESC, BEL and CR reaches the listing at exit (on the
// standard error and in --output) with those shown as '?', as grebe stats
// and grebe read show them.
// The listings at exit of a program that loads a copy of a library under
// the name `name` (in tmp): on the standard error ([0]) and in --output
// ([1]), each checked to be whole.
static void exit_listings_with_library(TempDir &tmp, const std::string &name, std::string listings[2]) {
    const std::string evil = tmp.sub(name);
    ASSERT_EQ(system(("cp '" + std::string(kLibA) + "' '" + evil + "'").c_str()), 0);
    for (bool to_file : {false, true}) {
        std::vector<std::string> args = {kTool, "run", "--socket-dir", tmp.sub("s")};
        if (to_file) args.insert(args.end(), {"--output", tmp.sub("listing")});
        args.insert(args.end(), {"--", kHostile, "libs", "3", evil});
        Result r = run(args);
        ASSERT_TRUE(r.exited(0)) << r.status << " " << r.err;
        listings[to_file] = to_file ? harness::read_file(tmp.sub("listing")) : r.err;
        EXPECT_NE(listings[to_file].find("Grand total bytes"), std::string::npos) << listings[to_file];
    }
}

TEST(GrebeRunListing, ControlCharactersOfLibraryPathsAreNotPrinted) {
    TempDir tmp;
    std::string listings[2];
    ASSERT_NO_FATAL_FAILURE(exit_listings_with_library(tmp, "\x1b[31m\x07\r.so", listings));
    for (bool to_file : {false, true}) {
        const std::string &listing = listings[to_file];
        EXPECT_NE(listing.find("/?[31m?"), std::string::npos) << listing;
        for (char c : {'\x1b', '\x07', '\r', '\0'})
            EXPECT_EQ(listing.find(c), std::string::npos) << to_file << " holds " << int(c);
    }
}

// Whether `s` is valid UTF-8 (no overlong forms, surrogates or code points
// past U+10FFFF).
static bool valid_utf8(const std::string &s) {
    for (size_t i = 0; i < s.size();) {
        unsigned char c = s[i];
        size_t len = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3
                   : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
        if (len == 0 || i + len > s.size()) return false;
        uint32_t cp = len == 1 ? c : c & (0x7Fu >> len);
        for (size_t k = 1; k < len; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
            cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
        }
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

// The listing at exit follows the text rule of grebe stats for the bytes of
// a name too: each byte that is not UTF-8 shows as U+FFFD and valid UTF-8
// passes as it is, on the standard error and in --output alike; a name the
// table cuts inside a character leaves no broken character either.
TEST(GrebeRunListing, BytesOfLibraryPathsThatAreNotUtf8ShowAsReplacement) {
    TempDir tmp;
    const std::string evil = "lib\xff\xc3\xa9\xf0\x9f\x90\x9f\xf0\x9f\x90\x9f\xf0\x9f\x90\x9f"
                             "\xf0\x9f\x90\x9f\xf0\x9f\x90\x9f\xf0\x9f\x90\x9f.so";
    const std::string shown = "/lib\xef\xbf\xbd\xc3\xa9";
    std::string listings[2];
    ASSERT_NO_FATAL_FAILURE(exit_listings_with_library(tmp, evil, listings));
    for (bool to_file : {false, true}) {
        const std::string &listing = listings[to_file];
        EXPECT_NE(listing.find(shown), std::string::npos) << to_file << ": " << listing;
        EXPECT_TRUE(valid_utf8(listing)) << to_file << ": " << listing;
    }
}

// The diagnostic section of grebe stats --debug shows a library's name
// whole, as the other views do (it was cut at 99 characters).
TEST(GrebeStatsDebug, TreeEntriesKeepLongNamesWhole) {
    TempDir tmp;
    std::string dir = private_dir(tmp);
    std::string deep = tmp.sub(std::string(200, 'd'));
    ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
    std::string lib = copy_file(kLibA, deep);
    ASSERT_FALSE(lib.empty());
    Child c = spawn({kTool, "run", "--report", "none", "--socket-dir", dir, "--", kHostile, "libs-wait",
                     "2", lib});
    ASSERT_EQ(read_line(c.out), "ready\n");
    Result r = run({kTool, "stats", "--socket-dir", dir, std::to_string(c.pid), "--debug"});
    finish(c);
    ASSERT_TRUE(r.exited(0)) << r.err;
    const std::string name = "[r-xp]" + lib;
    ASSERT_GT(name.size(), 200u);
    EXPECT_NE(r.out.find("Final libname tree: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" " + name + " (0x"), std::string::npos) << "the entry's line, whole: " << r.out;
    EXPECT_NE(r.out.find(") " + name + " \n"), std::string::npos) << "the echo, whole: " << r.out;
}

// grebe read adds a handle's bytes past 32 bits without wrapping.
TEST(GrebeReadTotal, BytesPast32BitsAreAddedWhole) {
    TempDir tmp;
    const std::string a = copy_file(kLibA, tmp.path());
    dump_libs(tmp, tmp.sub("d"), {a});
    std::string path;
    for (const auto &name : tmp.entries(tmp.sub("d")))
        if (name.find("_libid_0_") != std::string::npos) path = tmp.sub("d") + "/" + name;
    std::string rec = harness::read_file(path);
    ASSERT_GE(rec.size(), 4u + 56);
    uint32_t ntypes;
    memcpy(&ntypes, &rec[4 + 44], 4);
    ASSERT_EQ(rec.size(), 4u + 56 + 72 * ntypes);
    const uint32_t big = 0xF0000000u;
    unsigned long long sum = 0;
    for (uint32_t i = 0; i < ntypes; ++i) {
        uint32_t max_allocs;
        memcpy(&max_allocs, &rec[4 + 56 + 72 * i + 60], 4);
        if (!max_allocs) continue;  // not in the table
        memcpy(&rec[4 + 56 + 72 * i + 64], &big, 4);
        sum += big;
    }
    ASSERT_GT(sum, 0xFFFFFFFFull);
    std::string forged = tmp.sub("module-1_realm-0_hostile_target_binary_grebe_libid_0_big");
    write_text_file(forged, rec);
    Result r = run({kTool, "read", forged});
    ASSERT_TRUE(r.exited(0)) << r.err;
    EXPECT_NE(r.out.find("Total bytes: " + std::to_string(sum) + " (" + std::to_string(sum >> 10) + "k)\n"),
              std::string::npos)
        << r.out;
}

// A process that may not gain privileges (no_new_privs: a service with
// NoNewPrivileges, a container started so) runs a set-user-ID program
// without the bits taking effect, and the dynamic loader preloads as for
// any program: grebe run tracks it instead of refusing it.
TEST(GrebeRunPrivileged, UnderNoNewPrivilegesTheBitsChangeNothing) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a set-user-ID program of another user";
    TempDir tmp;
    struct statvfs fs;
    ASSERT_EQ(statvfs(tmp.path().c_str(), &fs), 0);
    if (fs.f_flag & ST_NOSUID)
        GTEST_SKIP() << tmp.path() << " is on a nosuid file system: set-user-ID bits do nothing there";
    std::string copy = tmp.sub("setuid_target");
    ASSERT_EQ(system(("cp '" + std::string(kTarget) + "' '" + copy + "'").c_str()), 0);
    ASSERT_EQ(chown(copy.c_str(), 61234, 0), 0);
    ASSERT_EQ(chmod(copy.c_str(), 04755), 0);
    harness::Options o;
    o.args = {kTool, "run", "--socket-dir", tmp.sub("s"), "--", copy, "exit", "0"};
    o.no_new_privs = true;
    Result r = harness::run(o);
    int status = r.status;
    std::string text = r.err;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << " " << text;
    EXPECT_EQ(text.find("set-user-ID"), std::string::npos) << text;
    EXPECT_NE(text.find("Grand total bytes"), std::string::npos) << text;
}


// A header whose numbers are out of every range (a PID of 1e300) and a file
// that defines a library for every line: the page names no made-up PID, and
// every library is counted once.
TEST(GrebePlotHostile, OutOfRangeHeaderAndALibraryPerLine) {
    TempDir tmp;
    std::string text = "{\"grebe_timeline\":1,\"pid\":1e300,\"program\":\"x\",\"interval_ms\":100}\n";
    const int kLibraries = 20000;
    for (int i = 0; i < kLibraries; i++)
        text += "{\"series\":" + std::to_string(i) +
                ",\"registry\":\"private\",\"libid\":5,\"handle\":\"h" + std::to_string(i) +
                "\",\"type_index\":0,\"type\":\"t\"}\n";
    // A series number that is not whole names no series.
    text += "{\"series\":0.5,\"registry\":\"private\",\"libid\":5,\"handle\":\"half\",\"type_index\":0,\"type\":\"t\"}\n";
    text += "{\"t\":0,\"v\":[[0,1,10],[19999,2,20]]}\n";
    std::string file = tmp.sub("t.jsonl"), page = tmp.sub("p.html");
    write_text_file(file, text);
    Result r = run({kTool, "plot", file, "-o", page});
    ASSERT_TRUE(r.exited(0)) << r.status << " " << r.err;
    EXPECT_NE(r.err.find("1 line of " + file + " could not be read and was skipped"), std::string::npos)
        << r.err;
    std::string html = harness::read_file(page);
    EXPECT_NE(html.find("<title>Heap of x (PID 0)</title>"), std::string::npos)
        << html.substr(0, 400);
    EXPECT_NE(html.find("; " + std::to_string(kLibraries) + " libraries"), std::string::npos);
    EXPECT_EQ(html.find("half"), std::string::npos);
}

// Several listings at once fill a program's queue of connections for a
// moment: a program whose queue is full is asked again until the deadline,
// not reported as silent at once.
TEST(LiveClients, AProgramWithAFullQueueIsAskedAgainUntilTheDeadline) {
    TempDir tmp;
    std::string dir = private_dir(tmp);
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    pid_t server = fork();
    if (server == 0) {
        close(ready[0]);
        close(go[1]);
        signal(SIGPIPE, SIG_IGN);
        std::string path = dir + "/" + std::to_string(getpid()) + ".sock";
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        if (fd < 0 || bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0 ||
            listen(fd, 0) != 0)
            _exit(1);
        if (write(ready[1], "r", 1) != 1) _exit(1);
        char c;
        if (read(go[0], &c, 1) != 1) _exit(1);  // the queue is full and the listing runs
        usleep(500 * 1000);
        for (;;) {
            int conn = accept(fd, nullptr, nullptr);
            if (conn < 0) continue;
            struct pollfd p = {conn, POLLIN, 0};
            grebe_run_req q;
            if (poll(&p, 1, 200) == 1 && recv(conn, &q, sizeof q, MSG_WAITALL) == (ssize_t)sizeof q) {
                grebe_run_ans a = {GREBE_RUN_ANS_MAGIC, GREBE_RUN_OK};
                std::string answer(reinterpret_cast<const char *>(&a), sizeof a);
                if (q.op == GREBE_RUN_OP_SNAPSHOT) {
                    grebe_run_snap_head head = {GREBE_RUN_SNAP_MAGIC, 1, 0, 0, 0, 0};
                    answer.append(reinterpret_cast<const char *>(&head), sizeof head);
                } else {
                    answer += std::to_string(getpid()) + "\ttracking\tqueued_peer\n";
                }
                if (send(conn, answer.data(), answer.size(), 0) < 0) {
                }
            }
            close(conn);
        }
    }
    close(ready[1]);
    close(go[0]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    // Connections nobody accepts yet, up to a full queue.
    std::string path = dir + "/" + std::to_string(server) + ".sock";
    std::vector<int> fillers;
    for (int i = 0; i < 64; ++i) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
            close(fd);
            break;
        }
        fillers.push_back(fd);
    }
    ASSERT_LT(fillers.size(), 64u) << "the queue never filled";
    Child list = spawn({kTool, "stats", "--socket-dir", dir, "--timeout", "30"});
    // The clients that ask one program: its snapshot.
    Child csv = spawn({kTool, "stats", "--socket-dir", dir, "--timeout", "30", "--format", "csv",
                       std::to_string(server)});
    ASSERT_EQ(write(go[1], "g", 1), 1);
    Result r = finish(list);
    Result one = finish(csv);
    EXPECT_TRUE(one.exited(0)) << one.err;
    EXPECT_EQ(one.err, "");
    EXPECT_EQ(one.out.rfind("registry,", 0), 0u) << one.out;
    for (int fd : fillers) close(fd);
    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
    close(ready[0]);
    close(go[1]);
    EXPECT_TRUE(r.exited(0)) << r.err;
    EXPECT_NE(r.out.find("tracking   queued_peer"), std::string::npos) << r.out;
}
