// Whole-process tests of what `grebe stats` trusts: the socket directory
// and the process that answers in it (a stand-in server that sends what a
// hostile or broken program could send), and the usage messages.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../../tools/shared/protocol.h"
#include "run_util.h"

namespace {

using namespace runtest;

const uid_t kOtherUser = 61234;

// A stand-in for the helper: listens on "<dir>/<pid>.sock" as `uid` (0:
// as the test itself), answers one request with status OK and `text`, and
// ends.  The destructor ends it if nobody came.
class FakeServer {
  public:
    FakeServer(const std::string &dir, const std::string &pid, const std::string &text, uid_t uid = 0) {
        int ready[2];
        if (pipe(ready) != 0) abort();
        path_ = dir + "/" + pid + ".sock";
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            struct sockaddr_un addr = {};
            addr.sun_family = AF_UNIX;
            snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
            if (bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) _exit(2);
            chmod(path_.c_str(), 0666);
            // The credentials a client sees are those of the listener.
            if (uid && (setgid(uid) != 0 || setuid(uid) != 0)) _exit(3);
            if (listen(fd, 4) != 0) _exit(4);
            if (write(ready[1], "r", 1) != 1) _exit(5);
            int c = accept(fd, nullptr, nullptr);
            grebe_run_req q;
            if (c < 0 || recv(c, &q, sizeof q, MSG_WAITALL) != (ssize_t)sizeof q) _exit(6);
            grebe_run_ans a = {GREBE_RUN_ANS_MAGIC, GREBE_RUN_OK};
            std::string all(reinterpret_cast<const char *>(&a), sizeof a);
            all += text;
            if (send(c, all.data(), all.size(), MSG_NOSIGNAL) != (ssize_t)all.size()) _exit(7);
            close(c);
            _exit(0);
        }
        close(ready[1]);
        char r;
        ready_ = read(ready[0], &r, 1) == 1;
        close(ready[0]);
    }
    ~FakeServer() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        unlink(path_.c_str());
    }
    bool ready() const { return ready_; }
    // Whether a client came and got the answer (the server has ended).
    bool served() {
        if (waitpid(pid_, &status_, WNOHANG) != pid_) return false;
        pid_ = -1;
        return WIFEXITED(status_) && WEXITSTATUS(status_) == 0;
    }

  private:
    std::string path_;
    pid_t pid_ = -1;
    int status_ = 0;
    bool ready_ = false;
};

// What comes from the other end is shown without its control characters
// (the line ends stay), unless --raw; the list of programs too.
TEST(GrebeStatsPeers, ControlCharactersFromTheProgramAreNotPrinted) {
    TempDir tmp;
    std::string dir = tmp.sub("s");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::string text = std::string("Title \x1b[2J\x1b]0;owned\x07 x\tz\r\x9b") + std::string("1\0\n", 3);
    for (bool raw : {false, true}) {
        FakeServer server(dir, "424242", text);
        ASSERT_TRUE(server.ready());
        std::vector<std::string> args = {kTool, "stats", "--socket-dir", dir, "424242"};
        if (raw) args.push_back("--raw");
        Result r = run(args);
        EXPECT_TRUE(r.exited(0)) << r.status << r.err;
        // 0x9B (a terminal's one-byte CSI) is no UTF-8: U+FFFD.
        EXPECT_EQ(r.out, raw ? text : std::string("Title ?[2J?]0;owned? x?z?\xef\xbf\xbd" "1\n")) << raw;
    }
    FakeServer info(dir, "424243", "424243\ttracking\tevil\x1b[31mred\xff\xe2\x82\xac\n");
    ASSERT_TRUE(info.ready());
    Result list = run({kTool, "stats", "--socket-dir", dir});
    EXPECT_TRUE(list.exited(0)) << list.err;
    // No such process: its parent is not known.
    EXPECT_NE(list.out.find("424243   -        tracking   evil?[31mred\xef\xbf\xbd\xe2\x82\xac\n"), std::string::npos)
        << list.out;
}

// Text that is valid UTF-8 comes out as it is however the answer is cut
// into reads: a long run of three-byte characters is cut inside one.
TEST(GrebeStatsPeers, Utf8CutBetweenReadsIsKept) {
    TempDir tmp;
    std::string dir = tmp.sub("s");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    std::string text;
    for (int i = 0; i < 40000; i++) text += "\xe2\x82\xac";
    text += std::string("\n\0", 2);
    FakeServer server(dir, "424244", text);
    ASSERT_TRUE(server.ready());
    Result r = run({kTool, "stats", "--socket-dir", dir, "424244"});
    EXPECT_TRUE(r.exited(0)) << r.status << r.err;
    EXPECT_EQ(r.out, text.substr(0, text.size() - 1));
}

