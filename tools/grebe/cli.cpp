/* The conventions shared by the grebe tool's subcommands (cli.h). */
#include "cli.h"

#include <string.h>

#include <charconv>
#include <string>

#include <fmt/format.h>
#include <grebe/registry.h>

#include "commands.h"
#include "textesc.h"

#ifndef GREBE_VERSION
#define GREBE_VERSION "unknown"
#endif

const char *grebe_cli_command;

namespace {

/* "grebe COMMAND: " (or "grebe: ") and the text of a message, whose names
 * and arguments come from the user and may hold any byte: written by
 * textesc's message rule, so that the message stays one line. */
std::string message_line(const char *command, std::string_view text) {
    std::string line = command ? fmt::format("grebe {}: ", command) : "grebe: ";
    size_t start = line.size();
    line.resize(start + TEXTESC_MESSAGE_MAX(text.size()));
    line.resize(start + textesc_message(line.data() + start, text.data(), text.size()));
    line += '\n';
    return line;
}

std::string try_help_line(const char *command) {
    return command ? fmt::format("Try 'grebe {} --help' for more information.\n", command)
                   : "Try 'grebe --help' for more information.\n";
}

/* The lines written at once: the export's threads report too.  A usage
 * error adds the pointer to the help. */
void put_lines(const char *command, std::string_view text, bool usage) {
    std::string lines = message_line(command, text);
    if (usage) lines += try_help_line(command);
    flockfile(stderr);
    fputs(lines.c_str(), stderr);
    funlockfile(stderr);
}

}  // namespace

void grebe::error(std::string_view text) { put_lines(grebe_cli_command, text, false); }

int grebe::usage_error(std::string_view text) { return usage_error_of(grebe_cli_command, text); }

int grebe::usage_error_of(const char *command, std::string_view text) {
    put_lines(command, text, true);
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

std::optional<unsigned long> grebe::read_number(std::string_view text, unsigned long lo, unsigned long hi, int base) {
    unsigned long v = 0;
    const char *end = text.data() + text.size();
    auto [stop, ec] = std::from_chars(text.data(), end, v, base);
    if (text.empty() || ec != std::errc() || stop != end || v < lo || v > hi) return std::nullopt;
    return v;
}
