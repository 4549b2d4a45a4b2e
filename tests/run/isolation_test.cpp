// Whole-process tests that `grebe run` leaves the program alone: a program
// that closes the descriptors it did not open, one that puts a file of its
// own on descriptor 2, a live client that never reads, and live requests
// that must not write into the program's standard output.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../../tools/shared/protocol.h"
#include "run_util.h"

namespace {

using namespace runtest;

const char kDescriptorsTarget[] = GREBE_RUN_DESCRIPTORS_TARGET_PATH;

// Connects to the helper of `pid`, sends `q` and waits until the answer has
// begun to arrive (the helper is busy with this client), without reading.
int client_that_does_not_read(const TempDir &tmp, pid_t pid, const grebe_run_req &q) {
    int fd = connect_socket(tmp.sub("s") + "/" + std::to_string(pid) + ".sock");
    if (fd < 0 || write(fd, &q, sizeof q) != (ssize_t)sizeof q) return -1;
    int queued = 0;
    while (queued < 16384) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, -1) != 1 || ioctl(fd, FIONREAD, &queued) != 0) return -1;
    }
    return fd;
}

// The program closes descriptors 3 to 1023 (the helper's socket, wake pipe
// and duplicate of the standard error among them) and opens files that get
// those numbers: it exits, its files hold exactly what it wrote, and the
// listing still reaches the standard error it started with.
TEST(GrebeRunIsolation, ProgramThatClosesItsDescriptorsExitsAndKeepsItsFiles) {
    for (bool live : {true, false}) {
        TempDir tmp;
        std::string files = tmp.sub("files");
        ASSERT_EQ(mkdir(files.c_str(), 0700), 0);
        std::vector<std::string> args = {kTool, "run", "--socket-dir", tmp.sub("s")};
        if (!live) args.push_back("--no-live");
        args.insert(args.end(), {"--", kDescriptorsTarget, "closefds", files});
        Child c = spawn(args);
        ASSERT_EQ(read_line(c.out), "ready\n");
        if (live) {
            // The helper thread has served a client and waits again when
            // the program closes the descriptors.
            Result stats = run({kTool, "stats", "--socket-dir", tmp.sub("s"), std::to_string(c.pid), "--summary"});
            EXPECT_TRUE(stats.exited(0)) << stats.err;
        }
        ASSERT_EQ(write(c.in, "go\n", 3), 3);
        Result r = finish(c);
        ASSERT_TRUE(r.exited(0)) << live << ": " << r.status << r.err;
        EXPECT_EQ(r.out, "done\n");
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(harness::read_file(files + "/f" + std::to_string(i)), "file " + std::to_string(i) + "\n")
                << live << " f" << i;
        EXPECT_NE(r.err.find("Grand total bytes: "), std::string::npos) << live << ": " << r.err;
        EXPECT_TRUE(tmp.entries(tmp.sub("s")).empty()) << "socket left behind";
    }
}

// The program puts a file of its own on descriptor 2: the listing goes to
// the standard error the program was started with, not into the file.
TEST(GrebeRunIsolation, ListingNeverGoesIntoTheProgramsDescriptorTwo) {
    for (const char *backend : {"tracking", "traceback"}) {
        TempDir tmp;
        std::string data = tmp.sub("data.txt");
        Result r = run({kTool, "run", "--backend", backend, "--socket-dir", tmp.sub("s"), "--",
                        kDescriptorsTarget, "reuse2", data});
        ASSERT_TRUE(r.exited(0)) << backend << ": " << r.status << r.err;
        EXPECT_EQ(harness::read_file(data), "data\n") << backend;
        EXPECT_NE(r.err.find(strcmp(backend, "tracking") == 0 ? "Grand total bytes: " : "pcmon: "),
                  std::string::npos)
            << backend << ": " << r.err;
    }
}

