/* What the test hosts (programs linked against libgrebe.so that a
 * whole-process test runs once per case) share: a check made inside the
 * host prints "FAIL <function>:<line> <condition>" on standard output and
 * is counted; every command ends with the line "done <command>
 * failures=N", and the host's status is the command's own when it failed
 * to run, else 1 when a check failed, else 0.  The runner matches those
 * lines.  For C hosts with one source file each. */
#ifndef GREBE_TESTS_HOST_CHECKS_H
#define GREBE_TESTS_HOST_CHECKS_H

#include <stdint.h>
#include <stdio.h>

static int failures;
#define CHECK(cond)                                                   \
    do {                                                              \
        if (!(cond)) {                                                \
            printf("FAIL %s:%d %s\n", __func__, __LINE__, #cond);     \
            failures++;                                               \
        }                                                             \
    } while (0)

/* An address as the library's 32-bit fields hold it. */
static inline uint32_t addr(const void *p) { return (uint32_t)(uintptr_t)p; }

/* Ends a command: its closing line, and the host's status. */
static inline int host_done(const char *cmd, int rc) {
    printf("done %s failures=%d\n", cmd, failures);
    return rc ? rc : failures != 0;
}

#endif
