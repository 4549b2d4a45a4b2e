/* A program whose processes live on under `grebe run` as a service's do.
 *
 *   tree_target names          prints argv[0], __progname, /proc/self/comm,
 *                              the target of /proc/self/exe, and whether
 *                              libgrebe runs its tracking backend
 *   tree_target worker N       forks a worker, which allocates N blocks;
 *                              prints "parent PID" and "worker PID", then
 *                              both wait for the end of the standard input
 *                              (the worker ends first, the parent waits for
 *                              it)
 *   tree_target daemon FILE N  detaches as a daemon does (fork, setsid,
 *                              fork again; the middle process _exits), the
 *                              daemon allocates N blocks, writes
 *                              "daemon PID\n" to FILE (by a rename, so the
 *                              line is whole when FILE exists), closes its
 *                              standard descriptors and waits for SIGTERM
 *   tree_target libc-daemon FILE  the same through libc's daemon()
 *   tree_target kid-term       forks a child that prints "kid PID" and
 *                              waits to be ended by a signal; the parent
 *                              prints "parent-done STATUS" after it ended
 *   tree_target exec PROG ARGS a start step: replaces itself by PROG
 *   tree_target wait           prints "ready" and waits for its input's end
 *   tree_target exec-fail      an exec that fails (execv and execlp), then
 *                              as wait
 *   tree_target child-threads  a forked child prints "threads N", the
 *                              number of its threads
 *   tree_target drop-exec UID PROG [execv|execve]
 *                              drops to the user UID (group UID too) and
 *                              replaces itself by "PROG names" through
 *                              execv (environ) or execve (environ given);
 *                              prints "cannot-drop" or "cannot-exec ERROR"
 *   tree_target daemon-chdir   libc's daemon(0, 1) while chdir("/") fails
 *                              (this program's chdir, which the helper
 *                              calls; libc's daemon does not): the daemon
 *                              prints "daemon-rc RC" and ends
 *   tree_target fork-in-report a thread is inside a report of the library
 *                              (blocked on a socket nobody reads) when the
 *                              main thread forks; in the child a fork
 *                              handler of the program asks the child's
 *                              own socket for statistics, and the child
 *                              exits; prints "kid-done STATUS", or
 *                              "kid-hung" when it did not end in 30 s */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <poll.h>
#include <pthread.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char *__progname;

static void allocate(int n) {
    for (int i = 0; i < n; i++) {
        void *p = malloc(100);
        if (p) memset(p, 1, 100);
    }
}

static void wait_for_input_end(void) {
    char buf[64];
    while (read(0, buf, sizeof buf) > 0) {
    }
}

/* ---- daemon-chdir ---- */

static int root_unreachable;

/* Exported (the program is linked with its symbols exported), so that a
 * preloaded library's chdir comes here. */
int chdir(const char *path) {
    if (root_unreachable && strcmp(path, "/") == 0) {
        errno = EACCES;
        return -1;
    }
    return (int)syscall(SYS_chdir, path);
}

/* ---- fork-in-report ---- */

static int report_fd;
static volatile pid_t reporter_tid;

static void *reporter(void *arg) {
    (void)arg;
    reporter_tid = (pid_t)syscall(SYS_gettid);
    int (*print)(int, int) = (int (*)(int, int))dlsym(RTLD_DEFAULT, "grebe_int_print_stats");
    if (print) print(report_fd, 0);
    return NULL;
}

/* The system call a thread of this process is blocked in, or -1. */
static long syscall_of(pid_t tid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%d/syscall", (int)tid);
    FILE *f = fopen(path, "r");
    long nr = -1;
    if (f) {
        if (fscanf(f, "%ld", &nr) != 1) nr = -1;
        fclose(f);
    }
    return nr;
}

/* A send that waits: the socket call itself, or a poll for room. */
static int is_sending(long nr) {
    return nr == SYS_socketcall || nr == SYS_sendto || nr == SYS_poll || nr == SYS_ppoll ||
           nr == 414;
}
static int is_futex(long nr) { return nr == SYS_futex || nr == 422; }

static void pause_10ms(void) {
    struct timespec t = {0, 10 * 1000 * 1000};
    nanosleep(&t, NULL);
}

/* In the forked child, after the helper's fork handler: a statistics
 * request on the child's own socket; returns once it is answered or once
 * a second thread of the child (beside the signal thread) waits on a lock. */
static void ask_own_socket(void) {
    const char *dir = getenv("GREBE_RUN_SOCKDIR");
    if (!dir) return;
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s/%d.sock", dir, (int)getpid());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, (struct sockaddr *)&addr, sizeof addr) != 0) return;
    uint32_t req[6] = {0x51425247u, 1, 2, 0, 0, 0}; /* statistics, every handle, summary */
    if (write(fd, req, sizeof req) != (ssize_t)sizeof req) return;
    pid_t self = (pid_t)syscall(SYS_gettid);
    for (int i = 0; i < 3000; i++) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 10) > 0) return; /* answered */
        int waiting = 0;
        DIR *d = opendir("/proc/self/task");
        for (struct dirent *e; d && (e = readdir(d));) {
            pid_t tid = (pid_t)atoi(e->d_name);
            if (tid > 0 && tid != self && is_futex(syscall_of(tid))) waiting++;
        }
        if (d) closedir(d);
        if (waiting >= 2) return;
    }
}

