/* grebe-pyx-demo: the demo service.  It behaves like one of the platform's
 * long-running services under libgrebe: it registers two libraries of its
 * own and a shared-memory library, does real work with zlib and SQLite,
 * keeps a message queue in shared memory, hosts a command-line interface,
 * and opts in to surviving a restart.  Its supervisor, grebe-demo, starts
 * it; "pyx" in its name selects libgrebe's tracking backend.  This file
 * holds its start and its sessions; prompt.c the interactive commands,
 * dump.c the dumps and their reading back (service.h). */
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
#include "service.h"
#include "queue.h"
#include "work.h"

/* Its presence in the process asks libgrebe to keep the shared-memory
 * accounting in a state file that survives a restart.  Only the symbol's
 * presence matters; the executable exports it (-rdynamic). */
int grebe_sm_restore_on_restart = 1;

#define SCRIPT_STEPS 7
#define RECORDS_PER_ROUND 40u
#define MESSAGES_PER_ROUND 12u

/* Passed as the context of the libgrebe listings, which hand it back to the output functions in
   host.c. It has to be set up by demo_host_init() before the first listing. */
static demo_host host;
/* Zero in either one means that the environment gave no usable value; take_identity() fills both. */
static long service_uuid, realm;

static void step(int n, const char *what) {
    printf("\n== Step %d of %d: %s ==\n", n, SCRIPT_STEPS, what);
    fflush(stdout);
}

/* Puts the result of grebe_get_sm_status() into words. Only 1 lets restarted() succeed. */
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
    /* Each value must be a whole decimal number. The null test comes first in the conditions below
       because end is set only when strtol ran. An empty string parses as 0 and is then refused by
       the range test. */
    const char *u = getenv("SUPVR_SERVICE_UUID"), *r = getenv("SUPVR_REALM_ID");
    char *end;
    service_uuid = u ? strtol(u, &end, 10) : 0;
    if (!u || *end || service_uuid < 1) service_uuid = 0;
    realm = r ? strtol(r, &end, 10) : 0;
    /* The upper bound keeps the cast to uint16_t in dump_to() lossless: 70000 would otherwise turn
       into 4464. */
    if (!r || *end || realm < 1 || realm > 65535) realm = 0;
    if (service_uuid && realm) return;
    /* The marker is inherited through execv, so a second pass carries on with whatever it has
       instead of starting itself again without end. */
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
    /* execv discards unwritten stdio buffers, so the messages above have to go out first. */
    fflush(stdout);
    /* The process is replaced in place: process ID and arguments stay the same, and only the
       environment differs. The lines below run only when this fails. */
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

/* Private libraries come first, then the work, then the queue. A queue that cannot be opened is no
   failure: its result is ignored and later steps ask demo_queue_available(). After a restart the
   queue also counts as unavailable until demo_queue_resume() has found its head. */
static int start_service(void) {
    if (demo_register_libraries() != 0) return -1;
    if (demo_work_open() != 0) return -1;
    demo_queue_open();
    return 0;
}

long demo_service_realm(void) { return realm; }

int demo_service_work(unsigned rounds) {
    for (unsigned i = 0; i < rounds; ++i) {
        if (demo_work_round(RECORDS_PER_ROUND) != 0) return -1;
        if (demo_queue_available() && demo_queue_push(MESSAGES_PER_ROUND) != 0) return -1;
    }
    return 0;
}

/* ---- The scripted session ---- */

static int scripted(const char *session, int no_state) {
    report_start();
    if (start_service() != 0) return 1;

    step(1, "the work: zlib packs generated records, SQLite stores them, the demo's own "
            "libraries and its shared-memory queue allocate");
    if (demo_service_work(3) != 0) return 1;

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
    if (demo_dump_to(dir, realm, slot, pick, sizeof pick) != 0 || !pick[0]) {
        printf("demo: the dump did not produce the expected files\n");
        return 1;
    }
    printf("$ grebe read %s\n", pick);
    if (demo_grebe_read(pick) != 0) {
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
    /* This has to precede the resume, which needs the registered queue handle. No work is done in
       this mode, so the restored counters are still untouched when they are compared. */
    if (start_service() != 0) return 1;
    char handover[PATH_MAX + 32];
    snprintf(handover, sizeof handover, "%s/restart.txt", session);
    FILE *f = fopen(handover, "r");
    if (!f) {
        printf("demo: cannot read %s: %s\n", handover, strerror(errno));
        return 1;
    }
    /* A failure is remembered but does not stop the listing below. If the queue itself did not
       check out, its head is null and demo_queue_drain() leaves the blocks alone. */
    int rc = demo_queue_resume(f);
    fclose(f);
    printf("the shared registry after the restart, as the CLI lists it:\n");
    demo_host_begin(&host);
    /* Listed between resume and drain, while the surviving blocks are still counted. */
    grebe_int_cli_dump_memstats(&host, 0, 1, 1);
    if (demo_queue_drain() != 0) rc = -1;
    /* Success needs all of it: matching counters, an intact queue, a drain down to zero live
       blocks and state status 1. */
    return rc == 0 && grebe_get_sm_status() == 1 ? 0 : 1;
}

/* ---- The interactive session ---- */

static int interactive(void) {
    report_start();
    if (start_service() != 0) return 1;
    if (demo_service_work(1) != 0) return 1;
    demo_host_init(&host, 1);
    return demo_prompt(&host);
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
