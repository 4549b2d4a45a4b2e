/* grebe-demo: starts the demo service the way the platform's service
 * supervisor would.  It gives the service its identifier and realm in
 * "SUPVR_SERVICE_UUID" and "SUPVR_REALM_ID" (choosing defaults when they
 * are absent), makes sure the state directory can be used, starts the
 * service (grebe-pyx-demo, next to this program), and restarts it once
 * when the scripted session asks for it.  The state directory's checks
 * are in statedir.c.
 *
 * This program does not load libgrebe: a supervisor is not a service, and
 * it must not map the state file it is about to hand to the service. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <getopt.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "demo_proto.h"
#include "statedir.h"

#define DEFAULT_SERVICE_UUID 4711L
#define DEFAULT_REALM 1L

static void usage(FILE *to) {
    fprintf(to,
            "Usage: grebe demo [--interactive]\n"
            "  (no argument)   a scripted session of a few seconds, then exit\n"
            "  --interactive   a command prompt; type help there for the commands\n");
}

/* A decimal value from 1 to max, as the library wants: identifiers fit an
 * int; realms are 16-bit numbers (the service falls back to realm 1 for any
 * other, so the supervisor must not prepare another realm's state). */
#define MAX_SERVICE_UUID INT_MAX
#define MAX_REALM 65535L
static long parse_id(const char *text, long max) {
    if (!text || !*text) return -1;
    char *end = NULL;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno || *end || v < 1 || v > max) return -1;
    return v;
}

/* Takes the identity from the environment, or sets a default and says so. */
static long identity(const char *name, long max, long fallback) {
    const char *text = getenv(name);
    long v = parse_id(text, max);
    if (v > 0) return v;
    char buf[32];
    snprintf(buf, sizeof buf, "%ld", fallback);
    setenv(name, buf, 1);
    if (text && max < MAX_SERVICE_UUID)
        printf("demo: %s=\"%s\" is not a number from 1 to %ld; using %ld instead\n", name, text, max,
               fallback);
    else if (text)
        printf("demo: %s=\"%s\" is not a number of at least 1; using %ld instead\n", name, text,
               fallback);
    else
        printf("demo: %s is not set (no service supervisor); using %ld\n", name, fallback);
    return fallback;
}

/* The directory this program lives in; the service is next to it. */
static int own_dir(char *buf, size_t len) {
    ssize_t n = readlink("/proc/self/exe", buf, len - 1);
    if (n <= 0) return -1;
    buf[n] = 0;
    char *slash = strrchr(buf, '/');
    if (!slash) return -1;
    *slash = 0;
    return 0;
}

/* The running service, to which a hang-up or termination of the
 * supervisor is passed on; the supervisor then still cleans up. */
static volatile pid_t child;

static void pass_on(int sig) {
    if (child > 0) kill(child, sig);
}

static int run(const char *service, char *const argv[]) {
    fflush(stdout);
    pid_t self = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        printf("demo: cannot start the service: %s\n", strerror(errno));
        return -1;
    }
    if (pid == 0) {
        signal(SIGINT, SIG_DFL);
        signal(SIGQUIT, SIG_DFL);
        signal(SIGHUP, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        /* A supervisor killed outright passes nothing on: the service ends
         * with it rather than live on, reading the session's input. */
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != self) _exit(128 + SIGTERM);
        execv(service, argv);
        printf("demo: cannot start %s: %s\n", service, strerror(errno));
        fflush(stdout);
        _exit(127);
    }
    child = pid;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) {
            child = 0;
            return -1;
        }
    child = 0;
    if (WIFSIGNALED(status)) {
        printf("demo: the service ended with signal %d (%s)\n", WTERMSIG(status),
               strsignal(WTERMSIG(status)));
        return 128 + WTERMSIG(status);
    }
    return WEXITSTATUS(status);
}

static int remove_entry(const char *path, const struct stat *st, int flag, struct FTW *ftw) {
    (void)st;
    (void)flag;
    (void)ftw;
    remove(path);
    return 0;
}

/* The end of a session: its heap went with the work directory, so the
 * state file that accounts for that heap goes too. */
