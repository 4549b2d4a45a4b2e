/* grebe demo: runs the demo service through its supervisor, grebe-demo,
 * which lives next to this program once installed and in the demo's
 * folder of the build tree. */
#define _GNU_SOURCE
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "cli.h"
#include "commands.h"

void grebe_demo_usage(FILE *out) {
    fputs("Usage: grebe demo [--interactive]\n"
          "\n"
          "Runs the demo service under libgrebe.  Without an argument it runs a\n"
          "scripted session of a few seconds and exits.\n"
          "\n"
          "Options:\n"
          "  --interactive   a command prompt instead (type help there)\n"
          "  -h, --help      this text\n"
          "  --version       the version, and the backend of this process\n",
          out);
}

int grebe_demo_main(int argc, char **argv) {
    /* The demo reads its own arguments; help and version are the tool's. */
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--version") == 0) return grebe_cli_version();
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            grebe_demo_usage(stdout);
            return GREBE_EXIT_OK;
        }
    }
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        grebe_tool_error("cannot find its own program file: %s", strerror(errno));
        return GREBE_EXIT_FAILURE;
    }
    self[n] = '\0';
    char *slash = strrchr(self, '/');
    if (slash) *slash = '\0';
    static const char *places[] = {"%s/grebe-demo", "%s/../demo/grebe-demo"};
    char path[PATH_MAX + 32];
    for (unsigned i = 0; i < sizeof places / sizeof places[0]; ++i) {
        snprintf(path, sizeof path, places[i], self);
        if (access(path, X_OK) == 0) {
            argv[0] = path;
            fflush(NULL);
            execv(path, argv);
            grebe_tool_error("cannot run %s: %s", path, strerror(errno));
            return GREBE_EXIT_FAILURE;
        }
    }
    grebe_tool_error("the demo (grebe-demo) is not installed next to this program");
    return GREBE_EXIT_FAILURE;
}
