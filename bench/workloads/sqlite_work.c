/* Inserts and queries on an in-memory SQLite database.
 *
 *   bench_sqlite ROWS
 *
 * Creates a table with a text and a numeric column, inserts ROWS rows in
 * batches through a prepared statement, adds an index, then runs point
 * lookups, a grouped aggregate, a sorted scan and an update. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <sqlite3.h>

/* Runs one fixed sequence over a single connection: fill the table, index it, read it back, then
   change it. One generator state with a constant seed feeds both the inserts and the point
   lookups, so a given row count repeats the same data and keys. What the reads return is folded
   into one total, printed at the end. A failed prepare, insert or plain SQL statement prints
   SQLite's message and exits with status 1. */
static void check(int rc, sqlite3 *db, const char *what) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
        exit(1);
    }
}

static void exec(sqlite3 *db, const char *sql) {
    char *err = NULL;
    if (sqlite3_exec(db, sql, NULL, NULL, &err) != SQLITE_OK) {
        fprintf(stderr, "%s: %s\n", sql, err ? err : "?");
        exit(1);
    }
}

/* The state must start non-zero: zero maps to itself, and no other value ever reaches it. */
static inline uint32_t next_rand(uint32_t *s) {
    uint32_t x = *s;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return *s = x;
}

int main(int argc, char **argv) {
    uint32_t rows = argc > 1 ? (uint32_t)strtoul(argv[1], NULL, 0) : 50000;
    sqlite3 *db;
    check(sqlite3_open(":memory:", &db), db, "open");
    exec(db, "CREATE TABLE item(id INTEGER PRIMARY KEY, name TEXT, grp INTEGER, price REAL)");

    sqlite3_stmt *ins;
    check(sqlite3_prepare_v2(db, "INSERT INTO item(name, grp, price) VALUES(?, ?, ?)", -1, &ins, NULL),
          db, "prepare insert");
    uint32_t s = 4242;
    char name[64];
    for (uint32_t i = 0; i < rows; ++i) {
        /* Batches of 1000 spare a commit per row. With 2500 rows, COMMIT follows i = 999, 1999 and
           2499, the last through the i + 1 == rows test. */
        if (i % 1000 == 0) exec(db, "BEGIN");
        uint32_t r = next_rand(&s);
        int len = snprintf(name, sizeof name, "item-%08x-%u", r, i % 977);
        sqlite3_bind_text(ins, 1, name, len, SQLITE_TRANSIENT);
        sqlite3_bind_int(ins, 2, (int)(r % 100));
        sqlite3_bind_double(ins, 3, (r % 100000) / 100.0);
        check(sqlite3_step(ins), db, "insert");
        /* A stepped statement must be reset before new values can be bound to it. */
        sqlite3_reset(ins);
        if (i % 1000 == 999 || i + 1 == rows) exec(db, "COMMIT");
    }
    sqlite3_finalize(ins);
    exec(db, "CREATE INDEX item_name ON item(name)");

    double total = 0;
    sqlite3_stmt *q;
    check(sqlite3_prepare_v2(db, "SELECT price FROM item WHERE id = ?", -1, &q, NULL), db, "prepare");
    for (uint32_t i = 0; i < rows; i += 3) {
        /* Ids run from 1 to rows, so the remainder is shifted up by one. */
        sqlite3_bind_int(q, 1, (int)(next_rand(&s) % rows) + 1);
        while (sqlite3_step(q) == SQLITE_ROW) total += sqlite3_column_double(q, 0);
        sqlite3_reset(q);
    }
    sqlite3_finalize(q);

    const char *scans[] = {
        "SELECT grp, count(*), sum(price), group_concat(substr(name, 6, 4)) FROM item GROUP BY grp",
        "SELECT name, price FROM item ORDER BY price DESC, name LIMIT 5000",
        "SELECT count(*) FROM item WHERE name LIKE 'item-a%'",
        "SELECT upper(name) || '/' || grp FROM item WHERE grp < 20 ORDER BY name",
    };
    /* Adds the text length of each row's first column, not its value: a grp of 42 adds 2. */
    for (size_t k = 0; k < sizeof scans / sizeof scans[0]; ++k) {
        check(sqlite3_prepare_v2(db, scans[k], -1, &q, NULL), db, scans[k]);
        while (sqlite3_step(q) == SQLITE_ROW) total += sqlite3_column_bytes(q, 0);
        sqlite3_finalize(q);
    }
    /* The index on name has to follow this change too; grp 0, 7, 14 up to 98 match. */
    exec(db, "UPDATE item SET name = name || '-x' WHERE grp % 7 = 0");
    exec(db, "DELETE FROM item WHERE grp % 5 = 0");
    sqlite3_close(db);
    printf("%.0f\n", total);
    return 0;
}