static void finish(const char *session, const char *state) {
    nftw(session, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    if (state) unlink(state);
}

/* A word the supervisor does not take: one line, and where the help is. */
static int unknown_argument(const char *word) {
    fprintf(stderr, "grebe demo: unknown argument '%s'\n"
                    "Try 'grebe demo --help' for more information.\n",
            word);
    return 2;
}

int main(int argc, char **argv) {
    static const struct option options[] = {
        {"interactive", no_argument, NULL, 'i'},
        {"help", no_argument, NULL, 'h'},
        {NULL, 0, NULL, 0},
    };
    int interactive = 0;
    /* "+": the options end at the first other word, which is refused like
     * an unknown option; "--" too is refused, not taken for the end of the
     * options.  The word being read is argv[optind] before each call
     * (a group of short options stays there until its last letter), so a
     * refusal names the whole word as it was given. */
    opterr = 0;
    for (;;) {
        const char *word = optind < argc ? argv[optind] : NULL;
        int c = getopt_long(argc, argv, "+ih", options, NULL);
        if (c == -1) {
            if (word) return unknown_argument(word);
            break;
        }
        switch (c) {
        case 'i':
            interactive = 1;
            break;
        case 'h':
            usage(stdout);
            return 0;
        default:
            return unknown_argument(word);
        }
    }
    setvbuf(stdout, NULL, _IOLBF, 0);

    /* Whether the identifier was chosen from outside is known only before
     * a default takes its place in the environment. */
    int chosen = parse_id(getenv("SUPVR_SERVICE_UUID"), MAX_SERVICE_UUID) > 0;
    long uuid = identity("SUPVR_SERVICE_UUID", MAX_SERVICE_UUID, DEFAULT_SERVICE_UUID);
    long realm = identity("SUPVR_REALM_ID", MAX_REALM, DEFAULT_REALM);
    char dir[PATH_MAX], service[PATH_MAX + 32];
    if (own_dir(dir, sizeof dir) != 0) {
        printf("demo: cannot find the directory of this program\n");
        return 1;
    }
    snprintf(service, sizeof service, "%s/%s", dir, DEMO_SERVICE_NAME);

    /* A private work directory for the session: the shared-memory heap
     * lives there (the stand-in heap keeps its segments where SHHEAP_DIR
     * says), as do the dump and what the service hands over to its
     * restarted self.  It is removed when the session ends. */
    const char *tmp = getenv("TMPDIR");
    char session[PATH_MAX];
    snprintf(session, sizeof session, "%s/grebe-demo.XXXXXX", tmp && *tmp ? tmp : "/tmp");
    if (!mkdtemp(session)) {
        printf("demo: cannot make a temporary directory in %s: %s\n", tmp && *tmp ? tmp : "/tmp",
               strerror(errno));
        return 1;
    }

    setenv("SHHEAP_DIR", session, 1);

    char why[PATH_MAX + 200] = "";
    int restartable = demo_prepare_state(uuid, realm, chosen, session, why, sizeof why);
    if (restartable < 0) {
        printf("demo: %s\n", why);
        finish(session, NULL);
        return 1;
    }
    if (!restartable) printf("demo: %s; the restart step is skipped\n", why);

    /* The service has the terminal; an interrupt is for it to handle. */
    signal(SIGINT, SIG_IGN);
    signal(SIGQUIT, SIG_IGN);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = pass_on;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGHUP, &sa, NULL);
    sigaction(SIGTERM, &sa, NULL);

    int rc;
    if (interactive) {
        char *args[] = {service, DEMO_ARG_INTERACTIVE, DEMO_ARG_SESSION, session,
                        restartable ? NULL : DEMO_ARG_NO_STATE, NULL};
        rc = run(service, args);
        finish(session, restartable ? demo_state_path() : NULL);
        return rc == 0 ? 0 : 1;
    }

    char *first[] = {service, DEMO_ARG_SCRIPTED, DEMO_ARG_SESSION, session,
                     restartable ? NULL : DEMO_ARG_NO_STATE, NULL};
    rc = run(service, first);
    if (rc == DEMO_EXIT_RESTART) {
        printf("demo: the service has exited and asked for a restart; starting it again\n");
        char *again[] = {service, DEMO_ARG_RESTARTED, DEMO_ARG_SESSION, session, NULL};
        rc = run(service, again);
    }
    finish(session, restartable ? demo_state_path() : NULL);
    if (rc == 0) printf("demo: session complete\n");
    else printf("demo: the session failed (status %d)\n", rc);
    return rc == 0 ? 0 : 1;
}
