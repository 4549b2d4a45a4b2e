/* Preloaded beside libgrebe.so in the benchmarks of the tracking backend:
 * registers one library at load time, as a real service does early in its
 * life, so that the memory map is scanned and every later untyped heap call
 * is accounted to the memory type of its caller's mapping.
 *
 * With GREBE_BENCH_CHECK set, prints at exit whether callers got types, so
 * that the benchmark can tell tracked runs from runs that only handed out
 * uncounted early blocks. */
#include <stdio.h>
#include <stdlib.h>

#include <grebe/attrib.h>
#include <grebe/heap.h>
#include <grebe/registry.h>

#define BENCH_LIBID 2001u

static const char *bench_types[] = {"BENCH_MEM_misc"};

__attribute__((constructor)) static void bench_register(void) {
    if (!grebe_int_init("Benchmark", BENCH_LIBID, bench_types, 1))
        fprintf(stderr, "grebe-bench: registration failed\n");
}

/* The sum of every type's highest live-block count bounds the number of
 * blocks that were live at once; the benchmark turns it into the memory
 * the block format may cost (16 bytes a block). */
static unsigned long peak_blocks_bound(void) {
    unsigned long sum = 0;
    for (unsigned slot = 0; slot < GREBE_MAX_HDLS; ++slot) {
        const grebe_hdl *h = grebe_main_hdl.hdl_by_slot[slot];
        if (!h) continue;
        uint32_t n = h->ntypes < h->max_types ? h->ntypes : h->max_types;
        for (uint32_t t = 0; t < n; ++t) sum += h->types[t].max_allocs;
    }
    return sum;
}

__attribute__((destructor)) static void bench_check(void) {
    if (!getenv("GREBE_BENCH_CHECK")) return;
    fprintf(stderr, "grebe-bench: typed %u hwm %u type-failures %u peak-blocks %lu\n",
            lib_all_libs_loaded, grebe_get_hwm_bytes(), type_failure_count, peak_blocks_bound());
}
