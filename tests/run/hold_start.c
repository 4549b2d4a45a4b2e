/* Preloaded behind the helper by a test: holds the start-up of a process
 * in the moment the helper's start-up may leave open, so that a test finds
 * it there every time instead of once in a while on a loaded machine.
 *
 * After every thread the first thread of the process starts, it is held while
 * the process already listens on its socket ("<HOLD_SOCKET_DIR>/<pid>.sock")
 * and SIGTERM is still at the system's default disposition: a client that
 * `grebe stats` answers in that moment, and then stops the program by
 * SIGTERM, as a supervisor does, would find the program without the
 * helper's handler.  The hold ends when that changes, when SIGTERM is
 * pending (the thread is held where the helper blocks every signal around
 * the start of its threads: the signal is taken as soon as it goes on), or
 * after a minute. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/types.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* libc's own, under the name no wrapper takes. */
extern int __sigaction(int sig, const struct sigaction *act, struct sigaction *old);

static int in_the_gap(void) {
    /* Only the first thread: the helper's own threads start theirs (the
     * relay of an answer) and must go on. */
    if (gettid() != getpid()) return 0;
    const char *dir = getenv("HOLD_SOCKET_DIR");
    char path[4096];
    struct sigaction now;
    sigset_t pending;
    if (sigpending(&pending) != 0 || sigismember(&pending, SIGTERM)) return 0;
    if (!dir || snprintf(path, sizeof path, "%s/%d.sock", dir, (int)getpid()) >= (int)sizeof path)
        return 0;
    if (access(path, F_OK) != 0 || __sigaction(SIGTERM, NULL, &now) != 0) return 0;
    return !(now.sa_flags & SA_SIGINFO) && now.sa_handler == SIG_DFL;
}

__attribute__((visibility("default"))) int pthread_create(pthread_t *t, const pthread_attr_t *attr,
                                                          void *(*fn)(void *), void *arg) {
    int (*real)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *) =
        (int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *))dlsym(
            RTLD_NEXT, "pthread_create");
    int rc = real(t, attr, fn, arg);
    for (int ms = 0; rc == 0 && ms < 60 * 1000 && in_the_gap(); ms += 10) {
        struct timespec pause_10ms = {0, 10 * 1000 * 1000};
        nanosleep(&pause_10ms, NULL);
    }
    return rc;
}
