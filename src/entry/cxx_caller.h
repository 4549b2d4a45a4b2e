// The caller of a C++ allocation function (cxx_new.cpp), for the heap call
// that the C++ runtime makes on its behalf.
#pragma once

#include <stdint.h>

// Set by operator new or delete for the one heap call the runtime makes
// next on this thread; 0 otherwise.
extern __thread uint32_t grebe_cxx_caller __attribute__((tls_model("initial-exec")));

namespace grebe {

// The caller address a heap function records: the code that called
// operator new (or delete) when the call comes from the runtime on its
// behalf, else `own`, the heap function's own caller.  Taken once: a later
// heap call of the thread is its own caller's again.
inline uint32_t caller_or_cxx(uint32_t own) {
    uint32_t c = grebe_cxx_caller;
    if (__builtin_expect(c == 0, 1)) return own;
    grebe_cxx_caller = 0;
    return c;
}

}  // namespace grebe
