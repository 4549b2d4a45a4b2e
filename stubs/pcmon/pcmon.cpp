// Placeholder: replaced by the real stand-in.
#include "pcmon.h"
#include <dlfcn.h>
#include <errno.h>
#include <string.h>
extern "C" {
void *__libc_malloc(size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);
}
#define API extern "C" __attribute__((visibility("default")))
// libgrebe exports __libc_memalign itself and comes first in the lookup
// order, so the name would lead back into it: take libc's own definition.
static void *__libc_memalign(size_t a, size_t s) {
    typedef void *(*fn_t)(size_t, size_t);
    static fn_t fn;
    if (!fn) {
        void *libc = dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
        fn = libc ? (fn_t)dlsym(libc, "__libc_memalign") : nullptr;
        if (!fn) return nullptr;
    }
    return fn(a, s);
}
API void pcmon_traceback_init(void) {}
API void *malloc_pc(uint32_t size, uint32_t) { return __libc_malloc(size); }
API void free_pc(void *p, uint32_t) { __libc_free(p); }
API void *calloc_pc(uint32_t n, uint32_t s, uint32_t) { uint64_t t=(uint64_t)n*s; if(t>0xffffffffu) return nullptr; void*p=__libc_malloc((size_t)t); if(p) memset(p,0,(size_t)t); return p; }
API void *realloc_pc(void *p, uint32_t s, uint32_t) { return __libc_realloc(p, s); }
API void *valloc_qv_pc(uint32_t s, uint32_t) { return __libc_memalign(4096, s); }
API void *memalign_qv_pc(uint32_t a, uint32_t s, uint32_t) { return __libc_memalign(a, s); }
API int posix_memalign_qv(void **r, uint32_t a, uint32_t s) { void*p=__libc_memalign(a,s); if(!p) return ENOMEM; *r=p; return 0; }
API void pcmon_get_allocs(int, FILE *, pcmon_print_fn) {}
API void pcmon_get_trcbk_cnt(FILE *, pcmon_print_fn) {}
API void pcmon_set_tb_req_count(int) {}
API uint32_t pcmon_usable_size(void *) { return 0; }
