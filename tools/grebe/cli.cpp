/* The conventions shared by the grebe tool's subcommands (cli.h). */
#include "cli.h"

#include <errno.h>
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

/* "grebe COMMAND: " (or "grebe: ") and the text of a message, whose names
 * and arguments come from the user and may hold any byte: line breaks and
 * other control characters are written as C escapes, so that the message
 * stays one line. */
std::string message_line(std::string_view text) {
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
void put_lines(std::string_view text, bool usage) {
    std::string lines = message_line(text);
    if (usage) lines += try_help_line();
    flockfile(stderr);
    fputs(lines.c_str(), stderr);
    funlockfile(stderr);
}

}  // namespace

void grebe::error(std::string_view text) { put_lines(text, false); }

int grebe_cli_usage_error(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string text = vformat_text(fmt, ap);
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
int grebe_tool_usage_error(const char *command, void (*usage)(FILE *), const char *fmt, const char *arg) {
    (void)usage; /* the help is one command away, not repeated */
    const char *saved = grebe_cli_command;
    grebe_cli_command = command;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    int n = snprintf(nullptr, 0, fmt, arg);
    std::string text(n > 0 ? (size_t)n + 1 : 1, '\0');
    if (n >= 0) snprintf(text.data(), text.size(), fmt, arg);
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

