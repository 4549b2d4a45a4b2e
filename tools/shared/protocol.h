/* What `grebe run` and `grebe stats` share with the preloaded helper
 * (libgrebe-run.so): the environment through which `grebe run` passes its
 * options, the private socket directory, and the request/answer framing of
 * the live statistics socket.
 *
 * Socket protocol (Unix stream socket "<dir>/<pid>.sock"): the client sends
 * one grebe_run_req; the helper answers with one grebe_run_ans followed by
 * text and closes the connection.  Statistics text comes straight from the
 * library's descriptor sink, so every line is followed by a NUL byte.  A
 * connection from another user is closed without an answer. */
#ifndef GREBE_RUN_PROTOCOL_H
#define GREBE_RUN_PROTOCOL_H

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "socket_dir.h"

/* Environment set by `grebe run` for the helper; with --no-follow-exec the
 * helper removes these from the environment at start so that the
 * program's children do not see them. */
#define GREBE_RUN_ENV_REPORT "GREBE_RUN_REPORT"     /* "exit" (default) or "none" */
#define GREBE_RUN_ENV_SUMMARY "GREBE_RUN_SUMMARY"   /* "1": summary forms */
#define GREBE_RUN_ENV_OUTPUT "GREBE_RUN_OUTPUT"     /* absolute file; unset: stderr */
#define GREBE_RUN_ENV_DUMP "GREBE_RUN_DUMP"         /* absolute directory for dump files */
#define GREBE_RUN_ENV_APP "GREBE_RUN_APP"           /* application name of the dump files */
#define GREBE_RUN_ENV_SOCKDIR "GREBE_RUN_SOCKDIR"   /* socket directory; unset: no live stats */
#define GREBE_RUN_ENV_PRELOAD_SKIP "GREBE_RUN_PRELOAD_SKIP" /* leading LD_PRELOAD chars to drop */
#define GREBE_RUN_ENV_UNSET_PCMON "GREBE_RUN_UNSET_PCMON"   /* "1": PCMON_ENABLE was set for us */
#define GREBE_RUN_ENV_TIMELINE "GREBE_RUN_TIMELINE" /* absolute file the samples go to */
#define GREBE_RUN_ENV_INTERVAL "GREBE_RUN_INTERVAL" /* milliseconds between samples */
#define GREBE_RUN_ENV_UNSET_BACKEND "GREBE_RUN_UNSET_BACKEND" /* "1": GREBE_BACKEND set for us */
/* The processes of the tree.  When GREBE_RUN_FOLLOW is "1", the helper
 * leaves these variables and LD_PRELOAD in the environment, so that every
 * program the program starts by exec runs with the library and the helper
 * again; GREBE_RUN_FIRST tells the first process (the program, also after
 * it replaced itself by exec) from the others. */
#define GREBE_RUN_ENV_FIRST "GREBE_RUN_FIRST"       /* PID of the first process */
#define GREBE_RUN_ENV_FOLLOW "GREBE_RUN_FOLLOW"     /* "1": follow exec; else only the first */
#define GREBE_RUN_ENV_CHILDREN "GREBE_RUN_CHILDREN" /* "listing": the others report too */
#define GREBE_RUN_ENV_ALLOC_ABORT "GREBE_RUN_ALLOC_ABORT" /* "1": a failed allocation ends the program */


#define GREBE_RUN_REQ_MAGIC 0x51425247u /* "GRBQ" */
#define GREBE_RUN_ANS_MAGIC 0x41425247u /* "GRBA" */
#define GREBE_RUN_PROTO_VERSION 1u

enum grebe_run_op {
    GREBE_RUN_OP_INFO = 1,  /* answer: "<pid>\t<backend>\t<program>\n" */
    GREBE_RUN_OP_STATS = 2, /* answer: the listing (libid 0) or one library */
    GREBE_RUN_OP_SNAPSHOT = 3, /* answer: grebe_run_snap_head and its rows (below) */
};

#define GREBE_RUN_FLAG_DEBUG 1u /* add the diagnostic section */

