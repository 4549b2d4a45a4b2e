/* The parts of the demo service (grebe-pyx-demo): its start and sessions
 * (service.c), its command prompt (prompt.c) and its dumps (dump.c). */
#ifndef GREBE_DEMO_SERVICE_H
#define GREBE_DEMO_SERVICE_H

#include <stddef.h>
#include <stdint.h>

#include "host.h"

/* service.c: `rounds` more rounds of the service's work; 0, or -1 when a
 * round failed.  The realm the service runs in. */
int demo_service_work(unsigned rounds);
long demo_service_realm(void);

/* prompt.c: reads commands from standard input until quit or its end,
 * the listings going through `host`; returns the exit status. */
int demo_prompt(demo_host *host);

/* dump.c: dumps every private handle into `dir` under `realm` and lists
 * the files this dump wrote; the file of the handle in `slot` is returned
 * in `pick` (when not NULL).  0, or -1 when nothing was written. */
int demo_dump_to(const char *dir, long realm, uint32_t slot, char *pick, size_t pick_len);

/* dump.c: runs `grebe read FILE` and copies its output to ours.  The
 * tables of a descriptor sink end every line with a NUL byte; they are
 * left out here so that the session reads as plain text in a log too. */
int demo_grebe_read(const char *file);

#endif
