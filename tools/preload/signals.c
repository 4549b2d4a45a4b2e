/* The exit listing when the program is ended by SIGTERM, SIGINT, SIGHUP or
 * SIGQUIT.
 *
 * For each of these signals that is at its default disposition when the
 * helper starts, the helper installs a handler of its own and keeps it in
 * place for as long as the program leaves the signal at its default.  The
 * handler does only async-signal-safe work: it claims the exit report for
 * the signal and posts a semaphore.  A thread of its own (every signal
 * blocked) then runs the exit report (the listing and the dump files),
 * sets the signal back to its default disposition and sends it to the
 * process again, so that the process ends by the same signal and its exit
 * status is what it would have been.
 *
 * The handler then waits for the report on the thread the signal came to
 * and ends the process there, so that nothing the program would have run
 * after the signal runs: a thread that raised the signal does not return
 * from raise(), kill() of its own process, or pthread_kill() of itself.
 * The wait is bounded (SIGNAL_REPORT_WAIT_SEC): an output that takes
 * nothing must not keep the process alive; the signal then ends it without
 * the rest of the report.  A thread stopped while it holds grebe_lock or
 * the lock of the standard output or error (inside a heap call or printf),
 * or inside a count it marked without grebe_lock (whose end the report's
 * first hold of the lock waits for), would keep the report from taking
 * that lock: its handler returns at
 * once, as the only exception, and the thread finishes the call and runs
 * on for the moment the report takes.  Other threads of the program run on for the moment the
 * report takes.  If one reaches exit() meanwhile, the exit path waits for
 * the report and ends by the signal; a second of the four signals during
 * the report leaves the thread it comes to running on as the others, and
 * the process ends by the first, which would have ended it before the
 * second came.  kill() of its own
 * process from a thread that does not block the signal is sent to that
 * thread, and a thread that sends one of the signals to another thread of
 * its own waits a moment for that thread to take it, so that the sender
 * does not run on either.
 *
 * The program sees only its own choices: sigaction, signal and their
 * relatives are wrapped here, so that a query shows the default
 * disposition (with the flags and mask the program last gave it), setting
 * the default keeps the helper's handler, and any other disposition (a
 * handler of the program's or SIG_IGN) is handed to the system unchanged.
 * From then on a signal the program handles belongs to it, also when it
 * sets the default again later (a handler that ends with signal(sig,
 * SIG_DFL); raise(sig) must end the process right there), and its normal
 * exit reports as before.  A signal the program ignored (found ignored at
 * the start, or set to SIG_IGN through the wrappers) and then sets to the
 * default again gets the helper's handler back: the program then gets the
 * listing as one that never changed it.  Whether the helper's handler still stands in is
 * asked of the system each time, not remembered: a program may change a
 * disposition behind the wrappers (by the raw system call, or through a
 * libc function such as sigignore that calls libc's own sigaction), and
 * the signal is then the program's in the same way.  Forked children that
 * did not exec keep the handler and get a signal thread of their own
 * (grebe_run_signals_forked), whose report removes the child's socket and
 * prints its listing only when asked; what a child sets goes to the system
 * as it stands, since a vfork child shares this memory with its parent. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <grebe/heap.h>

#include "signals.h"

#define WRAPPER __attribute__((visibility("default")))
#define SIGNAL_THREAD_STACK (128u * 1024u)
/* How long the thread that took the signal waits for the report before the
 * signal ends the process anyway (every write of the report gives up on a
 * stuck output well before). */
#define SIGNAL_REPORT_WAIT_SEC 20
/* How long a thread that sent one of the signals to another thread of the
 * process waits for that thread to take it. */
#define SIGNAL_SENT_WAIT_MS 500

/* libc's own sigaction, under the name that no program interposes. */
extern int __sigaction(int sig, const struct sigaction *act, struct sigaction *old);

typedef void (*handler_fn)(int);

static const int kSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
#define NSIGNALS (sizeof kSignals / sizeof kSignals[0])

/* Who runs the exit report: nobody yet, the exit path, or (a signal
 * number) the signal thread for that signal. */
