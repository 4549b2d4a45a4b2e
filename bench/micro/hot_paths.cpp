// Micro benchmarks of the hot paths of the tracking backend, in-process
// against the static build of the library.  The binary's name selects the
// tracking backend.
//
// Order matters: the untyped early-phase benchmark must run before the
// first registration (the memory map is scanned once, and from then on
// every untyped block is typed).  Benchmarks run in the order below.
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <glib.h>

#include <grebe/attrib.h>
#include <grebe/heap.h>
#include <grebe/registry.h>
#include <grebe/shm.h>

#include "heap/lock.h"
#include "shm/journal.h"

extern "C" {
void *__libc_malloc(size_t);
void __libc_free(void *);
#ifdef GREBE_BENCH_HAVE_LISTING
int grebe_int_print_stats(int descriptor, int detail);
#endif
}

namespace {

constexpr uint32_t kBenchLibid = 2002;
const char *kBenchTypes[] = {"BENCH_MEM_a", "BENCH_MEM_b"};

void ensure_registered() {
    static bool done;
    if (done) return;
    done = true;
    if (!grebe_int_init("Micro benchmarks", kBenchLibid, kBenchTypes, 2)) abort();
}

// Reference: libc's own allocator, without the library in between.
void BM_LibcMallocFree(benchmark::State &state) {
    for (auto _ : state) {
        void *p = __libc_malloc(64);
        benchmark::DoNotOptimize(p);
        __libc_free(p);
    }
}
BENCHMARK(BM_LibcMallocFree);

// One round of the process-wide lock as the allocator takes it, uncontended
// and with several threads: the unit the hot paths are counted in.
void BM_LockRound(benchmark::State &state) {
    for (auto _ : state) {
        sm_lock_hdl(&grebe_lock);
        benchmark::ClobberMemory();
        sm_unlock_hdl(&grebe_lock);
    }
}
BENCHMARK(BM_LockRound)->Threads(1)->Threads(4)->UseRealTime();

// The same round as an accounting update with a state file mapped (a
// private stand-in here): the marker word written twice, the undo journal
// opened and closed.
void BM_LockRound_StateFile(benchmark::State &state) {
    void *m = mmap(nullptr, grebe::kStateFileBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) {
        state.SkipWithError("no memory for the stand-in");
        return;
    }
    *static_cast<uint32_t *>(m) = GREBE_MAGIC_VALID;
    void *saved = grebe_sm_state_hdr;
    grebe_sm_state_hdr = m;
    grebe::journal_attach(static_cast<char *>(m));
    for (auto _ : state) {
        grebe::sm_lock();
        benchmark::ClobberMemory();
        grebe::sm_unlock();
    }
    grebe::journal_attach(nullptr);
    grebe_sm_state_hdr = saved;
    munmap(m, grebe::kStateFileBytes);
}
BENCHMARK(BM_LockRound_StateFile);

// Untyped pair before any registration: early blocks, no lock, no counter.
void BM_MallocFree_Early(benchmark::State &state) {
    if (lib_all_libs_loaded) {
        state.SkipWithError("a library registered already: run without a filter that reorders");
        return;
    }
    for (auto _ : state) {
        void *p = malloc(64);
        benchmark::DoNotOptimize(p);
        free(p);
    }
}
BENCHMARK(BM_MallocFree_Early);

// Untyped pair after registration: caller-type lookup, tracked allocation
// and release.  With several threads it shows what the one process-wide
// lock costs under contention.
void BM_MallocFree_Typed(benchmark::State &state) {
    if (state.thread_index() == 0) ensure_registered();
    for (auto _ : state) {
        void *p = malloc(64);
        benchmark::DoNotOptimize(p);
        free(p);
    }
}
BENCHMARK(BM_MallocFree_Typed)->Threads(1)->Threads(4)->UseRealTime();

// The explicit interface: no caller lookup.
void BM_IntAllocFree(benchmark::State &state) {
    ensure_registered();
    for (auto _ : state) {
        void *p = grebe_int_alloc(kBenchLibid, 1, 64, 0);
        benchmark::DoNotOptimize(p);
        grebe_int_free(p, 0);
    }
}
BENCHMARK(BM_IntAllocFree);

// A block grown 32 bytes at a time from 32 to 4096 bytes, then released.
void BM_ReallocGrowth(benchmark::State &state) {
    ensure_registered();
    for (auto _ : state) {
        void *p = malloc(16);
        for (uint32_t size = 32; size <= 4096; size += 32) {
            p = realloc(p, size);
            benchmark::DoNotOptimize(p);
        }
        free(p);
    }
    state.SetItemsProcessed(state.iterations() * 128);
}
BENCHMARK(BM_ReallocGrowth);

// The caller-type lookup against a synthetic address tree of N libraries.
// The records cover the whole address space and all carry the type of this
// program's own mapping, so that any allocation made while the synthetic
// tree is in place still finds a valid type and never starts a rescan.
struct SyntheticTree {
    GTree *tree = nullptr;
    grebe_info *records = nullptr;
    uint32_t count = 0;