// A socket directory that grebe run would not use is not used by grebe
// stats either, and a process that answers as another user is not read.
TEST(GrebeStatsPeers, ForeignDirectoriesAndServersAreRefused) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make files of another user; run the tests as root to cover it";
    TempDir tmp;
    std::string mine = tmp.sub("mine"), foreign = tmp.sub("foreign"), open_dir = tmp.sub("open");
    ASSERT_EQ(mkdir(mine.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(foreign.c_str(), 0700), 0);
    ASSERT_EQ(chown(foreign.c_str(), kOtherUser, kOtherUser), 0);
    ASSERT_EQ(mkdir(open_dir.c_str(), 0700), 0);
    ASSERT_EQ(chmod(open_dir.c_str(), 0777), 0);
    ASSERT_EQ(symlink(mine.c_str(), tmp.sub("link").c_str()), 0);
    const std::string forged = "\nPrivate Mem stats for UUID : Forged(1) Max types: 1\n";
    struct Case {
        std::string dir;
        uid_t server_uid;
        const char *message;
    } cases[] = {
        {foreign, 0, "owned by another user; not used"},
        {open_dir, 0, "group or others have access (needs mode 0700); not used"},
        {tmp.sub("link"), 0, "not a directory; not used"},
        {mine, kOtherUser, "runs as another user; nothing is read from it"},
    };
    for (const Case &c : cases) {
        std::string where = c.dir == tmp.sub("link") ? mine : c.dir;
        FakeServer server(where, "424244", forged, c.server_uid);
        ASSERT_TRUE(server.ready()) << c.dir;
        for (bool list : {false, true}) {
            std::vector<std::string> args = {kTool, "stats", "--socket-dir", c.dir};
            if (!list) args.push_back("424244");
            Result r = run(args);
            EXPECT_EQ(r.out.find("Forged"), std::string::npos) << c.dir << ": " << r.out;
            if (list && c.server_uid) {
                // Listing: a program that cannot be asked is not shown.
                EXPECT_TRUE(r.exited(0)) << r.err;
                EXPECT_NE(r.out.find("No reachable programs"), std::string::npos) << r.out;
                continue;
            }
            EXPECT_TRUE(r.exited(1)) << c.dir << " " << r.status;
            EXPECT_NE(r.err.find(c.message), std::string::npos) << c.dir << ": " << r.err;
        }
        EXPECT_FALSE(server.served()) << c.dir;
    }
}

// The folder rule holds for every form of grebe stats, not only the
// tables: a folder that others may write, or a link, is not used by the
// machine-readable forms either, and nothing is asked there.
TEST(GrebeStatsPeers, EveryFormKeepsTheFolderRule) {
    TempDir tmp;
    std::string mine = tmp.sub("mine"), open_dir = tmp.sub("open");
    ASSERT_EQ(mkdir(mine.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(open_dir.c_str(), 0700), 0);
    ASSERT_EQ(chmod(open_dir.c_str(), 0777), 0);
    ASSERT_EQ(symlink(mine.c_str(), tmp.sub("link").c_str()), 0);
    const std::string forged = "424245\ttracking\tforged\n";
    struct Case {
        std::string dir, served_in;
        const char *message;
    } cases[] = {
        {open_dir, open_dir, "group or others have access (needs mode 0700); not used"},
        {tmp.sub("link"), mine, "not a directory; not used"},
    };
    for (const Case &c : cases) {
        for (const char *format : {"text", "csv", "json", "openmetrics"}) {
            FakeServer server(c.served_in, "424245", forged);
            ASSERT_TRUE(server.ready()) << c.dir;
            Result r = run({kTool, "stats", "--socket-dir", c.dir, "--format", format, "424245"});
            EXPECT_TRUE(r.exited(1)) << c.dir << " " << format << ": " << r.status;
            EXPECT_EQ(r.out, "") << c.dir << " " << format;
            EXPECT_NE(r.err.find(c.message), std::string::npos) << c.dir << " " << format << ": " << r.err;
            EXPECT_FALSE(server.served()) << c.dir << " " << format;
        }
    }
}

TEST(GrebeRunUsage, AnOptionWithoutItsValueIsNamedAsWritten) {
    struct {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"run", "--output"}, "grebe run: --output needs a value\n"},
        {{"run", "-o"}, "grebe run: -o needs a value\n"},
        {{"run", "--dump"}, "grebe run: --dump needs a value\n"},
        {{"run", "--bogus", "x"}, "grebe run: unknown option: --bogus\n"},
    };
    for (auto &c : cases) {
        c.args.insert(c.args.begin(), kTool);
        Result r = run(c.args);
        EXPECT_TRUE(r.exited(2)) << c.args[2];
        EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
    }
}

}  // namespace
