// The caller of a C++ allocation function (cxx_new.cpp), for the heap call
// that the C++ runtime makes on its behalf.
#pragma once

#include <stdint.h>

// Set by operator new for the allocation the runtime makes next on this
// thread, and by operator delete for its release; 0 otherwise.  Two words,
// so that a release made in between (a new-handler that frees a reserve)
// does not take the caller of new.
extern __thread uint32_t grebe_cxx_caller __attribute__((tls_model("initial-exec")));
extern __thread uint32_t grebe_cxx_release_caller __attribute__((tls_model("initial-exec")));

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

// The same for free and operator delete.
inline uint32_t release_caller_or_cxx(uint32_t own) {
    uint32_t c = grebe_cxx_release_caller;
    if (__builtin_expect(c == 0, 1)) return own;
    grebe_cxx_release_caller = 0;
    return c;
}

// An allocation that failed on behalf of operator new leaves its caller
// for the runtime's next try, after its new-handler.
inline void *kept_for_retry(void *p, uint32_t caller, uint32_t own) {
    if (__builtin_expect(p == nullptr, 0) && caller != own) grebe_cxx_caller = caller;
    return p;
}

}  // namespace grebe
