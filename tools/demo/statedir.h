/* The demo supervisor's state directory (statedir.c). */
#ifndef GREBE_DEMO_STATEDIR_H
#define GREBE_DEMO_STATEDIR_H

#include <stddef.h>

/* Makes sure the service of identifier `uuid` in `realm` can keep its
 * state file ($GREBE_STATE_DIR, or /var/supvr, else the session directory
 * `session`, which GREBE_STATE_DIR then names) and removes the file of an
 * earlier session; `chosen` says the identifier came from outside, whose
 * existing file is not removed.  Returns 1 when the restart step can run;
 * 0 when the session goes on without it and -1 when the service must not
 * start, with the reason in `why`. */
int demo_prepare_state(long uuid, long realm, int chosen, const char *session, char *why,
                       size_t why_len);

/* The state file that demo_prepare_state() chose. */
const char *demo_state_path(void);

#endif