enum { REPORT_NONE = 0, REPORT_BY_EXIT = -1 };

static struct {
    /* The disposition the program set last (or found), as it sees it. */
    struct sigaction view[NSIGNALS];
    pid_t owner;
    void (*report)(void);
    int threads;
    int state; /* REPORT_NONE, REPORT_BY_EXIT or a signal number */
    int ignored[NSIGNALS]; /* ignored at the start or through the wrappers, by the program */
    sem_t wake, done; /* handler -> thread; thread -> a waiting exit path */
} s;

static struct {
    handler_fn (*signal)(int, handler_fn);
    handler_fn (*bsd_signal)(int, handler_fn);
    handler_fn (*ssignal)(int, handler_fn);
    handler_fn (*sysv_signal)(int, handler_fn);
    handler_fn (*sysv_signal_internal)(int, handler_fn);
    handler_fn (*sigset)(int, handler_fn);
    int (*kill)(pid_t, int);
    int (*pthread_kill)(pthread_t, int);
} real;

static void find_real(void) {
    if (real.signal) return;
    real.bsd_signal = (handler_fn(*)(int, handler_fn))dlsym(RTLD_NEXT, "bsd_signal");
    real.ssignal = (handler_fn(*)(int, handler_fn))dlsym(RTLD_NEXT, "ssignal");
    real.sysv_signal = (handler_fn(*)(int, handler_fn))dlsym(RTLD_NEXT, "sysv_signal");
    real.sysv_signal_internal = (handler_fn(*)(int, handler_fn))dlsym(RTLD_NEXT, "__sysv_signal");
    real.sigset = (handler_fn(*)(int, handler_fn))dlsym(RTLD_NEXT, "sigset");
    real.kill = (int (*)(pid_t, int))dlsym(RTLD_NEXT, "kill");
    real.pthread_kill = (int (*)(pthread_t, int))dlsym(RTLD_NEXT, "pthread_kill");
    __atomic_store_n(&real.signal, (handler_fn(*)(int, handler_fn))dlsym(RTLD_NEXT, "signal"),
                     __ATOMIC_RELEASE);
}

static int index_of(int sig) {
    for (unsigned i = 0; i < NSIGNALS; i++)
        if (kSignals[i] == sig) return (int)i;
    return -1;
}

/* ---- the handler and the thread that reports ---- */

static void set_default(int sig) {
    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    __sigaction(sig, &dfl, NULL);
}

/* Ends the process by `sig` with its default action; does not return.
 * The signal has been taken once already, so it ends the process here
 * also when every thread of the program blocks it by now. */
__attribute__((noreturn)) static void end_by(int sig) {
    set_default(sig);
    kill(getpid(), sig);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, NULL);
    for (;;) pause();
}

/* A lock word taken with no owner written yet, or no longer: its holder
 * is between the two steps of taking or of freeing the lock.  Another
 * thread there moves on within microseconds; the thread that took the
 * signal, stopped there, never does.  So the lock is looked at again for
 * a few milliseconds, and the state taken to be this thread's only when
 * it stays.  (A holder that another thread's signal found there would
 * otherwise keep the report waiting for it.) */
#define OWNERLESS_LOOKS 100
static void pause_a_moment(void) {
    struct timespec t = {0, 50 * 1000};
    nanosleep(&t, NULL);
}

/* Whether the calling thread holds libgrebe's process-wide lock (a
 * recursive mutex of libc's kind, which records its owner's thread id). */
static int holds_grebe_lock(void) {
    for (int look = 0;; look++) {
        int owner = __atomic_load_n(&grebe_lock.__data.__owner, __ATOMIC_RELAXED);
        if (owner != 0) return owner == (int)syscall(SYS_gettid);
        if (__atomic_load_n(&grebe_lock.__data.__lock, __ATOMIC_RELAXED) == 0) return 0;
        if (look == OWNERLESS_LOOKS) return 1;
        pause_a_moment();
    }
}

/* Whether the calling thread holds the lock of `stream`.  libc's stream
 * lock records its owner (the thread's descriptor, as pthread_self names
 * it) after its word and its count, in the same two steps. */
