/* Real work with real libraries: generated catalog records are compressed
 * with zlib, stored in an in-memory SQLite database and read back.  zlib
 * and SQLite never register with libgrebe, so their heap use is accounted
 * to their shared objects in the "Non grebe users" handle.  The catalog and
 * the sessions are the demo's own libraries and allocate through the
 * explicit interface under their named memory types. */
#include "work.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <sqlite3.h>
#include <zlib.h>

#include <grebe/heap.h>
#include <grebe/registry.h>

/* The constant in brackets is both the position of the name and the type number that
   grebe_int_alloc gets later, so the names stay matched if the constants are reordered. CAT_NTYPES
   is also the count handed to grebe_int_init. */
static const char *catalog_types[CAT_NTYPES] = {
    [CAT_MEM_ENTRY] = "DEMO_MEM_catalog_entry",
    [CAT_MEM_TEXT] = "DEMO_MEM_catalog_text",
    [CAT_MEM_INDEX] = "DEMO_MEM_catalog_index",
};

static const char *session_types[SES_NTYPES] = {
    [SES_MEM_SESSION] = "DEMO_MEM_session",
    [SES_MEM_BUFFER] = "DEMO_MEM_session_buffer",
};

/* An entry is reachable in two ways, through the list from w.entries and through w.index by id. It
   holds its own terminated copy of the text but only the length of the packed form; the packed
   bytes themselves go to SQLite. */
typedef struct catalog_entry {
    struct catalog_entry *next;
    uint32_t id;
    uint32_t text_len;
    uint32_t packed_len;
    char *text;
} catalog_entry;

typedef struct session {
    uint32_t id;
    uint32_t buffer_len;
    unsigned char *buffer;
} session;

/* Session number n goes into slot n % 16 and is replaced by session n + 16, so at most 16 are open
   at once. */
#define MAX_SESSIONS 16u

/* Static storage starts zeroed, and the code relies on it: a null index with index_cap 0 makes
   index_put allocate, and empty session slots are null. */
static struct {
    sqlite3 *db;
    sqlite3_stmt *insert;
    z_stream stream; /* a long-lived compressor, as a service would keep */
    int stream_open;
    catalog_entry *entries;
    catalog_entry **index; /* by id, grown with grebe_int_realloc */
    uint32_t index_cap;
    session *sessions[MAX_SESSIONS];
    uint32_t next_id;
    demo_work_totals totals;
} w;

int demo_register_libraries(void) {
    if (!grebe_int_init("Demo Catalog", DEMO_LIBID_CATALOG, catalog_types, CAT_NTYPES)) {
        printf("demo: libgrebe refused to register \"Demo Catalog\" (UUID %u)\n", DEMO_LIBID_CATALOG);
        return -1;
    }
    if (!grebe_int_init("Demo Session", DEMO_LIBID_SESSION, session_types, SES_NTYPES)) {
        printf("demo: libgrebe refused to register \"Demo Session\" (UUID %u)\n", DEMO_LIBID_SESSION);
        return -1;
    }
    return 0;
}

/* Call this before demo_work_round, which uses the connection, the prepared insert and the
   compressor set up here. The table has to exist before the insert is prepared, because SQLite
   checks the names at that point. */
int demo_work_open(void) {
    if (sqlite3_open(":memory:", &w.db) != SQLITE_OK) {
        printf("demo: SQLite cannot open a database: %s\n", w.db ? sqlite3_errmsg(w.db) : "no memory");
        return -1;
    }
    char *err = NULL;
    if (sqlite3_exec(w.db,
                     "CREATE TABLE catalog(id INTEGER PRIMARY KEY, text_len INTEGER, packed BLOB);"
                     "CREATE INDEX catalog_len ON catalog(text_len);",
                     NULL, NULL, &err) != SQLITE_OK ||
        sqlite3_prepare_v2(w.db, "INSERT INTO catalog(id, text_len, packed) VALUES(?, ?, ?)", -1,
                           &w.insert, NULL) != SQLITE_OK) {
        /* Only sqlite3_exec fills err. When the prepare fails instead, err is still null, so the
           text comes from the connection, and sqlite3_free accepts the null. */
        printf("demo: SQLite: %s\n", err ? err : sqlite3_errmsg(w.db));
        sqlite3_free(err);
        return -1;
    }
    /* deflateInit reads the allocator fields of the stream. Left at zero they select zlib's
       default allocator. */
    memset(&w.stream, 0, sizeof w.stream);
    if (deflateInit(&w.stream, Z_BEST_COMPRESSION) != Z_OK) {
        printf("demo: zlib cannot set up a compressor\n");
        return -1;
    }
    w.stream_open = 1;
    return 0;
}

