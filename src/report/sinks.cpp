// Output sinks, host-function lookup, the per-thread host context and the
// report lock.
#include "report/sinks.h"

#include <dlfcn.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/api.h"

GREBE_DATA grebe_cmd_printf_fn_t cmd_printf_fn;
GREBE_DATA grebe_cli_cmd_printf_fn_t cli_cmd_printf_fn;
GREBE_DATA grebe_cli_more_output_fn_t cli_more_output_fn;
GREBE_DATA pthread_once_t print_ctx_once = PTHREAD_ONCE_INIT;
GREBE_DATA pthread_key_t print_ctx_key;

namespace grebe {

namespace {

// Set once print_ctx_key exists, so that a callback made outside a
// forwarded request never reads a key that was never created.
uint32_t ctx_key_ready;

pthread_mutex_t report_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
// The thread that holds the report lock and how often, written by that
// thread while it holds the lock; no owner while the lock is free.
pthread_t report_owner;
bool report_owned;
uint32_t report_depth;

// fork never waits for the report lock: a report may be waiting for a slow
// reader or for an operator at the pager.  The child starts with the lock
// afresh, held only when the forking thread itself was inside a report
// (as often as it held it then, so that its report ends as usual).  The
// snapshot buffer a report of another thread was printing is of no use to
// the child and is overwritten by its next snapshot.
void report_fork_child() {
    static const pthread_mutex_t fresh = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
    uint32_t depth = report_owned && pthread_equal(report_owner, pthread_self()) ? report_depth : 0;
    report_lock = fresh;
    report_owned = false;
    report_depth = 0;
    for (uint32_t i = 0; i < depth; ++i) pthread_mutex_lock(&report_lock);
    report_owned = depth != 0;
    report_depth = depth;
}
pthread_once_t report_fork_once = PTHREAD_ONCE_INIT;
void install_report_fork_handlers() { pthread_atfork(nullptr, nullptr, report_fork_child); }

void make_ctx_key() {
    pthread_key_create(&print_ctx_key, nullptr);
    __atomic_store_n(&ctx_key_ready, 1, __ATOMIC_RELEASE);
}

void *current_ctx() {
    if (!__atomic_load_n(&ctx_key_ready, __ATOMIC_ACQUIRE)) return nullptr;
    return pthread_getspecific(print_ctx_key);
}

template <typename T>
bool find_host_fn(T *slot, const char *symbol) {
    if (__atomic_load_n(slot, __ATOMIC_ACQUIRE)) return true;
    void *sym = dlsym(RTLD_DEFAULT, symbol);
    if (!sym) return false;
    __atomic_store_n(slot, reinterpret_cast<T>(sym), __ATOMIC_RELEASE);
    return true;
}

struct AllocsRequest {
    int mode;
    pcmon_print_fn cb;
};

void call_allocs(void *arg) {
    auto *r = static_cast<AllocsRequest *>(arg);
    pcmon_get_allocs(r->mode, nullptr, r->cb);
}

void call_trcbk_cnt(void *arg) { pcmon_get_trcbk_cnt(nullptr, reinterpret_cast<pcmon_print_fn>(arg)); }

bool is_socket(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

// Sends all of `len` bytes, or as many as the peer takes: a peer that has
// gone raises no signal, whatever the program's SIGPIPE disposition is.  A
// non-blocking socket that is full is waited for, as a blocking one would
// be, so that no byte is lost.
ssize_t send_quietly(int fd, const char *buf, size_t len) {
    size_t done = 0;
    while (done < len) {
        ssize_t n = send(fd, buf + done, len - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            struct pollfd p = {fd, POLLOUT, 0};
            int r = poll(&p, 1, -1);
            if (r > 0 || (r < 0 && errno == EINTR)) continue;
        }
        if (n <= 0) return done ? static_cast<ssize_t>(done) : -1;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// A write stream on a socket whose writes are sends without SIGPIPE; the
// cookie is the descriptor, closed with the stream.
ssize_t socket_stream_write(void *cookie, const char *buf, size_t len) {
    ssize_t n = send_quietly(static_cast<int>(reinterpret_cast<intptr_t>(cookie)), buf, len);
    return n < 0 ? 0 : n;  // 0 tells the stream that the write failed
}
int socket_stream_close(void *cookie) { return close(static_cast<int>(reinterpret_cast<intptr_t>(cookie))); }

// Runs `f` with SIGPIPE blocked on the calling thread and takes a SIGPIPE
// that `f` raised off again before it is unblocked, so that it is never
// delivered.  Only the thread's signal mask changes for the time of the
// call; the program's disposition is not touched.
template <typename F>
void without_sigpipe(F &&f) {
    sigset_t pipe_set, old_mask, pending;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    bool was_pending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
    f();
    if (!was_pending && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
        struct timespec now = {0, 0};
        sigtimedwait(&pipe_set, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
}

// Delivers what the process printed through stdio; quietly when standard
// output is a socket.
void flush_stdout() {
    if (is_socket(1))
        without_sigpipe([] { fflush(stdout); });
    else
        fflush(stdout);
}

FILE *write_stream(int fd) {
    if (!is_socket(fd)) return fdopen(fd, "w");
    cookie_io_functions_t io = {nullptr, socket_stream_write, nullptr, socket_stream_close};
    return fopencookie(reinterpret_cast<void *>(static_cast<intptr_t>(fd)), "w", io);
}

}  // namespace

int desc_printf(int fd, const char *fmt, ...) {
    char line[kDescLineSize];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (n < 0) {
        n = 0;
        line[0] = '\0';
    }
    if (n > static_cast<int>(sizeof line) - 1) n = sizeof line - 1;
    size_t len = static_cast<size_t>(n) + 1;  // the text and its NUL
    if (fd == 1) {
        // Whatever the process printed through stdio comes first.
        flush_stdout();
        // Standard output may itself be a socket (a supervisor's log).
        if (!is_socket(1)) return static_cast<int>(write(1, line, len));
    }
    return static_cast<int>(send_quietly(fd, line, len));
}

int desc_text(int fd, const char *text) {
    size_t len = strlen(text) + 1;  // the text and its NUL
    if (fd == 1) {
        flush_stdout();
        if (!is_socket(1)) return static_cast<int>(write(1, text, len));
    }
    return static_cast<int>(send_quietly(fd, text, len));
}

int cmd_printf(void *ctx, const char *fmt, ...) {
    grebe_cmd_printf_fn_t fn = __atomic_load_n(&cmd_printf_fn, __ATOMIC_ACQUIRE);
    if (!fn) return 0;
    char line[kCmdLineSize];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (n < 0) line[0] = '\0';
    return fn(ctx, line);
}

int cmd_text(void *ctx, const char *text) {
    grebe_cmd_printf_fn_t fn = __atomic_load_n(&cmd_printf_fn, __ATOMIC_ACQUIRE);
    return fn ? fn(ctx, text) : 0;
}

bool find_cmd_printf() { return find_host_fn(&cmd_printf_fn, "cmd_prt"); }
bool find_cli_cmd_printf() { return find_host_fn(&cli_cmd_printf_fn, "cli_cmd_printf"); }
bool find_cli_more_output() { return find_host_fn(&cli_more_output_fn, "cli_more_output"); }

void forward_with_context(void *ctx, void (*call)(void *arg), void *arg) {
    pthread_once(&print_ctx_once, make_ctx_key);
    pthread_setspecific(print_ctx_key, ctx);
    call(arg);
    pthread_setspecific(print_ctx_key, nullptr);
}

void forward_allocs(void *ctx, int mode, pcmon_print_fn cb) {
    AllocsRequest r{mode, cb};
    forward_with_context(ctx, call_allocs, &r);
}

void forward_trcbk_cnt(void *ctx, pcmon_print_fn cb) {
    forward_with_context(ctx, call_trcbk_cnt, reinterpret_cast<void *>(cb));
}

FILE *traceback_stream(int fd) {
    // A duplicate, so that closing the stream leaves the caller's
    // descriptor open.
    int dup_fd = dup(fd);
    FILE *stream = dup_fd >= 0 ? write_stream(dup_fd) : nullptr;
    if (!stream && dup_fd >= 0) close(dup_fd);
    stdout_printf("Converted file stream fd %p from socket fd : %d\n", static_cast<void *>(stream), fd);
    return stream;
}

void stdout_printf(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    if (is_socket(1)) {
        without_sigpipe([&] {
            vprintf(fmt, ap);
            fflush(stdout);
        });
    } else {
        vprintf(fmt, ap);
        fflush(stdout);
    }
    va_end(ap);
}

ReportGuard::ReportGuard() {
    pthread_once(&report_fork_once, install_report_fork_handlers);
    pthread_mutex_lock(&report_lock);
    // In this order, so that a fork at any point between finds either no
    // owner or this thread with the depth it holds.
    if (!__atomic_load_n(&report_owned, __ATOMIC_RELAXED)) {
        report_owner = pthread_self();
        __atomic_store_n(&report_owned, true, __ATOMIC_SEQ_CST);
    }
    __atomic_add_fetch(&report_depth, 1, __ATOMIC_SEQ_CST);
}
ReportGuard::~ReportGuard() {
    if (__atomic_load_n(&report_depth, __ATOMIC_RELAXED) == 1) __atomic_store_n(&report_owned, false, __ATOMIC_SEQ_CST);
    __atomic_sub_fetch(&report_depth, 1, __ATOMIC_SEQ_CST);
    pthread_mutex_unlock(&report_lock);
}
void install_report_fork_handler() { pthread_once(&report_fork_once, install_report_fork_handlers); }

}  // namespace grebe

using namespace grebe;

GREBE_API int grebe_pcmon_cmd_prnt_status(const char *text) {
    void *ctx = current_ctx();
    if (grebe_cmd_printf_fn_t fn = __atomic_load_n(&cmd_printf_fn, __ATOMIC_ACQUIRE)) fn(ctx, text);
    return 0;
}

GREBE_API int grebe_pcmon_cli_prnt_status(const char *text) {
    void *ctx = current_ctx();
    if (grebe_cli_cmd_printf_fn_t fn = __atomic_load_n(&cli_cmd_printf_fn, __ATOMIC_ACQUIRE))
        fn(ctx, "%s", text);
    return 0;
}
