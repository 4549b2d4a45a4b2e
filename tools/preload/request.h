/* The live statistics request as the helper (libgrebe-run.so) accepts it:
 * exactly one grebe_run_req of the current protocol version, a known
 * operation, known flags, a library identifier with a table entry and a
 * detail of 0 or 1.  On its own so that it can be tested and fuzzed. */
#ifndef GREBE_RUN_REQUEST_H
#define GREBE_RUN_REQUEST_H

#include <stddef.h>
#include <string.h>

#include <grebe/types.h>

#include "protocol.h"

/* Takes the `len` bytes received into *q; 1 when they are a request to
 * serve, 0 when the client gets the malformed-request answer. */
static inline int grebe_run_request_parse(const void *bytes, size_t len, grebe_run_req *q) {
    if (len != sizeof *q) return 0;
    memmove(q, bytes, sizeof *q);
    if (q->magic != GREBE_RUN_REQ_MAGIC || q->version != GREBE_RUN_PROTO_VERSION) return 0;
    if (q->op == GREBE_RUN_OP_SNAPSHOT) return !q->flags && !q->libid && q->detail == 1;
    if (q->op != GREBE_RUN_OP_INFO && q->op != GREBE_RUN_OP_STATS) return 0;
    if (q->flags & ~GREBE_RUN_FLAG_DEBUG) return 0;
    if (q->libid >= GREBE_MAX_LIBID) return 0;
    return q->detail == 0 || q->detail == 1;
}

#endif
