// `grebe export` against local users who want to stop it or read what it
// serves: half-open connections reopened as soon as they are dropped, many
// honest scrapers at once, thousands of scrapes (its memory stays put), a
// Unix socket only its mode lets in, and names with control characters
// that a strict reader of the text must still accept.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

using namespace live;

namespace {

const char kTool[] = GREBE_TOOL_PATH;
const char kTarget[] = NAMES_TARGET_PATH;
const char kLib[] = NAMES_LIB_PATH;

std::string body_of(const std::string &answer) {
    size_t at = answer.find("\r\n\r\n");
    return at == std::string::npos ? "" : answer.substr(at + 4);
}

bool answered(const std::string &answer) {
    return answer.compare(0, 15, "HTTP/1.1 200 OK") == 0 && answer.find("# EOF\n") != std::string::npos;
}

long vm_rss_kb(pid_t pid) {
    std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : strtol(status.c_str() + at + 6, nullptr, 10);
}

int connect_to(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (struct sockaddr *)&a, sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

class HostileExport : public ::testing::Test {
  protected:
    void start(const std::vector<std::string> &more = {}, const std::string &lib = kLib, const Env &env = {}) {
        sockdir_ = dir_.sub("sock");
        ASSERT_EQ(mkdir(sockdir_.c_str(), 0700), 0);
        program_ = spawn({kTool, "run", "--report", "none", "--socket-dir", sockdir_, "--", kTarget, lib});
        ASSERT_EQ(read_line(program_.out), "ready\n");
        std::vector<std::string> args = {kTool, "export", "--socket-dir", sockdir_};
        if (more.empty() || more[0] != "--listen") args.insert(args.end(), {"--listen", "127.0.0.1:0"});
        args.insert(args.end(), more.begin(), more.end());
        exporter_ = spawn(args, env);
        line_ = read_line(exporter_.out);
        sscanf(line_.c_str(), "grebe export: serving http://127.0.0.1:%d/", &port_);
    }
    void TearDown() override {
        kill_child(exporter_);
        finish(program_);
    }
    TempDir dir_{"grebe export hostile"};
    std::string sockdir_, line_;
    Child program_, exporter_;
    int port_ = 0;
};

// Connections that send a request line and a header and then nothing,
// reopened as soon as the server drops them, more of them than it serves
// at once: every real scrape still gets its answer (it waits its turn in
// the listen queue; a silent connection is closed after a few seconds).
TEST_F(HostileExport, HalfOpenConnectionsDoNotKeepScrapesOut) {
    start();
    ASSERT_GT(port_, 0) << line_;
    std::atomic<bool> done{false};
    std::vector<std::thread> holders;
    for (int t = 0; t < 4; t++)
        holders.emplace_back([&] {
            std::vector<int> fds;
            while (!done) {
                while (fds.size() < 20 && !done) {
                    int fd = connect_to(port_);
                    if (fd < 0) break;
                    send(fd, "GET /metrics HTTP/1.1\r\nHost: x\r\n", 32, MSG_NOSIGNAL);
                    fds.push_back(fd);
                }
                // Dropped ones are seen and reopened.
                for (size_t i = 0; i < fds.size();) {
                    char c;
                    if (recv(fds[i], &c, 1, MSG_DONTWAIT) == 0) {
                        close(fds[i]);
                        fds.erase(fds.begin() + static_cast<long>(i));
                    } else {
                        i++;
                    }
                }
                usleep(20 * 1000);
            }
            for (int fd : fds) close(fd);
        });
    usleep(300 * 1000);
    int good = 0;
    for (int i = 0; i < 12; i++) good += answered(http(port_, "/metrics"));
    done = true;
    for (std::thread &t : holders) t.join();
    EXPECT_EQ(good, 12);
}

// Clients that send thousands of requests at once (pipelined) and then
// take the answers a little at a time, more of them than are served at
// once: each is closed soon (a connection open for a few seconds is closed
// after its next answer; one that has not taken an answer in time is
// shut), and a real scrape waiting in the listen queue is answered
// (before, they kept every connection for as long as they went on reading).
TEST_F(HostileExport, SlowReadersOfPipelinedAnswersDoNotKeepScrapesOut) {
    // No program: the answers are short, and many fit in what the
    // connection holds in flight.
    sockdir_ = dir_.sub("sock");
    ASSERT_EQ(mkdir(sockdir_.c_str(), 0700), 0);
    exporter_ = spawn({kTool, "export", "--socket-dir", sockdir_, "--listen", "127.0.0.1:0"});
    line_ = read_line(exporter_.out);
    sscanf(line_.c_str(), "grebe export: serving http://127.0.0.1:%d/", &port_);
    ASSERT_GT(port_, 0) << line_;
    Result r = run({"/usr/bin/python3", SLOW_READERS_SCRIPT, std::to_string(port_), "70", "60"});
    ASSERT_TRUE(r.exited(0)) << r.out << r.err;
    EXPECT_EQ(r.out.rfind("answered ", 0), 0u) << r.out << r.err;
}

// 100 clients scraping 10 times each, all at once: every scrape is
// answered in full (none refused, none empty).
TEST_F(HostileExport, ManyHonestScrapersAreAllAnswered) {
    start();
    ASSERT_GT(port_, 0) << line_;
    std::atomic<int> good{0}, bad{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 100; c++)
        clients.emplace_back([&] {
            for (int i = 0; i < 10; i++) (answered(http(port_, "/metrics")) ? good : bad)++;
        });
    for (std::thread &t : clients) t.join();
    EXPECT_EQ(good.load(), 1000);
    EXPECT_EQ(bad.load(), 0);
}

// 10 000 scrapes from 10 clients, each collected anew from the program (no
// cache): the exporter's memory after them is what it was after the first
// thousand, within a bound far below what a few bytes kept per scrape (or
// one thread's table per scrape) would add.
TEST_F(HostileExport, TenThousandScrapesKeepItsMemory) {
    // A tool built with AddressSanitizer keeps freed memory in quarantine:
    // none here, so that only what is really kept is measured.
    std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
    start({"--cache", "0"}, kLib,
          {{"ASAN_OPTIONS", asan + (asan.empty() ? "" : ":") + "quarantine_size_mb=0:thread_local_quarantine_size_kb=0"}});
    ASSERT_GT(port_, 0) << line_;
    auto scrape = [&](int total) {
        std::atomic<int> bad{0};
        std::vector<std::thread> clients;
        for (int c = 0; c < 10; c++)
            clients.emplace_back([&] {
                for (int i = 0; i < total / 10; i++)
                    if (!answered(http(port_, "/metrics"))) bad++;
            });
        for (std::thread &t : clients) t.join();
        return bad.load();
    };
    ASSERT_EQ(scrape(1000), 0);
    long before = vm_rss_kb(exporter_.pid);
    ASSERT_EQ(scrape(10000), 0);
    long after = vm_rss_kb(exporter_.pid);
    ASSERT_GT(before, 0);
    EXPECT_LT(after - before, 4096) << before << " KiB -> " << after << " KiB";
}

// --listen unix:PATH: the socket is made with its mode (0600 unless told),
// the owner scrapes through it, and another user cannot connect.
TEST_F(HostileExport, AUnixSocketLetsInOnlyWhomItsModeAllows) {
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    std::string path = dir_.sub("metrics.sock");
    start({"--listen", "unix:" + path});
    ASSERT_EQ(line_, "grebe export: serving unix:" + path + " (mode 0600)\n");
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u) << std::oct << st.st_mode;

    const char *py =
        "import socket,sys\n"
        "s=socket.socket(socket.AF_UNIX)\n"
        "try:\n"
        "  s.connect(sys.argv[1])\n"
        "except OSError as e:\n"
        "  print('refused', e.errno); sys.exit(3)\n"
        "s.sendall(b'GET /metrics HTTP/1.1\\r\\nHost: x\\r\\nConnection: close\\r\\n\\r\\n')\n"
        "d=b''\n"
        "while True:\n"
        "  b=s.recv(65536)\n"
        "  if not b: break\n"
        "  d+=b\n"
        "sys.stdout.write(d.decode('utf-8','replace'))\n";
    Result mine = run({"/usr/bin/python3", "-c", py, path});
    ASSERT_TRUE(mine.exited(0)) << mine.out << mine.err;
    EXPECT_TRUE(answered(mine.out)) << mine.out.substr(0, 300);
    if (geteuid() == 0 && access("/usr/bin/setpriv", X_OK) == 0) {
        Result other = run({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                            "/usr/bin/python3", "-c", py, path});
        EXPECT_TRUE(other.exited(3)) << other.out << other.err;
        EXPECT_NE(other.out.find("refused 13"), std::string::npos) << other.out;
    }
}

// Another user who may write the socket's folder swaps the new socket for a
// link to a file the exporter's user can change (root's own, when root
// runs it), between the socket's making and the mode being set: the file
// keeps its mode (a chmod by name after the bind followed the link and
// gave the file the socket's mode), and the exporter refuses to serve.
TEST_F(HostileExport, ASocketSwappedForALinkLeavesTheLinksTargetAlone) {
    sockdir_ = dir_.sub("sock");
    ASSERT_EQ(mkdir(sockdir_.c_str(), 0700), 0);
    std::string secret = dir_.sub("secret");
    write_file(secret, "only mine\n");
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    std::string path = dir_.sub("metrics.sock");
    // The preload list splits at blanks: the library goes under a name
    // without any, whatever the checkout's path.
    TempDir shim_dir("grebe_swap");
    std::string shim = shim_dir.sub("bind_swap.so");
    Result cp = run({"/bin/cp", BIND_SWAP_PATH, shim});
    ASSERT_TRUE(cp.exited(0)) << cp.err;
    std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
    exporter_ = spawn({kTool, "export", "--socket-dir", sockdir_, "--listen", "unix:" + path, "--socket-mode", "0666"},
                      {{"LD_PRELOAD", shim},
                       {"GREBE_TEST_LINK_TO", secret},
                       {"ASAN_OPTIONS", asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0"}});
    std::string line = read_line(exporter_.out);
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    ASSERT_TRUE(S_ISLNK(st.st_mode)) << "the swap did not happen";
    ASSERT_EQ(stat(secret.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << std::oct << st.st_mode;
    EXPECT_EQ(line, "") << "served on a socket that is no longer at its name";
    EXPECT_EQ(read_file(secret), "only mine\n");
    unlink(shim.c_str());
    EXPECT_TRUE(shim_dir.remove());
}

// A library loaded from a folder whose name has a carriage return, a tab
// and an escape: the type's label value has none of them raw, so a reader
// that splits lines at a carriage return (Python reading the scrape as a
// text file) and promtool accept the whole scrape.
TEST_F(HostileExport, ControlCharactersInNamesKeepTheScrapeReadable) {
    std::string odd = dir_.sub("odd\rfolder\t\x1b[1m");
    ASSERT_EQ(mkdir(odd.c_str(), 0755), 0);
    std::string lib = odd + "/names_lib.so";
    Result cp = run({"/bin/cp", kLib, lib});
    ASSERT_TRUE(cp.exited(0)) << cp.err;
    start({}, lib);
    ASSERT_GT(port_, 0) << line_;
    std::string om = http(port_, "", "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                     "Accept: application/openmetrics-text;version=1.0.0\r\n\r\n");
    std::string body = body_of(om);
    ASSERT_NE(body.find("folder"), std::string::npos) << body;
    EXPECT_EQ(body.find('\r'), std::string::npos);
    EXPECT_EQ(body.find('\x1b'), std::string::npos);
    std::string file = dir_.sub("scrape.txt");
    write_file(file, body);
    const char *py =
        "import sys\n"
        "from prometheus_client.openmetrics.parser import text_fd_to_metric_families\n"
        "n = sum(len(f.samples) for f in text_fd_to_metric_families(open(sys.argv[1])))\n"
        "print('samples', n)\n";
    Result parsed = run({"/usr/bin/python3", "-c", py, file});
    EXPECT_TRUE(parsed.exited(0)) << parsed.out << parsed.err;
    EXPECT_NE(parsed.out.find("samples "), std::string::npos);
    Result check = run({"/bin/sh", "-c", "promtool check metrics < \"$0\"", file});
    EXPECT_TRUE(check.exited(0)) << check.out << check.err;
}

}  // namespace
