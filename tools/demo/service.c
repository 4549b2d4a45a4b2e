/* grebe-pyx-demo: the demo service.  It behaves like one of the platform's
 * long-running services under libgrebe: it registers two libraries of its
 * own and a shared-memory library, does real work with zlib and SQLite,
 * keeps a message queue in shared memory, hosts a command-line interface,
 * and opts in to surviving a restart.  Its supervisor, grebe-demo, starts
 * it; "pyx" in its name selects libgrebe's tracking backend. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <grebe/dumpfile.h>
#include <grebe/registry.h>
#include <grebe/report.h>
#include <grebe/shm.h>

#include "demo_proto.h"
#include "host.h"
#include "queue.h"
#include "work.h"

/* Its presence in the process asks libgrebe to keep the shared-memory
 * accounting in a state file that survives a restart.  Only the symbol's
 * presence matters; the executable exports it (-rdynamic). */
int grebe_sm_restore_on_restart = 1;

#define SCRIPT_STEPS 7
#define RECORDS_PER_ROUND 40u
#define MESSAGES_PER_ROUND 12u
#define APP_NAME "demo"

static demo_host host;
static long service_uuid, realm;

static void step(int n, const char *what) {
    printf("\n== Step %d of %d: %s ==\n", n, SCRIPT_STEPS, what);
    fflush(stdout);
}

static const char *status_text(int32_t status) {
    switch (status) {
    case 0: return "no earlier state";
    case 1: return "earlier state restored";
    case 2: return "earlier state found damaged and discarded";
    default: return "unknown";
    }
}

/* The identity the supervisor gave.  Started without one, the service
 * chooses defaults, says so, and starts itself again so that libgrebe's
 * start-up (which reads them before main) sees them too. */
static void take_identity(char **argv) {
    const char *u = getenv("SUPVR_SERVICE_UUID"), *r = getenv("SUPVR_REALM_ID");
    char *end;
    service_uuid = u ? strtol(u, &end, 10) : 0;
    if (!u || *end || service_uuid < 1) service_uuid = 0;
    realm = r ? strtol(r, &end, 10) : 0;
    if (!r || *end || realm < 1 || realm > 65535) realm = 0;
    if (service_uuid && realm) return;
    if (getenv("GREBE_DEMO_DEFAULTS_SET")) return; /* already tried once */
    if (!service_uuid) {
        printf("demo: SUPVR_SERVICE_UUID is not set (no service supervisor); using 4711\n");
        setenv("SUPVR_SERVICE_UUID", "4711", 1);
    }
    if (!realm) {
        printf("demo: SUPVR_REALM_ID is not set (no service supervisor); using 1\n");
        setenv("SUPVR_REALM_ID", "1", 1);
    }
    setenv("GREBE_DEMO_DEFAULTS_SET", "1", 1);
    fflush(stdout);
    execv("/proc/self/exe", argv);
    printf("demo: cannot start itself again: %s\n", strerror(errno));
    exit(1);
}

static void report_start(void) {
    printf("demo: service UUID %ld, realm %ld; libgrebe %s the tracking backend\n", service_uuid,
           realm, lib_init_done ? "runs" : "does NOT run");
    /* Opted in is not the same as kept: the state file may have failed. */
    if (grebe_sm_is_restartable() && grebe_sm_state_hdr)
        printf("demo: restartable 1, state status %d (%s)\n", grebe_get_sm_status(),
               status_text(grebe_get_sm_status()));
    else
        printf("demo: restartable 0 (%s)\n", grebe_sm_is_restartable()
                                                  ? "the state file could not be set up"
                                                  : "the service did not opt in");
}

static int start_service(void) {
    if (demo_register_libraries() != 0) return -1;
    if (demo_work_open() != 0) return -1;
    demo_queue_open();
    return 0;
}

static int work(unsigned rounds) {
    for (unsigned i = 0; i < rounds; ++i) {
        if (demo_work_round(RECORDS_PER_ROUND) != 0) return -1;
        if (demo_queue_available() && demo_queue_push(MESSAGES_PER_ROUND) != 0) return -1;
    }
    return 0;
}

/* ---- The dump and `grebe read` ---- */

