/* The exit report: the listing and the dump files at the end of the
 * process, on the exiting thread (the destructor below), or on the signal
 * thread when one of the signals that signals.c watches ends the program.
 * The listing goes to the standard error the program started with (see
 * own_stderr) or to the --output file, through a relay (relay.h). */
#define _GNU_SOURCE
#include "helper.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <grebe/dumpfile.h>

#include "deadline_io.h"
#include "outfile.h"
#include "relay.h"
#include "reports.h"
#include "server.h"
#include "signals.h"
#include "timeline.h"

/* A message of the exit report on the standard error (see own_stderr). */
static void say(const char *text) { write_out(own_stderr(), text, strlen(text)); }

/* Runs fn (the void (*)(void) at arg) with descriptor 1 pointing at `fd`. */
static void run_on_stdout(int fd, void *arg) {
    void (*fn)(void) = *(void (**)(void))arg;
    fflush(stdout);
    int saved = dup(1);
    if (fd >= 0) dup2(fd, 1);
    fn();
    fflush(stdout);
    if (saved >= 0) {
        dup2(saved, 1);
        close(saved);
    } else {
        close(1);
    }
}

/* Runs fn with the process's descriptor 1 pointing at `to` (or at nothing
 * when `to` is -1), so that the library's own messages on standard output
 * do not end up in the program's output.  They go through a relay, which
 * gives up on an output that takes nothing for a signal's report, as the
 * listing does.  When the stream stays busy for a signal's report, `what`
 * is left out and a line says so.  Only used at exit, for the messages of
 * the dump files. */
static void with_stdout_on(int to, void (*fn)(void), const char *what) {
    if (!stdout_moves()) {
        char line[128];
        snprintf(line, sizeof line,
                 "grebe run: the program's standard output does not move; %s left out\n", what);
        say(line);
        return;
    }
    int target = to >= 0 ? to : open("/dev/null", O_WRONLY | O_CLOEXEC);
    struct relay r = {0};
    if (target < 0 || run_with_relay(target, &r, run_on_stdout, &fn) != 0)
        run_on_stdout(target, &fn); /* no relay to be had: straight to the output */
    if (to < 0 && target >= 0) close(target);
}

static void exit_dump(void) { grebe_dump_all_memstats_to_file(helper.dump, 0, 0, helper.dump_app, 0); }

static void run_exit_job(void) {
    if (helper.report) {
        int out = own_stderr(), opened = -1;
        if (helper.output[0]) {
            const char *why;
            opened = out = outfile_open(helper.output, OUTFILE_TRUNCATE, &why);
            if (out < 0) {
                char line[PATH_MAX + 64];
                snprintf(line, sizeof line, "grebe run: cannot write %s: %s\n", helper.output, why);
                say(line);
            }
        }
        struct relay r = {.strip_nul = 1};
        if (out >= 0 && run_with_relay(out, &r, send_exit_listing, NULL) != 0) {
            static const char kNoRelay[] = "grebe run: no listing at exit: cannot start a thread\n";
            say(kNoRelay);
        }
        if (opened >= 0) close(opened);
    }
    if (helper.dump[0]) with_stdout_on(own_stderr(), exit_dump, "the dump files are");
}

/* The listing and the dump files at the end of the process: run by the
 * exit hook below, or by the signal thread when one of the signals that
 * signals.c watches ends the program. */
void exit_report(void) {
    /* A write of ours into a pipe whose reader is gone (the wake pipe whose
     * read end the program closed, a standard error nobody reads) must not
     * end the program by SIGPIPE: it is blocked here and taken off again. */
    sigset_t pipe_only, old, pending;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
    int was_pending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE);
    helper_timeline_final(); /* the last sample, also when a signal ends the program */
    server_stop(); /* no new clients from here on */
    run_exit_job();
    own_fd_close(&helper.err);
    drop_own_sigpipe(was_pending);
    pthread_sigmask(SIG_SETMASK, &old, NULL);
}

__attribute__((destructor)) static void grebe_run_at_exit(void) {
    if (getpid() != helper.owner) return; /* a vfork child's exit */
    grebe_run_signals_enter_exit(); /* a signal's report ends the process itself */
    flush_program_stdout();         /* its last lines before the listing */
    exit_report();
}
