/* The timeline options of grebe run: checked and handed to the helper
 * (tools/preload/timeline.c) through the environment. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "outfile.h"
#include "protocol.h"
#include "commands.h"

/* Checks that an interval comes with a timeline and is a whole number from 1 to 3600000, then in a
   second step empties the file and exports its path. That second step does not parse the interval,
   so the check has to come first. */
int grebe_run_check_interval(const char *interval, const char *timeline) {
    if (!interval) return 0;
    if (!timeline) return -1;
    char *end;
    errno = 0;
    unsigned long v = strtoul(interval, &end, 10);
    /* strtoul accepts a sign and wraps "-5" to a huge value, so signs are refused by hand; *end
       catches "100ms". */
    if (errno || end == interval || *end || interval[0] == '-' || interval[0] == '+' || v < 1 ||
        v > 3600000)
        return -1;
    return 0;
}

int grebe_run_prepare_timeline(const char *file, const char *interval) {
    /* Emptied now: each run's timeline starts with its own header line. */
    const char *why;
    int fd = outfile_open(file, OUTFILE_TRUNCATE, &why);
    if (fd < 0) {
        grebe_tool_error("cannot write the timeline %s: %s", file, why);
        return -1;
    }
    close(fd);
    char path[PATH_MAX];
    if (outfile_absolute(file, path) != 0) {
        grebe_tool_error("%s: %s", file, strerror(errno));
        return -1;
    }
    if (setenv(GREBE_RUN_ENV_TIMELINE, path, 1) != 0 ||
        setenv(GREBE_RUN_ENV_INTERVAL, interval ? interval : "100", 1) != 0) {
        grebe_tool_error("cannot set the environment: %s", strerror(errno));
        return -1;
    }
    return 0;
}
