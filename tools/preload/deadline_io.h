/* How the helper sends and writes (deadline_io.c): to a live client only
 * before the request's deadline, to an output of a signal's report only
 * while it takes something (the signal is to end the program), and into a
 * report's own socket pair all of it.  Nothing here calls a heap function. */
#ifndef GREBE_RUN_DEADLINE_IO_H
#define GREBE_RUN_DEADLINE_IO_H

#include <stddef.h>
#include <time.h>

/* The moment `seconds` from now, on the monotonic clock. */
struct timespec deadline_in(int seconds);

/* Waits until `fd` is ready for `events` (or has an error or hang-up);
 * a NULL deadline waits as long as it takes.  Returns 1, or 0 when the
 * deadline passed, -1 on a failed poll. */
int wait_for(int fd, short events, const struct timespec *deadline);

/* Sends all of buf before the deadline.  Returns 0, or -1 at the first
 * send that fails or would wait past the deadline. */
int send_before(int fd, const char *buf, size_t len, const struct timespec *deadline);

/* Sends all of buf, or stops at the first send that fails. */
void send_bytes(int fd, const char *p, size_t len);
void send_text(int fd, const char *text);

/* Writes all of buf.  Returns 0, or -1 when `fd` is -1 or a write failed. */
int write_all(int fd, const char *buf, size_t len);

/* Writes to an output of the exit report: for a signal's report only
 * while the output takes something within a short while, else all of it.
 * Returns 0, or -1. */
int write_out(int fd, const char *buf, size_t len);

/* Whether the stdout stream can be flushed.  For a signal's report, its
 * lock must come free within a short while (a thread of the program may
 * hold it while it is blocked on an output nobody reads), and output the
 * stream holds must find room on descriptor 1 within that time too. */
int stdout_moves(void);

/* A SIGPIPE that a write of ours raised while it was blocked is taken off
 * the calling thread again, unless it was pending before. */
void drop_own_sigpipe(int was_pending);

/* At a normal exit, before the listing: writes what the program left in
 * its standard output's buffer, when that cannot hold the exit up (see
 * the definition); otherwise exit() writes it afterwards, as always. */
void flush_program_stdout(void);

#endif