// What the helper writes at exit (the byte that wakes its thread, the
// messages of the dump files) never ends the program by SIGPIPE: not when
// the program closed the helper's pipe, and not when the reader of its
// standard error has gone (the program itself writes only to standard
// output).
TEST(GrebeRunIsolation, HelperNeverEndsTheProgramBySigpipe) {
    {
        TempDir tmp;
        Result r = run({kTool, "run", "--socket-dir", tmp.sub("s"), "--", kDescriptorsTarget, "closepipes", "-"});
        EXPECT_TRUE(r.exited(0)) << r.status << r.err;
        EXPECT_EQ(r.out, "done\n") << r.err;
    }
    {
        TempDir tmp;
        std::string dump = tmp.sub("dump");
        ASSERT_EQ(mkdir(dump.c_str(), 0700), 0);
        Child c = spawn({kTool, "run", "--no-live", "--dump", dump, "--", kDescriptorsTarget, "types", "1"});
        close(c.err);  // nobody reads the standard error
        c.err = -1;
        ASSERT_EQ(read_line(c.out), "ready\n");
        // The dump files cannot be written: each gets a message at exit.
        ASSERT_EQ(rmdir(dump.c_str()), 0);
        Result r = finish(c);
        int status = r.status;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(r.out, "");
    }
}

// The program's standard error is a file, and the program opens that file
// again on the descriptors it closed (one of them the number of the helper's
// duplicate of the standard error): the helper neither closes the program's
// descriptors at exit nor in a forked child, so every line reaches the file,
// next to the listing.
TEST(GrebeRunIsolation, ProgramsOwnDescriptorsOfTheStandardErrorFileStayOpen) {
    TempDir tmp;
    std::string log = tmp.sub("log");
    // The shell puts the file on the program's standard error (append).
    Result r = run({"/bin/sh", "-c", "exec \"$@\" 2>>\"$0\"", log, kTool, "run", "--no-live", "--",
                    kDescriptorsTarget, "reopen", log});
    EXPECT_TRUE(r.exited(0)) << r.status;
    std::string text = harness::read_file(log);
    for (int i = 0; i < 4; ++i) {
        EXPECT_NE(text.find("child " + std::to_string(i) + "\n"), std::string::npos) << i << text;
        EXPECT_NE(text.find("parent " + std::to_string(i) + "\n"), std::string::npos) << i << text;
    }
    EXPECT_NE(text.find("Grand total bytes: "), std::string::npos) << text;
}

