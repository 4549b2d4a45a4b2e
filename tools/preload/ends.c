/* The ends of a program image that run no destructor: exec, which replaces
 * the program, and _exit.  The helper's socket file is removed first, so
 * that no socket is left behind that nothing answers on; a program that
 * exec starts with the helper opens its own under the same name.  When the
 * exec fails, the process goes on with a socket again.
 *
 * libc's own callers (exit(), posix_spawn, system) use libc's internal
 * entry points and are not seen here: exit() runs the helper's destructor,
 * and the others exec in a new process, which has no socket yet. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "ends.h"
#include "protocol.h"

#define WRAPPER __attribute__((visibility("default")))

typedef int (*execv_fn)(const char *, char *const[]);
typedef int (*execve_fn)(const char *, char *const[], char *const[]);
typedef int (*fexecve_fn)(int, char *const[], char *const[]);
typedef int (*execveat_fn)(int, const char *, char *const[], char *const[], int);

static struct {
    execve_fn execve;
    execv_fn execv, execvp;
    execve_fn execvpe;
    fexecve_fn fexecve;
    execveat_fn execveat;
    void (*exit_now)(int);
} real;

/* grebe run's own entries at the front of LD_PRELOAD (with the colon before
 * the user's own, if any), and the effective user the process started as:
 * the preload folder they name is private to that user. */
static char own_preload[2 * PATH_MAX + 64];
static size_t own_len;
static uid_t start_euid;

/* Whether the last entry of the first `len` bytes of LD_PRELOAD names this
 * file (the helper, the last of grebe run's own entries), as its base name:
 * a start script that put a library of its own in front leaves the count
 * grebe run gave pointing elsewhere. */
static int names_this_file(const char *preload, size_t len);

/* Looked up at load, not in a forked child or after a fork of a
 * multithreaded program; also by the first wrapper called before this
 * constructor (from a constructor of one of the program's libraries,
 * which run before the preloaded ones), while the program is loading. */
__attribute__((constructor)) static void ends_start(void) {
    if (__atomic_load_n(&real.exit_now, __ATOMIC_ACQUIRE)) return;
    start_euid = geteuid();
    const char *skip = getenv(GREBE_RUN_ENV_PRELOAD_SKIP), *preload = getenv("LD_PRELOAD");
    if (skip && preload) {
        char *end;
        unsigned long n = strtoul(skip, &end, 10);
        if (!*end && n > 0 && n <= strlen(preload) && n < sizeof own_preload &&
            (preload[n] == '\0' || preload[n - 1] == ':') && names_this_file(preload, n)) {
            memcpy(own_preload, preload, n);
            own_len = n;
        }
    }
    real.execve = (execve_fn)dlsym(RTLD_NEXT, "execve");
    real.execv = (execv_fn)dlsym(RTLD_NEXT, "execv");
    real.execvp = (execv_fn)dlsym(RTLD_NEXT, "execvp");
    real.execvpe = (execve_fn)dlsym(RTLD_NEXT, "execvpe");
    real.fexecve = (fexecve_fn)dlsym(RTLD_NEXT, "fexecve");
    real.execveat = (execveat_fn)dlsym(RTLD_NEXT, "execveat");
    __atomic_store_n(&real.exit_now, (void (*)(int))dlsym(RTLD_NEXT, "_exit"), __ATOMIC_RELEASE);
}

#define REAL(name) (ends_start(), real.name)

static int names_this_file(const char *preload, size_t len) {
    Dl_info info;
    if (!dladdr((void *)&names_this_file, &info) || !info.dli_fname) return 0;
    const char *own = strrchr(info.dli_fname, '/');
    own = own ? own + 1 : info.dli_fname;
    if (len && preload[len - 1] == ':') len--;
    size_t start = len;
    while (start && preload[start - 1] != '/' && preload[start - 1] != ':') start--;
    return len - start == strlen(own) && memcmp(preload + start, own, len - start) == 0;
}

/* A process that runs as another user than it started as (a worker that
 * dropped its privileges) starts programs that cannot open the preload
 * folder: they are not followed, and are started without grebe run's
 * LD_PRELOAD entries, so that their loader has nothing to complain about. */
static int user_changed(void) { return ends_start(), own_len && geteuid() != start_euid; }

static size_t env_count(char *const *envp) {
    size_t n = 0;
    while (envp[n]) n++;
    return n;
}

/* The LD_PRELOAD entry of envp when it begins with grebe run's own
 * entries, else NULL. */
static const char *own_preload_entry(char *const *envp) {
    for (size_t i = 0; envp[i]; i++)
        if (strncmp(envp[i], "LD_PRELOAD=", 11) == 0)
            return strncmp(envp[i] + 11, own_preload, own_len) == 0 ? envp[i] : NULL;
    return NULL;
}

/* envp into `copy` (room for every entry and the null pointer) with the
 * LD_PRELOAD entry `entry` as the user's part alone, made in `text`, or
 * left out when there is none. */
static char *const *without_own_preload(char *const *envp, const char *entry, char **copy,
                                        char *text) {
    size_t k = 0;
    for (size_t i = 0; envp[i]; i++) {
        if (envp[i] != entry) {
            copy[k++] = envp[i];
        } else if (entry[11 + own_len]) {
            memcpy(text, "LD_PRELOAD=", 11);
            strcpy(text + 11, entry + 11 + own_len);
            copy[k++] = text;
        }
    }
    copy[k] = NULL;
    return copy;
}

