/* The demo service's command-line host: the three output functions that
 * libgrebe finds by name in the process ("cmd_prt", "cli_cmd_printf",
 * "cli_more_output"), and the context they are handed back. */
#ifndef GREBE_DEMO_HOST_H
#define GREBE_DEMO_HOST_H

#include <stdio.h>

typedef struct demo_host {
    FILE *out;      /* where command output goes */
    int pager;      /* non-zero: ask "--More--" between tables */
    int tty_fd;     /* terminal the pager reads its answer from */
    unsigned pages; /* tables shown since the command started */
    int stopped;    /* the user answered q at the last prompt */
} demo_host;

/* A host writing to standard output.  The pager is on only when both
 * standard input and standard output are a terminal and `paging` asks for
 * it. */
void demo_host_init(demo_host *host, int paging);
/* Called before each command: resets the pager's per-command state. */
void demo_host_begin(demo_host *host);

/* The host functions, with C linkage and exported from the executable. */
int cmd_prt(void *ctx, const char *text);
int cli_cmd_printf(void *ctx, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int cli_more_output(void *ctx);

#endif
