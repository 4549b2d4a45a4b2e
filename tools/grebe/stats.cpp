// grebe stats [PID [--uuid N] [--summary] [--debug]]: live statistics of a
// program started with `grebe run`.
//
// The helper in that program listens on "<dir>/<pid>.sock" (see
// tools/shared/protocol.h).  With a PID, one request is sent and the
// answer printed as text; without one, every socket in the directory is
// asked who it is, and the programs that answer are listed.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include <grebe/types.h>

#include "cli.h"
#include "commands.h"
#include "live.h"
#include "live_client.h"
#include "options.hpp"
#include "protocol.h"
#include "socket_dir.h"
#include "textesc.h"

using grebe::live::Connection;
using grebe::live::Deadline;

namespace {

// How long the list of programs waits for them, in all.
constexpr int kListSeconds = 3;
// How often a program with a full queue is tried again, in ms.
constexpr int kQueueRetryMs = 20;

struct StatsOptions {
    long pid = 0; // 0: list the reachable programs
    uint32_t libid = 0;
    bool summary = false, debug = false, raw = false;
    int timeout = 10;
    bool have_timeout = false;
    int format = LIVE_TEXT;
    std::string dir;
};

// Text for the terminal, as it arrives: the NUL byte that follows every
// line dropped, names escaped by the text rule (control characters as '?',
// U+FFFD for bytes that are not UTF-8), so that text from the program's
// memory (type and library names) cannot drive the terminal.  A UTF-8
// sequence cut between two pieces waits for the next.  Raw: as it is.
class TextOut {
  public:
    TextOut(FILE *out, bool raw) : out_(out), raw_(raw) {}
    void put(const char *p, size_t n) {
        if (raw_) {
            fwrite(p, 1, n, out_);
            return;
        }
        for (size_t i = 0; i < n; i++)
            if (p[i] != '\0') pending_ += p[i];
        size_t keep = textesc_utf8_cut(reinterpret_cast<const unsigned char *>(pending_.data()), pending_.size());
        write(pending_.size() - keep);
        pending_.erase(0, pending_.size() - keep);
    }
    void finish() {
        write(pending_.size());
        pending_.clear();
    }

