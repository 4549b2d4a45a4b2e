/* The conventions shared by the grebe tool's subcommands (cli.h). */
#include "cli.h"

#include <errno.h>
#include <getopt.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <fmt/format.h>
#include <grebe/registry.h>

#include "commands.h"

#ifndef GREBE_VERSION
#define GREBE_VERSION "unknown"
#endif

const char *grebe_cli_command;

namespace {

/* printf's formatting of a message into a string. */
std::string vformat_text(const char *fmt, va_list ap) {
    va_list again;
    va_copy(again, ap);
    int n = vsnprintf(nullptr, 0, fmt, again);
    va_end(again);
    if (n < 0) return fmt;
    std::string text((size_t)n + 1, '\0');
    vsnprintf(text.data(), text.size(), fmt, ap);
    text.resize((size_t)n);
    return text;
}

/* Messages written as "COMMAND: ..." by the subcommand itself (from the
 * time the prefix named only the tool) lose that part: the prefix says it.
 * Only the commands still in C write them so; this goes with them. */
const char *own_text(const char *fmt) {
    size_t n = grebe_cli_command ? strlen(grebe_cli_command) : 0;
    if (n && strncmp(fmt, grebe_cli_command, n) == 0 && fmt[n] == ':' && fmt[n + 1] == ' ') return fmt + n + 2;
    return fmt;
}

/* "grebe COMMAND: " (or "grebe: ") and the text of a message, whose names
 * and arguments come from the user and may hold any byte: line breaks and
 * other control characters are written as C escapes, so that the message
 * stays one line. */
std::string message_line(const std::string &text) {
    std::string line = grebe_cli_command ? fmt::format("grebe {}: ", grebe_cli_command) : "grebe: ";
    for (unsigned char c : text) {
        if (c == '\n')
            line += "\\n";
        else if (c == '\r')
            line += "\\r";
        else if (c == '\t')
            line += "\\t";
        else if (c < 0x20 || c == 0x7F)
            line += fmt::format("\\x{:02x}", c);
        else
            line += (char)c;
    }
    line += '\n';
    return line;
}

std::string try_help_line() {
    return grebe_cli_command ? fmt::format("Try 'grebe {} --help' for more information.\n", grebe_cli_command)
                             : "Try 'grebe --help' for more information.\n";
}

/* The lines written at once: the export's threads report too.  A usage
 * error adds the pointer to the help. */
void put_lines(const std::string &text, bool usage) {
    std::string lines = message_line(text);
    if (usage) lines += try_help_line();
    flockfile(stderr);
    fputs(lines.c_str(), stderr);
    funlockfile(stderr);
}

}  // namespace

void grebe_cli_error(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string text = vformat_text(own_text(fmt), ap);
    va_end(ap);
    put_lines(text, false);
}

int grebe_cli_usage_error(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string text = vformat_text(own_text(fmt), ap);
    va_end(ap);
    put_lines(text, true);
    return GREBE_EXIT_USAGE;
}

const char *grebe_cli_backend(void) {
    /* The tracking backend sets up its registry in the constructor. */
    return lib_init_done ? "tracking" : "traceback";
}

int grebe_cli_version(void) {
    if (grebe_cli_command)
        fmt::print(stdout, "grebe {} {} (libgrebe backend: {})\n", grebe_cli_command, GREBE_VERSION, grebe_cli_backend());
    else
        fmt::print(stdout, "grebe {} (libgrebe backend: {})\n", GREBE_VERSION, grebe_cli_backend());
    return GREBE_EXIT_OK;
}

/* The older entry points of commands.h, kept for the subcommands. */
void grebe_tool_error(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string text = vformat_text(own_text(fmt), ap);
    va_end(ap);
    put_lines(text, false);
}

int grebe_tool_usage_error(const char *command, void (*usage)(FILE *), const char *fmt, const char *arg) {
    (void)usage; /* the help is one command away, not repeated */
    const char *saved = grebe_cli_command;
    grebe_cli_command = command;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    int n = snprintf(nullptr, 0, own_text(fmt), arg);
    std::string text(n > 0 ? (size_t)n + 1 : 1, '\0');
    if (n >= 0) snprintf(text.data(), text.size(), own_text(fmt), arg);
#pragma GCC diagnostic pop
    text.resize(n > 0 ? (size_t)n : 0);
    put_lines(n >= 0 ? text : std::string(fmt), true);
    grebe_cli_command = saved;
    return GREBE_EXIT_USAGE;
}

int grebe_tool_parse_number(const char *text, unsigned long max, unsigned long *out) {
    char *end;
    errno = 0;
    if (!*text || *text == '-' || *text == '+') return -1;
    unsigned long v = strtoul(text, &end, 10);
    if (errno || *end || v > max) return -1;
    *out = v;
    return 0;
}

/* For the commands that still read their options with getopt_long(). */
const char *grebe_cli_refused_option(int argc, char **argv, const struct option *longopts, char text[3]) {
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