static int holds_stream(FILE *stream) {
    struct stream_lock {
        int word, count;
        void *owner;
    };
    if (!stream || !stream->_lock) return 0;
    const struct stream_lock *l = (const struct stream_lock *)stream->_lock;
    for (int look = 0;; look++) {
        void *owner = __atomic_load_n(&l->owner, __ATOMIC_RELAXED);
        if (owner) return owner == (void *)pthread_self();
        if (__atomic_load_n(&l->word, __ATOMIC_RELAXED) == 0) return 0;
        if (look == OWNERLESS_LOOKS) return 1;
        pause_a_moment();
    }
}

/* Waits, bounded, until the signal thread has run the report.  Only
 * async-signal-safe calls: it runs in the handler. */
static void wait_for_report(void) {
    struct timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += SIGNAL_REPORT_WAIT_SEC;
    int rc;
    while ((rc = sem_clockwait(&s.done, CLOCK_MONOTONIC, &until)) != 0 && errno == EINTR) {
    }
    if (rc == 0) sem_post(&s.done); /* for an exit path that waits too */
}

static void on_signal(int sig, siginfo_t *info, void *context) {
    (void)info;
    (void)context;
    int saved_errno = errno;
    int expected = REPORT_NONE;
    if (getpid() == s.owner &&
        __atomic_compare_exchange_n(&s.state, &expected, sig, 0, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE)) {
        sem_post(&s.wake);
        /* A thread stopped while it holds grebe_lock (inside a heap call),
         * inside a count it marked without the lock (the report's first
         * hold of the lock waits for its end) or while it holds the lock
         * of the standard output or error (inside printf) would keep the
         * report from taking it: it finishes that call first, and the
         * report ends the process right after. */
        if (!holds_grebe_lock() && !grebe_int_update_open() && !holds_stream(stdout) &&
            !holds_stream(stderr)) {
            wait_for_report();
            end_by(sig);
        }
    } else if (expected > 0 && getpid() == s.owner) {
        /* During a signal's report: the first signal's end ends the
         * process, by that signal, which would have ended it before this
         * one came.  A second SIGTERM, or a SIGINT that another thread
         * takes, must not cut the listing off; this thread runs on for the
         * moment the report takes, as the others do (held here, it might
         * keep a lock the report needs, of the traceback library's or of
         * libc's heap). */
    } else {
        /* A forked child, or an exit that has begun: the default action,
         * which is taken as soon as this handler returns (the four signals
         * are blocked while it runs). */
        set_default(sig);
        raise(sig);
    }
    errno = saved_errno;
}

/* The index of `sig` while the helper's handler stands in for it, or -1. */
static int armed_index(int sig) {
    int i = index_of(sig);
    struct sigaction now;
    if (i < 0 || __sigaction(sig, NULL, &now) != 0 || !(now.sa_flags & SA_SIGINFO) ||
        now.sa_sigaction != on_signal)
        return -1;
    return i;
}

static void *signal_main(void *arg) {
    (void)arg;
    while (sem_wait(&s.wake) != 0) {
    }
    int sig = __atomic_load_n(&s.state, __ATOMIC_ACQUIRE);
    s.report();
    sem_post(&s.done);
    end_by(sig);
}

static int start_thread(void) {
    pthread_attr_t attr;
    pthread_t thread;
    sigset_t all, old;
    if (pthread_attr_init(&attr) != 0) return -1;
    pthread_attr_setstacksize(&attr, SIGNAL_THREAD_STACK);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    int rc = pthread_create(&thread, &attr, signal_main, NULL);
    pthread_sigmask(SIG_SETMASK, &old, NULL);
    pthread_attr_destroy(&attr);
    return rc == 0 ? 0 : -1;
}

/* Puts the helper's handler in place of the default disposition of
 * kSignals[i]. */
static int arm(unsigned i) {
    struct sigaction ours;
    memset(&ours, 0, sizeof ours);
    ours.sa_sigaction = on_signal;
    ours.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&ours.sa_mask);
    for (unsigned k = 0; k < NSIGNALS; k++) sigaddset(&ours.sa_mask, kSignals[k]);
    return __sigaction(kSignals[i], &ours, NULL);
}

