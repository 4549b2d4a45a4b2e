// What the whole-process tests of `grebe run` and `grebe stats` share:
// starting the tool and the programs, reading their output, temporary
// directories, a program kept running with its live socket, and raw
// connections to that socket.
#pragma once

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

#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "../../tools/shared/protocol.h"

#include "../common/harness.h"

namespace runtest {

const char kTool[] = GREBE_TOOL_PATH;
const char kTarget[] = GREBE_RUN_TARGET_PATH;
const char kStaticTarget[] = GREBE_RUN_STATIC_TARGET_PATH;
const char kLua[] = "/usr/bin/lua5.4";

using Result = harness::Result;
using Child = harness::Child;

// Environment changes for a child: name and value, or name and nullptr to
// remove it.
using EnvChanges = std::vector<std::pair<std::string, const char *>>;

inline harness::EnvChanges env_of(const EnvChanges &env) {
    harness::EnvChanges out;
    for (const auto &e : env)
        out.emplace_back(e.first, e.second ? std::optional<std::string>(e.second) : std::nullopt);
    return out;
}

inline Child spawn(const std::vector<std::string> &args, const EnvChanges &env = {},
            const char *cwd = nullptr, uid_t as_user = 0) {
    harness::Options o;
    o.args = args;
    o.env = env_of(env);
    if (cwd) o.cwd = cwd;
    o.as_user = as_user;
    return harness::spawn(o);
}

// Reads both pipes to their end, then waits for the child.
inline Result finish(Child c) { return harness::collect(c); }

inline Result run(const std::vector<std::string> &args, const std::string &input = "",
           const EnvChanges &env = {}, const char *cwd = nullptr) {
    Child c = spawn(args, env, cwd);
    return harness::collect(c, input);
}

using harness::read_line;

struct Row {
    bool found = false;
    unsigned cur_allocs = 0, max_allocs = 0, cur_bytes = 0, max_bytes = 0;
};

// The row of a statistics table whose name column contains `name`.
inline Row find_row(const std::string &text, const std::string &name) {
    Row r;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        // The length check keeps column 44, where the numbers start, inside the line. The name may
        // match anywhere as a substring, and the first matching line with four numbers wins.
        if (line.size() < 80 || line.find(name) == std::string::npos) continue;
        if (sscanf(line.c_str() + 44, "%u %u %u %u", &r.cur_allocs, &r.max_allocs,
                   &r.cur_bytes, &r.max_bytes) == 4) {
            r.found = true;
            return r;
        }
    }
    return r;
}

struct ObjectRow {
    bool found = false;
    unsigned sites = 0, live = 0;
    unsigned long long live_bytes = 0, allocs = 0;
};

// A row of the traceback backend's table of live blocks by object.
inline ObjectRow find_object(const std::string &text, const std::string &object) {
    ObjectRow r;
    // The two spaces and the newline make the object match as the whole last column, not as the
    // end of a longer name.
    std::string tail = "  " + object + "\n";
    size_t at = text.find(tail);
    if (at == std::string::npos) return r;
    // Steps back to the start of the row. In "a\n1 2 3 4 5  x\n" the tail for "x" is at 11 and the
    // previous newline at 1, so parsing starts at 2 and gives sites 1, live 2, live_bytes 3 and
    // allocs 4.
    size_t start = text.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    unsigned long long bytes;
    r.found = sscanf(text.c_str() + start, "%u %u %llu %llu %llu", &r.sites, &r.live,
                     &r.live_bytes, &r.allocs, &bytes) == 5;
    return r;
}

// A 64-bit interpreter counts as absent.
inline bool has_lua() {
    int fd = open(kLua, O_RDONLY);
    if (fd < 0) return false;
    unsigned char id[EI_NIDENT];
    bool ok = read(fd, id, sizeof id) == (ssize_t)sizeof id && id[EI_CLASS] == ELFCLASS32;
    close(fd);
    return ok;
}

class TempDir : public harness::ScratchDir {
  public:
    TempDir() : ScratchDir("grebe-run-test") {}
};

// Declare the TempDir before the Live, so that the program is killed before its directory is
// removed.
class Live {
  public:
    Live(const TempDir &tmp, const char *backend, unsigned blocks)
        : dir_(tmp.sub("s")) {
        child_ = spawn({kTool, "run", "--backend", backend, "--socket-dir", dir_, "--", kTarget,
                        "wait", std::to_string(blocks)});
        // Blocks until the program prints a line or closes its output; in the latter case ready()
        // stays false.
        ready_ = read_line(child_.out) == "ready\n";
        // Relies on the socket being named after the pid that spawn() returned: 4321 gives
        // 4321.sock.
        socket_ = dir_ + "/" + std::to_string(child_.pid) + ".sock";
    }
    ~Live() {
        // end() sets the pid to -1, which skips this; kill with -1 would signal every process it
        // may reach.
        if (child_.pid > 0) {
            kill(child_.pid, SIGKILL);
            finish(child_);
        }
    }
    bool ready() const { return ready_; }
    pid_t pid() const { return child_.pid; }
    const std::string &dir() const { return dir_; }
    const std::string &socket() const { return socket_; }
    bool alive() const { return kill(child_.pid, 0) == 0; }
    Result stats(std::vector<std::string> extra = {}) const {
        std::vector<std::string> args = {kTool, "stats", "--socket-dir", dir_};
        args.insert(args.end(), extra.begin(), extra.end());
        return run(args);
    }
    // Ends the program normally (end of its input) and returns its result.
    Result end() {
        Result r = finish(child_);
        child_.pid = -1;
        return r;
    }

  private:
    std::string dir_, socket_;
    Child child_;
    bool ready_ = false;
};

inline int connect_socket(const std::string &path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // The path must fit in sun_path, or it is cut short.
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline grebe_run_req stats_request(uint32_t libid = 0, int32_t detail = 1) {
    // The values are positional and must follow the field order of grebe_run_req.
    return grebe_run_req{GREBE_RUN_REQ_MAGIC, GREBE_RUN_PROTO_VERSION, GREBE_RUN_OP_STATS, 0,
                         libid, detail};
}

// Everything the helper sends on one connection, until it closes it.
inline std::string read_all(int fd) {
    std::string all;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
    return all;
}

}  // namespace runtest
