// The C++ allocation functions of the i386 ABI (operator new and operator
// delete, plain, array, nothrow, sized and aligned).  Each remembers its
// own caller, the code that asked for the memory, in a thread-local word
// and calls the next definition in the lookup order (the C++ runtime's),
// whose call of malloc, aligned_alloc or free then takes that word as its
// caller address.  The new-handler loop, std::bad_alloc and everything else
// the runtime does stay the runtime's; nothing here depends on it being
// loaded (a program without it never calls these).
//
// Defined under their mangled names as C functions, so that nothing of the
// C++ runtime is needed to build or load the library.
#include <dlfcn.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "common/api.h"
#include "entry/cxx_caller.h"
#include "heap/caller.h"
#include "heap/fail.h"

__thread uint32_t grebe_cxx_caller __attribute__((tls_model("initial-exec")));
__thread uint32_t grebe_cxx_release_caller __attribute__((tls_model("initial-exec")));

namespace {

// One slot per function: the next definition, found once.
enum Fn {
    kNew, kNewArr, kNewNothrow, kNewArrNothrow, kNewAl, kNewArrAl, kNewAlNothrow, kNewArrAlNothrow,
    kDel, kDelArr, kDelSized, kDelArrSized, kDelNothrow, kDelArrNothrow, kDelAl, kDelArrAl,
    kDelSizedAl, kDelArrSizedAl, kDelAlNothrow, kDelArrAlNothrow, kFnCount
};

const char *const kNames[kFnCount] = {
    "_Znwj", "_Znaj", "_ZnwjRKSt9nothrow_t", "_ZnajRKSt9nothrow_t",
    "_ZnwjSt11align_val_t", "_ZnajSt11align_val_t", "_ZnwjSt11align_val_tRKSt9nothrow_t",
    "_ZnajSt11align_val_tRKSt9nothrow_t",
    "_ZdlPv", "_ZdaPv", "_ZdlPvj", "_ZdaPvj", "_ZdlPvRKSt9nothrow_t", "_ZdaPvRKSt9nothrow_t",
    "_ZdlPvSt11align_val_t", "_ZdaPvSt11align_val_t", "_ZdlPvjSt11align_val_t",
    "_ZdaPvjSt11align_val_t", "_ZdlPvSt11align_val_tRKSt9nothrow_t",
    "_ZdaPvSt11align_val_tRKSt9nothrow_t",
};

void *next_fn[kFnCount];

void *next(Fn f) {
    void *p = __atomic_load_n(&next_fn[f], __ATOMIC_ACQUIRE);
    if (__builtin_expect(p != nullptr, 1)) return p;
    p = dlsym(RTLD_NEXT, kNames[f]);
    if (p) __atomic_store_n(&next_fn[f], p, __ATOMIC_RELEASE);
    return p;
}

// Remembers `caller` for the heap call the next definition makes, unless
// an outer one of these functions (the runtime's nothrow form calls the
// plain one) already did.  Returns whether it was this call's.
inline bool remember(uint32_t caller, uint32_t &word = grebe_cxx_caller) {
    if (word) return false;
    word = caller;
    return true;
}

inline void forget(bool mine, uint32_t &word = grebe_cxx_caller) {
    if (mine) word = 0;
}

using NewFn = void *(*)(size_t);
using NewNothrowFn = void *(*)(size_t, const void *);
using NewAlFn = void *(*)(size_t, size_t);
using NewAlNothrowFn = void *(*)(size_t, size_t, const void *);

// Without a C++ runtime to hand the call to (only a program that calls
// these functions by name gets here): the heap's own answer, and for the
// throwing forms the end of the process where the runtime would throw.
void *fallback_new(size_t size, size_t align, bool nothrow) {
    void *p = align ? aligned_alloc(align, size) : malloc(size ? size : 1);
    if (!p && !nothrow) grebe::die_noting("operator new failed and no C++ runtime is loaded to throw");
    return p;
}

inline void *do_new(Fn f, size_t size, uint32_t caller) {
    auto fn = reinterpret_cast<NewFn>(next(f));
    bool mine = remember(caller);
    void *p = fn ? fn(size) : fallback_new(size, 0, false);
    forget(mine);
    return p;
}

inline void *do_new_nothrow(Fn f, size_t size, const void *tag, uint32_t caller) {
    auto fn = reinterpret_cast<NewNothrowFn>(next(f));
    bool mine = remember(caller);
    void *p = fn ? fn(size, tag) : fallback_new(size, 0, true);
    forget(mine);
    return p;
}

inline void *do_new_al(Fn f, size_t size, size_t align, uint32_t caller) {
    auto fn = reinterpret_cast<NewAlFn>(next(f));
    bool mine = remember(caller);
    void *p = fn ? fn(size, align) : fallback_new(size, align, false);
    forget(mine);
    return p;
}

inline void *do_new_al_nothrow(Fn f, size_t size, size_t align, const void *tag, uint32_t caller) {
    auto fn = reinterpret_cast<NewAlNothrowFn>(next(f));
    bool mine = remember(caller);
    void *p = fn ? fn(size, align, tag) : fallback_new(size, align, true);
    forget(mine);
    return p;
}

// The delete forms pass on whatever arguments they have; the runtime's
// ends in free.
using Del1 = void (*)(void *);
using Del2 = void (*)(void *, size_t);
using Del3 = void (*)(void *, size_t, size_t);

inline void do_del1(Fn f, void *ptr, uint32_t caller) {
    auto fn = reinterpret_cast<Del1>(next(f));
    bool mine = remember(caller, grebe_cxx_release_caller);
    if (fn)
        fn(ptr);
    else
        free(ptr);
    forget(mine, grebe_cxx_release_caller);
}

inline void do_del2(Fn f, void *ptr, size_t a, uint32_t caller) {
    auto fn = reinterpret_cast<Del2>(next(f));
    bool mine = remember(caller, grebe_cxx_release_caller);
    if (fn)
        fn(ptr, a);
    else
        free(ptr);
    forget(mine, grebe_cxx_release_caller);
}

inline void do_del3(Fn f, void *ptr, size_t a, size_t b, uint32_t caller) {
    auto fn = reinterpret_cast<Del3>(next(f));
    bool mine = remember(caller, grebe_cxx_release_caller);
    if (fn)
        fn(ptr, a, b);
    else
        free(ptr);
    forget(mine, grebe_cxx_release_caller);
}

}  // namespace