// The program forks while the helper is producing a report: the child
// holds copies of the report's socket pair, which must neither keep the
// client from the end of its answer, nor keep the report waiting for a
// reader once the client has been cut off (a client that never reads, at
// the program's exit).
TEST(GrebeRunIsolation, ChildForkedDuringAReportHoldsUpNeitherClientNorExit) {
    for (bool reading : {true, false}) {
        TempDir tmp;
        std::string note = tmp.sub("child");
        Child c = spawn({kTool, "run", "--socket-dir", tmp.sub("s"), "--", kDescriptorsTarget, "forkrelay", note,
                         reading ? "1" : "1000"});
        ASSERT_EQ(read_line(c.out), "ready\n");
        int fd = -1;
        if (reading) {
            Result stats = run({kTool, "stats", "--socket-dir", tmp.sub("s"), "--summary", "--timeout", "20",
                                std::to_string(c.pid)});
            EXPECT_TRUE(stats.exited(0)) << stats.err;
            EXPECT_NE(stats.out.find("Curr alloc: "), std::string::npos) << stats.out;
        } else {
            fd = client_that_does_not_read(tmp, c.pid, stats_request());
            ASSERT_GE(fd, 0);
        }
        ASSERT_GT(atoi(harness::read_file(note).c_str()), 0) << "no fork";
        // The exit waits for no child (which ends only after it), and the
        // listing at exit is whole.
        Result r = finish(c);
        EXPECT_TRUE(r.exited(0)) << r.status;
        EXPECT_NE(r.err.find("allocates nothing else"), std::string::npos) << reading;
        close(open((note + ".release").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        struct stat st;
        EXPECT_NE(stat((note + ".timeout").c_str(), &st), 0) << reading << ": the exit waited for the child";
        if (fd >= 0) close(fd);
    }
}

// A client asks for a long listing and never reads it: the program still
// exits as soon as its input ends, with its whole listing.
TEST(GrebeRunIsolation, ClientThatNeverReadsDoesNotHoldUpTheExit) {
    TempDir tmp;
    Child c = spawn({kTool, "run", "--socket-dir", tmp.sub("s"), "--", kDescriptorsTarget, "types", "1000"});
    ASSERT_EQ(read_line(c.out), "ready\n");
    // The helper is busy with this client: its answer has begun to arrive.
    int fd = client_that_does_not_read(tmp, c.pid, stats_request());
    ASSERT_GE(fd, 0);
    Result r = finish(c);
    EXPECT_TRUE(r.exited(0)) << r.status << r.err;
    EXPECT_NE(r.err.find("MT_type_999"), std::string::npos);
    EXPECT_NE(r.err.find("Grand total bytes: "), std::string::npos);
    close(fd);
}

// A client asks for a snapshot (the binary rows of grebe stats --format)
// larger than the socket holds and never reads it: like every request it
// has one deadline, after which the helper serves the next client.
TEST(GrebeRunIsolation, SnapshotClientThatNeverReadsHoldsTheHelperOnlyUntilTheDeadline) {
    TempDir tmp;
    Child c = spawn({kTool, "run", "--socket-dir", tmp.sub("s"), "--", kDescriptorsTarget, "types", "20000"});
    ASSERT_EQ(read_line(c.out), "ready\n");
    grebe_run_req q = {GREBE_RUN_REQ_MAGIC, GREBE_RUN_PROTO_VERSION, GREBE_RUN_OP_SNAPSHOT, 0, 0, 1};
    int fd = client_that_does_not_read(tmp, c.pid, q);
    ASSERT_GE(fd, 0);
    // The deadline of a request is a few seconds: far less than this wait.
    Result stats = run({kTool, "stats", "--socket-dir", tmp.sub("s"), "--summary", "--timeout", "60",
                        std::to_string(c.pid)});
    EXPECT_TRUE(stats.exited(0)) << stats.err;
    Result r = finish(c);
    EXPECT_TRUE(r.exited(0)) << r.status;
    close(fd);
}

// While a client does not read its answer, the program forks: fork()
// waits for no report that the helper is making, so it returns at once, and
// the client, reading afterwards, still gets its whole answer.
TEST(GrebeRunIsolation, ClientThatDoesNotReadDoesNotHoldUpTheProgramsFork) {
    TempDir tmp;
    Child c = spawn({kTool, "run", "--socket-dir", tmp.sub("s"), "--", kDescriptorsTarget, "forks", "20000"});
    ASSERT_EQ(read_line(c.out), "ready\n");
    int fd = client_that_does_not_read(tmp, c.pid, stats_request());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(c.in, "fork\n", 5), 5);
    EXPECT_EQ(read_line(c.out), "forked\n");
    std::string answer = read_all(fd);
    close(fd);
    EXPECT_NE(answer.find("MT_type_999"), std::string::npos);
    // Whole: the listing's closing line (and its NUL byte) ends it.
    size_t last = answer.rfind("Grand total bytes: ");
    ASSERT_NE(last, std::string::npos);
    EXPECT_EQ(answer.find('\n', last), answer.size() - 2);
    EXPECT_EQ(answer.back(), '\0');
    Result r = finish(c);
    EXPECT_TRUE(r.exited(0)) << r.status;
}

// Live requests write nothing into the program's standard output: not the
// echo of the tree entries of --debug (it goes to the client), and not the
// note of the traceback backend's stream.
TEST(GrebeRunIsolation, LiveRequestsLeaveTheProgramsOutputAlone) {
    for (const char *backend : {"tracking", "traceback"}) {
        TempDir tmp;
        Live live(tmp, backend, 20);
        ASSERT_TRUE(live.ready());
        Result debug = live.stats({std::to_string(live.pid()), "--debug"});
        ASSERT_TRUE(debug.exited(0)) << debug.err;
        EXPECT_NE(debug.out.find("Final libname tree: "), std::string::npos) << debug.out;
        EXPECT_NE(debug.out.find("Types in use "), std::string::npos) << debug.out;
        if (strcmp(backend, "tracking") == 0) {
            // Both forms of every entry, as on a listing to standard output.
            size_t echo = debug.out.find("\nT:0 (0x");
            size_t entry = debug.out.find("\nT:0 [r");
            EXPECT_NE(echo, std::string::npos) << debug.out;
            EXPECT_NE(entry, std::string::npos) << debug.out;
            EXPECT_LT(echo, entry);
        }
        Result plain = live.stats({std::to_string(live.pid())});
        ASSERT_TRUE(plain.exited(0)) << plain.err;
        Result ended = live.end();
        EXPECT_TRUE(ended.exited(0)) << backend << ": " << ended.status;
        EXPECT_EQ(ended.out, "") << backend << ": nothing after its \"ready\" line";
    }
}

}  // namespace
