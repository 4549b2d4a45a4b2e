// Fuzz target: the request a client sends to the live statistics socket of
// `grebe run`'s helper, as many bytes as the helper received.
#include <stdint.h>
#include <stdlib.h>

#include <grebe/types.h>

#include "request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    grebe_run_req q;
    if (!grebe_run_request_parse(data, size, &q)) return 0;
    // What the helper relies on once a request is accepted.
    if (size != sizeof q || q.libid >= GREBE_MAX_LIBID || (q.detail != 0 && q.detail != 1) ||
        (q.op != GREBE_RUN_OP_INFO && q.op != GREBE_RUN_OP_STATS && q.op != GREBE_RUN_OP_SNAPSHOT))
        abort();
    // A snapshot request carries no options.
    if (q.op == GREBE_RUN_OP_SNAPSHOT && (q.flags || q.libid || q.detail != 1)) abort();
    return 0;
}
