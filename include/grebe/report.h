/* libgrebe: statistics reports, their output sinks, the diagnostic dump and
 * the traceback commands. */
#ifndef GREBE_REPORT_H
#define GREBE_REPORT_H

#include <pthread.h>
#include <stdint.h>

#include <grebe/types.h>

GREBE_BEGIN_DECLS

/* ---- Host output functions, found by symbol name in the process ---- */

/* "cmd_prt": prints a finished text for the command context. */
typedef int (*grebe_cmd_printf_fn_t)(void *ctx, const char *text);
/* "cli_cmd_printf": printf-style output for the command-line context. */
typedef int (*grebe_cli_cmd_printf_fn_t)(void *ctx, const char *fmt, ...);
/* "cli_more_output": the pager; 0 means the user wants no more output. */
typedef int (*grebe_cli_more_output_fn_t)(void *ctx);

extern grebe_cmd_printf_fn_t cmd_printf_fn;
extern grebe_cli_cmd_printf_fn_t cli_cmd_printf_fn;
extern grebe_cli_more_output_fn_t cli_more_output_fn;

/* The host context of a command while the traceback library reports
 * through one of the two print callbacks on the calling thread. */
extern pthread_once_t print_ctx_once;
extern pthread_key_t print_ctx_key;

int grebe_pcmon_cmd_prnt_status(const char *text);
int grebe_pcmon_cli_prnt_status(const char *text);

/* ---- One handle's table ---- */

/* Descriptor 1 writes to standard output, any other descriptor is a
 * connected socket.  detail 1: full table, otherwise the summary.  swap 1:
 * the image comes from a machine of the opposite byte order. */
void grebe_dump_stats(int fd, const grebe_hdl *hdl, int detail, int swap);
void grebe_cmd_dump_stats(void *ctx, const grebe_hdl *hdl, int detail);
void grebe_cli_dump_stats(void *ctx, const grebe_hdl *hdl, int detail, const char *label);

/* ---- Listings ---- */

int grebe_int_print_stats(int fd, int detail);
void grebe_int_print_stats_uuid(int fd, uint32_t libid, int detail);
int grebe_cmd_int_print_stats(void *ctx, int detail);
void grebe_cmd_int_print_stats_uuid(void *ctx, uint32_t libid, int detail);
int grebe_cli_int_print_stats(void *ctx, int detail, uint32_t is_sm);
void grebe_cli_int_print_stats_uuid(void *ctx, uint32_t libid, int detail, uint32_t is_sm);
int grebe_cmd_print_stats(void *ctx, int detail);

/* ---- Dump commands and the diagnostic section ---- */

typedef struct grebe_memstats_req {
    uint32_t libid;       /* 0: all handles */
    int32_t detail;       /* 1: full tables */
    uint32_t trcbk_cmd;   /* traceback backend only: request code 1..5 */
    uint32_t trcbk_count; /* request code 3: new requested count */
} grebe_memstats_req;

GREBE_STATIC_ASSERT(sizeof(grebe_memstats_req) == 16, "request is 16 bytes");
GREBE_STATIC_ASSERT(offsetof(grebe_memstats_req, detail) == 4, "detail at 4");
GREBE_STATIC_ASSERT(offsetof(grebe_memstats_req, trcbk_cmd) == 8, "trcbk_cmd at 8");
GREBE_STATIC_ASSERT(offsetof(grebe_memstats_req, trcbk_count) == 12, "trcbk_count at 12");

/* Non-zero: the three host commands append the diagnostic section. */
extern int32_t grebe_extended_debug;

int grebe_dump_memstats(int fd, const grebe_memstats_req *req);
int grebe_int_cli_dump_memstats(void *ctx, uint32_t libid, int detail, uint32_t is_sm);

/* Tree-entry printers in the shape of a GLib traversal function; the
 * record is a grebe_info, the user data a descriptor (as a pointer-sized
 * integer) or a host context.  All return 0. */
int grebe_print_tree(void *key, void *record, void *fd);
int grebe_cmd_print_tree(void *key, void *record, void *ctx);
int grebe_print_entry(void *key, void *record, void *fd);

/* ---- Traceback commands ---- */

int grebe_cmd_trcbk_count(void *ctx, int flag);
int grebe_cmd_trcbk_print_stats(void *ctx, int flag);
int grebe_cmd_detail_print_stats(void *ctx, int flag);
int grebe_int_cli_show_trcbk_count(void *ctx, int flag);
int grebe_int_cli_trcbk_dump_memstats(void *ctx, int flag);
int grebe_int_cli_detail_dump_memstats(void *ctx, int flag);
void grebe_cmd_en_trcbk(void *ctx, int count);
void grebe_int_cli_en_trcbk(void *ctx, int count);

GREBE_END_DECLS

#endif