/* A record of a few hundred bytes of repetitive text, so that zlib has
 * something to compress. */
static uint32_t make_text(char *buf, size_t cap, uint32_t id) {
    /* Stepping by 3 through 12 words repeats after four. Id 1 gives 41 words cycling through
       shared, record, heap and slot, 256 bytes with the prefix. */
    static const char *words[] = {"grebe", "heap", "block", "type",  "slot",  "handle",
                                  "realm", "shared", "queue", "table", "record", "service"};
    size_t len = (size_t)snprintf(buf, cap, "record %u:", id);
    unsigned count = 40 + id % 50;
    /* The longest word takes 8 bytes with its space, so the margin of 16 keeps snprintf from
       cutting a word short, and len stays the true length without the terminator. */
    for (unsigned i = 0; i < count && len + 16 < cap; ++i)
        len += (size_t)snprintf(buf + len, cap - len, " %s", words[(id * 7 + i * 3) % 12]);
    return (uint32_t)len;
}

/* Compresses with the long-lived stream (reset per record) and checks the
 * result with a one-shot inflate.  Returns the packed length or 0. */
static uLong pack_and_check(const char *text, uint32_t len, unsigned char *packed, uLong cap) {
    /* A stream finished with Z_FINISH takes no further input until it is reset. The reset keeps
       the memory and the compression level from deflateInit. */
    deflateReset(&w.stream);
    w.stream.next_in = (Bytef *)text;
    w.stream.avail_in = len;
    w.stream.next_out = packed;
    w.stream.avail_out = (uInt)cap;
    /* Z_STREAM_END means that the whole record fitted into packed in this single call; any other
       result is reported as 0, a length no complete zlib stream has. */
    if (deflate(&w.stream, Z_FINISH) != Z_STREAM_END) return 0;
    uLong packed_len = cap - w.stream.avail_out;

    char back[2048];
    uLongf back_len = sizeof back;
    if (uncompress((Bytef *)back, &back_len, packed, packed_len) != Z_OK || back_len != len ||
        memcmp(back, text, len) != 0)
        return 0;
    return packed_len;
}

static int index_put(catalog_entry *e) {
    if (e->id >= w.index_cap) {
        /* The capacity doubles from 64 until the id fits: ids up to 63 use the first array, and id
           64 grows it to 128. */
        uint32_t cap = w.index_cap ? w.index_cap * 2 : 64;
        while (cap <= e->id) cap *= 2;
        catalog_entry **grown;
        if (!w.index) {
            grown = grebe_int_alloc(DEMO_LIBID_CATALOG, CAT_MEM_INDEX, cap * sizeof *grown, 0);
        } else {
            grown = grebe_int_realloc(w.index, cap * sizeof *grown, 0);
        }
        if (!grown) return -1;
        /* Only the new part is cleared, slots 64 to 127 when growing from 64 to 128. On the first
           allocation index_cap is still 0, so the whole array is cleared. */
        memset(grown + w.index_cap, 0, (cap - w.index_cap) * sizeof *grown);
        w.index = grown;
        w.index_cap = cap;
    }
    w.index[e->id] = e;
    return 0;
}

/* Sessions come and go: each round opens a few and closes the oldest, so
 * the session types show current values below their highest ones. */
static void turn_sessions(unsigned round) {
    for (unsigned k = 0; k < 3; ++k) {
        /* Round 1 fills slots 3, 4 and 5; round 5 wraps around with 15, 0 and 1; round 6 takes 2,
           3 and 4 and so closes two sessions of round 1. */
        unsigned slot = (round * 3 + k) % MAX_SESSIONS;
        session *old = w.sessions[slot];
        if (old) {
            grebe_int_free(old->buffer, 0);
            grebe_int_free(old, 0);
        }
        session *s = grebe_int_alloc(DEMO_LIBID_SESSION, SES_MEM_SESSION, sizeof *s, 0);
        if (!s) {
            /* The old session is already freed here, so the slot must be cleared or a later round
               would free it again. */
            w.sessions[slot] = NULL;
            continue;
        }
        s->id = round * 3 + k;
        s->buffer_len = 512u << (k % 3);
        s->buffer = grebe_int_alloc(DEMO_LIBID_SESSION, SES_MEM_BUFFER, s->buffer_len, 0);
        if (s->buffer) memset(s->buffer, (int)k, s->buffer_len);
        w.sessions[slot] = s;
    }
    /* Every other round the newest session ends early. */
    if (round % 2) {
        /* This is the slot filled last in the loop above, k = 2; in round 1 it is slot 5. */
        unsigned slot = (round * 3 + 2) % MAX_SESSIONS;
        session *s = w.sessions[slot];
        if (s) {
            grebe_int_free(s->buffer, 0);
            grebe_int_free(s, 0);
            w.sessions[slot] = NULL;
        }
    }
}

