/* Relay threads (relay.c): a report is written into one end of a socket
 * pair; a relay thread copies the other end to the destination.  At the
 * first write to the destination that fails (or, for a client, that would
 * wait past the request's deadline) the relay closes its end, and every
 * further write of the report fails at once.
 *
 * The relay first takes the whole report into a memory file of its own and
 * only then copies it to the destination: the report is written while the
 * library holds its report lock, which the program's fork() and the
 * program's own reports wait for, so the report must never wait for a
 * client that does not read.  Without a memory file the report goes
 * straight through. */
#ifndef GREBE_RUN_RELAY_H
#define GREBE_RUN_RELAY_H

#include <time.h>

#include "ownfd.h"

struct relay {
    int from;
    struct own_fd to;                 /* written only while it is still ours */
    int to_client;                    /* 1: send before the deadline; 0: write */
    int strip_nul;                    /* the listing at exit: text by the text rule */
    const struct timespec *deadline;
    char held[3];                     /* the start of a UTF-8 character cut off at */
    unsigned nheld;                   /* the end of a piece, for the next one */
};

/* Runs produce(socket, arg) with a relay to `to`, described by *r (its
 * `from` and `to` are filled in here).  Returns 0, or -1 when no socket
 * pair or relay thread could be had (nothing was sent). */
int run_with_relay(int to, struct relay *r, void (*produce)(int fd, void *arg), void *arg);

#endif
