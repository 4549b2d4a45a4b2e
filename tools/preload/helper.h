/* libgrebe-run.so: the helper that `grebe run` preloads next to libgrebe.so.
 *
 * At start (a constructor, which runs after libgrebe's own start-up and
 * before the program's main) it reads the options `grebe run` left in the
 * environment (and leaves them there, with its LD_PRELOAD entries, so that
 * the programs the program starts by exec run with it too, unless
 * --no-follow-exec asked it to remove them), starts the per-library
 * attribution of libgrebe's tracking backend, and starts one helper thread
 * that serves live statistics on a Unix socket private to the user.  A
 * forked child gets a socket and a helper thread of its own; only the first
 * process of the tree prints its listing unless --children listing.
 *
 * At exit (a destructor, which the dynamic loader runs after every atexit
 * handler of the program) it stops the helper thread, prints the full
 * listing to standard error (its own duplicate, taken at start) or to a
 * file, and writes the dump files, on the exiting thread (signals.c runs the
 * same exit report from a thread of its own when SIGTERM, SIGINT, SIGHUP or
 * SIGQUIT ends the program).  Live reports run on the helper thread, one at
 * a time; every report goes through the library's descriptor sink into a
 * socket pair whose other end a short-lived relay thread copies to the
 * client or the output.  Nothing here runs in a signal handler or inside a
 * heap call, and the helper calls no heap function: its buffers are static
 * or on its threads' stacks, and what grows is mapped with mmap.
 *
 * The program owns its descriptors (ownfd.h) and its standard output and
 * error, which a live request never writes.
 *
 * The files:
 *   start.c        start-up: the options from the environment, the standard
 *                  error of our own, what the first process and the others
 *                  of the tree write to
 *   ownfd.c        descriptors of our own, checked before every use
 *   deadline_io.c  sending within a deadline, writing within bounds
 *   helper_thread.c  how the helper starts a thread of its own
 *   reports.c      the report producers: listing, live answer, snapshot
 *                  answer, listing at exit, the helper's note
 *   objects.c      traceback backend: live blocks added up per object
 *   diagnostics.c  the diagnostic section of a live --debug request
 *   relay.c        relay threads: a report's socket pair to its destination
 *   server.c       the live statistics socket and the helper thread
 *   exit.c         the exit report: listing, dump files, the destructor
 *   fork.c         what a forked child keeps and starts again
 *   collect.c      copies of the counters, taken under the library's lock
 *   snapshot.c     the machine-readable answer of the live socket
 *   timeline.c     the samples of `grebe run --timeline`
 *   signals.c      the exit report of a program ended by a signal
 *   ends.c         exec and _exit: the socket file goes first
 *   request.h      which live requests are served
 *
 * This header: the settings of this process, read at start (start.c), and
 * what start.c, exit.c and fork.c offer each other. */
#ifndef GREBE_RUN_HELPER_H
#define GREBE_RUN_HELPER_H

#include <limits.h>
#include <sys/types.h>

#include "ownfd.h"
#include "protocol.h"
#include "socket_dir.h"

struct helper_settings {
    int report;  /* 1: listing at exit */
    int report_children; /* what report is in a forked child */
    int detail;  /* 1: full tables, 0: summary forms */
    int tracking;
    pid_t owner; /* the process these descriptors, socket and threads belong to */
    int first;   /* 1: the first process of the tree (the program grebe run started) */
    int children_listing; /* processes other than the first report at exit too */
    int follow;  /* the programs the program execs keep the library */
    char sockdir[GREBE_SOCKET_DIR_MAX + 1]; /* the socket folder (socket_dir.h) */
    uid_t owner_uid; /* the user who started it: the only one served */
    char output[PATH_MAX];
    char dump[PATH_MAX];
    char app[256];
    char dump_app[280]; /* the dump files' application name: app, and .PID for the others */
    struct own_fd err;  /* private duplicate of the standard error at start */
};

/* start.c */
extern struct helper_settings helper;

/* Where messages and the listing at exit go when no --output was asked
 * for: the private duplicate of the standard error while it is still ours,
 * else descriptor 2 while it is still the file the duplicate was taken
 * from (a program that closes its descriptors 3 and up), else nowhere (a
 * program that put a file of its own on descriptor 2).  -1: nowhere. */
int own_stderr(void);

/* The files of a process other than the first: FILE.PID beside FILE, and
 * dump files under the application name APP.PID, so that they take
 * nothing of the first process's. */
void output_of_other(void);

/* exit.c: the listing and the dump files at the end of the process, run by
 * the destructor, or by the signal thread when one of the signals that
 * signals.c watches ends the program. */
void exit_report(void);

/* fork.c: the fork handler of the child. */
void in_forked_child(void);

#endif
