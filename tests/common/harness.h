// What the whole-process tests share: starting a program with its
// arguments, environment, standard input and working directory, collecting
// how it ended and what it wrote on standard output and error, within a
// time limit; and a scratch directory that removes itself.
//
// The program runs in a process group of its own, which ends with it
// (what it left running there is killed once it is collected).  Both
// output pipes are read while its input is written, so that none of them
// fills while another is served.  When the time limit passes, the whole group is
// killed, the test fails with a message naming the program, and the
// result says so (timed_out); the limit is a guard against a hung test,
// never a measure: keep it generous.
//
//   run(options, input)       start, feed, collect: the usual case
//   spawn(options) ... collect(child, input)
//                             a program the test talks to meanwhile (its
//                             pipes are the child's in, out, err)
//   run_function(options, f)  f() in a fresh child of the test
//   ScratchDir                a folder under /tmp, removed at scope end
#pragma once

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

extern char **environ;

namespace harness {

// Changes to the test's own environment for a child: a name and its value,
// or a name and nullopt to remove it.  A name ending in '*' removes every
// variable that starts with what precedes the star.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Seconds a program may run before its group is killed.
constexpr int kDefaultTimeout = 100;

// How a child ends when it could not become the program (a message on its
// standard error says why): above what the programs under test use.
constexpr int kExecFailed = 120;  // the program could not be started
constexpr int kCwdFailed = 121;   // the working directory could not be entered
constexpr int kUserFailed = 122;  // the user could not be changed

struct Options {
    std::vector<std::string> args;  // argv, argv[0] first
    std::string program;            // the file run; args[0] when empty
    EnvChanges env;
    bool clear_env = false;     // start from an empty environment, not the test's
    bool search_path = false;   // look the program up in PATH as a shell does
    std::string cwd;            // working directory; the test's when empty
    uid_t as_user = 0;          // run as this user and group id (needs root) when not 0
    bool no_new_privs = false;  // no set-user-ID or file capability takes effect in the child
    bool merge_stderr = false;  // standard error goes where standard output goes
    // The program starts with the signals tests send at their defaults and
    // none blocked, whatever the test runner left ignored or blocked.
    bool default_signals = true;
    int timeout = kDefaultTimeout;  // seconds, counted from collect()
};

struct Result {
    int status = -1;  // as waitpid reports it
    bool timed_out = false;
    long max_rss_kb = 0;  // the largest resident size the program reached
    std::string out, err;
    bool exited(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
    bool exited_ok() const { return exited(0); }
    // The exit status, or -1 when the program did not exit.
    int exit_code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
    // The signal that ended the program, or 0.
    int signal() const { return WIFSIGNALED(status) ? WTERMSIG(status) : 0; }
    bool killed_by(int sig) const { return WIFSIGNALED(status) && WTERMSIG(status) == sig; }
};

// A started program: pipes to its standard input, output and error (the
// test may read or write them itself; -1 once closed).
struct Child {
    pid_t pid = -1;
    int in = -1, out = -1, err = -1;
    int timeout = kDefaultTimeout;
    std::string what;  // the command line, for failure messages
};

inline std::string command_line(const std::vector<std::string> &args) {
    std::string s;
    for (const std::string &a : args) s += (s.empty() ? "" : " ") + ("'" + a + "'");
    return s;
}

inline bool env_dropped(const std::string &entry, const EnvChanges &env) {
    std::string name = entry.substr(0, entry.find('='));
    for (const auto &c : env) {
        const std::string &n = c.first;
        if (!n.empty() && n.back() == '*') {
            if (c.second) continue;
            if (name.compare(0, n.size() - 1, n, 0, n.size() - 1) == 0) return true;
        } else if (n == name) {
            return true;
        }
    }
    return false;
}

// The environment a child gets: everything is built before fork, so that
// the child only calls async-signal-safe functions.
inline std::vector<std::string> child_env(const Options &o) {
    std::vector<std::string> out;
    if (!o.clear_env)
        for (char **e = environ; *e; ++e)
            if (!env_dropped(*e, o.env)) out.push_back(*e);
    for (const auto &c : o.env)
        if (c.second && (c.first.empty() || c.first.back() != '*')) {
            std::string entry = c.first + "=" + *c.second;
            bool replaced = false;
            for (std::string &e : out)
                if (e.compare(0, c.first.size() + 1, c.first + "=") == 0) e = entry, replaced = true;
            if (!replaced) out.push_back(entry);
        }
    return out;
}

inline void child_fail(const char *msg, int code) {
    ssize_t ignored = write(2, msg, strlen(msg));
    (void)ignored;
    _exit(code);
}

// The test's ends of the pipes of the children it started.  They are
// close-on-exec, which is enough for a program; a function child, which
// runs on without exec, closes them itself, so that it cannot keep another
// child from the end of its input.  A descriptor is known by its file, so
// that one the test closed and opened again for something else stays.
struct PipeEnd {
    int fd;
    dev_t dev;
    ino_t ino;
};

inline bool same_file(const PipeEnd &e) {
    struct stat st;
    return fstat(e.fd, &st) == 0 && st.st_dev == e.dev && st.st_ino == e.ino;
}

inline pthread_mutex_t pipe_ends_lock = PTHREAD_MUTEX_INITIALIZER;
inline std::vector<PipeEnd> pipe_ends;

// The ends still open, taken before fork (the child allocates nothing).
inline std::vector<PipeEnd> open_pipe_ends() {
    pthread_mutex_lock(&pipe_ends_lock);
    std::vector<PipeEnd> kept;
    for (const PipeEnd &e : pipe_ends)
        if (same_file(e)) kept.push_back(e);
    pipe_ends = kept;
    pthread_mutex_unlock(&pipe_ends_lock);
    return kept;
}

inline void add_pipe_ends(std::initializer_list<int> fds) {
    pthread_mutex_lock(&pipe_ends_lock);
    for (int fd : fds) {
        struct stat st;
        if (fstat(fd, &st) == 0) pipe_ends.push_back(PipeEnd{fd, st.st_dev, st.st_ino});
    }
    pthread_mutex_unlock(&pipe_ends_lock);
}

// Puts `fd` on `target`; already there, it loses its close-on-exec flag.
inline void put_on(int fd, int target) {
    if (fd == target)
        fcntl(fd, F_SETFD, 0);
    else
        dup2(fd, target);
}

// Starts a child with its standard streams on pipes, in a process group
// of its own, as `o` asks; the child then calls `body`, which must not
// return.
template <typename Body>
inline Child start(const Options &o, const std::string &what, std::string cwd_failed, const Body &body) {
    Child c;
    c.timeout = o.timeout;
    c.what = what;
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) {
        ADD_FAILURE() << "harness: pipe: " << strerror(errno);
        return c;
    }
    std::vector<PipeEnd> others = open_pipe_ends();
    // Nothing the test has buffered may come out a second time from the
    // child.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        put_on(in[0], 0);
        put_on(out[1], 1);
        put_on(o.merge_stderr ? out[1] : err[1], 2);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
            if (fd > 2) close(fd);
        for (const PipeEnd &e : others)
            if (e.fd > 2 && same_file(e)) close(e.fd);
        if (!o.cwd.empty() && chdir(o.cwd.c_str()) != 0) child_fail(cwd_failed.c_str(), kCwdFailed);
        if (o.as_user && (setgroups(0, nullptr) || setgid(o.as_user) || setuid(o.as_user)))
            child_fail("harness: cannot change user\n", kUserFailed);
        if (o.no_new_privs && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
            child_fail("harness: cannot give up new privileges\n", kUserFailed);
        if (o.default_signals) {
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE}) signal(sig, SIG_DFL);
        }
        body();
        _exit(kExecFailed);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (pid < 0) {
        ADD_FAILURE() << "harness: fork: " << strerror(errno);
        close(in[1]), close(out[0]), close(err[0]);
        return c;
    }
    // Also from this side, so that a kill of the group right after the
    // start cannot miss it.
    setpgid(pid, pid);
    add_pipe_ends({in[1], out[0], err[0]});
    c.pid = pid;
    c.in = in[1];
    c.out = out[0];
    c.err = err[0];
    return c;
}