int grebe_run_signals_start(void (*report)(void)) {
    struct sigaction found[NSIGNALS];
    int any = 0;
    find_real();
    s.owner = getpid();
    s.report = report;
    for (unsigned i = 0; i < NSIGNALS; i++) {
        if (__sigaction(kSignals[i], NULL, &found[i]) != 0) found[i].sa_handler = SIG_IGN;
        if (found[i].sa_handler == SIG_DFL) any = 1;
    }
    if (!any || sem_init(&s.wake, 0, 0) != 0 || sem_init(&s.done, 0, 0) != 0) return 0;
    if (start_thread() != 0) return 0;
    s.threads = 1;

    for (unsigned i = 0; i < NSIGNALS; i++) {
        /* Ignored from the start (a background job's SIGINT): the helper
         * stands in again if the program sets the default itself. */
        if (!(found[i].sa_flags & SA_SIGINFO) && found[i].sa_handler == SIG_IGN) s.ignored[i] = 1;
        if (found[i].sa_handler != SIG_DFL) continue; /* ignored or handled: the program's */
        s.view[i] = found[i];
        arm(i);
    }
    return s.threads;
}

int grebe_run_signals_threads(void) { return s.threads; }

void grebe_run_signals_forked(void) {
    /* The parent's signal thread is not in the child.  A child whose own
     * thread cannot be had takes the default action, as before. */
    s.threads = 0;
    s.state = REPORT_NONE;
    if (!s.report || sem_init(&s.wake, 0, 0) != 0 || sem_init(&s.done, 0, 0) != 0 ||
        start_thread() != 0) {
        s.owner = 0;
        return;
    }
    s.owner = getpid();
    s.threads = 1;
}

int grebe_run_signals_ending(void) {
    return __atomic_load_n(&s.state, __ATOMIC_ACQUIRE) > 0;
}

void grebe_run_signals_enter_exit(void) {
    int expected = REPORT_NONE;
    if (__atomic_compare_exchange_n(&s.state, &expected, REPORT_BY_EXIT, 0, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE) ||
        expected <= 0)
        return;
    /* A signal's report runs on the signal thread: wait for its end, then
     * end here too, in case every other thread blocks the signal. */
    while (sem_wait(&s.done) != 0) {
    }
    sem_post(&s.done);
    end_by(expected);
}

/* ---- what the program sees: sigaction, signal and their relatives ---- */

/* The index of `sig` when the program, which had set SIG_IGN through the
 * wrappers while the helper stood in, now sets the default again (and the
 * signal is still ignored): the helper stands in once more.  Else -1. */
static int rearm_index(int sig, const struct sigaction *act) {
    int i = index_of(sig);
    if (i < 0 || !act || !s.threads || getpid() != s.owner) return -1;
    if (!__atomic_load_n(&s.ignored[i], __ATOMIC_ACQUIRE)) return -1;
    struct sigaction now;
    if (act->sa_handler != SIG_DFL || __sigaction(sig, NULL, &now) != 0 ||
        (now.sa_flags & SA_SIGINFO) || now.sa_handler != SIG_IGN) {
        if (act->sa_handler != SIG_IGN) __atomic_store_n(&s.ignored[i], 0, __ATOMIC_RELEASE);
        return -1;
    }
    return i;
}

static int wrap_sigaction(int sig, const struct sigaction *act, struct sigaction *old) {
    int i = armed_index(sig);
    if (i < 0) {
        int r = rearm_index(sig, act);
        if (r < 0) return __sigaction(sig, act, old);
        struct sigaction before;
        if (__sigaction(sig, NULL, &before) != 0) return -1;
        s.view[r] = *act;
        __atomic_store_n(&s.ignored[r], 0, __ATOMIC_RELEASE);
        if (arm((unsigned)r) != 0) return -1;
        if (old) *old = before;
        return 0;
    }
    struct sigaction before = s.view[i];
    if (act && (act->sa_handler != SIG_DFL || getpid() != s.owner)) {
        /* The program takes the signal over, for good; or a child, whose
         * handler would only take the default action, sets its own. */
        if (__sigaction(sig, act, NULL) != 0) return -1;
        if (getpid() == s.owner && !(act->sa_flags & SA_SIGINFO) && act->sa_handler == SIG_IGN)
            __atomic_store_n(&s.ignored[i], 1, __ATOMIC_RELEASE);
    } else if (act) {
        s.view[i] = *act; /* still the default: the helper's handler stays */
    }
    if (old) *old = before;
    return 0;
}