/* The grebe tool: next to this program once installed, in the sibling
 * folder of the build tree otherwise. */
static int find_tool(char *buf, size_t len) {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return -1;
    self[n] = 0;
    char *slash = strrchr(self, '/');
    if (!slash) return -1;
    *slash = 0;
    static const char *candidates[] = {"%s/grebe", "%s/../grebe/grebe"};
    for (unsigned i = 0; i < 2; ++i) {
        snprintf(buf, len, candidates[i], self);
        if (access(buf, X_OK) == 0) return 0;
    }
    return -1;
}

/* Runs `grebe read FILE` and copies its output to ours.  The tables of a
 * descriptor sink end every line with a NUL byte; they are left out here so
 * that the session reads as plain text in a log too. */
static int grebe_read(const char *file) {
    char tool[PATH_MAX + 32];
    if (find_tool(tool, sizeof tool) != 0) {
        printf("demo: the grebe tool was not found next to this program\n");
        return -1;
    }
    int fds[2];
    if (pipe(fds) != 0) return -1;
    fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        char *args[] = {tool, "read", (char *)file, NULL};
        execv(tool, args);
        _exit(127);
    }
    close(fds[1]);
    char buf[4096];
    ssize_t got;
    while ((got = read(fds[0], buf, sizeof buf)) > 0 || (got < 0 && errno == EINTR))
        for (ssize_t i = 0; i < got; ++i)
            if (buf[i]) putchar(buf[i]);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    fflush(stdout);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}

static int name_order(const void *a, const void *b) {
    return strcmp(*(char *const *)a, *(char *const *)b);
}

/* Dumps every private handle into dir and lists the files.  The file of
 * the handle in `slot` is returned in `pick`. */
static int dump_to(const char *dir, uint32_t slot, char *pick, size_t pick_len) {
    /* Only the files this dump wrote are listed, not those of earlier
     * dumps into the same folder. */
    time_t started = time(NULL);
    if (grebe_dump_all_memstats_to_file(dir, (uint16_t)realm, 0, APP_NAME, 0) != 0) return -1;
    DIR *d = opendir(dir);
    if (!d) {
        printf("demo: cannot list %s: %s\n", dir, strerror(errno));
        return -1;
    }
    char *names[GREBE_MAX_HDLS * 4];
    unsigned count = 0;
    struct dirent *e;
    struct stat st;
    while ((e = readdir(d)) && count < sizeof names / sizeof names[0])
        if (strstr(e->d_name, "_binary_grebe_libid_") &&
            fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_mtime >= started)
            names[count++] = strdup(e->d_name);
    closedir(d);
    qsort(names, count, sizeof names[0], name_order);
    char want[32];
    snprintf(want, sizeof want, "_libid_%u_", slot);
    if (pick) pick[0] = 0;
    printf("%u files in %s:\n", count, dir);
    for (unsigned i = 0; i < count; ++i) {
        printf("  %s\n", names[i]);
        if (pick && !pick[0] && strstr(names[i], want)) snprintf(pick, pick_len, "%s/%s", dir, names[i]);
        free(names[i]);
    }
    return count ? 0 : -1;
}

/* ---- The scripted session ---- */

