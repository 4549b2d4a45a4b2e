/* The demo service's work: a catalog of generated records that zlib
 * compresses and SQLite stores, kept by the demo's two own libraries, and a
 * message queue in shared memory. */
#ifndef GREBE_DEMO_WORK_H
#define GREBE_DEMO_WORK_H

#include <stdint.h>

/* The demo's own libraries (process heap) and its shared-memory library. */
#define DEMO_LIBID_CATALOG 701u
#define DEMO_LIBID_SESSION 702u
#define DEMO_LIBID_QUEUE 703u

enum { CAT_MEM_ENTRY, CAT_MEM_TEXT, CAT_MEM_INDEX, CAT_NTYPES };
enum { SES_MEM_SESSION, SES_MEM_BUFFER, SES_NTYPES };
enum { Q_MEM_HEAD, Q_MEM_MESSAGE, Q_NTYPES };

/* Registers the two process-heap libraries.  Returns 0, or -1 (with a
 * message) when libgrebe refused. */
int demo_register_libraries(void);

/* Opens the SQLite database and the long-lived zlib stream.  Returns 0 or
 * -1 with a message. */
int demo_work_open(void);

/* One round of work: n records through zlib into SQLite, the catalog and
 * sessions of the demo's libraries updated, one line of summary printed. */
int demo_work_round(unsigned n);

/* Totals since the start, for the summary lines. */
typedef struct demo_work_totals {
    unsigned rounds;
    unsigned records;
    unsigned long long text_bytes;
    unsigned long long packed_bytes;
    unsigned rows;
} demo_work_totals;

const demo_work_totals *demo_work_totals_get(void);

#endif
