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
 * The handler does not wait for the report: the thread it interrupted may
 * hold grebe_lock or a stdio lock that the report needs.  The program
 * therefore runs on for the moment the report takes.  If it reaches exit()
 * meanwhile, the exit path waits for the report and ends by the signal;
 * a second of the four signals during the report ends the process at once
 * by the default action of the first, which would have ended it before
 * the second came.
 *
 * The program sees only its own choices: sigaction, signal and their
 * relatives are wrapped here, so that a query shows the default
 * disposition (with the flags and mask the program last gave it), setting
 * the default keeps the helper's handler, and any other disposition (a
 * handler of the program's or SIG_IGN) is handed to the system unchanged.
 * From then on the signal belongs to the program, also when it sets the
 * default again later (a handler that ends with signal(sig, SIG_DFL);
 * raise(sig) must end the process right there), and its normal exit
 * reports as before.  Whether the helper's handler still stands in is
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
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include "signals.h"

#define WRAPPER __attribute__((visibility("default")))
#define SIGNAL_THREAD_STACK (128u * 1024u)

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
    sem_t wake, done; /* handler -> thread; thread -> a waiting exit path */
} s;

static struct {
    handler_fn (*signal)(int, handler_fn);
    handler_fn (*bsd_signal)(int, handler_fn);
    handler_fn (*ssignal)(int, handler_fn);
    handler_fn (*sysv_signal)(int, handler_fn);
    handler_fn (*sysv_signal_internal)(int, handler_fn);
    handler_fn (*sigset)(int, handler_fn);
} real;

static void find_real(void) {
    if (real.signal) return;
    real.bsd_signal = (handler_fn(*)(int, handler_fn))dlsym(RTLD_NEXT, "bsd_signal");
    real.ssignal = (handler_fn(*)(int, handler_fn))dlsym(RTLD_NEXT, "ssignal");
    real.sysv_signal = (handler_fn(*)(int, handler_fn))dlsym(RTLD_NEXT, "sysv_signal");
    real.sysv_signal_internal = (handler_fn(*)(int, handler_fn))dlsym(RTLD_NEXT, "__sysv_signal");
    real.sigset = (handler_fn(*)(int, handler_fn))dlsym(RTLD_NEXT, "sigset");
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

static void on_signal(int sig, siginfo_t *info, void *context) {
    (void)info;
    (void)context;
    int saved_errno = errno;
    int expected = REPORT_NONE;
    if (getpid() == s.owner &&
        __atomic_compare_exchange_n(&s.state, &expected, sig, 0, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE)) {
        sem_post(&s.wake);
    } else {
        /* A forked child, or an exit that has begun: the default action,
         * which is taken as soon as this handler returns (the four signals
         * are blocked while it runs).  During a signal's report, that first
         * signal's default action: it would have ended the process before
         * this one came, and the exit status is to be its. */
        int end = expected > 0 ? expected : sig;
        set_default(end);
        raise(end);
    }
    errno = saved_errno;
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

    struct sigaction ours;
    memset(&ours, 0, sizeof ours);
    ours.sa_sigaction = on_signal;
    ours.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&ours.sa_mask);
    for (unsigned i = 0; i < NSIGNALS; i++) sigaddset(&ours.sa_mask, kSignals[i]);
    for (unsigned i = 0; i < NSIGNALS; i++) {
        if (found[i].sa_handler != SIG_DFL) continue; /* ignored or handled: the program's */
        s.view[i] = found[i];
        __sigaction(kSignals[i], &ours, NULL);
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

static int wrap_sigaction(int sig, const struct sigaction *act, struct sigaction *old) {
    int i = armed_index(sig);
    if (i < 0) return __sigaction(sig, act, old);
    struct sigaction before = s.view[i];
    if (act && (act->sa_handler != SIG_DFL || getpid() != s.owner)) {
        /* The program takes the signal over, for good; or a child, whose
         * handler would only take the default action, sets its own. */
        if (__sigaction(sig, act, NULL) != 0) return -1;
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
    if (armed_index(sig) < 0) {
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
    if (armed_index(sig) < 0) {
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