static int scripted(const char *session, int no_state) {
    report_start();
    if (start_service() != 0) return 1;

    step(1, "the work: zlib packs generated records, SQLite stores them, the demo's own "
            "libraries and its shared-memory queue allocate");
    if (work(3) != 0) return 1;

    demo_host_begin(&host);
    step(2, "the private registry as the CLI lists it: the built-in handle, \"Non grebe users\" "
            "(zlib and SQLite under their shared objects) and the demo's two libraries");
    grebe_int_cli_dump_memstats(&host, 0, 1, 0);

    demo_host_begin(&host);
    step(3, "the shared registry as the CLI lists it: the demo's queue and, under \"Non grebe "
            "users\", the program that called sm_malloc");
    grebe_int_cli_dump_memstats(&host, 0, 1, 1);

    demo_host_begin(&host);
    step(4, "one library by identifier: Demo Catalog, UUID 701, alone");
    grebe_int_cli_dump_memstats(&host, DEMO_LIBID_CATALOG, 1, 0);

    demo_host_begin(&host);
    step(5, "the diagnostic section (debug on): library trees, map scans, type failures and the "
            "memory types in use, after the summary of UUID 701");
    grebe_extended_debug = 1;
    grebe_int_cli_dump_memstats(&host, DEMO_LIBID_CATALOG, 0, 0);
    grebe_extended_debug = 0;

    step(6, "a dump of every private handle into a temporary directory, one file each, and "
            "the file of Demo Catalog read back with `grebe read`");
    char dir[PATH_MAX], pick[PATH_MAX + 256];
    snprintf(dir, sizeof dir, "%s/dump", session);
    if (mkdir(dir, 0700) != 0 && errno != EEXIST) {
        printf("demo: cannot make %s: %s\n", dir, strerror(errno));
        return 1;
    }
    uint32_t slot = grebe_main_hdl.libid_slot[DEMO_LIBID_CATALOG];
    if (dump_to(dir, slot, pick, sizeof pick) != 0 || !pick[0]) {
        printf("demo: the dump did not produce the expected files\n");
        return 1;
    }
    printf("$ grebe read %s\n", pick);
    if (grebe_read(pick) != 0) {
        printf("demo: grebe read failed\n");
        return 1;
    }

    step(7, "a restart: the service exits with its shared-memory blocks still allocated, its "
            "supervisor starts it again, and the new process finds state status 1 and its "
            "shared-memory counters intact");
    if (no_state || !demo_queue_available()) {
        printf("skipped: %s\n", no_state ? "the state directory cannot be used (see above)"
                                        : "shared memory is not available in this process");
        return 0;
    }
    char handover[PATH_MAX + 32];
    snprintf(handover, sizeof handover, "%s/restart.txt", session);
    FILE *f = fopen(handover, "w");
    if (!f || demo_queue_save(f) != 0) {
        printf("demo: cannot write %s: %s\n", handover, strerror(errno));
        if (f) fclose(f);
        return 1;
    }
    fclose(f);
    printf("the service exits now (status %d: restart me)\n", DEMO_EXIT_RESTART);
    fflush(stdout);
    return DEMO_EXIT_RESTART;
}

static int restarted(const char *session) {
    report_start();
    if (grebe_get_sm_status() != 1) printf("demo: expected state status 1 after the restart\n");
    if (start_service() != 0) return 1;
    char handover[PATH_MAX + 32];
    snprintf(handover, sizeof handover, "%s/restart.txt", session);
    FILE *f = fopen(handover, "r");
    if (!f) {
        printf("demo: cannot read %s: %s\n", handover, strerror(errno));
        return 1;
    }
    int rc = demo_queue_resume(f);
    fclose(f);
    printf("the shared registry after the restart, as the CLI lists it:\n");
    demo_host_begin(&host);
    grebe_int_cli_dump_memstats(&host, 0, 1, 1);
    if (demo_queue_drain() != 0) rc = -1;
    return rc == 0 && grebe_get_sm_status() == 1 ? 0 : 1;
}

/* ---- The interactive session ---- */

static void help(void) {
    printf("Commands:\n"
           "  help                                     this list\n"
           "  show memory [private|shared] [uuid N] [summary]\n"
           "                                           statistics of the process heap (private,\n"
           "                                           the default) or of shared memory; one\n"
           "                                           library with uuid N; summaries only\n"
           "  debug on|off                             add the diagnostic section to listings\n"
           "  dump DIR                                 write one dump file per private handle\n"
           "                                           into the directory DIR\n"
           "  traceback count|stats|detail             the traceback library's reports (it\n"
           "                                           records only in processes that run\n"
           "                                           the traceback backend)\n"
           "  work N                                   N more rounds of work (1 to 1000)\n"
           "  quit                                     end the service\n");
}

/* A whole decimal number from lo to hi, or -1. */
static long number(const char *text, long lo, long hi) {
    if (!text || !*text) return -1;
    char *end;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno || *end || v < lo || v > hi) return -1;
    return v;
}