static int fork_in_report(void) {
    /* Before the library's first report, so that it runs before the
     * library's own handler for its report lock. */
    pthread_atfork(NULL, NULL, ask_own_socket);
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 1;
    char fill[4096];
    memset(fill, 'x', sizeof fill);
    while (send(sv[0], fill, sizeof fill, MSG_DONTWAIT) > 0) {
    }
    report_fd = sv[0];
    pthread_t t;
    if (pthread_create(&t, NULL, reporter, NULL) != 0) return 1;
    for (int i = 0; i < 3000 && !(reporter_tid && is_sending(syscall_of(reporter_tid))); i++)
        pause_10ms();
    pid_t kid = fork();
    if (kid == 0) exit(0);
    int status = 0, done = 0;
    for (int i = 0; i < 3000 && !done; i++) {
        done = waitpid(kid, &status, WNOHANG) == kid;
        if (!done) pause_10ms();
    }
    if (done) {
        printf("kid-done %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    } else {
        kill(kid, SIGKILL);
        waitpid(kid, &status, 0);
        printf("kid-hung\n");
    }
    close(sv[1]); /* the report ends */
    pthread_join(t, NULL);
    return 0;
}

int main(int argc, char **argv) {
    const char *mode = argc > 1 ? argv[1] : "";
    setvbuf(stdout, NULL, _IONBF, 0);

    if (strcmp(mode, "names") == 0) {
        char comm[64] = "", exe[4096] = "";
        FILE *f = fopen("/proc/self/comm", "r");
        if (f) {
            if (!fgets(comm, sizeof comm, f)) comm[0] = '\0';
            fclose(f);
        }
        comm[strcspn(comm, "\n")] = '\0';
        ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        if (n > 0) exe[n] = '\0';
        printf("argv0=%s\nprogname=%s\ncomm=%s\nexe=%s\n", argv[0], __progname, comm, exe);
        /* The tracking backend builds the private registry at load. */
        const unsigned *init_done = dlsym(RTLD_DEFAULT, "lib_init_done");
        fprintf(stderr, "tracking=%d\n", init_done && *init_done ? 1 : 0);
        return 0;
    }
    if (strcmp(mode, "worker") == 0 && argc > 2) {
        pid_t worker = fork();
        if (worker < 0) return 1;
        if (worker == 0) {
            allocate(atoi(argv[2]));
            printf("worker %d\n", (int)getpid());
            wait_for_input_end();
            exit(0);
        }
        printf("parent %d\n", (int)getpid());
        wait_for_input_end();
        int status;
        waitpid(worker, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    }
    int libc_daemon = strcmp(mode, "libc-daemon") == 0 && argc > 3;
    if ((strcmp(mode, "daemon") == 0 || libc_daemon) && argc > 3) {
        pid_t first = fork();
        if (first < 0) return 1;
        if (first > 0) {
            int status;
            waitpid(first, &status, 0);
            return 0; /* the daemon lives on */
        }
        if (libc_daemon) {
            if (daemon(1, 1) != 0) _exit(4);
        } else {
            setsid();
            if (fork() != 0) _exit(0);
        }
        allocate(atoi(argv[3]));
        char tmp[4200];
        snprintf(tmp, sizeof tmp, "%s.tmp", argv[2]);
        FILE *f = fopen(tmp, "w");
        if (!f) _exit(3);
        fprintf(f, "daemon %d\n", (int)getpid());
        fclose(f);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        rename(tmp, argv[2]);
        for (;;) pause();
    }
    if (strcmp(mode, "kid-term") == 0) {
        int ready[2];
        if (pipe(ready) != 0) return 1;
        pid_t kid = fork();
        if (kid == 0) {
            close(ready[0]);
            allocate(10);
            printf("kid %d\n", (int)getpid());
            for (;;) pause();
        }
        close(ready[1]);
        int status;
        waitpid(kid, &status, 0);
        printf("parent-done %d\n", WIFSIGNALED(status) ? WTERMSIG(status) : -1);
        return 0;
    }
    if (strcmp(mode, "exec") == 0 && argc > 2) {
        execv(argv[2], argv + 2);
        perror("exec");
        return 127;
    }
    if (strcmp(mode, "child-threads") == 0) {
        pid_t kid = fork();
        if (kid == 0) {
            int n = 0;
            DIR *d = opendir("/proc/self/task");
            for (struct dirent *e; d && (e = readdir(d));) n += e->d_name[0] != '.';
            if (d) closedir(d);
            printf("threads %d\n", n);
            exit(0);
        }
        int status;
        waitpid(kid, &status, 0);
        return 0;
    }
    if (strcmp(mode, "fork-in-report") == 0) return fork_in_report();
    if (strcmp(mode, "drop-exec") == 0 && argc > 4) {
        uid_t uid = (uid_t)atol(argv[2]);
        if (setgroups(0, NULL) != 0 || setgid(uid) != 0 || setuid(uid) != 0) {
            printf("cannot-drop\n");
            return 0;
        }
        char *args[] = {argv[3], "names", NULL};
        extern char **environ;
        if (strcmp(argv[4], "execve") == 0)
            execve(argv[3], args, environ);
        else
            execv(argv[3], args);
        printf("cannot-exec %s\n", strerror(errno));
        return 0;
    }
    if (strcmp(mode, "daemon-chdir") == 0) {
        root_unreachable = 1;
        int rc = daemon(0, 1);
        printf("daemon-rc %d\n", rc);
        _exit(0);
    }
    if (strcmp(mode, "exec-fail") == 0) {
        char *none[] = {"/nonexistent/grebe-no-such-program", NULL};
        execv(none[0], none);
        execlp("grebe-no-such-program", "grebe-no-such-program", (char *)NULL);
        mode = "wait";
    }
    if (strcmp(mode, "wait") == 0) {
        allocate(10);
        printf("ready\n");
        wait_for_input_end();
        return 0;
    }
    fprintf(stderr, "usage: tree_target names|worker N|daemon FILE N|kid-term|exec PROG...|wait\n");
    return 2;
}