  private:
    void write(size_t n) {
        std::string buf(TEXTESC_TEXT_MAX(n), '\0');
        buf.resize(textesc_text(buf.data(), pending_.data(), n));
        fwrite(buf.data(), 1, buf.size(), out_);
    }
    FILE *out_;
    bool raw_;
    std::string pending_;
};

std::string shown(const std::string &s) {
    std::string buf(TEXTESC_TEXT_MAX(s.size()), '\0');
    buf.resize(textesc_text(buf.data(), s.data(), s.size()));
    return buf;
}

void explain_connect_error(const StatsOptions &opt, long pid, int err) {
    const char *dir = opt.dir.c_str();
    if (err == ENOENT)
        grebe::error("no program with PID {} is reachable (no socket {}/{}.sock); "
                         "was it started with grebe run?",
                         pid, dir, pid);
    else if (err == ECONNREFUSED)
        grebe::error("PID {} no longer serves statistics (it has exited or "
                         "replaced its program)",
                         pid);
    else if (err == EPERM)
        grebe::error("PID {}: the process that answers on {}/{}.sock runs as another "
                         "user; nothing is read from it",
                         pid, dir, pid);
    else if (err == EACCES)
        grebe::error("PID {}: {} (only the user who started it may connect)", pid, strerror(err));
    else if (err == ETIMEDOUT && live_pid_stopped(pid))
        grebe::error("PID {}: {}", pid, LIVE_STOPPED_TEXT);
    else if (err == ETIMEDOUT)
        grebe::error("PID {}: no answer within {} seconds", pid, opt.timeout);
    else
        grebe::error("PID {}: {}", pid, strerror(err));
}

// The socket directory must be one that `grebe run` would use: ours, not a
// link, closed to others.  Anybody else could have put a socket there that
// answers in the name of any PID.  Returns 0, or -1 after the message.
int check_socket_dir(const StatsOptions &opt) {
    char msg[512];
    if (grebe_socket_dir_usable(opt.dir.c_str(), msg, sizeof msg) == 0) return 0;
    grebe::error("{}", msg);
    return -1;
}

int show_stats(const StatsOptions &opt, Deadline deadline) {
    struct stat st;
    if (lstat(opt.dir.c_str(), &st) != 0 && errno == ENOENT) {
        explain_connect_error(opt, opt.pid, ENOENT);
        return GREBE_EXIT_FAILURE;
    }
    if (check_socket_dir(opt) != 0) return GREBE_EXIT_FAILURE;
    if (live_pid_stopped(opt.pid) == 1) {
        grebe::error("PID {}: {}", opt.pid, LIVE_STOPPED_TEXT);
        return GREBE_EXIT_FAILURE;
    }
    Connection c;
    if (int err = c.open(opt.dir, opt.pid, deadline)) {
        if (err == grebe::live::kUnsafeFolder)
            grebe::error("socket directory {}: {}; not used", opt.dir.c_str(), c.folder_problem());
        else
            explain_connect_error(opt, opt.pid, err);
        return GREBE_EXIT_FAILURE;
    }
    int err = c.send(GREBE_RUN_OP_STATS, opt.libid, opt.summary ? 0 : 1, opt.debug ? GREBE_RUN_FLAG_DEBUG : 0);
    // A helper that refuses may close before the request is even sent.
    if (err != 0 && err != EPIPE && err != ECONNRESET) {
        grebe::error("PID {}: cannot send the request: {}", opt.pid, strerror(err));
        return GREBE_EXIT_FAILURE;
    }
    int32_t status = 0;
    if (err == 0) err = c.read_head(status);
    if (err == EPIPE || err == ECONNRESET) {
        grebe::error("PID {} refused the connection (it belongs to another user?)", opt.pid);
        return GREBE_EXIT_FAILURE;
    }
    if (err == ETIMEDOUT) {
        explain_connect_error(opt, opt.pid, ETIMEDOUT);
        return GREBE_EXIT_FAILURE;
    }
    if (err != 0) {
        grebe::error("PID {}: no answer: {}", opt.pid, strerror(err));
        return GREBE_EXIT_FAILURE;
    }
    if (status != GREBE_RUN_OK) {
        fputs(fmt::format("grebe stats: PID {}: ", opt.pid).c_str(), stderr);
        TextOut text(stderr, false);
        c.read_body(LIVE_ANSWER_MAX, [&](const char *p, size_t n) { text.put(p, n); });
        text.finish();
        return GREBE_EXIT_FAILURE;
    }
    TextOut text(stdout, opt.raw);
    err = c.read_body(LIVE_ANSWER_MAX, [&](const char *p, size_t n) { text.put(p, n); });
    text.finish();
    if (err != 0) {
        fflush(stdout);
        if (err == EMSGSIZE)
            grebe::error("PID {}: the answer is too long (more than {} MiB); the rest is not read", opt.pid,
                             LIVE_ANSWER_MAX >> 20);
        else if (err == ETIMEDOUT)
            grebe::error("PID {}: the answer was not complete within {} seconds; the rest is not read",
                             opt.pid, opt.timeout);
        else
            grebe::error("PID {}: the answer broke off: {}", opt.pid, strerror(err));
        return GREBE_EXIT_FAILURE;
    }
    if (fflush(stdout) != 0 || ferror(stdout)) {
        grebe::error("cannot write the output: {}", strerror(errno));
        return GREBE_EXIT_FAILURE;
    }
    return GREBE_EXIT_OK;
}

// One program of the listing while it is asked.
enum class Ask { waiting, answered, refused, silent, stopped, queue_full };

struct Program {
    long pid = 0;
    Connection conn; // open while waiting
    Ask state = Ask::refused;
    std::string answer; // what it sent, header included
};

// The most the listing reads of one program's answer: the header and one
// line of who it is.
constexpr size_t kInfoMax = sizeof(grebe_run_ans) + 319;

// Reads what a program sent; its answer ends when it closes the
// connection or the most the listing reads has come.
void take_answer(Program &p) {
    for (;;) {
        char buf[kInfoMax];
        ssize_t n = p.conn.read_now(buf, kInfoMax - p.answer.size());
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n > 0) p.answer.append(buf, static_cast<size_t>(n));
        if (n > 0 && p.answer.size() < kInfoMax) continue;
        grebe_run_ans a = {0, -1};
        if (p.answer.size() >= sizeof a) memcpy(&a, p.answer.data(), sizeof a);
        p.state = p.answer.size() > sizeof a && a.magic == GREBE_RUN_ANS_MAGIC && a.status == GREBE_RUN_OK
                      ? Ask::answered
                      : Ask::refused;
        p.conn.close();
        return;
    }
}

