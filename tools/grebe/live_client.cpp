// The client of the helpers' live statistics sockets (live_client.h), and
// the snapshot fetch of live.h on top of it.
#include "live_client.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include <grebe/types.h>

#include "live.h"
#include "protocol.h"
#include "socket_dir.h"

namespace grebe::live {

// Milliseconds on the monotonic clock, the time base of Deadline: a change of the system's time
// does not move a deadline.
long long now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Clamped to what poll() takes. A passed deadline gives 0, since a negative timeout would make
// poll() wait without end.
int Deadline::left_ms() const {
    long long left = at_ - now_ms();
    return left < 0 ? 0 : left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// Ownership of the descriptor moves: the source is left with -1, so a close() on it does not close
// the socket now held here.
Connection::Connection(Connection &&other) noexcept : fd_(other.fd_), deadline_(other.deadline_) {
    other.fd_ = -1;
}

// Closes the socket held so far before taking the other one, which would otherwise leak. The
// self-check keeps an assignment to itself from closing the very socket it should keep.
Connection &Connection::operator=(Connection &&other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.fd_;
        deadline_ = other.deadline_;
        other.fd_ = -1;
    }
    return *this;
}

// -1 stands for "no socket", so a repeated close does nothing. That matters because the descriptor
// number may meanwhile belong to another file.
void Connection::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// Waits until the socket is ready for `events` or the deadline passes.
// Returns 0, or ETIMEDOUT, or another error.
int Connection::wait(short events) const {
    for (;;) {
        // Computed anew on each round, so signals that interrupt poll() do not lengthen the wait.
        // When poll() itself times out, the next round finds 0 left and returns ETIMEDOUT.
        int left = deadline_.left_ms();
        if (left == 0) return ETIMEDOUT;
        pollfd p = {fd_, events, 0};
        int n = poll(&p, 1, left);
        // Errors and hang-ups also count as ready; the send, recv or SO_ERROR query that follows
        // reports what happened.
        if (n > 0) return 0;
        if (n < 0 && errno != EINTR) return errno;
    }
}

// Returns 0 with a connected, checked socket, or else an errno value or kUnsafeFolder. An open
// connection is closed first, so the object can be used again. With `at_once` the connect is tried
// without waiting: a full queue or a connection still in progress comes back as ETIMEDOUT.
int Connection::open(const std::string &dir, long pid, Deadline deadline, bool at_once) {
    close();
    deadline_ = deadline;
    struct stat st;
    // A folder that does not exist skips the check, and the connect below then reports ENOENT.
    // When lstat fails for another reason the check still runs, so the folder is not used
    // unexamined.
    if (lstat(dir.c_str(), &st) == 0 || errno != ENOENT) {
        folder_problem_ = "";
        if (grebe_socket_dir_private(dir.c_str(), 0, &folder_problem_) != 0) return kUnsafeFolder;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    int n = snprintf(addr.sun_path, sizeof addr.sun_path, "%s/%ld.sock", dir.c_str(), pid);
    // n is the length the full path needs; at or above the array's size the path was cut and could
    // name a different socket.
    if (n < 0 || static_cast<size_t>(n) >= sizeof addr.sun_path) return ENAMETOOLONG;
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) return errno;
    if (fd_ <= 2) {
        // Standard output or error is closed: the socket must not take its
        // number, or the text meant for it would go to the program.
        int moved = fcntl(fd_, F_DUPFD_CLOEXEC, 3);
        // Saved before the close, which may change errno; it is the error of fcntl that is
        // returned when no higher number could be had.
        int err = errno;
        ::close(fd_);
        fd_ = moved;
        if (fd_ < 0) return err;
    }
    const sockaddr *to = reinterpret_cast<const sockaddr *>(&addr);
    // A listener whose queue of connections is full (other clients at the
    // same moment) answers EAGAIN at once, and the socket stays
    // unconnected: it is tried again until the deadline.
    while (connect(fd_, to, sizeof addr) != 0) {
        // Copied at once, because the calls below may overwrite errno before it is returned.
        int err = errno;
        if (err == EINTR) continue;
        if (err == EAGAIN && !at_once && !deadline_.passed()) {
            timespec pause = {0, 20 * 1000 * 1000};
            nanosleep(&pause, nullptr);
            continue;
        }
        if (err != EINPROGRESS || at_once) {
            close();
            return err == EAGAIN || err == EINPROGRESS ? ETIMEDOUT : err;
        }
        int so_error = 0;
        socklen_t len = sizeof so_error;
        // Two outcomes are kept apart: `ready` tells whether the wait itself worked, so_error how
        // the connection ended. A timeout is returned in preference, as so_error says nothing
        // then.
        int ready = wait(POLLOUT);
        if (ready == 0 && getsockopt(fd_, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) so_error = errno;
        if (ready != 0 || so_error != 0) {
            close();
            return ready != 0 ? ready : so_error;
        }
        break;
    }
    // Whoever answers must be one of our own programs: what it sends is
    // printed on our terminal and served to scrapers.
    ucred cred;
    socklen_t len = sizeof cred;
    // The kernel reports the peer's uid, so the peer cannot claim another. It must equal our
    // effective uid, for root as well; explain() turns EPERM into the text about another user.
    if (getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred ||
        cred.uid != geteuid()) {
        close();
        return EPERM;
    }
    return 0;
}

// Sends the request struct as raw bytes, so its layout must be the same on both sides. The
// initialiser is positional: flags, libid and detail follow the operation in that order, unlike
// the order of the parameters.
int Connection::send(uint32_t op, uint32_t libid, int32_t detail, uint32_t flags) {
    grebe_run_req q = {GREBE_RUN_REQ_MAGIC, GREBE_RUN_PROTO_VERSION, op, flags, libid, detail};
    const char *p = reinterpret_cast<const char *>(&q);
    size_t left = sizeof q;
    while (left) {
        // The socket may take only part of the request, so p and left advance by what was
        // accepted. MSG_NOSIGNAL makes a closed peer an EPIPE error in place of a SIGPIPE that
        // would by default end the tool.
        ssize_t n = ::send(fd_, p, left, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (int err = wait(POLLOUT)) return err;
            continue;
        }
        if (n < 0) return errno;
        if (n == 0) return EPIPE;
        p += n;
        left -= static_cast<size_t>(n);
    }
    return 0;
}

// One read of whatever has arrived, up to `size` bytes: a positive count, 0 at the end of the
// stream, or -1 with the reason in `err`. It tries recv first and waits only when nothing is
// there, so callers must expect short reads.
ssize_t Connection::recv_before(char *buf, size_t size, int &err) const {
    for (;;) {
        ssize_t n = recv(fd_, buf, size, 0);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            err = errno;
            return -1;
        }
        if ((err = wait(POLLIN)) != 0) return -1;
    }
}

int Connection::read_head(int32_t &status) {
    grebe_run_ans a;
    size_t got = 0;
    // The header may arrive in pieces, so it is gathered until whole. `status` is set only when
    // the magic matches; on an error it keeps its former value.
    while (got < sizeof a) {
        int err = 0;
        ssize_t n = recv_before(reinterpret_cast<char *>(&a) + got, sizeof a - got, err);
        // A helper that refuses closes without reading the request, which
        // resets the connection.
        if (n == 0 || (n < 0 && err == ECONNRESET)) return ECONNRESET;
        if (n < 0) return err;
        got += static_cast<size_t>(n);
    }
    if (a.magic != GREBE_RUN_ANS_MAGIC) return EPROTO;
    status = a.status;
    return 0;
}

// Hands the body to `sink` piece by piece until the peer closes the stream, which is the only mark
// of its end. When an error is returned, the sink may already have received the pieces before it.
int Connection::read_body(size_t limit, const std::function<void(const char *, size_t)> &sink) {
    char buf[16384];
    size_t total = 0;
    for (;;) {
        int err = 0;
        ssize_t n = recv_before(buf, sizeof buf, err);
        if (n < 0) return err;
        if (n == 0) return 0;
        // `total` never exceeds `limit`, so the subtraction cannot wrap. With a limit of 4096,
        // exactly 4096 bytes pass; one more is compared with 0 and gives EMSGSIZE, and that piece
        // does not reach the sink.
        if (static_cast<size_t>(n) > limit - total) return EMSGSIZE;
        total += static_cast<size_t>(n);
        sink(buf, static_cast<size_t>(n));
    }
}

// Reads without waiting and without regard to the deadline: -1 with errno EAGAIN means that
// nothing is there yet, 0 that the peer has closed.
ssize_t Connection::read_now(char *buf, size_t size) {
    for (;;) {
        ssize_t n = recv(fd_, buf, size, 0);
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

// One complete exchange on a connection of its own: open, send, header, body. True means only that
// an answer was read in full; it may be a refusal, so callers also look at answer.status.
bool ask(const std::string &dir, long pid, uint32_t op, Deadline deadline, size_t limit, Answer &answer,
         Failure &failure, uint32_t libid, int32_t detail, uint32_t flags) {
    answer = Answer{};
    Connection c;
    if ((failure.error = c.open(dir, pid, deadline)) != 0) {
        failure.stage = Stage::connect;
        failure.folder_problem = c.folder_problem();
        return false;
    }
    // The stage is set before the step it names, so on a failure it tells how far the exchange
    // got. explain() needs this, since the same error reads differently at connect and later.
    failure.stage = Stage::head;
    if ((failure.error = c.send(op, libid, detail, flags)) != 0 ||
        (failure.error = c.read_head(answer.status)) != 0)
        return false;
    failure.stage = Stage::body;
    failure.error = c.read_body(limit, [&](const char *p, size_t n) { answer.body.append(p, n); });
    return failure.error == 0;
}

// The pid in a name such as "412.sock", or 0 when the name is something else: "x.sock", "-3.sock"
// or "412.sock.tmp". 0 can serve as the "no" because only positive numbers are accepted.
long socket_pid(const char *name) {
    char *end;
    errno = 0;
    long pid = strtol(name, &end, 10);
    if (errno || pid <= 0 || end == name || strcmp(end, ".sock") != 0) return 0;
    return pid;
}

bool list_sockets(const std::string &dir, std::vector<long> &pids) {
    pids.clear();
    DIR *d = opendir(dir.c_str());
    // No directory means that there are no sockets: true with an empty list. Other failures, such
    // as missing permission, give false.
    if (!d) return errno == ENOENT;
    while (dirent *e = readdir(d))
        if (long pid = socket_pid(e->d_name)) pids.push_back(pid);
    closedir(d);
    std::sort(pids.begin(), pids.end());
    return true;
}

}  // namespace grebe::live

namespace {

using namespace grebe::live;

// The most rows a helper can send: every type of every slot of both
// registries.
constexpr size_t kMaxRows = 2u * GREBE_MAX_HDLS * GREBE_MAX_TYPES;
// The longest snapshot answer: every row with the longest cut names, and
// every "Non grebe users" type of both registries with a whole name (less
// than LIVE_ANSWER_MAX).  A peer that sends more is not read on.
constexpr size_t kMaxSnapshot =
    sizeof(grebe_run_snap_head) +
    kMaxRows * (sizeof(grebe_run_snap_row) + GREBE_HDL_NAME_LEN + GREBE_TYPE_NAME_LEN) +
    2u * GREBE_MAX_TYPES * static_cast<size_t>(GREBE_RUN_NAME_LIMIT);
static_assert(kMaxSnapshot <= LIVE_ANSWER_MAX, "a snapshot fits the bound of every answer");
// "<pid>\t<backend>\t<program>\n"
constexpr size_t kMaxInfo = 4096;

// The text goes through "%s" so that a percent sign in it is not read as a format; a text that is
// too long is cut to `size`.
void set_why(char *why, size_t size, const char *text) { snprintf(why, size, "%s", text); }

// Why an exchange failed, as `grebe stats --format`, export and diff tell it.
void explain(const char *dir, const Failure &f, const Answer &a, char *why, size_t size) {
    // The order of the branches carries meaning: connect and head failures are sorted out by stage
    // first, so what is left is the body. An error of 0 there means that the exchange worked and
    // the helper refused.
    if (f.stage == Stage::connect && f.error == kUnsafeFolder) {
        snprintf(why, size, "socket directory %s: %s; not used", dir, f.folder_problem);
    } else if (f.stage == Stage::connect) {
        int e = f.error;
        set_why(why, size,
                e == ENAMETOOLONG   ? "socket name too long"
                : e == ETIMEDOUT    ? "no answer in time"
                : e == ENOENT       ? "no such socket (was it started with grebe run?)"
                : e == ECONNREFUSED ? "no longer serves statistics"
                : e == EPERM        ? "the socket is served by another user"
                                    : strerror(e));
    } else if (f.stage == Stage::head) {
        set_why(why, size,
                f.error == EPROTO ? "not a grebe run helper"
                                  : "no answer in time (or the program refused the connection)");
    } else if (f.error == EMSGSIZE) {
        set_why(why, size, "the answer is too large");
    } else if (f.error != 0) {
        set_why(why, size, "the answer broke off (or took too long)");
    } else {
        // A refusal: its first line.
        std::string line = a.body.substr(0, std::min(a.body.find_first_of(std::string("\n\0", 2)), size_t{200}));
        snprintf(why, size, "refused: %s", line.c_str());
    }
}

// One request of live_fetch; false with `why`.
bool fetch_one(const char *dir, long pid, uint32_t op, Deadline deadline, size_t limit, Answer &a,
               char *why, size_t size) {
    Failure f;
    // Both tests are needed, as a refusal is a successful exchange. It leaves f.error at 0, which
    // leads explain() to the text in the body.
    if (ask(dir, pid, op, deadline, limit, a, f) && a.status == GREBE_RUN_OK) return true;
    explain(dir, f, a, why, size);
    // A stopped program explains a failed exchange better than a timeout does, so that text
    // replaces the first one. With an unsuitable folder the program was never asked, so the reason
    // stays.
    if (f.error != kUnsafeFolder && live_pid_stopped(pid)) set_why(why, size, LIVE_STOPPED_TEXT);
    return false;
}

}  // namespace

extern "C" {

// `snap` must come in zeroed: nrows is counted up and the rows pointer overwritten. On a failure
// halfway the rows read so far stay in `snap` for the caller to free.
int live_parse_rows(struct live_snapshot *snap, const char *data, size_t len, char *why, size_t size) {
    grebe_run_snap_head head;
    if (len < sizeof head) {
        set_why(why, size, "the snapshot broke off");
        return -1;
    }
    memcpy(&head, data, sizeof head);
    // Checked before the allocation, so a wrong count cannot ask for an outsized array.
    if (head.magic != GREBE_RUN_SNAP_MAGIC || head.nrows > kMaxRows) {
        set_why(why, size, "not a snapshot answer");
        return -1;
    }
    snap->tracking = head.tracking != 0;
    snap->total_bytes = head.total_bytes;
    snap->hwm_bytes = head.hwm_bytes;
    // Released with free() by live_free and by the callers in C.
    snap->rows = static_cast<live_row *>(calloc(head.nrows ? head.nrows : 1, sizeof *snap->rows));
    // At least one element was requested, even for no rows, because calloc of zero may return
    // null; null here therefore means lack of memory.
    if (!snap->rows) {
        set_why(why, size, "out of memory");
        return -1;
    }
    size_t off = sizeof head;
    for (uint32_t i = 0; i < head.nrows; i++) {
        grebe_run_snap_row r;
        // `off` stays at or below `len` throughout, so the difference cannot wrap below zero.
        if (len - off < sizeof r) {
            set_why(why, size, "the snapshot broke off");
            return -1;
        }
        // Copied, not cast: the names before a row have any length, so it may start unaligned.
        memcpy(&r, data + off, sizeof r);
        off += sizeof r;
        if (r.registry > 1 || r.handle_len > GREBE_HDL_NAME_LEN || r.type_len > GREBE_RUN_NAME_LIMIT) {
            set_why(why, size, "a damaged snapshot row");
            return -1;
        }
        // The cast comes before the addition, so the sum is formed in size_t. The pointers stored
        // below then stay within `data`.
        if (len - off < static_cast<size_t>(r.handle_len) + r.type_len) {
            set_why(why, size, "the snapshot broke off");
            return -1;
        }
        snap->rows[i] = live_row{r.registry,  r.libid,     r.type_index, r.cur_allocs,
                                 r.max_allocs, r.cur_bytes, r.max_bytes,  data + off,
                                 data + off + r.handle_len, r.handle_len, r.type_len};
        off += static_cast<size_t>(r.handle_len) + r.type_len;
        snap->nrows++;
    }
    // The counted rows must end exactly at the end of the answer.
    if (off != len) {
        set_why(why, size, "a damaged snapshot (bytes after its rows)");
        return -1;
    }
    return 0;
}

int live_fetch(const char *dir, long pid, int timeout_ms, struct live_snapshot *snap, char *why,
               size_t why_size) {
    *snap = live_snapshot{};
    snap->pid = pid;
    // Shared by both requests: with 1000 ms in all, an identity answer that takes 300 leaves 700
    // for the snapshot.
    Deadline deadline = Deadline::in_ms(timeout_ms);
    // Only a stop by a signal ends it here; a debugger's hold may pass, so it is looked at after a
    // failed request.
    if (live_pid_stopped(pid) == 1) {
        set_why(why, why_size, LIVE_STOPPED_TEXT);
        return -1;
    }
    Answer info;
    if (!fetch_one(dir, pid, GREBE_RUN_OP_INFO, deadline, kMaxInfo, info, why, why_size)) return -1;
    // "<pid>\t<backend>\t<program>\n": the program is what follows the
    // second tab, up to the line end.
    size_t tab = info.body.find('\t');
    // A missing first tab is carried on as npos, so one test covers both. In "412\tx\tdemo\n" the
    // tabs are at 3 and 5, and the text from 6 on gives "demo".
    tab = tab == std::string::npos ? tab : info.body.find('\t', tab + 1);
    if (tab == std::string::npos) {
        set_why(why, why_size, "not a grebe run helper");
        return -1;
    }
    std::string program = info.body.substr(tab + 1);
    program = program.substr(0, program.find_first_of(std::string("\n\0", 2)));
    snprintf(snap->program, sizeof snap->program, "%s", program.c_str());

    Answer rows;
    if (!fetch_one(dir, pid, GREBE_RUN_OP_SNAPSHOT, deadline, kMaxSnapshot, rows, why, why_size)) return -1;
    // The rows point into the answer, which the snapshot keeps (C memory:
    // live_free releases it).
    snap->data = static_cast<char *>(malloc(rows.body.size() + 1));
    if (!snap->data) {
        set_why(why, why_size, "out of memory");
        return -1;
    }
    memcpy(snap->data, rows.body.data(), rows.body.size());
    // The extra byte also keeps the malloc above from being asked for zero bytes when the body is
    // empty. The parser goes by the length, not by this NUL.
    snap->data[rows.body.size()] = '\0';
    if (live_parse_rows(snap, snap->data, rows.body.size(), why, why_size) != 0) {
        // The parser may have allocated rows before it failed; this releases them together with
        // the data they point into.
        live_free(snap);
        return -1;
    }
    return 0;
}

// Frees the rows and the text they point into, then clears the pointers so that a second call
// frees nothing. pid, program and the totals are left as they are.
void live_free(struct live_snapshot *snap) {
    free(snap->rows);
    free(snap->data);
    snap->rows = nullptr;
    snap->data = nullptr;
    snap->nrows = 0;
}

// Takes the state letter from /proc: 'T' for a stop by a signal, 't' for a tracing stop. If the
// file cannot be opened or read, for instance because the process has ended, the answer is 0.
int live_pid_stopped(long pid) {
    char path[64], buf[512];
    snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return 0;
    buf[n] = '\0';
    // "pid (comm) S ...": the name may hold blanks and parentheses.
    char *close_paren = strrchr(buf, ')');
    // Searching from the end finds the parenthesis that closes the name: "77 (a) b) t 1" gives
    // 't', so 2.
    if (!close_paren || close_paren[1] != ' ') return 0;
    return close_paren[2] == 'T' ? 1 : close_paren[2] == 't' ? 2 : 0;
}

}  // extern "C"
