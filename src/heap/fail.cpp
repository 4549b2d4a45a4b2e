/*
 * Ends the process through abort, flushing stdout beforehand because abort may drop buffered
 * output.
 */
#include "heap/fail.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

namespace grebe {

void die(const char *fmt, ...) {
    char line[256];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (n < 0) n = 0;
    // vsnprintf returns the untruncated length: a 300-character message gives 300, yet line holds
    // 255, so n becomes 255.
    if (n > static_cast<int>(sizeof line) - 1) n = sizeof line - 1;
    fflush(stdout);
    const char *p = line;
    while (n > 0) {
        ssize_t w = write(1, p, static_cast<size_t>(n));
        if (w <= 0) break;
        p += w;
        n -= static_cast<int>(w);
    }
    abort();
}

void die_silently() {
    fflush(stdout);
    abort();
}

}  // namespace grebe