// Connects to one program and sends it the request, without waiting: a
// program whose queue of connections is full (other clients at the same
// moment) is left queue_full, to be tried again, so that the others do not
// wait behind it.
void start_asking(const StatsOptions &opt, Program &p, Deadline deadline) {
    int err = p.conn.open(opt.dir, p.pid, deadline, true);
    if (err != 0) {
        p.state = err == ETIMEDOUT ? Ask::queue_full : Ask::refused;
        return;
    }
    // The request is small: it fits the new socket's buffer.
    if (p.conn.send(GREBE_RUN_OP_INFO, 0, 1, 0) != 0) {
        p.conn.close();
        p.state = Ask::refused;
        return;
    }
    p.state = Ask::waiting;
}

// Asks every program at once who it is, all within one deadline: a
// program that is stopped or does not answer costs no more than that.
void ask_all(const StatsOptions &opt, std::vector<Program> &programs, Deadline deadline) {
    // One descriptor per program at once: as many as the hard limit
    // allows.
    rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    for (Program &p : programs) {
        if (live_pid_stopped(p.pid) == 1) {
            p.state = Ask::stopped;
            continue;
        }
        start_asking(opt, p, deadline);
    }
    std::vector<pollfd> polls;
    std::vector<Program *> which;
    for (;;) {
        polls.clear();
        which.clear();
        size_t queued = 0;
        for (Program &p : programs) {
            queued += p.state == Ask::queue_full;
            if (p.conn.fd() < 0) continue;
            polls.push_back({p.conn.fd(), POLLIN, 0});
            which.push_back(&p);
        }
        int left = deadline.left_ms();
        if ((polls.empty() && queued == 0) || left == 0) break;
        if (queued && left > kQueueRetryMs) left = kQueueRetryMs;
        int ready = poll(polls.data(), polls.size(), left);
        if (ready < 0 && errno != EINTR) break;
        for (size_t k = 0; ready > 0 && k < polls.size(); k++)
            if (polls[k].revents) take_answer(*which[k]);
        for (Program &p : programs)
            if (queued && p.state == Ask::queue_full) start_asking(opt, p, deadline);
    }
    for (Program &p : programs) {
        if (p.conn.fd() < 0 && p.state != Ask::queue_full) continue;
        p.conn.close();
        p.state = live_pid_stopped(p.pid) ? Ask::stopped : Ask::silent;
    }
}

// The parent of `pid` as the system has it now (field 4 of
// /proc/PID/stat, after the name in parentheses), or 0 when unknown.  A
// daemon's parent is whoever took it over (1, or a subreaper).
long parent_of(long pid) {
    char path[64], buf[512];
    snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    FILE *f = fopen(path, "re");
    if (!f) return 0;
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = '\0';
    char *close_paren = strrchr(buf, ')');
    long ppid = 0;
    if (!close_paren || sscanf(close_paren + 1, " %*c %ld", &ppid) != 1) return 0;
    return ppid;
}

