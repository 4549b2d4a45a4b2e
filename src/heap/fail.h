// Failure policy.  A broken invariant prints one line on standard output
// and ends the process; nothing is allocated on the way, and stdout is
// flushed first so that the line follows whatever the program printed.
#pragma once

#include <stdint.h>

namespace grebe {

[[noreturn]] void die(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void die_silently();

// The end of a process on purpose where no message of its own is defined:
// one line on standard error naming the reason, then abort.
[[noreturn]] void die_out_of_memory(uint32_t size);
[[noreturn]] void die_noting(const char *why);

}  // namespace grebe