#define CXX_FN(ret, name, mangled, ...) \
    GREBE_API ret name(__VA_ARGS__) __asm__(mangled); \
    GREBE_API ret name(__VA_ARGS__)

CXX_FN(void *, grebe_cxx_new, "_Znwj", size_t size) { return do_new(kNew, size, GREBE_CALLER()); }
CXX_FN(void *, grebe_cxx_new_arr, "_Znaj", size_t size) {
    return do_new(kNewArr, size, GREBE_CALLER());
}
CXX_FN(void *, grebe_cxx_new_nothrow, "_ZnwjRKSt9nothrow_t", size_t size, const void *tag) {
    return do_new_nothrow(kNewNothrow, size, tag, GREBE_CALLER());
}
CXX_FN(void *, grebe_cxx_new_arr_nothrow, "_ZnajRKSt9nothrow_t", size_t size, const void *tag) {
    return do_new_nothrow(kNewArrNothrow, size, tag, GREBE_CALLER());
}
CXX_FN(void *, grebe_cxx_new_al, "_ZnwjSt11align_val_t", size_t size, size_t align) {
    return do_new_al(kNewAl, size, align, GREBE_CALLER());
}
CXX_FN(void *, grebe_cxx_new_arr_al, "_ZnajSt11align_val_t", size_t size, size_t align) {
    return do_new_al(kNewArrAl, size, align, GREBE_CALLER());
}
CXX_FN(void *, grebe_cxx_new_al_nothrow, "_ZnwjSt11align_val_tRKSt9nothrow_t", size_t size,
       size_t align, const void *tag) {
    return do_new_al_nothrow(kNewAlNothrow, size, align, tag, GREBE_CALLER());
}
CXX_FN(void *, grebe_cxx_new_arr_al_nothrow, "_ZnajSt11align_val_tRKSt9nothrow_t", size_t size,
       size_t align, const void *tag) {
    return do_new_al_nothrow(kNewArrAlNothrow, size, align, tag, GREBE_CALLER());
}

CXX_FN(void, grebe_cxx_del, "_ZdlPv", void *p) { do_del1(kDel, p, GREBE_CALLER()); }
CXX_FN(void, grebe_cxx_del_arr, "_ZdaPv", void *p) { do_del1(kDelArr, p, GREBE_CALLER()); }
CXX_FN(void, grebe_cxx_del_sized, "_ZdlPvj", void *p, size_t n) {
    do_del2(kDelSized, p, n, GREBE_CALLER());
}
CXX_FN(void, grebe_cxx_del_arr_sized, "_ZdaPvj", void *p, size_t n) {
    do_del2(kDelArrSized, p, n, GREBE_CALLER());
}
CXX_FN(void, grebe_cxx_del_nothrow, "_ZdlPvRKSt9nothrow_t", void *p, const void *tag) {
    do_del2(kDelNothrow, p, reinterpret_cast<size_t>(tag), GREBE_CALLER());
}
CXX_FN(void, grebe_cxx_del_arr_nothrow, "_ZdaPvRKSt9nothrow_t", void *p, const void *tag) {
    do_del2(kDelArrNothrow, p, reinterpret_cast<size_t>(tag), GREBE_CALLER());
}
CXX_FN(void, grebe_cxx_del_al, "_ZdlPvSt11align_val_t", void *p, size_t al) {
    do_del2(kDelAl, p, al, GREBE_CALLER());
}
CXX_FN(void, grebe_cxx_del_arr_al, "_ZdaPvSt11align_val_t", void *p, size_t al) {
    do_del2(kDelArrAl, p, al, GREBE_CALLER());
}
CXX_FN(void, grebe_cxx_del_sized_al, "_ZdlPvjSt11align_val_t", void *p, size_t n, size_t al) {
    do_del3(kDelSizedAl, p, n, al, GREBE_CALLER());
}
CXX_FN(void, grebe_cxx_del_arr_sized_al, "_ZdaPvjSt11align_val_t", void *p, size_t n, size_t al) {
    do_del3(kDelArrSizedAl, p, n, al, GREBE_CALLER());
}
CXX_FN(void, grebe_cxx_del_al_nothrow, "_ZdlPvSt11align_val_tRKSt9nothrow_t", void *p, size_t al,
       const void *tag) {
    do_del3(kDelAlNothrow, p, al, reinterpret_cast<size_t>(tag), GREBE_CALLER());
}
CXX_FN(void, grebe_cxx_del_arr_al_nothrow, "_ZdaPvSt11align_val_tRKSt9nothrow_t", void *p,
       size_t al, const void *tag) {
    do_del3(kDelArrAlNothrow, p, al, reinterpret_cast<size_t>(tag), GREBE_CALLER());
}