int list_programs(const StatsOptions &opt) {
    DIR *d = opendir(opt.dir.c_str());
    if (!d) {
        if (errno == ENOENT) {
            fmt::print("No programs started with grebe run ({} does not exist).\n", opt.dir);
            return GREBE_EXIT_OK;
        }
        grebe::error("{}: {}", opt.dir.c_str(), strerror(errno));
        return GREBE_EXIT_FAILURE;
    }
    if (check_socket_dir(opt) != 0) {
        closedir(d);
        return GREBE_EXIT_FAILURE;
    }
    std::vector<Program> programs;
    while (dirent *e = readdir(d)) {
        if (long pid = grebe::live::socket_pid(e->d_name)) {
            programs.emplace_back();
            programs.back().pid = pid;
        }
    }
    // Left-over sockets are removed through the directory as opened, and
    // only when that directory is ours and closed to others (whatever its
    // name points to by then): nobody else can put or swap an entry in it
    // between the check of an entry and its removal.  Our own processes
    // can, which is no harm done to anybody else; a new program that gets
    // a dead program's PID and binds its socket in that instant loses it.
    struct stat dst;
    int dfd = fstat(dirfd(d), &dst) == 0 && S_ISDIR(dst.st_mode) && dst.st_uid == geteuid() && !(dst.st_mode & 077)
                  ? dirfd(d)
                  : -1;
    // The whole listing within a few seconds, however many programs are
    // silent or stopped.
    Deadline deadline = Deadline::in_ms((opt.have_timeout ? opt.timeout : kListSeconds) * 1000LL);
    if (!programs.empty()) ask_all(opt, programs, deadline);
    std::vector<Program> kept;
    for (Program &p : programs) {
        if (p.state != Ask::refused) {
            kept.push_back(std::move(p));
            continue;
        }
        // A socket whose process is gone is left over from a crash; in our
        // own private directory it is safe to remove when it is a socket
        // of ours (a FIFO or a file of that name is not ours to delete).
        if (dfd >= 0 && kill(static_cast<pid_t>(p.pid), 0) != 0 && errno == ESRCH) {
            std::string name = std::to_string(p.pid) + ".sock";
            struct stat st;
            if (fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode) &&
                st.st_uid == geteuid())
                unlinkat(dfd, name.c_str(), 0);
        }
    }
    closedir(d);
    if (kept.empty()) {
        fmt::print("No reachable programs started with grebe run in {}.\n", opt.dir);
        return GREBE_EXIT_OK;
    }
    std::sort(kept.begin(), kept.end(), [](const Program &a, const Program &b) { return a.pid < b.pid; });
    fmt::print("{:<8} {:<8} {:<10} {}\n", "PID", "PPID", "BACKEND", "PROGRAM");
    for (const Program &p : kept) {
        long ppid = parent_of(p.pid);
        std::string parent = ppid > 0 ? std::to_string(ppid) : "-";
        if (p.state == Ask::stopped || p.state == Ask::silent) {
            fmt::print("{:<8} {:<8} {:<10} {}\n", p.pid, parent, "?",
                       p.state == Ask::stopped ? "(stopped: cannot answer until it is continued)"
                                               : "(no answer in time)");
            continue;
        }
        // "<pid>\t<backend>\t<program>\n" after the answer header, up to
        // its first NUL byte.
        std::string line = p.answer.substr(sizeof(grebe_run_ans));
        line = line.substr(0, line.find('\0'));
        size_t backend = line.find('\t');
        size_t program = backend == std::string::npos ? backend : line.find('\t', backend + 1);
        if (program == std::string::npos) continue;
        std::string name = line.substr(program + 1);
        name = name.substr(0, name.find('\n'));
        fmt::print("{:<8} {:<8} {:<10} {}\n", p.pid, parent, shown(line.substr(backend + 1, program - backend - 1)),
                   shown(name));
    }
    return GREBE_EXIT_OK;
}

