/* What every subcommand of the grebe tool does alike: messages that begin
 * with "grebe COMMAND: ", usage errors of one line followed by a pointer to
 * the command's help (exit status 2), and --version. */
#ifndef GREBE_TOOL_CLI_H
#define GREBE_TOOL_CLI_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The subcommand that runs ("run", "stats", ...), set by main() before it
 * calls the subcommand; NULL while the command line of grebe itself is
 * read.  Messages name it. */
extern const char *grebe_cli_command;

/* Prints "grebe[ COMMAND] VERSION (libgrebe backend: tracking|traceback)"
 * on standard output: the version of this build and the backend that
 * libgrebe chose for this process.  Returns GREBE_EXIT_OK. */
int grebe_cli_version(void);

/* The backend libgrebe chose for this process: "tracking" or "traceback". */
const char *grebe_cli_backend(void);

#ifdef __cplusplus
}

#include <optional>
#include <string_view>

#include <fmt/format.h>

namespace grebe {

// "grebe COMMAND: " (or "grebe: "), the text and a line end on standard
// error, written at once; control characters in the text are written as C
// escapes, so that the message stays one line.
void error(std::string_view text);
template <typename... Args>
void error(fmt::format_string<Args...> format, Args &&...args) {
    error(std::string_view(fmt::format(format, std::forward<Args>(args)...)));
}

// A usage error: the message as error() writes it, then
// "Try 'grebe COMMAND --help' for more information."; returns
// GREBE_EXIT_USAGE.  The first form names the running command, the other
// `command` (a command's option reader, see options.hpp).
int usage_error(std::string_view text);
template <typename... Args>
int usage_error(fmt::format_string<Args...> format, Args &&...args) {
    return usage_error(std::string_view(fmt::format(format, std::forward<Args>(args)...)));
}
int usage_error_of(const char *command, std::string_view text);

// The number an option or operand names, from lo to hi: the whole text is
// digits of `base` (no blank, no sign), or it is nothing.  Each command
// refuses nothing with its own words.
std::optional<unsigned long> read_number(std::string_view text, unsigned long lo, unsigned long hi, int base = 10);

}  // namespace grebe
#endif

#endif
