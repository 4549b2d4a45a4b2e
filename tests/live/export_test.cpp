// `grebe export`: a real Prometheus server on loopback scrapes it and its
// HTTP API gives the live bytes `grebe stats` shows for a running Lua
// program; programs that cannot be reached never fail a scrape; requests
// other than GET of the two paths, oversized or malformed ones are refused;
// a client that sends half a request holds nothing up.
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
#include <sys/wait.h>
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
const char kLua[] = "/usr/bin/lua5.4";

// Keeps 500 strings of about 100 bytes, says so, and waits for its input.
const char kLuaKeep[] =
    "cache = {} for i = 1, 500 do cache[i] = string.rep('x', 100) .. i end "
    "io.write('ready\\n') io.flush() io.read('a')";

std::string url_encode(const std::string &s) {
    std::string out;
    char buf[4];
    for (unsigned char c : s) {
        if (isalnum(c) || c == '_' || c == '-' || c == '.') {
            out += (char)c;
        } else {
            snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

// The body of an HTTP answer.
std::string body_of(const std::string &answer) {
    size_t at = answer.find("\r\n\r\n");
    return at == std::string::npos ? "" : answer.substr(at + 4);
}

// `grebe export` on a free port of 127.0.0.1, with its own socket dir.
struct Exporter {
    Child child;
    int port = 0;
    Exporter(const std::string &sockdir, const std::vector<std::string> &more = {}) {
        std::vector<std::string> args = {kTool, "export", "--listen", "127.0.0.1:0", "--socket-dir", sockdir};
        args.insert(args.end(), more.begin(), more.end());
        child = spawn(args);
        std::string line = read_line(child.out);
        sscanf(line.c_str(), "grebe export: serving http://127.0.0.1:%d/", &port);
    }
    Result stop() {
        kill(child.pid, SIGTERM);
        Result r = finish(child);
        child.pid = -1;
        return r;
    }
    ~Exporter() { kill_child(child); }
};

std::string private_dir(const TempDir &dir) {
    std::string d = dir.sub("sock");
    if (mkdir(d.c_str(), 0700) != 0) abort();
    return d;
}

// The CURR bytes of the table row whose name contains `name`.
long long row_bytes(const std::string &table, const std::string &name) {
    for (const std::string &line : lines_of(table)) {
        unsigned a, b, cur, max;
        if (line.size() >= 80 && line.find(name) != std::string::npos &&
            sscanf(line.c_str() + 44, "%u %u %u %u", &a, &b, &cur, &max) == 4)
            return cur;
    }
    return -1;
}

TEST(Export, PrometheusScrapesTheLiveBytesGrebeStatsShows) {
    TempDir dir("grebe-export-test");
    std::string sockdir = private_dir(dir);
    Child lua = spawn({kTool, "run", "--report", "none", "--socket-dir", sockdir, "--", kLua, "-e", kLuaKeep});
    ASSERT_EQ(read_line(lua.out), "ready\n");
    Exporter exp(sockdir);
    ASSERT_GT(exp.port, 0);

    int prom_port = free_port();
    std::string config = dir.sub("prometheus.yml");
    write_file(config, "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                       "scrape_configs:\n  - job_name: grebe\n    static_configs:\n"
                       "      - targets: ['127.0.0.1:" + std::to_string(exp.port) + "']\n");
    Child prom = spawn({"prometheus", "--config.file=" + config, "--storage.tsdb.path=" + dir.sub("data"),
                        "--web.listen-address=127.0.0.1:" + std::to_string(prom_port)});

    std::string query = "grebe_live_bytes{pid=\"" + std::to_string(lua.pid) +
                        "\",type=\"[r-xp]/usr/bin/lua5.4\",program=\"lua5.4\"}";
    std::string path = "/api/v1/query?query=" + url_encode(query);
    std::string value, last;
    // Bounded: Prometheus starts, scrapes every second, and answers.
    for (int i = 0; i < 600 && value.empty(); i++) {
        last = body_of(http(prom_port, path));
        size_t at = last.find("\"value\":[");
        if (at != std::string::npos) {
            size_t q = last.find('"', last.find(',', at) + 1);
            value = last.substr(q + 1, last.find('"', q + 1) - q - 1);
        } else {
            usleep(100 * 1000);
        }
    }
    ASSERT_FALSE(value.empty()) << "Prometheus never had the series: " << last;

    Result stats = run({kTool, "stats", "--socket-dir", sockdir, std::to_string(lua.pid)});
    ASSERT_TRUE(stats.exited(0)) << stats.err;
    long long shown = row_bytes(stats.out, "[r-xp]/usr/bin/lua5.4");
    EXPECT_GT(shown, 500 * 100);
    EXPECT_EQ(value, std::to_string(shown));

    // The scrape itself is healthy.
    std::string up = body_of(http(prom_port, "/api/v1/query?query=" + url_encode("up{job=\"grebe\"}")));
    EXPECT_NE(up.find("\"1\"]"), std::string::npos) << up;

    kill(prom.pid, SIGTERM);
    finish(prom);
    Result e = exp.stop();
    EXPECT_TRUE(e.exited(0)) << e.err;
    Result l = finish(lua);
    EXPECT_TRUE(l.exited(0)) << l.err;
}

class ExportServer : public ::testing::Test {
  protected:
    void SetUp() override {
        sockdir_ = private_dir(dir_);
        program_ = spawn({kTool, "run", "--report", "none", "--socket-dir", sockdir_, "--", kTarget, kLib});
        ASSERT_EQ(read_line(program_.out), "ready\n");
        // A socket whose program is gone, and one that accepts but never
        // answers (a stopped program).
        make_socket("1999999991.sock", false);
        hung_ = make_socket("1999999992.sock", true);
        exp_ = new Exporter(sockdir_, {"--timeout", "2"});
        ASSERT_GT(exp_->port, 0);
    }
    void TearDown() override {
        delete exp_;
        if (hung_ >= 0) close(hung_);
        finish(program_);
    }
    int make_socket(const std::string &name, bool listening) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s/%s", sockdir_.c_str(), name.c_str());
        if (bind(fd, (struct sockaddr *)&a, sizeof a) != 0) abort();
        if (listening) {
            listen(fd, 4);
            return fd;
        }
        close(fd);
        return -1;
    }
    TempDir dir_{"grebe-export-test"};
    std::string sockdir_;
    Child program_;
    int hung_ = -1;
    Exporter *exp_ = nullptr;
};

TEST_F(ExportServer, UnreachableProgramsNeverFailTheScrape) {
    std::string answer = http(exp_->port, "/metrics");
    ASSERT_EQ(answer.compare(0, 15, "HTTP/1.1 200 OK"), 0) << answer;
    EXPECT_NE(answer.find("Content-Type: text/plain; version=0.0.4; charset=utf-8"), std::string::npos);
    std::string body = body_of(answer);
    EXPECT_NE(body.find("grebe_live_bytes{pid=\"" + std::to_string(program_.pid) + "\",program=\"names_target\""),
              std::string::npos) << body;
    EXPECT_NE(body.find("grebe_export_programs{state=\"reachable\"} 1\n"), std::string::npos);
    EXPECT_NE(body.find("grebe_export_programs{state=\"unreachable\"} 2\n"), std::string::npos);
    EXPECT_EQ(body.substr(body.size() - 6), "# EOF\n");
    write_file(dir_.sub("m.txt"), body);
    Result check = run({"/bin/sh", "-c", "promtool check metrics < \"$0\"", dir_.sub("m.txt")});
    EXPECT_TRUE(check.exited(0)) << check.out << check.err;

    std::string om = http(exp_->port, "", "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                          "Accept: application/openmetrics-text;version=1.0.0\r\n\r\n");
    EXPECT_NE(om.find("Content-Type: application/openmetrics-text; version=1.0.0; charset=utf-8"),
              std::string::npos) << om;
}

// Programs that do not answer (stopped ones) and come before the others:
// they are asked side by side, so they cost the scrape one wait in all
// (before, they were asked one after the other, and the first one's wait
// used up the scrape's time, leaving out every program after it).
TEST_F(ExportServer, ProgramsThatDoNotAnswerLeaveOutNoOther) {
    std::vector<int> hung;
    for (const char *name : {"2.sock", "3.sock", "4.sock"}) hung.push_back(make_socket(name, true));
    std::string body = body_of(http(exp_->port, "/metrics"));
    for (int fd : hung) close(fd);
    EXPECT_NE(body.find("grebe_process_live_bytes{pid=\"" + std::to_string(program_.pid) + "\""),
              std::string::npos) << body;
    EXPECT_NE(body.find("grebe_export_programs{state=\"reachable\"} 1\n"), std::string::npos) << body;
    EXPECT_NE(body.find("grebe_export_programs{state=\"unreachable\"} 5\n"), std::string::npos) << body;
}

TEST_F(ExportServer, RefusesWhatItDoesNotServe) {
    std::string big(20000, 'a');
    struct Case {
        const char *what;
        std::string request;
        const char *status;
    } cases[] = {
        {"index", "GET / HTTP/1.0\r\n\r\n", "200"},
        {"head", "HEAD /metrics HTTP/1.0\r\n\r\n", "200"},
        {"post", "POST /metrics HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc", "405"},
        {"put", "PUT / HTTP/1.0\r\n\r\n", "405"},
        {"delete", "DELETE /metrics HTTP/1.0\r\n\r\n", "405"},
        {"other path", "GET /metrics/x HTTP/1.0\r\n\r\n", "404"},
        {"file", "GET /../../etc/passwd HTTP/1.0\r\n\r\n", "404"},
        {"body", "GET /metrics HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc", "413"},
        {"chunked body", "GET /metrics HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n0\r\n\r\n", "413"},
        {"empty body", "GET /metrics HTTP/1.0\r\nContent-Length: 0\r\n\r\n", "200"},
        {"empty body, HTTP/1.1", "GET /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", "200"},
        {"huge header", "GET /metrics HTTP/1.0\r\nX-Big: " + big + "\r\n\r\n", "431"},
        {"garbage", "GARBAGE\r\n\r\n", "(none)"}, // closed without an answer
        {"no host", "GET /metrics HTTP/1.1\r\nConnection: close\r\n\r\n", "400"},
    };
    for (const Case &c : cases) {
        std::string answer = http(exp_->port, "", c.request);
        EXPECT_EQ(answer.size() >= 12 ? answer.substr(9, 3) : "(none)", c.status) << c.what << ": " << answer.substr(0, 200);
    }
    std::string index = body_of(http(exp_->port, "/"));
    EXPECT_NE(index.find("href=\"/metrics\""), std::string::npos);
}

// Requests sent one after the other on one connection without waiting
// (pipelined), as HTTP/1.1 clients may, and a connection kept open between
// scrapes: every request gets its answer, in order (before, the first
// answer closed the connection and the rest were dropped unanswered).
TEST_F(ExportServer, PipelinedRequestsAreAllAnswered) {
    std::string answer = http(exp_->port, "",
                              "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"
                              "HEAD /metrics HTTP/1.1\r\nHost: x\r\n\r\n"
                              "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"
                              "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    size_t answers = 0;
    for (size_t at = 0; (at = answer.find("HTTP/1.1 200 OK\r\n", at)) != std::string::npos; at++) answers++;
    EXPECT_EQ(answers, 4u) << answer;
    EXPECT_EQ(answer.find("Connection: close"), answer.rfind("Connection: close")) << answer;
    EXPECT_NE(answer.find("grebe_export_programs{state=\"reachable\"} 1\n"), std::string::npos);
    EXPECT_NE(answer.find("href=\"/metrics\""), std::string::npos) << answer;
}

TEST_F(ExportServer, AClientThatSendsHalfARequestHoldsNothingUp) {
    std::vector<int> slow;
    for (int i = 0; i < 8; i++) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(exp_->port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, (struct sockaddr *)&a, sizeof a), 0);
        ASSERT_EQ(send(fd, "GET /metr", 9, 0), 9);
        slow.push_back(fd);
    }
    std::string answer = http(exp_->port, "/metrics");
    EXPECT_EQ(answer.compare(0, 15, "HTTP/1.1 200 OK"), 0) << answer;
    for (int fd : slow) close(fd);
}

// Clients that send a header line now and then, from enough loopback
// addresses to take every connection the server has: each is dropped when
// it has not sent a whole request in time, and a scraper gets its answer
// (before, the trickle kept them all and the scraper waited for ever).
TEST_F(ExportServer, ClientsThatTrickleTheirHeadersAreDropped) {
    std::vector<int> slow;
    for (int i = 0; i < 80; i++) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in from = {}, to = {};
        from.sin_family = to.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + static_cast<uint32_t>(i / 16));
        to.sin_port = htons(static_cast<uint16_t>(exp_->port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(fd, (struct sockaddr *)&from, sizeof from), 0);
        ASSERT_EQ(connect(fd, (struct sockaddr *)&to, sizeof to), 0);
        send(fd, "GET /metrics HTTP/1.1\r\n", 23, MSG_NOSIGNAL);
        slow.push_back(fd);
    }
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        for (int round = 0; round < 600 && !done; round++) {
            for (int fd : slow) send(fd, "X-A: b\r\n", 8, MSG_NOSIGNAL);
            usleep(200 * 1000);
        }
    });
    std::string answer;
    for (int i = 0; i < 4 && answer.empty(); i++) answer = http(exp_->port, "/metrics");
    done = true;
    trickle.join();
    for (int fd : slow) close(fd);
    EXPECT_EQ(answer.compare(0, 15, "HTTP/1.1 200 OK"), 0) << answer;
}