WRAPPER int sigaction(int sig, const struct sigaction *act, struct sigaction *old) {
    return wrap_sigaction(sig, act, old);
}

/* signal() and its relatives of the four signals while the helper's
 * handler stands in, with the flags libc gives them. */
static handler_fn wrap_signal(int sig, handler_fn handler, int flags, int mask_self,
                              handler_fn (*libc_fn)(int, handler_fn)) {
    struct sigaction probe;
    memset(&probe, 0, sizeof probe);
    probe.sa_handler = handler;
    if (armed_index(sig) < 0 && rearm_index(sig, &probe) < 0) {
        if (!libc_fn) {
            errno = ENOSYS;
            return SIG_ERR;
        }
        return libc_fn(sig, handler);
    }
    struct sigaction act, old;
    memset(&act, 0, sizeof act);
    act.sa_handler = handler;
    sigemptyset(&act.sa_mask);
    if (mask_self) sigaddset(&act.sa_mask, sig);
    act.sa_flags = flags;
    if (wrap_sigaction(sig, &act, &old) != 0) return SIG_ERR;
    return old.sa_handler;
}

#define LIBC(name) (find_real(), __atomic_load_n(&real.name, __ATOMIC_ACQUIRE))

WRAPPER handler_fn signal(int sig, handler_fn handler) {
    return wrap_signal(sig, handler, SA_RESTART, 1, LIBC(signal));
}
WRAPPER handler_fn bsd_signal(int sig, handler_fn handler) {
    return wrap_signal(sig, handler, SA_RESTART, 1, LIBC(bsd_signal));
}
WRAPPER handler_fn ssignal(int sig, handler_fn handler) {
    return wrap_signal(sig, handler, SA_RESTART, 1, LIBC(ssignal));
}
WRAPPER handler_fn sysv_signal(int sig, handler_fn handler) {
    return wrap_signal(sig, handler, SA_RESETHAND | SA_NODEFER, 0, LIBC(sysv_signal));
}
WRAPPER handler_fn __sysv_signal(int sig, handler_fn handler) {
    return wrap_signal(sig, handler, SA_RESETHAND | SA_NODEFER, 0, LIBC(sysv_signal_internal));
}

WRAPPER handler_fn sigset(int sig, handler_fn disposition) {
    struct sigaction probe;
    memset(&probe, 0, sizeof probe);
    probe.sa_handler = disposition;
    if (armed_index(sig) < 0 && (disposition == SIG_HOLD || rearm_index(sig, &probe) < 0)) {
        handler_fn (*libc_fn)(int, handler_fn) = LIBC(sigset);
        if (!libc_fn) {
            errno = ENOSYS;
            return SIG_ERR;
        }
        return libc_fn(sig, disposition);
    }
    sigset_t one, before;
    sigemptyset(&one);
    sigaddset(&one, sig);
    struct sigaction act, old;
    if (disposition == SIG_HOLD) {
        if (sigprocmask(SIG_BLOCK, &one, &before) != 0) return SIG_ERR;
        if (sigismember(&before, sig)) return SIG_HOLD;
        wrap_sigaction(sig, NULL, &old);
        return old.sa_handler;
    }
    memset(&act, 0, sizeof act);
    act.sa_handler = disposition;
    sigemptyset(&act.sa_mask);
    if (wrap_sigaction(sig, &act, &old) != 0) return SIG_ERR;
    if (sigprocmask(SIG_UNBLOCK, &one, &before) != 0) return SIG_ERR;
    return sigismember(&before, sig) ? SIG_HOLD : old.sa_handler;
}