// What the command does once its options are read.
int grebe_stats_run(StatsOptions &opt, const char *socket_dir, bool have_uuid) {
    char dir[GREBE_SOCKET_DIR_SIZE], msg[512];
    switch (grebe_socket_dir_choose(socket_dir, dir, sizeof dir, msg, sizeof msg)) {
    case GREBE_SOCKET_DIR_GIVEN_TOO_LONG: return grebe::usage_error(std::string_view(msg));
    case GREBE_SOCKET_DIR_DEFAULT_TOO_LONG: grebe::error("{}", msg); return GREBE_EXIT_FAILURE;
    default: break;
    }
    opt.dir = dir;
    if (opt.format)
        return grebe_stats_print_formatted(dir, opt.pid, opt.timeout, opt.format,
                                           have_uuid ? static_cast<long>(opt.libid) : -1);
    // One deadline for the whole exchange with the program.
    Deadline deadline = Deadline::in_ms(opt.timeout * 1000LL);
    if (opt.pid) return show_stats(opt, deadline);
    // fmt::print throws when stdio cannot write a full buffer (a full disk,
    // a closed output); a short listing fails at the flush instead.
    int status, write_error = 0;
    try {
        status = list_programs(opt);
    } catch (const std::system_error &e) {
        status = GREBE_EXIT_FAILURE;
        write_error = e.code().value();
    }
    if (!write_error && (fflush(stdout) != 0 || ferror(stdout))) write_error = errno;
    if (write_error) {
        grebe::error("cannot write the output: {}", strerror(write_error));
        return GREBE_EXIT_FAILURE;
    }
    return status;
}

}  // namespace