static void show_memory(char **words, int n) {
    uint32_t is_sm = 0, libid = 0;
    int detail = 1;
    for (int i = 0; i < n; ++i) {
        if (!strcmp(words[i], "private")) {
            is_sm = 0;
        } else if (!strcmp(words[i], "shared")) {
            is_sm = 1;
        } else if (!strcmp(words[i], "summary")) {
            detail = 0;
        } else if (!strcmp(words[i], "uuid") && i + 1 < n) {
            long v = number(words[++i], 1, GREBE_MAX_LIBID - 1);
            if (v < 0) {
                printf("uuid: a library identifier from 1 to %u, please\n", GREBE_MAX_LIBID - 1);
                return;
            }
            libid = (uint32_t)v;
        } else {
            printf("show memory [private|shared] [uuid N] [summary]\n");
            return;
        }
    }
    grebe_int_cli_dump_memstats(&host, libid, detail, is_sm);
}

/* rest: the line after the command's name, blanks inside kept (a folder
 * may have them), those around it removed; NULL when there is nothing. */
static int command(char **words, int n, const char *rest) {
    const char *c = words[0];
    if (!strcmp(c, "help") || !strcmp(c, "?")) {
        help();
    } else if (!strcmp(c, "quit") || !strcmp(c, "exit")) {
        return 1;
    } else if (!strcmp(c, "show") && n >= 2 && !strcmp(words[1], "memory")) {
        show_memory(words + 2, n - 2);
    } else if (!strcmp(c, "debug") && n == 2 && (!strcmp(words[1], "on") || !strcmp(words[1], "off"))) {
        grebe_extended_debug = !strcmp(words[1], "on");
        printf("debug %s: listings %s the diagnostic section\n", words[1],
               grebe_extended_debug ? "end with" : "leave out");
    } else if (!strcmp(c, "dump")) {
        /* The folder is checked here, so that a wrong one gets one line in
         * the demo's words rather than the library's message per handle. */
        struct stat st;
        const char *dir = rest;
        if (n < 2 || !dir)
            printf("dump DIR: the folder to write the dump files into, please\n");
        else if (stat(dir, &st) != 0)
            printf("dump: cannot write into %s: %s\n", dir, strerror(errno));
        else if (!S_ISDIR(st.st_mode))
            printf("dump: cannot write into %s: it is not a directory\n", dir);
        else if (access(dir, W_OK | X_OK) != 0)
            printf("dump: cannot write into %s: %s\n", dir, strerror(errno));
        else if (dump_to(dir, GREBE_NO_SLOT, NULL, 0) != 0)
            printf("dump: nothing was written to %s\n", dir);
    } else if (!strcmp(c, "traceback") && n == 2 && !strcmp(words[1], "count")) {
        grebe_int_cli_show_trcbk_count(&host, 1);
    } else if (!strcmp(c, "traceback") && n == 2 && !strcmp(words[1], "stats")) {
        grebe_int_cli_trcbk_dump_memstats(&host, 1);
    } else if (!strcmp(c, "traceback") && n == 2 && !strcmp(words[1], "detail")) {
        grebe_int_cli_detail_dump_memstats(&host, 1);
    } else if (!strcmp(c, "work") && n == 2) {
        long rounds = number(words[1], 1, 1000);
        if (rounds < 0) printf("work N: N from 1 to 1000, please\n");
        else work((unsigned)rounds);
    } else if (!strcmp(c, "work")) {
        printf("work N: N from 1 to 1000, please\n");
    } else if (!strcmp(c, "show")) {
        printf("show memory [private|shared] [uuid N] [summary]\n");
    } else if (!strcmp(c, "debug")) {
        printf("debug on|off\n");
    } else if (!strcmp(c, "dump")) {
        printf("dump DIR: one directory, please\n");
    } else if (!strcmp(c, "traceback") && n == 1) {
        printf("traceback count|stats|detail\n");
    } else {
        /* The word as typed, its control characters as escapes, so that
         * nothing of it reaches the terminal as a control sequence. */
        printf("unknown command \"");
        for (const unsigned char *p = (const unsigned char *)c; *p; ++p) {
            if (*p < 0x20 || *p == 0x7f)
                printf("\\x%02x", *p);
            else
                putchar(*p);
        }
        printf("\"; type help for the list\n");
    }
    return 0;
}