/* Replaces envp by its copy without grebe run's LD_PRELOAD entries, on the
 * caller's stack, when the process changed its user. */
#define FOR_CHANGED_USER(envp)                                                     \
    const char *entry_ = envp && user_changed() ? own_preload_entry(envp) : NULL; \
    size_t count_ = entry_ ? env_count(envp) : 0;                                  \
    char *copy_[count_ + 1];                                                       \
    char text_[entry_ ? strlen(entry_) + 1 : 1];                                   \
    if (entry_) envp = without_own_preload(envp, entry_, copy_, text_)

static int failed(void) {
    errno = ENOSYS;
    return -1;
}

/* Runs one exec with the socket file out of the way; puts it back when
 * the exec returns (it failed), keeping the exec's errno. */
#define AROUND_EXEC(call)                   \
    do {                                    \
        helper_socket_leaving();            \
        int rc_ = (call);                   \
        int err_ = errno;                   \
        helper_socket_back();               \
        errno = err_;                       \
        return rc_;                         \
    } while (0)

WRAPPER int execve(const char *path, char *const argv[], char *const envp[]) {
    FOR_CHANGED_USER(envp);
    AROUND_EXEC(REAL(execve) ? real.execve(path, argv, envp) : failed());
}
WRAPPER int execv(const char *path, char *const argv[]) {
    if (user_changed()) return execve(path, argv, environ);
    AROUND_EXEC(REAL(execv) ? real.execv(path, argv) : failed());
}
WRAPPER int execvp(const char *file, char *const argv[]) {
    if (user_changed()) return execvpe(file, argv, environ);
    AROUND_EXEC(REAL(execvp) ? real.execvp(file, argv) : failed());
}
WRAPPER int execvpe(const char *file, char *const argv[], char *const envp[]) {
    FOR_CHANGED_USER(envp);
    AROUND_EXEC(REAL(execvpe) ? real.execvpe(file, argv, envp) : failed());
}
WRAPPER int fexecve(int fd, char *const argv[], char *const envp[]) {
    FOR_CHANGED_USER(envp);
    AROUND_EXEC(REAL(fexecve) ? real.fexecve(fd, argv, envp) : failed());
}
WRAPPER int execveat(int dirfd, const char *path, char *const argv[], char *const envp[],
                     int flags) {
    FOR_CHANGED_USER(envp);
    AROUND_EXEC(REAL(execveat) ? real.execveat(dirfd, path, argv, envp, flags) : failed());
}

/* The list forms: the arguments up to the null pointer (and for execle
 * the environment after it) into an array on the stack. */
static size_t count_args(const char *arg, va_list ap) {
    size_t n = 1;
    if (!arg) return 1;
    while (va_arg(ap, const char *)) n++;
    return n + 1;
}

#define LIST_TO_ARGV(arg, argv, envp_out, want_env)                        \
    va_list ap_;                                                           \
    va_start(ap_, arg);                                                    \
    size_t n_ = count_args(arg, ap_);                                      \
    va_end(ap_);                                                           \
    char *argv[n_];                                                        \
    argv[0] = (char *)(arg);                                               \
    va_start(ap_, arg);                                                    \
    for (size_t i_ = 1; i_ < n_; i_++) argv[i_] = va_arg(ap_, char *);     \
    if (want_env) envp_out = va_arg(ap_, char *const *);                   \
    va_end(ap_)

WRAPPER int execl(const char *path, const char *arg, ...) {
    char *const *unused = NULL;
    LIST_TO_ARGV(arg, argv, unused, 0);
    (void)unused;
    return execv(path, argv);
}
WRAPPER int execlp(const char *file, const char *arg, ...) {
    char *const *unused = NULL;
    LIST_TO_ARGV(arg, argv, unused, 0);
    (void)unused;
    return execvp(file, argv);
}
WRAPPER int execle(const char *path, const char *arg, ...) {
    char *const *envp = NULL;
    LIST_TO_ARGV(arg, argv, envp, 1);
    return execve(path, argv, envp);
}

/* libc's daemon() ends its parent by libc's own _exit, which is not seen
 * here: the same steps, with the parent's end through the wrapper below. */
WRAPPER int daemon(int nochdir, int noclose) {
    switch (fork()) {
    case -1: return -1;
    case 0: break;
    default: _exit(0);
    }
    if (setsid() == -1) return -1;
    /* As libc's: a root that cannot be entered does not fail the call. */
    if (!nochdir && chdir("/") != 0) {
    }
    if (!noclose) {
        struct stat st;
        int fd = open("/dev/null", O_RDWR);
        if (fd < 0) return -1;
        /* Only the real /dev/null (character device 1:3) is put on 0-2. */
        if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || st.st_rdev != makedev(1, 3)) {
            close(fd);
            errno = ENODEV;
            return -1;
        }
        dup2(fd, 0);
        dup2(fd, 1);
        dup2(fd, 2);
        if (fd > 2) close(fd);
    }
    return 0;
}

/* _exit and _Exit run no destructor. */
WRAPPER void _exit(int status) {
    helper_socket_leaving();
    if (REAL(exit_now)) real.exit_now(status);
    for (;;) syscall(SYS_exit_group, status);
}
WRAPPER void _Exit(int status) { _exit(status); }
