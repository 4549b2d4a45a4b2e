/*
 * Starts programs with all three standard streams on pipes, collects what they print and how they
 * end, and provides the scratch directories, file helpers and loopback requests around them. A
 * child goes from spawn() through any number of read_line() calls to finish(), which takes what is
 * left of the output and reaps it. Failures while setting up pipes, directories or files abort the
 * test process, while a failed request or an unreadable file gives an empty string.
 */
#include "support.h"

#include "../common/capture.h"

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

bool Result::exited(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

Child spawn(const std::vector<std::string> &args, const Env &env) {
    int in[2], out[2], err[2];
    // Close-on-exec keeps the parent's pipe ends out of the new program, which would otherwise
    // hold its own input open and never see its end. The copies dup2() makes on 0 to 2 do not
    // carry the flag.
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) abort();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (const auto &e : env) setenv(e.first.c_str(), e.second.c_str(), 1);
        std::vector<char *> argv;
        for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // Reached only when exec failed; _exit() skips the exit handlers and stdio buffers copied
        // from the parent.
        _exit(120);
    }
    // While the parent held a write end, reading the child's output would never come to an end.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    return Child{pid, in[1], out[0], err[0]};
}

Result finish(Child c) {
    Result r;
    if (c.in >= 0) close(c.in);
    // Read before waiting: a child blocked on a full pipe would never exit.
    read_both_to_end(c.out, c.err, &r.out, &r.err);
    waitpid(c.pid, &r.status, 0);
    return r;
}

Result run(const std::vector<std::string> &args, const Env &env) { return finish(spawn(args, env)); }

std::string read_line(int fd) {
    std::string line;
    char ch;
    // One byte at a time, so that nothing after the line end is taken from later readers. At end
    // of file the partial line, or "", is returned.
    while (read(fd, &ch, 1) == 1) {
        line += ch;
        if (ch == '\n') break;
    }
    return line;
}

void kill_child(Child &c) {
    if (c.pid <= 0) return;
    kill(c.pid, SIGKILL);
    finish(c);
    // Makes a second call do nothing.
    c.pid = -1;
}

static void remove_tree(const std::string &dir) {
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d)) {
            if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
            std::string p = dir + "/" + e->d_name;
            struct stat st;
            // lstat() does not follow links, so a link to a directory is unlinked and its target
            // stays untouched.
            if (lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                remove_tree(p);
            else
                unlink(p.c_str());
        }
        closedir(d);
    }
    rmdir(dir.c_str());
}

TempDir::TempDir(const char *tag) {
    std::string tmpl = std::string("/tmp/") + tag + "-XXXXXX";
    // mkdtemp() writes the chosen name over the X's, so it needs a writable, terminated copy.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) abort();
    path_ = buf.data();
}

TempDir::~TempDir() { remove_tree(path_); }

std::string read_file(const std::string &path) {
    std::string s;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return s;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    close(fd);
    return s;
}

void write_file(const std::string &path, const std::string &text) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, text.data(), text.size()) != (ssize_t)text.size()) abort();
    close(fd);
}

// A final line end adds no empty line, but empty lines between others are kept: "a\n\nb\n" gives
// "a", "", "b".
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

std::string hex(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Unsigned, since a negative char would index outside the digits.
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
    // Port 0 lets the kernel choose; getsockname() then tells which one it took.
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
    // Limits each blocking send or receive to 20 seconds, so a silent server cannot hang the test.
    struct timeval tv = {20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (connect(fd, (struct sockaddr *)&a, sizeof a) != 0) {
        close(fd);
        return "";
    }
    std::string req = raw.empty() ? "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n" : raw;
    if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != (ssize_t)req.size()) {
        close(fd);
        return "";
    }
    std::string answer;
    char buf[8192];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
    close(fd);
    return answer;
}

}  // namespace live