static int interactive(void) {
    report_start();
    if (start_service() != 0) return 1;
    if (work(1) != 0) return 1;
    demo_host_init(&host, 1);
    printf("Interactive demo service. Type help for the commands, quit to end.\n");
    char line[512];
    for (;;) {
        printf("grebe-demo> ");
        fflush(stdout);
        if (!fgets(line, sizeof line, stdin)) {
            printf("\n");
            break;
        }
        if (!strchr(line, '\n') && !feof(stdin)) {
            /* The rest of a line too long for the buffer is dropped, not
             * taken for a command of its own. */
            int ch;
            while ((ch = getchar()) != EOF && ch != '\n') {
            }
            printf("line too long (at most %zu characters); ignored\n", sizeof line - 2);
            continue;
        }
        char raw[sizeof line];
        memcpy(raw, line, sizeof raw);
        char *words[16];
        int n = 0;
        for (char *tok = strtok(line, " \t\r\n"); tok && n < 16; tok = strtok(NULL, " \t\r\n"))
            words[n++] = tok;
        if (!n) continue;
        char *rest = NULL;
        if (n >= 2) {
            rest = raw + (words[1] - line);
            size_t len = strlen(rest);
            while (len && strchr(" \t\r\n", rest[len - 1])) rest[--len] = '\0';
        }
        demo_host_begin(&host);
        int done = command(words, n, rest);
        fflush(stdout);
        if (done) break;
    }
    return 0;
}

/* The service is started by its supervisor only; any other start is
 * told where the demo begins. */
static int not_started_by_supervisor(void) {
    fprintf(stderr, "This is the service of the grebe demo; start it with: grebe demo [--interactive]\n");
    return 2;
}

int main(int argc, char **argv) {
    enum { OPT_SCRIPTED = 1, OPT_RESTARTED, OPT_INTERACTIVE, OPT_SESSION, OPT_NO_STATE };
    static const struct option options[] = {
        {DEMO_ARG_SCRIPTED + 2, no_argument, NULL, OPT_SCRIPTED},
        {DEMO_ARG_RESTARTED + 2, no_argument, NULL, OPT_RESTARTED},
        {DEMO_ARG_INTERACTIVE + 2, no_argument, NULL, OPT_INTERACTIVE},
        {DEMO_ARG_SESSION + 2, required_argument, NULL, OPT_SESSION},
        {DEMO_ARG_NO_STATE + 2, no_argument, NULL, OPT_NO_STATE},
        {NULL, 0, NULL, 0},
    };
    const char *mode = NULL, *session = NULL;
    int no_state = 0;
    /* Long options only, ending at the first other word ("+", so that the
     * arguments stay in their order for the start again in
     * take_identity()); any other word, "--" included, a second mode or a
     * session without its directory is refused. */
    opterr = 0;
    for (;;) {
        int at = optind;
        int c = getopt_long(argc, argv, "+", options, NULL);
        if (c == -1) {
            if (at < argc) return not_started_by_supervisor();
            break;
        }
        switch (c) {
        case OPT_SCRIPTED:
        case OPT_RESTARTED:
        case OPT_INTERACTIVE:
            if (mode) return not_started_by_supervisor();
            mode = c == OPT_SCRIPTED ? DEMO_ARG_SCRIPTED
                 : c == OPT_RESTARTED ? DEMO_ARG_RESTARTED
                                      : DEMO_ARG_INTERACTIVE;
            break;
        case OPT_SESSION:
            session = optarg;
            break;
        case OPT_NO_STATE:
            no_state = 1;
            break;
        default:
            return not_started_by_supervisor();
        }
    }
    if (!mode || (strcmp(mode, DEMO_ARG_INTERACTIVE) && !session)) return not_started_by_supervisor();
    setvbuf(stdout, NULL, _IOLBF, 0);
    take_identity(argv);
    demo_host_init(&host, 0);
    if (!strcmp(mode, DEMO_ARG_SCRIPTED)) return scripted(session, no_state);
    if (!strcmp(mode, DEMO_ARG_RESTARTED)) return restarted(session);
    return interactive();
}