TEST(Export, UsageAndAddresses) {
    TempDir dir;
    std::string sockdir = private_dir(dir);
    for (const char *bad : {"127.0.0.1", "localhost:80", "127.0.0.1:99999", "[::1]9100", "1.2.3.4:-1"}) {
        Result r = run({kTool, "export", "--listen", bad});
        EXPECT_TRUE(r.exited(2)) << bad;
        EXPECT_NE(r.err.find("--listen needs ADDR:PORT"), std::string::npos) << bad;
    }
    Result extra = run({kTool, "export", "extra"});
    EXPECT_TRUE(extra.exited(2));
    Result timeout = run({kTool, "export", "--timeout", "0"});
    EXPECT_TRUE(timeout.exited(2));
    Result help = run({kTool, "export", "--help"});
    EXPECT_TRUE(help.exited(0));
    for (const char *opt : {"--listen", "--socket-dir", "--timeout", "--help"})
        EXPECT_NE(help.out.find(opt), std::string::npos) << opt;
    // A port already taken.
    Exporter first(sockdir);
    ASSERT_GT(first.port, 0);
    Result taken = run({kTool, "export", "--listen", "127.0.0.1:" + std::to_string(first.port),
                        "--socket-dir", sockdir});
    EXPECT_TRUE(taken.exited(1)) << taken.err;
    EXPECT_NE(taken.err.find("cannot listen"), std::string::npos);
    // IPv6 loopback, where the machine has it.
    Child six = spawn({kTool, "export", "--listen", "[::1]:0", "--socket-dir", sockdir});
    std::string line = read_line(six.out);
    kill(six.pid, SIGTERM);
    Result r6 = finish(six);
    if (!line.empty()) {
        EXPECT_EQ(line.compare(0, 35, "grebe export: serving http://[::1]:"), 0) << line;
        EXPECT_TRUE(r6.exited(0));
    }
}

}  // namespace