    SyntheticTree(uint32_t n, int32_t type) : count(n) {
        records = static_cast<grebe_info *>(calloc(n, sizeof(grebe_info)));
        tree = g_tree_new(grebe_key_compare_func);
        uint32_t step = 0xFFFFFFFFu / n;
        for (uint32_t i = 0; i < n; ++i) {
            grebe_info &r = records[i];
            r.start = i * step;
            r.end = i + 1 == n ? 0xFFFFFFFFu : (i + 1) * step - 1;
            r.type = type;
            r.name = const_cast<char *>("[r-xp]synthetic");
            g_tree_insert(tree, &r, &r);
        }
    }
    ~SyntheticTree() {
        g_tree_destroy(tree);
        free(records);
    }
};

void lookup_bench(benchmark::State &state, bool same_caller) {
    ensure_registered();
    const uint32_t n = static_cast<uint32_t>(state.range(0));
    uint32_t self = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&lookup_bench));
    int32_t type = grebe_get_type_for_lib_ip(self, 0);
    if (type < 0) {
        state.SkipWithError("no type for this program's own code");
        return;
    }
    SyntheticTree synth(n, type);
    constexpr uint32_t kAddrs = 4096;
    static uint32_t addrs[kAddrs];
    uint32_t s = 99991;
    for (uint32_t i = 0; i < kAddrs; ++i) {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        addrs[i] = same_caller ? self : s;
    }

    sm_lock_hdl(&grebe_lock);
    GTree *real = grebe_addr_lookup_tree;
    grebe_addr_lookup_tree = synth.tree;
    sm_unlock_hdl(&grebe_lock);

    uint32_t i = 0;
    for (auto _ : state) {
        int t = grebe_get_type_for_lib_ip(addrs[i++ & (kAddrs - 1)], 0);
        benchmark::DoNotOptimize(t);
    }

    sm_lock_hdl(&grebe_lock);
    grebe_addr_lookup_tree = real;
    sm_unlock_hdl(&grebe_lock);
}

void BM_TypeLookup_Random(benchmark::State &state) { lookup_bench(state, false); }
void BM_TypeLookup_SameCaller(benchmark::State &state) { lookup_bench(state, true); }
BENCHMARK(BM_TypeLookup_Random)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_TypeLookup_SameCaller)->Arg(10)->Arg(100)->Arg(1000);

#ifdef GREBE_BENCH_HAVE_LISTING
// One full listing of every handle on the descriptor sink: a connected
// socket whose other end a thread drains.
void *drain(void *arg) {
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    char buf[65536];
    while (read(fd, buf, sizeof buf) > 0) {
    }
    return nullptr;
}

void BM_FullListing(benchmark::State &state) {
    ensure_registered();
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
        state.SkipWithError("socketpair failed");
        return;
    }
    pthread_t reader;
    pthread_create(&reader, nullptr, drain, reinterpret_cast<void *>(static_cast<intptr_t>(sv[1])));
    for (auto _ : state) benchmark::DoNotOptimize(grebe_int_print_stats(sv[0], 1));
    close(sv[0]);
    pthread_join(reader, nullptr);
    close(sv[1]);
}
BENCHMARK(BM_FullListing);
#endif

}  // namespace

BENCHMARK_MAIN();
