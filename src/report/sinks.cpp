// Output sinks, host-function lookup, the per-thread host context and the
// report lock.
#include "report/sinks.h"

#include <dlfcn.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/socket.h>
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

// A child forked while another thread prints a report would otherwise
// inherit the report lock held by a thread it does not have.  Registered at
// the first report, after grebe_lock's handlers, so that the prepare step
// takes the report lock first: the order in which reports take the two.
void report_fork_prepare() { pthread_mutex_lock(&report_lock); }
void report_fork_parent() { pthread_mutex_unlock(&report_lock); }
void report_fork_child() {
    static const pthread_mutex_t fresh = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
    report_lock = fresh;
}
pthread_once_t report_fork_once = PTHREAD_ONCE_INIT;
void install_report_fork_handlers() {
    pthread_atfork(report_fork_prepare, report_fork_parent, report_fork_child);
}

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
        fflush(stdout);
        return static_cast<int>(write(1, line, len));
    }
    return static_cast<int>(send(fd, line, len, MSG_NOSIGNAL));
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
    FILE *stream = dup_fd >= 0 ? fdopen(dup_fd, "w") : nullptr;
    if (!stream && dup_fd >= 0) close(dup_fd);
    printf("Converted file stream fd %p from socket fd : %d\n", static_cast<void *>(stream), fd);
    fflush(stdout);
    return stream;
}

ReportGuard::ReportGuard() {
    pthread_once(&report_fork_once, install_report_fork_handlers);
    pthread_mutex_lock(&report_lock);
}
ReportGuard::~ReportGuard() { pthread_mutex_unlock(&report_lock); }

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
