/* The exit listing of a program that is ended by SIGTERM, SIGINT, SIGHUP
 * or SIGQUIT while it leaves that signal at its default disposition
 * (signals.c).  The helper's start and exit code call these three. */
#ifndef GREBE_RUN_SIGNALS_H
#define GREBE_RUN_SIGNALS_H

/* Stands in for the default disposition of each of the four signals that
 * is at its default now: the signal then runs `report` (the exit listing
 * and the dump files) on a thread of its own, and ends the process by the
 * same signal afterwards.  Call once, from the helper's constructor.
 * Returns the number of threads it started (0 or 1). */
int grebe_run_signals_start(void (*report)(void));

/* Called by the exit path before it reports.  Returns when the exit path
 * is to report; when a signal's report has begun, waits for it to end and
 * ends the process by that signal instead (it does not return then). */
void grebe_run_signals_enter_exit(void);

/* 1 while the report runs for a signal that is to end the process, else 0. */
int grebe_run_signals_ending(void);

/* In a forked child (a fork handler): the child's own signal thread, so
 * that the four signals run the report (which removes the child's socket,
 * and prints its listing when asked) in the child as well.  Nothing when
 * grebe_run_signals_start was not called. */
void grebe_run_signals_forked(void);

/* The number of threads started by grebe_run_signals_start. */
int grebe_run_signals_threads(void);

#endif
