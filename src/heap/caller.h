// Caller addresses recorded in released blocks and passed to the traceback
// library.
#pragma once

#include <stdint.h>

// The code address to which the current function returns.
#define GREBE_CALLER() (static_cast<uint32_t>(reinterpret_cast<uintptr_t>(__builtin_return_address(0))))

// The caller of our caller.  Reading it means following the caller's saved
// frame pointer, and code built without frame pointers keeps anything in
// that register: the read could fault.  So it is never read from an outside
// caller's frame: the released header records 0, and the explicit interface
// hands the traceback library its own call site (GREBE_CALLER) instead.
// Paths inside the library pass the real address down explicitly.
#define GREBE_CALLER_UP() (0u)
