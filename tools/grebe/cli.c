/* The conventions shared by the grebe tool's subcommands (cli.h). */
#define _GNU_SOURCE
#include "cli.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <grebe/registry.h>

#include "commands.h"

#ifndef GREBE_VERSION
#define GREBE_VERSION "unknown"
#endif

const char *grebe_cli_command;

static void prefix(void) {
    if (grebe_cli_command)
        fprintf(stderr, "grebe %s: ", grebe_cli_command);
    else
        fputs("grebe: ", stderr);
}

/* Messages written as "COMMAND: ..." by the subcommand itself (from the
 * time the prefix named only the tool) lose that part: the prefix says it. */
static const char *own_text(const char *fmt) {
    size_t n = grebe_cli_command ? strlen(grebe_cli_command) : 0;
    if (n && strncmp(fmt, grebe_cli_command, n) == 0 && fmt[n] == ':' && fmt[n + 1] == ' ')
        return fmt + n + 2;
    return fmt;
}

/* One line, written at once: the export's threads report too. */
static void vmessage(const char *fmt, va_list ap) {
    char *text = NULL;
    if (vasprintf(&text, own_text(fmt), ap) < 0) text = NULL;
    flockfile(stderr);
    prefix();
    fputs(text ? text : fmt, stderr);
    fputc('\n', stderr);
    funlockfile(stderr);
    free(text);
}

void grebe_cli_error(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vmessage(fmt, ap);
    va_end(ap);
}

static int try_help(void) {
    if (grebe_cli_command)
        fprintf(stderr, "Try 'grebe %s --help' for more information.\n", grebe_cli_command);
    else
        fputs("Try 'grebe --help' for more information.\n", stderr);
    return GREBE_EXIT_USAGE;
}

int grebe_cli_usage_error(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vmessage(fmt, ap);
    va_end(ap);
    return try_help();
}

const char *grebe_cli_backend(void) {
    /* The tracking backend sets up its registry in the constructor. */
    return lib_init_done ? "tracking" : "traceback";
}

int grebe_cli_version(void) {
    if (grebe_cli_command)
        printf("grebe %s %s (libgrebe backend: %s)\n", grebe_cli_command, GREBE_VERSION, grebe_cli_backend());
    else
        printf("grebe %s (libgrebe backend: %s)\n", GREBE_VERSION, grebe_cli_backend());
    return GREBE_EXIT_OK;
}

/* The older entry points of commands.h, kept for the subcommands. */
void grebe_tool_error(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vmessage(fmt, ap);
    va_end(ap);
}

int grebe_tool_usage_error(const char *command, void (*usage)(FILE *), const char *fmt,
                           const char *arg) {
    (void)usage; /* the help is one command away, not repeated */
    const char *saved = grebe_cli_command;
    grebe_cli_command = command;
    prefix();
    fprintf(stderr, own_text(fmt), arg);
    fputc('\n', stderr);
    int rc = try_help();
    grebe_cli_command = saved;
    return rc;
}
