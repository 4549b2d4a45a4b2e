/* The report producers: the listing, the answers of the live socket and
 * the listing at exit (see reports.h). */
#define _GNU_SOURCE
#include "reports.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <grebe/report.h>
#include <pcmon.h>

#include "deadline_io.h"
#include "diagnostics.h"
#include "helper.h"
#include "objects.h"
#include "protocol.h"
#include "server.h"
#include "signals.h"
#include "snapshot.h"
#include "timeline.h"

/* The helper's file.  The loader found it in grebe run's preload folder,
 * through a link to the folder it lies in: the name is given with the
 * folder the link leads to. */
static const char *helper_path(void) {
    static char real[PATH_MAX];
    Dl_info info;
    if (!dladdr((void *)&helper_path, &info) || !info.dli_fname) return "libgrebe-run.so";
    return linked_folder_name(info.dli_fname, real, sizeof real);
}

/* The closing note of a full listing: the helper's own heap use.  The
 * helper itself calls no heap function; starting a thread makes the
 * dynamic loader allocate one block (the thread's TLS vector), which the
 * C library keeps with the thread's stack for a later thread: at most one
 * block for each thread the helper has started (the relay thread, the
 * helper thread, the signal thread of signals.c, the timeline's thread). */
static void send_helper_note(int fd) {
    char line[PATH_MAX + 160];
    int threads = 1 + (server_thread_started() != 0) + (grebe_run_signals_threads() != 0) +
                  (helper_timeline_thread_started() != 0);
    char blocks[32];
    if (threads == 1)
        snprintf(blocks, sizeof blocks, "one block");
    else
        snprintf(blocks, sizeof blocks, "at most %d blocks", threads);
    snprintf(line, sizeof line,
             "grebe run: pid %d (%s backend); the helper's own heap use is %s in the "
             "dynamic loader's row (its threads' start-up); %s allocates nothing else\n",
             (int)getpid(), helper.tracking ? "tracking" : "traceback", blocks, helper_path());
    send_text(fd, line);
}

/* The traceback library hands its report over piece by piece on the
 * calling thread; the pieces go to the report's socket.  Reports run one at
 * a time, so one static descriptor serves them all. */
static int piece_fd = -1;

static int send_piece(const char *text) {
    send_text(piece_fd, text);
    return 0;
}

/* The listing of every handle (libid 0) or one library.  The traceback
 * library's report is asked for with a print function rather than through
 * the library's stream, which announces itself on the program's standard
 * output. */
static void send_listing(int out, uint32_t libid, int detail) {
    if (helper.tracking) {
        if (libid != 0)
            grebe_int_print_stats_uuid(out, libid, detail);
        else
            grebe_int_print_stats(out, detail);
        return;
    }
    piece_fd = out;
    pcmon_get_allocs(detail == 1 ? 1 : 2, NULL, send_piece);
    piece_fd = -1;
}

void send_answer(int fd, int status, const char *text, const struct timespec *deadline) {
    grebe_run_ans a = {GREBE_RUN_ANS_MAGIC, status};
    char buf[sizeof a + 256];
    size_t len = strlen(text);
    if (len > 256) len = 256;
    memcpy(buf, &a, sizeof a);
    memcpy(buf + sizeof a, text, len);
    send_before(fd, buf, sizeof a + len, deadline);
}

void send_live_report(int out, void *arg) {
    const grebe_run_req *q = arg;
    send_answer(out, GREBE_RUN_OK, "", NULL);
    send_listing(out, q->libid, q->detail);
    if (q->flags & GREBE_RUN_FLAG_DEBUG) send_diagnostics(out);
    /* The helper's note on its own heap use is for the listing at exit,
     * which grebe run prints; a live answer is the listing alone. */
    if (q->libid == 0 && q->detail == 1 && !helper.tracking) send_objects_table(out);
}

void send_snapshot(int out, void *arg) {
    (void)arg;
    helper_send_snapshot(out, helper.tracking);
}

void send_exit_listing(int out, void *arg) {
    (void)arg;
    send_listing(out, 0, helper.detail);
    if (helper.detail == 1) {
        if (!helper.tracking) send_objects_table(out);
        send_helper_note(out);
    }
}
