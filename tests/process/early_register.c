/* Preloaded after libgrebe.so into a program that does not link it, and
 * not linked against it either: nothing orders its constructor after the
 * library's own start-up, and the loader runs it first.  The constructor
 * registers a library through the names it finds in the default scope and
 * says, on standard error, whether the library had started and whether the
 * registration scanned the memory map (lib_all_libs_loaded). */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>

typedef void *(*init_fn)(const char *, uint32_t, const char **, uint32_t);

static const char *early_types[] = {"EARLY_MEM_a"};

__attribute__((constructor)) static void early_register(void) {
    init_fn init = (init_fn)dlsym(RTLD_DEFAULT, "grebe_int_init");
    const uint32_t *started = (const uint32_t *)dlsym(RTLD_DEFAULT, "lib_init_done");
    const uint32_t *loaded = (const uint32_t *)dlsym(RTLD_DEFAULT, "lib_all_libs_loaded");
    if (!init || !started || !loaded) {
        fprintf(stderr, "early: libgrebe not found\n");
        return;
    }
    fprintf(stderr, "early: started=%u\n", *started);
    void *h = init("Early library", 905, early_types, 1);
    fprintf(stderr, "early: registered=%d loaded=%u\n", h != NULL, *loaded);
}