// Starts the program; it runs until collect() (or the test) ends it.
inline Child spawn(const Options &o) {
    if (o.args.empty()) {
        ADD_FAILURE() << "harness: no program to run";
        return Child{};
    }
    std::string program = o.program.empty() ? o.args[0] : o.program;
    std::vector<std::string> env = child_env(o);
    std::vector<char *> argv, envp;
    for (const std::string &a : o.args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    for (std::string &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exec_failed = "harness: cannot run " + program + "\n";
    return start(o, command_line(o.args), "harness: cannot enter " + o.cwd + "\n", [&] {
        if (o.search_path)
            execvpe(program.c_str(), argv.data(), envp.data());
        else
            execve(program.c_str(), argv.data(), envp.data());
        child_fail(exec_failed.c_str(), kExecFailed);
    });
}

// Runs `body` in a child of the test (a fresh process that shares the
// test's code and memory as they were), which exits with what it returns.
// The environment changes are made in the child before `body` runs; the
// arguments only name the case in failure messages.
inline Child spawn_function(const Options &o, const std::function<int()> &body) {
    // The same environment as a program's, made before fork.
    std::vector<std::string> env = child_env(o);
    std::vector<char *> envp;
    for (std::string &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    return start(o, o.args.empty() ? std::string("child") : command_line(o.args),
                 "harness: cannot enter " + o.cwd + "\n", [&] {
                     environ = envp.data();
                     int rc = body();
                     fflush(stdout);
                     fflush(stderr);
                     _exit(rc);
                 });
}

inline Child spawn(const std::vector<std::string> &args, const EnvChanges &env = {}) {
    Options o;
    o.args = args;
    o.env = env;
    return spawn(o);
}

inline long long now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Writes `input` to the child's standard input (then closes it) while
// reading its output and error to their ends, then waits for it; all
// within the child's time limit, counted from now.
inline Result collect(Child &c, const std::string &input = "") {
    Result r;
    if (c.pid <= 0) return r;
    long long deadline = now_ms() + c.timeout * 1000LL;
    size_t written = 0;
    // Writing to a program that stopped reading must fail, not kill the
    // test: SIGPIPE is blocked in this thread alone while it writes, and a
    // pending one taken away before it is unblocked.
    sigset_t pipe_only, old_mask;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask);
    bool pipe_was_blocked = sigismember(&old_mask, SIGPIPE);
    bool broke_pipe = false;
    if (c.in >= 0 && input.empty()) close(c.in), c.in = -1;
    if (c.in >= 0) fcntl(c.in, F_SETFL, fcntl(c.in, F_GETFL) | O_NONBLOCK);

    auto kill_group = [&](void) {
        if (!r.timed_out) {
            r.timed_out = true;
            siginfo_t info = {};
            bool ended = waitid(P_PID, static_cast<id_t>(c.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                         info.si_pid == c.pid;
            if (ended)
                ADD_FAILURE() << "harness: " << c.what << " has ended, but after " << c.timeout
                              << " s its output is still held open by another process; its process group was killed";
            else
                ADD_FAILURE() << "harness: " << c.what << " still running after " << c.timeout
                              << " s; its process group was killed";
        }
        kill(-c.pid, SIGKILL);
        kill(c.pid, SIGKILL);
        // What is left to read comes at once, or from a process that
        // left the group: give it a few seconds more.
        deadline = now_ms() + 5000;
    };

    std::string *sink[3] = {nullptr, &r.out, &r.err};
    while (c.in >= 0 || c.out >= 0 || c.err >= 0) {
        struct pollfd p[3] = {{c.in, POLLOUT, 0}, {c.out, POLLIN, 0}, {c.err, POLLIN, 0}};
        long long left = deadline - now_ms();
        if (left <= 0) {
            if (r.timed_out) break;
            kill_group();
            continue;
        }
        int n = poll(p, 3, static_cast<int>(left));
        if (n < 0 && errno != EINTR) break;
        if (n <= 0) continue;
        if (p[0].revents) {
            ssize_t w = write(c.in, input.data() + written, input.size() - written);
            if (w > 0) written += static_cast<size_t>(w);
            if (w < 0 && errno == EPIPE) broke_pipe = true;
            if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size())
                close(c.in), c.in = -1;
        }
        for (int i = 1; i < 3; ++i) {
            if (!p[i].revents) continue;
            int &fd = i == 1 ? c.out : c.err;
            char buf[8192];
            ssize_t got = read(fd, buf, sizeof buf);
            if (got > 0)
                sink[i]->append(buf, static_cast<size_t>(got));
            else if (got == 0 || (errno != EINTR && errno != EAGAIN))
                close(fd), fd = -1;
        }
    }
    if (broke_pipe && !pipe_was_blocked) {
        struct timespec zero = {0, 0};
        while (sigtimedwait(&pipe_only, nullptr, &zero) == SIGPIPE) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    for (int *fd : {&c.in, &c.out, &c.err})
        if (*fd >= 0) close(*fd), *fd = -1;

    // The pipes are closed; the program may still run.
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, c.pid, 0));
    while (pidfd >= 0) {
        long long left = deadline - now_ms();
        struct pollfd p = {pidfd, POLLIN, 0};
        if (left > 0 && poll(&p, 1, static_cast<int>(left)) < 0 && errno == EINTR) continue;
        if (left <= 0 || !p.revents) {
            if (r.timed_out) break;
            kill_group();
            continue;
        }
        break;
    }
    if (pidfd >= 0) close(pidfd);
    // What the program left in its group ends with it; the group's number
    // cannot be taken again while the program is not reaped.
    siginfo_t info = {};
    while (waitid(P_PID, static_cast<id_t>(c.pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    if (info.si_pid == c.pid) kill(-c.pid, SIGKILL);
    struct rusage ru = {};
    while (wait4(c.pid, &r.status, 0, &ru) < 0 && errno == EINTR) {
    }
    r.max_rss_kb = ru.ru_maxrss;
    c.pid = -1;
    return r;
}

inline Result run(const Options &o, const std::string &input = "") {
    Child c = spawn(o);
    return collect(c, input);
}

inline Result run(const std::vector<std::string> &args, const EnvChanges &env = {},
                  const std::string &input = "") {
    Options o;
    o.args = args;
    o.env = env;
    return run(o, input);
}

inline Result run_function(const Options &o, const std::function<int()> &body) {
    Child c = spawn_function(o, body);
    return collect(c);
}

// Kills a child that has not ended (SIGKILL to it alone, as a crash would
// end it) and reaps it, its output read to the end.
inline Result kill_and_collect(Child &c) {
    if (c.pid <= 0) return Result{};
    kill(c.pid, SIGKILL);
    return collect(c);
}

// Reads from `fd` up to and including the next line end, within
// `timeout` seconds: a test that waits for a line the program never
// writes fails, saying so, instead of hanging (its pipes are read before
// collect(), whose time limit does not cover them yet).
inline std::string read_line(int fd, int timeout = kDefaultTimeout) {
    std::string line;
    long long deadline = now_ms() + timeout * 1000LL;
    for (;;) {
        long long left = deadline - now_ms();
        struct pollfd p = {fd, POLLIN, 0};
        int n = left > 0 ? poll(&p, 1, static_cast<int>(left)) : 0;
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) {
            ADD_FAILURE() << "harness: no whole line on descriptor " << fd << " within " << timeout << " s"
                          << (line.empty() ? std::string() : "; what came: " + line);
            break;
        }
        char ch;
        ssize_t got = n < 0 ? -1 : read(fd, &ch, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got != 1) break;
        line += ch;
        if (ch == '\n') break;
    }
    return line;
}

// The whole content of a file, or "" when it cannot be opened.
inline std::string read_file(const std::string &path) {
    std::string s;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return s;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    close(fd);
    return s;
}

// Removes a directory tree without following links; directories a test
// left without permissions are opened up first.
inline void remove_tree(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
    if (!S_ISDIR(st.st_mode)) {
        unlink(path.c_str());
        return;
    }
    if ((st.st_mode & 0700) != 0700) chmod(path.c_str(), st.st_mode | 0700);
    if (DIR *d = opendir(path.c_str())) {
        while (struct dirent *e = readdir(d)) {
            if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
            remove_tree(path + "/" + e->d_name);
        }
        closedir(d);
    }
    rmdir(path.c_str());
}

// A fresh directory under /tmp, removed with all it holds at the end of
// its scope.
class ScratchDir {
  public:
    explicit ScratchDir(const std::string &tag = "grebe-test") {
        std::string tmpl = "/tmp/" + tag + "-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data())) {
            ADD_FAILURE() << "harness: cannot make a directory " << tmpl << ": " << strerror(errno);
            return;
        }
        path_ = buf.data();
    }
    ~ScratchDir() { remove(); }
    // Removes the directory now; whether nothing of it is left.
    bool remove() {
        if (path_.empty()) return true;
        remove_tree(path_);
        struct stat st;
        bool gone = lstat(path_.c_str(), &st) != 0;
        path_.clear();
        return gone;
    }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    bool ok() const { return !path_.empty(); }
    const std::string &path() const { return path_; }
    std::string sub(const std::string &name) const { return path_ + "/" + name; }
    // The names in a directory, without those starting with a dot.
    std::vector<std::string> entries(const std::string &dir) const {
        std::vector<std::string> names;
        if (DIR *d = opendir(dir.c_str())) {
            while (struct dirent *e = readdir(d))
                if (e->d_name[0] != '.') names.push_back(e->d_name);
            closedir(d);
        }
        return names;
    }

  private:
    std::string path_;
};

}  // namespace harness
