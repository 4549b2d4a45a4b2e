/* The report producers (reports.c).  Each writes one report into the
 * socket `out` of a relay (relay.h), which carries it to a client or an
 * output; reports run one at a time (the live ones on the helper thread,
 * the one at exit after that thread has stopped). */
#ifndef GREBE_RUN_REPORTS_H
#define GREBE_RUN_REPORTS_H

#include <stdint.h>
#include <time.h>

/* The answer header with its status and a text of at most 256 bytes, sent
 * before the deadline (NULL: none). */
void send_answer(int fd, int status, const char *text, const struct timespec *deadline);

/* The answer to a valid statistics request (arg: its grebe_run_req): the
 * answer header, the listing, and the sections that follow. */
void send_live_report(int out, void *arg);

/* The answer to a snapshot request (arg unused). */
void send_snapshot(int out, void *arg);

/* The listing at exit (arg unused), with the closing sections of a full
 * listing. */
void send_exit_listing(int out, void *arg);

#endif