enum grebe_run_status {
    GREBE_RUN_OK = 0,
    GREBE_RUN_MALFORMED = 1, /* short, unknown or out-of-range request */
    GREBE_RUN_NO_LIBRARY = 2,/* no handle for the library identifier asked for */
    GREBE_RUN_EXITING = 3,   /* the program is exiting */
};

typedef struct grebe_run_req {
    uint32_t magic;
    uint32_t version;
    uint32_t op;
    uint32_t flags;
    uint32_t libid; /* 0: every handle */
    int32_t detail; /* 1: full tables, 0: summary forms */
} grebe_run_req;

typedef struct grebe_run_ans {
    uint32_t magic;
    int32_t status; /* enum grebe_run_status; text follows */
} grebe_run_ans;

#ifdef __cplusplus
static_assert(sizeof(grebe_run_req) == 24, "request is 24 bytes");
static_assert(sizeof(grebe_run_ans) == 8, "answer header is 8 bytes");
#else
_Static_assert(sizeof(grebe_run_req) == 24, "request is 24 bytes");
_Static_assert(sizeof(grebe_run_ans) == 8, "answer header is 8 bytes");
#endif

/* The snapshot answer (GREBE_RUN_OP_SNAPSHOT; libid, detail and flags of
 * the request must be 0 and 1 and 0): after the answer header one
 * grebe_run_snap_head, then `nrows` rows, each a grebe_run_snap_row
 * followed by `handle_len` bytes of handle name and `type_len` bytes of
 * type name (no terminators).  One row per memory type that has ever held
 * a block, registry by registry, slot by slot, in type order.  Type names
 * of the "Non grebe users" handle are whole mapping names ("[perm]path"),
 * not the cut names of the tables.  Values in the helper's byte order. */
#define GREBE_RUN_SNAP_MAGIC 0x53425247u /* "GRBS" */
/* A value the backend does not keep.  On the traceback backend the process
 * heap's rows are the traceback library's call sites added up per object
 * (the program or a shared object, named by its file), as rows of the
 * "Non grebe users" handle (libid 0) of the private registry: they have no
 * type index and no peaks, and the head no high-water mark. */
#define GREBE_RUN_SNAP_UNKNOWN 0xFFFFFFFFu
#define GREBE_RUN_NAME_LIMIT 4200u /* longest name a row carries */

typedef struct grebe_run_snap_head {
    uint32_t magic;
    uint32_t tracking;    /* 1: tracking backend, 0: traceback backend */
    uint32_t total_bytes; /* live bytes of the process heap */
    uint32_t hwm_bytes;   /* their high-water mark */
    uint32_t nrows;
    uint32_t reserved;
} grebe_run_snap_head;

typedef struct grebe_run_snap_row {
    uint32_t registry; /* 0: private (process heap), 1: shared memory */
    uint32_t libid;
    uint32_t type_index;
    uint32_t cur_allocs;
    uint32_t max_allocs;
    uint32_t cur_bytes;
    uint32_t max_bytes;
    uint16_t handle_len;
    uint16_t type_len;
} grebe_run_snap_row;

#ifdef __cplusplus
static_assert(sizeof(grebe_run_snap_head) == 24, "snapshot head is 24 bytes");
static_assert(sizeof(grebe_run_snap_row) == 32, "snapshot row is 32 bytes");
#else
_Static_assert(sizeof(grebe_run_snap_head) == 24, "snapshot head is 24 bytes");
_Static_assert(sizeof(grebe_run_snap_row) == 32, "snapshot row is 32 bytes");
#endif

/* The socket folder's rules (socket_dir.h), under the names the helper
 * and `grebe run` use. */
#define GREBE_RUN_SOCKDIR_MAX GREBE_SOCKET_DIR_MAX

static inline int grebe_run_default_sockdir(char *buf, size_t size) {
    return grebe_socket_dir_default(buf, size);
}

static inline int grebe_run_private_dir(const char *dir, int create, const char **why) {
    return grebe_socket_dir_private(dir, create, why);
}

#endif
