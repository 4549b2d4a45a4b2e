#include "heap/fail.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

namespace grebe {

namespace {

// What the program has printed goes out before the end, unless another
// thread holds the stream (one blocked in printf on an output nobody
// reads, or one waiting in a heap call for the lock this thread may hold):
// the end must not wait for it.
void flush_stdout() {
    if (ftrylockfile(stdout) != 0) return;
    fflush_unlocked(stdout);
    funlockfile(stdout);
}

}  // namespace

void die(const char *fmt, ...) {
    char line[256];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (n < 0) n = 0;
    if (n > static_cast<int>(sizeof line) - 1) n = sizeof line - 1;
    flush_stdout();
    const char *p = line;
    while (n > 0) {
        ssize_t w = write(1, p, static_cast<size_t>(n));
        if (w <= 0) break;
        p += w;
        n -= static_cast<int>(w);
    }
    abort();
}

namespace {

void write_line(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        p += w;
        n -= static_cast<size_t>(w);
    }
}

}  // namespace

void die_out_of_memory(uint32_t size) {
    char line[160];
    int n = snprintf(line, sizeof line,
                     "libgrebe: out of memory for a block of %u bytes; ending the process "
                     "(allocation failures are not set to be ignored)\n",
                     size);
    if (n > static_cast<int>(sizeof line) - 1) n = sizeof line - 1;
    flush_stdout();
    if (n > 0) write_line(2, line, static_cast<size_t>(n));
    abort();
}

void die_noting(const char *why) {
    char line[200];
    int n = snprintf(line, sizeof line, "libgrebe: %s; ending the process\n", why);
    if (n > static_cast<int>(sizeof line) - 1) n = sizeof line - 1;
    flush_stdout();
    if (n > 0) write_line(2, line, static_cast<size_t>(n));
    abort();
}

void die_silently() {
    flush_stdout();
    abort();
}

}  // namespace grebe
