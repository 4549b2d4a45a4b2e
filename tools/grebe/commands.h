/* The subcommands of the grebe tool and the table main() dispatches
 * through.  A new subcommand adds its entry point and help printer here,
 * a row to grebe_commands in main.cpp, and its source file next to these. */
#ifndef GREBE_TOOL_COMMANDS_H
#define GREBE_TOOL_COMMANDS_H

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Exit statuses shared by all subcommands. */
#define GREBE_EXIT_OK 0
#define GREBE_EXIT_FAILURE 1 /* bad input, or a file that could not be handled */
#define GREBE_EXIT_USAGE 2   /* wrong usage: one line on standard error */

/* The subcommand prints through libgrebe's reporting functions, which stay
 * silent unless the library runs its tracking backend in this process. */
#define GREBE_CMD_NEEDS_TRACKING 1u

struct grebe_command {
    const char *name;
    const char *summary; /* one line for `grebe --help` */
    /* argv[0] is the subcommand's name; returns the exit status. */
    int (*run)(int argc, char **argv);
    /* Prints the subcommand's usage and options. */
    void (*usage)(FILE *out);
    unsigned flags;
};

extern const struct grebe_command grebe_commands[];
extern const unsigned grebe_command_count;

/* grebe read FILE...: read.cpp */
int grebe_read_main(int argc, char **argv);
void grebe_read_usage(FILE *out);

/* grebe demo [--interactive]: demo.cpp */
int grebe_demo_main(int argc, char **argv);
void grebe_demo_usage(FILE *out);

/* grebe run, grebe stats: run.cpp, stats.cpp */
int grebe_run_main(int argc, char **argv);
void grebe_run_usage(FILE *out);
int grebe_stats_main(int argc, char **argv);
void grebe_stats_usage(FILE *out);

/* grebe diff OLD NEW: diff.cpp */
int grebe_diff_main(int argc, char **argv);
void grebe_diff_usage(FILE *out);
/* The comparison of two snapshots given as bytes (format 0 text, 1 CSV,
 * 2 JSON); NEW is a dump file's bytes or, new_is_live, a snapshot answer
 * after its header.  Returns the exit status grebe diff would have. */
int grebe_diff_buffers(const unsigned char *old_data, size_t old_len, const unsigned char *new_data,
                       size_t new_len, int new_is_live, int format, int all);

/* grebe plot FILE -o REPORT.html: plot.cpp; grebe export: export.cpp */
int grebe_plot_main(int argc, char **argv);
void grebe_plot_usage(FILE *out);
int grebe_export_main(int argc, char **argv);
void grebe_export_usage(FILE *out);

/* grebe stats PID --format csv|json|openmetrics (stats_format.cpp); libid
 * negative: every library.  Returns the exit status. */
int grebe_stats_print_formatted(const char *dir, long pid, int timeout_sec, int format, long libid);

#ifdef __cplusplus
}
#endif

#endif