/* ---- kill() and pthread_kill() of the program's own process ---- */

static int blocked_here(int sig) {
    sigset_t now;
    return pthread_sigmask(SIG_BLOCK, NULL, &now) == 0 && sigismember(&now, sig);
}

/* Whether the thread `thread` of this process blocks `sig`, as the system
 * shows it (its CPU clock names its thread id).  1 when it cannot be told. */
static int thread_blocks(pthread_t thread, int sig) {
    clockid_t clock;
    if (pthread_getcpuclockid(thread, &clock) != 0) return 1;
    int tid = ~((int)clock >> 3); /* the clock is (~tid << 3) | flags */
    char path[64], text[2048];
    /* No stdio: this may run inside any call of the program. */
    static const char head[] = "/proc/self/task/";
    memcpy(path, head, sizeof head - 1);
    char digits[16];
    int n = 0;
    for (unsigned v = (unsigned)tid; n == 0 || v; v /= 10) digits[n++] = (char)('0' + v % 10);
    size_t at = sizeof head - 1;
    while (n) path[at++] = digits[--n];
    memcpy(path + at, "/status", 8);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 1;
    ssize_t len = read(fd, text, sizeof text - 1);
    close(fd);
    if (len <= 0) return 1;
    text[len] = '\0';
    const char *blk = strstr(text, "\nSigBlk:");
    if (!blk) return 1;
    blk += 9;
    while (*blk == ' ' || *blk == '\t') blk++;
    unsigned long long mask = 0;
    for (; (*blk >= '0' && *blk <= '9') || (*blk >= 'a' && *blk <= 'f'); blk++)
        mask = mask * 16 + (unsigned)(*blk <= '9' ? *blk - '0' : *blk - 'a' + 10);
    return (mask >> (sig - 1)) & 1u;
}

/* After one of the signals went to another thread that does not block it:
 * waits a moment for that thread to take it, then for the report and the
 * end, so that the sender does not run on where the default action would
 * have ended the process at once. */
static void wait_after_sending(int sig) {
    if (armed_index(sig) < 0) return;
    for (unsigned waited = 0; waited < SIGNAL_SENT_WAIT_MS; waited++) {
        int state = __atomic_load_n(&s.state, __ATOMIC_ACQUIRE);
        if (state > 0) {
            sigset_t all;
            sigfillset(&all);
            pthread_sigmask(SIG_BLOCK, &all, NULL);
            wait_for_report();
            end_by(state);
        }
        if (state != REPORT_NONE) return;
        struct timespec ms = {0, 1000 * 1000};
        nanosleep(&ms, NULL);
    }
}

WRAPPER int kill(pid_t pid, int sig) {
    find_real();
    int (*libc_kill)(pid_t, int) = __atomic_load_n(&real.kill, __ATOMIC_ACQUIRE);
    if (pid != getpid() || getpid() != s.owner || armed_index(sig) < 0) {
        if (libc_kill) return libc_kill(pid, sig);
        return (int)syscall(SYS_kill, pid, sig);
    }
    /* Taken on this thread when it can be: the process ends before kill()
     * returns, as it would by the default action. */
    if (!blocked_here(sig)) return raise(sig);
    return libc_kill ? libc_kill(pid, sig) : (int)syscall(SYS_kill, pid, sig);
}

WRAPPER int pthread_kill(pthread_t thread, int sig) {
    find_real();
    int (*libc_pthread_kill)(pthread_t, int) =
        __atomic_load_n(&real.pthread_kill, __ATOMIC_ACQUIRE);
    if (!libc_pthread_kill) return ENOSYS;
    /* Whether the thread takes it is asked before it is sent: the helper's
     * handler blocks the signal while it runs. */
    int wait = sig > 0 && !pthread_equal(thread, pthread_self()) && getpid() == s.owner &&
               armed_index(sig) >= 0 && !thread_blocks(thread, sig);
    int rc = libc_pthread_kill(thread, sig);
    if (rc == 0 && wait) wait_after_sending(sig);
    return rc;
}
