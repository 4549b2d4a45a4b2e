// Failure policy.  A broken invariant prints one line on standard output
// and ends the process; nothing is allocated on the way, and stdout is
// flushed first so that the line follows whatever the program printed.
#pragma once

namespace grebe {

[[noreturn]] void die(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void die_silently();

}  // namespace grebe
