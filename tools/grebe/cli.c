/* The conventions shared by the grebe tool's subcommands (cli.h). */
#define _GNU_SOURCE
#include "cli.h"

#include <getopt.h>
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

/* The text of a message, whose names and arguments come from the user and
 * may hold any byte: line breaks and other control characters are written
 * as C escapes, so that the message stays one line. */
static void put_text(const char *text) {
    for (const unsigned char *c = (const unsigned char *)text; *c; c++) {
        if (*c == '\n')
            fputs("\\n", stderr);
        else if (*c == '\r')
            fputs("\\r", stderr);
        else if (*c == '\t')
            fputs("\\t", stderr);
        else if (*c < 0x20 || *c == 0x7F)
            fprintf(stderr, "\\x%02x", *c);
        else
            fputc(*c, stderr);
    }
}

/* One line, written at once: the export's threads report too. */
static void vmessage(const char *fmt, va_list ap) {
    char *text = NULL;
    if (vasprintf(&text, own_text(fmt), ap) < 0) text = NULL;
    flockfile(stderr);
    prefix();
    put_text(text ? text : fmt);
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
    char *text = NULL;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    if (asprintf(&text, own_text(fmt), arg) < 0) text = NULL;
#pragma GCC diagnostic pop
    flockfile(stderr);
    prefix();
    put_text(text ? text : fmt);
    fputc('\n', stderr);
    int rc = try_help();
    funlockfile(stderr);
    free(text);
    grebe_cli_command = saved;
    return rc;
}

const char *grebe_cli_refused_option(int argc, char **argv, const struct option *longopts,
                                     char text[3]) {
    const char *word = optind > 0 && optind <= argc ? argv[optind - 1] : "";
    if (optopt == 0) return word; /* an unknown or ambiguous long option */
    /* A long option that takes no value and was given one ("--summary=1"),
     * or one that needs a value and ends the command line: the word is the
     * option's, and getopt names the option by its value. */
    if (strncmp(word, "--", 2) == 0 && (strchr(word, '=') || optind == argc)) {
        size_t len = strcspn(word + 2, "=");
        for (const struct option *o = longopts; o && o->name; o++)
            if (o->val == optopt && strncmp(o->name, word + 2, len) == 0) return word;
    }
    /* A short option, possibly inside a group ("-xy"), where getopt has not
     * yet moved past the word. */
    text[0] = '-';
    text[1] = (char)optopt;
    text[2] = '\0';
    return text;
}
