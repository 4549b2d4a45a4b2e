/* A forked child goes on as a process of its own: a worker, a daemon, the
 * child of a shell before its exec.  The parent keeps its socket and
 * threads; only what is still ours is closed (the numbers may be the
 * program's now), and the child gets a socket and a helper thread of its
 * own.  glibc has reset its loader, malloc and stdio locks when fork
 * handlers run, so a thread can be started here.  start.c registers the
 * handler. */
#define _GNU_SOURCE
#include "helper.h"

#include <string.h>
#include <unistd.h>

#include "server.h"
#include "signals.h"

void in_forked_child(void) {
    server_forget_in_child();
    helper.owner = getpid();
    /* Only a child that is to report keeps the standard error it started
     * with, and writes its listing to a file of its own. */
    helper.report = helper.report_children;
    if (!helper.children_listing) {
        own_fd_close(&helper.err);
        helper.dump[0] = '\0';
    } else if (helper.first) {
        output_of_other();
    } else {
        /* FILE.PARENT of the parent becomes FILE.CHILD. */
        char *dot = strrchr(helper.output, '.');
        if (dot) *dot = '\0';
        output_of_other();
    }
    helper.first = 0;
    /* The child's own signal thread first, as at start (start.c): until it
     * runs, the handler the child inherited takes the default action, and
     * the socket must not answer before.  A child with nothing to do at a
     * signal keeps the default action (and starts no thread: with
     * --no-live a child stays single-threaded, as a child that enters a
     * new user namespace must be). */
    if (helper.sockdir[0] || helper.report || helper.dump[0]) grebe_run_signals_forked();
    server_open();
}