int demo_work_round(unsigned n) {
    char text[2048];
    unsigned char packed[2048];
    unsigned long long text_bytes = 0, packed_bytes = 0;
    unsigned stored = 0;

    /* The inserts of a round share one transaction, so a failed compression or insert takes back
       the round's earlier rows. next_id is not wound back, so ids are not reused. */
    sqlite3_exec(w.db, "BEGIN", NULL, NULL, NULL);
    for (unsigned i = 0; i < n; ++i) {
        uint32_t id = ++w.next_id;
        uint32_t len = make_text(text, sizeof text, id);
        uLong plen = pack_and_check(text, len, packed, sizeof packed);
        if (!plen) {
            printf("demo: zlib round trip of record %u failed\n", id);
            sqlite3_exec(w.db, "ROLLBACK", NULL, NULL, NULL);
            return -1;
        }
        sqlite3_bind_int(w.insert, 1, (int)id);
        sqlite3_bind_int(w.insert, 2, (int)len);
        /* SQLITE_TRANSIENT makes SQLite copy the bytes during the bind, which lets the next record
           overwrite packed. */
        sqlite3_bind_blob(w.insert, 3, packed, (int)plen, SQLITE_TRANSIENT);
        int rc = sqlite3_step(w.insert);
        /* The statement must be reset before it can be bound again, also after an error, so the
           result of the step is kept in rc first. */
        sqlite3_reset(w.insert);
        if (rc != SQLITE_DONE) {
            printf("demo: SQLite insert failed: %s\n", sqlite3_errmsg(w.db));
            sqlite3_exec(w.db, "ROLLBACK", NULL, NULL, NULL);
            return -1;
        }

        catalog_entry *e = grebe_int_alloc(DEMO_LIBID_CATALOG, CAT_MEM_ENTRY, sizeof *e, 0);
        char *copy = grebe_int_alloc(DEMO_LIBID_CATALOG, CAT_MEM_TEXT, len + 1, 0);
        if (!e || !copy) {
            printf("demo: the catalog could not allocate record %u\n", id);
            return -1;
        }
        /* The extra byte is the terminator, which make_text leaves out of its length. */
        memcpy(copy, text, len + 1);
        e->id = id;
        e->text_len = len;
        e->packed_len = (uint32_t)plen;
        e->text = copy;
        e->next = w.entries;
        w.entries = e;
        if (index_put(e) != 0) {
            printf("demo: the catalog index could not grow\n");
            return -1;
        }
        text_bytes += len;
        packed_bytes += plen;
        stored++;
    }
    sqlite3_exec(w.db, "COMMIT", NULL, NULL, NULL);

    /* Read back what the database holds. */
    sqlite3_stmt *q = NULL;
    unsigned rows = 0;
    long long packed_total = 0;
    /* These figures cover the whole table, not just this round. total() yields a floating-point
       value, hence the read as a double. */
    if (sqlite3_prepare_v2(w.db, "SELECT count(*), total(length(packed)) FROM catalog", -1, &q, NULL) ==
            SQLITE_OK &&
        sqlite3_step(q) == SQLITE_ROW) {
        rows = (unsigned)sqlite3_column_int(q, 0);
        packed_total = (long long)sqlite3_column_double(q, 1);
    }
    sqlite3_finalize(q);

    /* Counting first makes the first round number 1. The totals change only from here on, so a
       round that returned -1 adds nothing to them. */
    w.totals.rounds++;
    turn_sessions(w.totals.rounds);
    w.totals.records += stored;
    w.totals.text_bytes += text_bytes;
    w.totals.packed_bytes += packed_bytes;
    w.totals.rows = rows;
    printf("round %u: %u records, %llu bytes of text packed by zlib into %llu bytes; "
           "SQLite holds %u rows (%lld packed bytes)\n",
           w.totals.rounds, stored, text_bytes, packed_bytes, rows, packed_total);
    return 0;
}

/* The caller gets a read-only view of the live totals, not a snapshot; the next completed round
   changes what it sees. */
const demo_work_totals *demo_work_totals_get(void) { return &w.totals; }
