/* grebe: the command-line tool of libgrebe.  main() picks the subcommand
 * from the table below and runs it; everything else is the commands'. */
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string_view>

#include <fmt/format.h>
#include <grebe/heap.h>
#include <grebe/registry.h>

#include "cli.h"
#include "commands.h"

const struct grebe_command grebe_commands[] = {
    {"read", "print statistics dump files as tables, CSV or JSON", grebe_read_main, grebe_read_usage,
     GREBE_CMD_NEEDS_TRACKING},
    {"demo", "run the demo service (scripted, or --interactive)", grebe_demo_main, grebe_demo_usage, 0},
    {"run", "run a 32-bit program with per-library heap accounting", grebe_run_main, grebe_run_usage, 0},
    {"stats", "show the live statistics of a program started by run", grebe_stats_main, grebe_stats_usage, 0},
    {"plot", "draw a timeline of grebe run as an HTML chart", grebe_plot_main, grebe_plot_usage, 0},
    {"export", "serve the programs' statistics to a metrics scraper", grebe_export_main, grebe_export_usage, 0},
    {"diff", "show what changed between two dumps, or a dump and a running program", grebe_diff_main,
     grebe_diff_usage, 0},
};
const unsigned grebe_command_count = sizeof grebe_commands / sizeof grebe_commands[0];

namespace {

/* The name this program runs under when a subcommand needs the tracking
 * backend: the library selects it by a fragment of the program's name. */
constexpr char kTrackingName[] = "grebe-pyx";

void usage(FILE *out) {
    fputs("Usage: grebe COMMAND [ARGS...]\n"
          "       grebe --help | grebe help COMMAND | grebe --version\n"
          "\n"
          "Commands:\n",
          out);
    for (const grebe_command &cmd : grebe_commands) fmt::print(out, "  {:<8} {}\n", cmd.name, cmd.summary);
    fputs("\nRun 'grebe COMMAND --help' for the options of a command.  --version, on\n"
          "grebe and on every command, shows the version of this build and the\n"
          "backend libgrebe chose for the tool's own process.\n",
          out);
}

const grebe_command *find_command(std::string_view name) {
    for (const grebe_command &cmd : grebe_commands)
        if (name == cmd.name) return &cmd;
    return nullptr;
}

/* The tool is installed as "grebe", a name on which libgrebe chooses its
 * traceback backend, and "PCMON_ENABLE" in the environment forces that
 * backend too.  A subcommand that prints through the library's reports
 * therefore runs this program again under a name that selects the tracking
 * backend, without "PCMON_ENABLE".  The tool runs nothing of the user's, so
 * the change of backend affects only its own heap.  Returns only on failure. */
void restart_with_tracking(char **argv) {
    if (lib_init_done) return; /* the tracking backend is in use */
    if (grebe_name_selects_tracking(program_invocation_short_name) && !getenv("PCMON_ENABLE")) {
        grebe::error("libgrebe did not select its tracking backend; cannot print dump files");
        exit(GREBE_EXIT_FAILURE);
    }
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        grebe::error("cannot find its own program file: {}", strerror(errno));
        exit(GREBE_EXIT_FAILURE);
    }
    self[n] = '\0';
    unsetenv("PCMON_ENABLE");
    char *saved = argv[0];
    argv[0] = const_cast<char *>(kTrackingName);
    execv(self, argv);
    argv[0] = saved;
    grebe::error("cannot restart {}: {}", self, strerror(errno));
    exit(GREBE_EXIT_FAILURE);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) return grebe::usage_error("no command given");
    std::string_view arg = argv[1];
    if (arg == "--help" || arg == "-h") {
        usage(stdout);
        return GREBE_EXIT_OK;
    }
    if (arg == "--version") {
        if (argc > 2) return grebe::usage_error("unexpected argument '{}'", argv[2]);
        return grebe_cli_version();
    }
    if (arg == "help") {
        if (argc == 2) {
            usage(stdout);
            return GREBE_EXIT_OK;
        }
        const grebe_command *cmd = find_command(argv[2]);
        if (!cmd) return grebe::usage_error("unknown command '{}'", argv[2]);
        if (argc > 3) return grebe::usage_error("unexpected argument '{}'", argv[3]);
        cmd->usage(stdout);
        return GREBE_EXIT_OK;
    }
    const grebe_command *cmd = find_command(arg);
    if (!cmd) return (!arg.empty() && arg[0] == '-' ? grebe::usage_error("unknown option '{}'", argv[1])
                                               : grebe::usage_error("unknown command '{}'", argv[1]));
    grebe_cli_command = cmd->name;
    if (cmd->flags & GREBE_CMD_NEEDS_TRACKING) restart_with_tracking(argv);
    return cmd->run(argc - 1, argv + 1);
}
