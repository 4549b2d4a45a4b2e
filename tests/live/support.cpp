/*
 * Helpers for tests that drive whole programs: they start children through the harness, prepare
 * input files and talk to servers over loopback. Calling spawn and finish separately, instead of
 * run, leaves room to signal the child or read from it in between. write_file and free_port abort
 * the process on the failures they check, while http returns an empty string if it cannot connect
 * or send.
 */
#include "support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace live {

Child spawn(const std::vector<std::string> &args, const Env &env) {
    harness::Options o;
    o.args = args;
    o.search_path = true;
    for (const auto &e : env) o.env.emplace_back(e.first, e.second);
    return harness::spawn(o);
}

Result finish(Child c) { return harness::collect(c); }

Result run(const std::vector<std::string> &args, const Env &env) { return finish(spawn(args, env)); }

void kill_child(Child &c) { harness::kill_and_collect(c); }

void write_file(const std::string &path, const std::string &text) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // A short write counts as a failure too, so no test goes on with a truncated file.
    if (fd < 0 || write(fd, text.data(), text.size()) != (ssize_t)text.size()) abort();
    close(fd);
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        // A last line without a line end still counts: "a\nb" and "a\nb\n" both give "a" and "b".
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

std::string hex(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Unsigned, so that byte 0xe9 gives the indexes 14 and 9 ("e9") and not a negative one.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port is still zero here, so the kernel picks a free one and getsockname reads it back.
    if (bind(fd, (struct sockaddr *)&a, sizeof a) != 0 ||
        getsockname(fd, (struct sockaddr *)&a, &len) != 0)
        abort();
    close(fd);
    return ntohs(a.sin_port);
}

std::string http(int port, const std::string &path, const std::string &raw) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Twenty seconds for each blocking call, not for the whole exchange.
    struct timeval tv = {20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (connect(fd, (struct sockaddr *)&a, sizeof a) != 0) {
        close(fd);
        return "";
    }
    std::string req = raw.empty() ? "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n" : raw;
    // MSG_NOSIGNAL turns a connection closed by the peer into an error return instead of a fatal
    // SIGPIPE.
    if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != (ssize_t)req.size()) {
        close(fd);
        return "";
    }
    std::string answer;
    char buf[8192];
    // Reading stops when the peer closes, or on an error or timeout, and what came before is still
    // returned.
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
    close(fd);
    return answer;
}

}  // namespace live
