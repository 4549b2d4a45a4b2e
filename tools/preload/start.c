/* Start-up of the helper: a constructor, which runs after libgrebe's own
 * start-up and before the program's main.  It reads the options `grebe run`
 * left in the environment (and leaves them there, with its LD_PRELOAD
 * entries, for the programs the program starts by exec, unless
 * --no-follow-exec asked it to remove them), names the outputs of a process
 * other than the first of the tree, takes a private duplicate of the
 * standard error, starts the per-library attribution of libgrebe's tracking
 * backend, and opens the live socket with its helper thread (server.c).
 * The environment is the program's: it is read and cut down in place,
 * never copied to the heap. */
#define _GNU_SOURCE
#include "helper.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <grebe/attrib.h>
#include <grebe/heap.h>
#include <grebe/registry.h>

#include "server.h"
#include "signals.h"
#include "timeline.h"

#define HELPER_API __attribute__((visibility("default")))

struct helper_settings helper = {.err = NO_FD};

static void copy_env(const char *name, char *buf, size_t size) {
    const char *v = getenv(name);
    buf[0] = '\0';
    if (v && strlen(v) < size) memcpy(buf, v, strlen(v) + 1);
}

static int env_is(const char *name, const char *value) {
    const char *v = getenv(name);
    return v && strcmp(v, value) == 0;
}

int own_stderr(void) {
    if (own_fd_is_ours(&helper.err)) return helper.err.fd;
    struct own_fd two = {2, helper.err.dev, helper.err.ino};
    return helper.err.fd >= 0 && own_fd_same_file(&two) ? 2 : -1;
}

void output_of_other(void) {
    snprintf(helper.dump_app, sizeof helper.dump_app, "%s.%d", helper.app, (int)getpid());
    if (!helper.output[0]) return;
    size_t len = strlen(helper.output);
    int n = snprintf(helper.output + len, sizeof helper.output - len, ".%d", (int)getpid());
    if (n < 0 || (size_t)n >= sizeof helper.output - len) helper.output[0] = '\0';
}

/* LD_PRELOAD as `grebe run` set it: its own two entries, then whatever the
 * user had.  The user's part is moved to the front in place (no heap). */
static void restore_preload(void) {
    const char *skip_text = getenv(GREBE_RUN_ENV_PRELOAD_SKIP);
    char *preload = getenv("LD_PRELOAD");
    if (!skip_text || !preload) return;
    char *end;
    unsigned long skip = strtoul(skip_text, &end, 10);
    size_t len = strlen(preload);
    if (*end || skip == 0 || skip > len) return;
    memmove(preload, preload + skip, len - skip + 1);
    if (!*preload) unsetenv("LD_PRELOAD");
}

/* Whether this process is the first of the tree: the program grebe run
 * started, under that program or one it replaced itself with by exec. */
static int first_of_tree(void) {
    const char *first = getenv(GREBE_RUN_ENV_FIRST);
    if (!first) return 1;
    char *end;
    long pid = strtol(first, &end, 10);
    return *end || pid == (long)getpid();
}

__attribute__((constructor)) static void grebe_run_start(void) {
    char value[16];

    helper.owner = getpid();
    helper.owner_uid = geteuid();
    helper.first = first_of_tree();
    /* Set by grebe run; a service that preloads the helper by itself
     * without it keeps the helper's variables to itself. */
    helper.follow = env_is(GREBE_RUN_ENV_FOLLOW, "1");
    helper.children_listing = env_is(GREBE_RUN_ENV_CHILDREN, "listing");
    copy_env(GREBE_RUN_ENV_REPORT, value, sizeof value);
    helper.report_children = helper.children_listing;
    helper.report = helper.first ? strcmp(value, "none") != 0 : helper.report_children;
    helper.detail = env_is(GREBE_RUN_ENV_SUMMARY, "1") ? 0 : 1;
    copy_env(GREBE_RUN_ENV_OUTPUT, helper.output, sizeof helper.output);
    copy_env(GREBE_RUN_ENV_DUMP, helper.dump, sizeof helper.dump);
    copy_env(GREBE_RUN_ENV_APP, helper.app, sizeof helper.app);
    copy_env(GREBE_RUN_ENV_SOCKDIR, helper.sockdir, sizeof helper.sockdir);
    if (!helper.app[0]) snprintf(helper.app, sizeof helper.app, "%s", program_invocation_short_name);
    snprintf(helper.dump_app, sizeof helper.dump_app, "%s", helper.app);
    if (!helper.first) {
        output_of_other();
        if (!helper.children_listing) helper.dump[0] = '\0';
    }

    /* A failed allocation of the program returns NULL, as it would without
     * libgrebe, unless the user asked for the service policy of ending the
     * process. */
    if (!env_is(GREBE_RUN_ENV_ALLOC_ABORT, "1")) grebe_int_ignore_alloc_abort(1);

    if (!helper.follow) {
        /* Only the first program: what it starts runs without us. */
        restore_preload();
        if (env_is(GREBE_RUN_ENV_UNSET_PCMON, "1")) unsetenv("PCMON_ENABLE");
        if (env_is(GREBE_RUN_ENV_UNSET_BACKEND, "1")) unsetenv("GREBE_BACKEND");
        unsetenv(GREBE_RUN_ENV_REPORT);
        unsetenv(GREBE_RUN_ENV_SUMMARY);
        unsetenv(GREBE_RUN_ENV_OUTPUT);
        unsetenv(GREBE_RUN_ENV_DUMP);
        unsetenv(GREBE_RUN_ENV_SOCKDIR);
        unsetenv(GREBE_RUN_ENV_PRELOAD_SKIP);
        unsetenv(GREBE_RUN_ENV_UNSET_PCMON);
        unsetenv(GREBE_RUN_ENV_UNSET_BACKEND);
        unsetenv(GREBE_RUN_ENV_FIRST);
        unsetenv(GREBE_RUN_ENV_FOLLOW);
        unsetenv(GREBE_RUN_ENV_CHILDREN);
        unsetenv(GREBE_RUN_ENV_ALLOC_ABORT);
    }
    unsetenv(GREBE_RUN_ENV_APP);

    /* libgrebe's start-up builds the private registry only on the tracking
     * backend.  Attribution by caller address normally begins with the
     * first library registration; a program that never registers gets it
     * from here, without a handle of ours in the listing. */
    helper.tracking = lib_init_done != 0;
    if (helper.tracking && !lib_all_libs_loaded) grebe_setup_non_grebe_user_info(0);

    pthread_atfork(NULL, NULL, in_forked_child);
    /* The listing at exit and the messages go to the standard error the
     * program started with, not to whatever it has on descriptor 2 then. */
    if (helper.report || helper.dump[0] || helper.children_listing)
        own_fd_take(&helper.err, fcntl(2, F_DUPFD_CLOEXEC, 3));
    /* The handlers of the four signals go in before the socket opens: from
     * its first answer on, a client may stop the program by SIGTERM (a
     * supervisor that waits until `grebe stats` answers), and that signal
     * must find the handler in place, not the default action that leaves
     * no listing and the socket file behind.  Also for the socket alone: a
     * process ended by one of the signals takes its socket file with it. */
    if (helper.report || helper.dump[0] || helper_timeline_running() || helper.sockdir[0] ||
        helper.children_listing)
        grebe_run_signals_start(exit_report);
    /* The live socket and its helper thread.  Without live statistics no
     * thread is started: the exit job runs on the exiting thread. */
    server_open();
}

/* Lets a test or a debugger see that the helper is loaded. */
HELPER_API const char grebe_run_helper_version[] = "1";