extern "C" {

void grebe_stats_usage(FILE *out) {
    fputs("Usage: grebe stats [options] PID [--uuid N] [--summary] [--debug]\n"
          "       grebe stats [options] PID --format csv|json|openmetrics [--uuid N]\n"
          "       grebe stats [options]\n"
          "\n"
          "Shows the heap statistics of a running program that was started with\n"
          "'grebe run': the table of every handle and the grand total, as the\n"
          "listing at exit shows them.  Without a PID, lists the programs started\n"
          "by you with 'grebe run' that can be reached, every process of their trees\n"
          "(forked children, daemons, programs they started) with its parent (PPID).\n"
          "\n"
          "Options:\n"
          "  --uuid N          only the library registered under identifier N (the\n"
          "                    \"Non grebe users\" handle, 0, is part of every listing)\n"
          "  --summary         one summary line per handle instead of full tables\n"
          "  --debug           add the diagnostic section (library trees, counters,\n"
          "                    memory types in use)\n"
          "  --format text     the tables, as above (default)\n"
          "  --format csv      one row per memory type that has ever held a block:\n"
          "                    registry (private or shared), libid, handle,\n"
          "                    type_index, type, live_blocks, peak_blocks, live_bytes,\n"
          "                    peak_bytes, after a header line\n"
          "  --format json     one object: pid, program, backend, total_bytes,\n"
          "                    hwm_bytes (the process heap's live bytes and their\n"
          "                    high-water mark) and \"types\", the rows of the CSV\n"
          "  --format openmetrics\n"
          "                    the same as metric families for a scraper (see\n"
          "                    'grebe export --help'); labels pid, program, registry,\n"
          "                    libid, handle, type_index, type\n"
          "                    In these formats the types of \"Non grebe users\" carry\n"
          "                    the whole mapping name, not the table's cut name;\n"
          "                    names that are not UTF-8 have U+FFFD for each bad byte\n"
          "                    and CSV has U+FFFD for control characters too.  On the\n"
          "                    traceback backend the process heap's rows are the\n"
          "                    traceback library's call sites added up per object\n"
          "                    (\"Non grebe users\", type: the object's file), without\n"
          "                    type index, peaks or high-water mark (empty in CSV,\n"
          "                    null in JSON, left out of the metrics)\n"
          "  --raw             the answer as the program sends it: the NUL byte that\n"
          "                    follows every line and control characters are kept\n"
          "                    (otherwise control characters are shown as '?')\n"
          "  --timeout SEC     give up when the program has not sent its whole answer\n"
          "                    within SEC seconds (default 10); the list of programs\n"
          "                    asks them all at once and waits at most 3 seconds in\n"
          "                    all unless SEC is given\n"
          "  --socket-dir DIR  where the sockets are (default $GREBE_SOCKET_DIR, else\n"
          "                    /tmp/grebe-UID)\n"
          "  -h, --help        this text\n"
          "  --version         the version, and the backend of this process\n"
          "\n"
          "Only the user who started a program can read its statistics: the socket\n"
          "directory must be yours and closed to others, and a program that\n"
          "answers must run as you.  Programs running on the traceback backend\n"
          "answer with the traceback library's report.  An answer longer than\n"
          "64 MiB is cut off; a stopped program is reported as stopped.\n"
          "\n"
          "Exit status: 0 printed, 1 the program could not be reached or refused,\n"
          "2 wrong usage.\n",
          out);
}

int grebe_stats_main(int argc, char **argv) {
    grebe::Options opts("stats", grebe_stats_usage);
    CLI::App &app = opts.app();
    StatsOptions opt;
    std::string uuid, timeout, socket_dir, format;
    CLI::Option *uuid_given = opts.check(app.add_option("--uuid", uuid), [](const std::string &v) {
        return grebe::read_number(v, 0, GREBE_MAX_LIBID - 1) ? std::string()
                   : fmt::format("--uuid needs a library identifier from 0 to 2596, not '{}'", v);
    });
    app.add_flag("--summary", opt.summary);
    app.add_flag("--debug", opt.debug);
    app.add_flag("--raw", opt.raw);
    CLI::Option *timeout_given = opts.check(app.add_option("--timeout", timeout), [](const std::string &v) {
        return grebe::read_number(v, 1, 3600) ? std::string()
                   : fmt::format("--timeout needs seconds from 1 to 3600, not '{}'", v);
    });
    CLI::Option *dir_given = app.add_option("--socket-dir", socket_dir);
    opts.check(app.add_option("--format", format), [](const std::string &v) {
        return live_parse_format(v.c_str()) >= 0
                   ? std::string()
                   : fmt::format("--format must be text, csv, json or openmetrics, not '{}'", v);
    });
    if (std::optional<int> status = opts.parse(argc, argv)) return *status;
    bool have_uuid = uuid_given->count() > 0;
    if (have_uuid) opt.libid = static_cast<uint32_t>(grebe::read_number(uuid, 0, GREBE_MAX_LIBID - 1).value_or(opt.libid));
    opt.have_timeout = timeout_given->count() > 0;
    if (opt.have_timeout) opt.timeout = static_cast<int>(grebe::read_number(timeout, 1, 3600).value_or(opt.timeout));
    if (!format.empty()) opt.format = live_parse_format(format.c_str());

    const std::vector<std::string> &words = opts.operands();
    if (words.size() > 1) return opts.usage_error("unexpected argument '{}'", words[1]);
    if (words.size() == 1) {
        std::optional<unsigned long> pid = grebe::read_number(words[0], 1, INT32_MAX);
        if (!pid) return opts.usage_error("'{}' is not a process ID", words[0]);
        opt.pid = static_cast<long>(*pid);
    } else if (have_uuid || opt.summary || opt.debug || opt.raw || opt.format) {
        return opts.usage_error("--uuid, --summary, --debug, --raw and --format need a PID");
    }
    if (opt.format && (opt.summary || opt.debug || opt.raw))
        return opts.usage_error("--summary, --debug and --raw go with the text format only");
    return grebe_stats_run(opt, dir_given->count() ? socket_dir.c_str() : nullptr, have_uuid);
}

}  // extern "C"
