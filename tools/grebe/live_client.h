// The one client of the helpers' live statistics sockets (protocol.h):
// one connect that never waits past its deadline and checks who answers,
// one deadline for the whole exchange, and one read of the answer that
// stops at a bound.  Used by `grebe stats` (text, the list of programs and
// the formats), `grebe export` and, through live_fetch (live.h), `grebe
// diff --live`.
#ifndef GREBE_TOOL_LIVE_CLIENT_H
#define GREBE_TOOL_LIVE_CLIENT_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace grebe::live {

// Milliseconds of the monotonic clock.
long long now_ms();

// The moment every wait of one exchange with a helper ends.
class Deadline {
  public:
    Deadline() = default;
    static Deadline in_ms(long long ms) { return Deadline(now_ms() + ms); }
    // A deadline that has passed: nothing is waited for.
    static Deadline now() { return Deadline(now_ms()); }
    // What is left, for poll(): 0 once the moment has passed.
    int left_ms() const;
    bool passed() const { return left_ms() == 0; }
    long long at() const { return at_; }

  private:
    explicit Deadline(long long at) : at_(at) {}
    long long at_ = 0;
};

// open()'s error for a folder that is not one `grebe run` would use (not
// ours, open to others, not a directory): anybody else could have put a
// socket there that answers in any PID's name, so nothing is asked there
// (Connection::folder_problem() says why).
inline constexpr int kUnsafeFolder = -1;

// One connection to the helper of a program.  Errors are kUnsafeFolder or
// errno values:
//   ENAMETOOLONG  "<dir>/<pid>.sock" does not fit a socket address
//   ENOENT        no socket of that name
//   ECONNREFUSED  nobody listens there (the program exited or replaced
//                 itself)
//   EACCES        the socket may not be opened by us
//   EPERM         the process at the other end runs as another user:
//                 nothing is read from it
//   ETIMEDOUT     the deadline passed (a listen queue that stays full too)
//   ECONNRESET    the helper closed without answering (it refuses others)
//   EPROTO        not a helper's answer
//   EMSGSIZE      the answer is longer than the bound asked for
// and any other a system call reports.
class Connection {
  public:
    Connection() = default;
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;
    Connection(Connection &&other) noexcept;
    Connection &operator=(Connection &&other) noexcept;
    ~Connection() { close(); }

    // Checks the folder (socket_dir.h; a folder that does not exist is told
    // by the connect, ENOENT), connects to "<dir>/<pid>.sock" before
    // `deadline` (the socket stays non-blocking, every later wait ends at
    // the same deadline) and checks that the peer is a process of this
    // user.  With `at_once`, a listen
    // queue that is full is not waited for (ETIMEDOUT at once), for a
    // caller that asks many programs and tries that one again later.
    // Returns 0 or an error.
    int open(const std::string &dir, long pid, Deadline deadline, bool at_once = false);
    // Sends one request.  Returns 0 or an error (EPIPE or ECONNRESET: the
    // helper closed before it was sent).
    int send(uint32_t op, uint32_t libid, int32_t detail, uint32_t flags);
    // Reads the answer's header: 0 with its status, or an error.
    int read_head(int32_t &status);
    // Reads the rest of the answer to its end, piece by piece into `sink`,
    // at most `limit` bytes (the piece that would pass the bound is not
    // given).
    // Returns 0 or an error.
    int read_body(size_t limit, const std::function<void(const char *, size_t)> &sink);
    // What can be read at once, without waiting: the bytes read, 0 at the
    // end of the answer, -1 with errno (EAGAIN: nothing yet).
    ssize_t read_now(char *buf, size_t size);

    int fd() const { return fd_; }
    // Why open() refused the folder (kUnsafeFolder).
    const char *folder_problem() const { return folder_problem_; }
    void close();

  private:
    // Waits for `events` until the deadline: 0, or ETIMEDOUT or an error.
    int wait(short events) const;
    // One read before the deadline: the bytes read, 0 at the end of the
    // answer, or -1 with the error in `err`.
    ssize_t recv_before(char *buf, size_t size, int &err) const;
    int fd_ = -1;
    Deadline deadline_;
    const char *folder_problem_ = "";
};

// One request and its whole answer, within the deadline.
struct Answer {
    int32_t status = 0;
    std::string body;
};
enum class Stage { connect, head, body };
struct Failure {
    Stage stage = Stage::connect;
    int error = 0;
    const char *folder_problem = ""; // with kUnsafeFolder
};
// Returns true with the answer, or false with where and why it failed.
bool ask(const std::string &dir, long pid, uint32_t op, Deadline deadline, size_t limit, Answer &answer,
         Failure &failure, uint32_t libid = 0, int32_t detail = 1, uint32_t flags = 0);

// The PID of a socket's name "<pid>.sock" in the folder, or 0 for any
// other name.
long socket_pid(const char *name);

// The PIDs of the folder's "<pid>.sock" entries, ascending.  Returns true
// (no PIDs when the folder does not exist), or false with errno.
bool list_sockets(const std::string &dir, std::vector<long> &pids);

}  // namespace grebe::live

#endif
