// The per-thread counter deltas under ThreadSanitizer, outside the
// interposed heap: threads count blocks of their own through the delta
// path (and the locked path where their leases do not reach), while a
// reader collects, and a changer makes exclusive holds, as listings and
// registrations do.  Rounds are taken in turns by a barrier, so that at
// every barrier the counters and their marks are known exactly.
//
//   grebe_counters_tsan [THREADS [ROUNDS [cross]]]
//
// With "cross", each thread releases the blocks its neighbour allocated,
// as a server's threads hand requests on: one thread's delta of a type
// goes below zero while another's is above it.
//
// With "handoff": one thread's blocks released by a thread that ends
// first, the counters back at zero afterwards.  With "late": blocks
// released by a thread-specific destructor after the thread's record ended.
// With "sole": the lean path's mark of the thread that started the counters,
// and its shut by another thread before that one takes the lock.
//
// Prints "tsan_counters_ok=1" when every check held; ThreadSanitizer
// reports any data race on standard error and makes the exit status 66.
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sched.h>
#include <string.h>
#include <time.h>

#include "counters_env.h"
#include "heap/counters.h"

grebe_registry grebe_main_hdl;
void *grebe_sm_state_hdr;

namespace grebe {
pthread_mutex_t test_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
uint32_t lock_starving;
}  // namespace grebe

using namespace grebe;

namespace {

constexpr uint32_t kSlot = 3, kTypes = 4, kMaxThreads = 32;
alignas(8) unsigned char handle_mem[GREBE_HDL_SIZE(kTypes)];
grebe_hdl *const hdl = reinterpret_cast<grebe_hdl *>(handle_mem);

int nthreads = 8;
int rounds = 200;
pthread_barrier_t barrier;
int stop_reader;
bool cross;
int failures;

uint32_t next_rand(uint32_t *s) {
    *s ^= *s << 13;
    *s ^= *s >> 17;
    *s ^= *s << 5;
    return *s;
}

// One block operation as the heap makes it.
void count(uint32_t type, int32_t blocks, int32_t bytes) {
    uint32_t key = kSlot + 64u * type;
    ThreadCounters &tc = thread_counters;
    if (update_begin(tc) && add_in_mark(tc, hdl, key, blocks, bytes)) return;
    bool held = counters_lock();
    account_locked(hdl, key, true, blocks, bytes);
    counters_unlock(held);
}

struct Worker {
    uint32_t seed;
    uint32_t budget, type, nblocks;
    uint32_t sizes[64];
    Worker *peer;
};
Worker workers[kMaxThreads];

void *run(void *arg) {
    Worker *w = static_cast<Worker *>(arg);
    for (int r = 0; r < rounds; ++r) {
        pthread_barrier_wait(&barrier);
        uint32_t held = 0;
        w->nblocks = 0;
        while (held < w->budget && w->nblocks < 64) {
            uint32_t left = w->budget - held;
            uint32_t n = w->nblocks == 63 || left <= 2048 ? left : 1 + next_rand(&w->seed) % 2048;
            count(w->type, 1, static_cast<int32_t>(n));
            // A resize up and back within the room left: the peak stays.
            uint32_t room = left - n;
            uint32_t up = room ? next_rand(&w->seed) % (room + 1) : 0;
            count(w->type, 0, static_cast<int32_t>(up));
            count(w->type, 0, -static_cast<int32_t>(up));
            w->sizes[w->nblocks++] = n;
            held += n;
        }
        pthread_barrier_wait(&barrier);
        pthread_barrier_wait(&barrier);
        Worker *owner = cross ? w->peer : w;
        for (uint32_t i = 0; i < owner->nblocks; ++i)
            count(owner->type, -1, -static_cast<int32_t>(owner->sizes[i]));
        pthread_barrier_wait(&barrier);
    }
    return nullptr;
}

void fail(const char *what, uint32_t got, uint32_t want) {
    fprintf(stderr, "tsan_counters: %s: %u, want %u\n", what, got, want);
    __atomic_add_fetch(&failures, 1, __ATOMIC_RELAXED);
}

// Listings and registrations while the threads count.
void *read_and_change(void *) {
    uint32_t n = 0;
    while (!__atomic_load_n(&stop_reader, __ATOMIC_ACQUIRE)) {
        bool held = counters_lock();
        // A collection alone now and then; the listing's own hold keeps
        // every update out while it reads.
        if (++n % 8 == 0) counters_collect();
        exclusive_begin();
        for (uint32_t t = 0; t < kTypes; ++t) {
            const grebe_type_entry &e = hdl->types[t];
            if (e.cur_allocs > e.max_allocs) fail("blocks above their mark", e.cur_allocs, e.max_allocs);
            if (e.cur_bytes > e.max_bytes) fail("bytes above their mark", e.cur_bytes, e.max_bytes);
        }
        exclusive_end();
        counters_unlock(held);
        if (process_total_bytes() > process_hwm_bytes()) fail("live bytes above their mark", 0, 0);
    }
    return nullptr;
}

// A thread's blocks released by another thread while the first keeps its
// delta: the releasing thread ends first, with a delta below zero that
// reaches below the shared count, then the allocating thread ends.
pthread_barrier_t pair;
void *make_peak(void *) {
    for (int i = 0; i < 1000; ++i) count(0, 1, 16);
    for (int i = 0; i < 1000; ++i) count(0, -1, -16);
    // Far below the peak long enough that deltas are kept again.
    for (int i = 0; i < 4000; ++i) {
        count(0, 1, 16);
        count(0, -1, -16);
    }
    return nullptr;
}
void *allocate_ten(void *) {
    for (int i = 0; i < 10; ++i) count(0, 1, 16);
    pthread_barrier_wait(&pair);
    pthread_barrier_wait(&pair);
    return nullptr;
}
void *release_ten(void *) {
    for (int i = 0; i < 10; ++i) count(0, -1, -16);
    return nullptr;
}
int handoff() {
    pthread_barrier_init(&pair, nullptr, 2);
    pthread_t a, b;
    pthread_create(&a, nullptr, make_peak, nullptr);
    pthread_join(a, nullptr);
    pthread_create(&a, nullptr, allocate_ten, nullptr);
    pthread_barrier_wait(&pair);
    pthread_create(&b, nullptr, release_ten, nullptr);
    pthread_join(b, nullptr);
    pthread_barrier_wait(&pair);
    pthread_join(a, nullptr);
    bool held = counters_lock();
    exclusive_begin();
    const grebe_type_entry &e = hdl->types[0];
    if (e.cur_allocs != 0) fail("blocks after the hand-off", e.cur_allocs, 0);
    if (e.cur_bytes != 0) fail("bytes after the hand-off", e.cur_bytes, 0);
    if (hdl->nallocs != 0) fail("handle's blocks after the hand-off", hdl->nallocs, 0);
    if (e.max_allocs != 1000) fail("blocks' mark after the hand-off", e.max_allocs, 1000);
    exclusive_end();
    counters_unlock(held);
    if (process_total_bytes() != 0) fail("live bytes after the hand-off", process_total_bytes(), 0);
    return 0;
}

// Blocks released by a thread-specific value's destructor that runs after
// the counters' own at the thread's end, as libraries' thread caches do.
pthread_key_t late_key;
void release_late(void *) {
    count(0, -1, -16);
    count(0, -1, -16);
}
void *allocate_then_end(void *) {
    count(0, 1, 16);
    count(0, 1, 16);
    pthread_setspecific(late_key, &late_key);
    return nullptr;
}
int late_release() {
    pthread_key_create(&late_key, release_late);
    pthread_t a;
    pthread_create(&a, nullptr, make_peak, nullptr);
    pthread_join(a, nullptr);
    pthread_create(&a, nullptr, allocate_then_end, nullptr);
    pthread_join(a, nullptr);
    bool held = counters_lock();
    exclusive_begin();
    const grebe_type_entry &e = hdl->types[0];
    if (e.cur_allocs != 0) fail("blocks after the late release", e.cur_allocs, 0);
    if (e.cur_bytes != 0) fail("bytes after the late release", e.cur_bytes, 0);
    exclusive_end();
    counters_unlock(held);
    if (process_total_bytes() != 0) fail("live bytes after the late release", process_total_bytes(), 0);
    return 0;
}

// A collection that waits for a thread inside its update, made by a
// thread with a cancellation pending: the wait is no cancellation point,
// so that the collector cannot end holding the lock with updates shut out.
int in_update, end_update;
void *stay_in_update(void *) {
    count(0, 1, 16);
    count(0, -1, -16);
    ThreadCounters &tc = thread_counters;
    if (!update_begin(tc)) return nullptr;
    __atomic_store_n(&in_update, 1, __ATOMIC_RELEASE);
    while (!__atomic_load_n(&end_update, __ATOMIC_ACQUIRE)) sched_yield();
    update_end(tc);
    return nullptr;
}
void *collect_cancelled(void *) {
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    while (!__atomic_load_n(&in_update, __ATOMIC_ACQUIRE)) sched_yield();
    __atomic_store_n(&in_update, 2, __ATOMIC_RELEASE);
    // The cancellation is pending once main has sent it.
    while (__atomic_load_n(&in_update, __ATOMIC_ACQUIRE) != 3) sched_yield();
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
    bool held = counters_lock();
    counters_collect();
    counters_unlock(held);
    return nullptr;
}
int cancelled_collector() {
    pthread_t w, c;
    pthread_create(&w, nullptr, stay_in_update, nullptr);
    pthread_create(&c, nullptr, collect_cancelled, nullptr);
    while (__atomic_load_n(&in_update, __ATOMIC_ACQUIRE) != 2) sched_yield();
    pthread_cancel(c);
    __atomic_store_n(&in_update, 3, __ATOMIC_RELEASE);
    // Long enough for the collector to reach its sleeping rounds on an
    // idle machine; on a busy one the test may only miss the fault.
    struct timespec ts = {0, 200000000};
    nanosleep(&ts, nullptr);
    __atomic_store_n(&end_update, 1, __ATOMIC_RELEASE);
    pthread_join(w, nullptr);
    pthread_join(c, nullptr);
    if (pthread_mutex_trylock(&test_lock) != 0) {
        fail("lock left held by a cancelled collector", 1, 0);
        return 0;
    }
    pthread_mutex_unlock(&test_lock);
    if (__atomic_load_n(&counters_mode, __ATOMIC_RELAXED) != 0)
        fail("mode left by a cancelled collector", counters_mode, 0);
    return 0;
}

// The heap's sole user: main counts by the lean path's mark while another
// thread exists and waits; that thread then shuts the state as every
// other thread does before it takes the lock, reads the counts, and counts
// blocks of its own under the lock, while main goes on.
uint32_t sole_cur, sole_max;
constexpr uint32_t kSoleBatch = 64, kSoleOps = 200000;
uint32_t sole_progress;

void sole_update(int32_t d) {
    sole_cur += static_cast<uint32_t>(d);
    if (sole_cur > sole_max) sole_max = sole_cur;
}

// One operation as the heap makes it: the lean path where the mark is
// granted, else the lock.
void sole_op(int32_t d) {
    if (lean_enter()) {
        sole_update(d);
        lean_leave();
        return;
    }
    lean_shut_check();
    pthread_mutex_lock(&test_lock);
    sole_update(d);
    pthread_mutex_unlock(&test_lock);
}

void *sole_other(void *) {
    while (__atomic_load_n(&sole_progress, __ATOMIC_ACQUIRE) < 1000) sched_yield();
    lean_shut_check();
    pthread_mutex_lock(&test_lock);
    if (sole_cur > sole_max) fail("live count above its mark at the shut", sole_cur, sole_max);
    if (sole_max > kSoleBatch) fail("mark above the peak at the shut", sole_max, kSoleBatch);
    pthread_mutex_unlock(&test_lock);
    if (__atomic_load_n(&lean_shut, __ATOMIC_ACQUIRE) != kLeanShut) fail("state not shut", lean_shut, kLeanShut);
    for (uint32_t i = 0; i < 2000; ++i) {
        lean_shut_check();
        pthread_mutex_lock(&test_lock);
        sole_update(1);
        pthread_mutex_unlock(&test_lock);
        lean_shut_check();
        pthread_mutex_lock(&test_lock);
        sole_update(-1);
        pthread_mutex_unlock(&test_lock);
    }
    return nullptr;
}

int sole_user_shut() {
    pthread_t t;
    pthread_create(&t, nullptr, sole_other, nullptr);
    if (__libc_single_threaded) fail("single-threaded with two threads", 1, 0);
    for (uint32_t done = 0; done < kSoleOps; done += 2 * kSoleBatch) {
        for (uint32_t i = 0; i < kSoleBatch; ++i) sole_op(1);
        for (uint32_t i = 0; i < kSoleBatch; ++i) sole_op(-1);
        __atomic_store_n(&sole_progress, done, __ATOMIC_RELEASE);
    }
    pthread_join(t, nullptr);
    if (sole_cur != 0) fail("live count after both threads", sole_cur, 0);
    if (sole_max < kSoleBatch || sole_max > kSoleBatch + 1)
        fail("mark after both threads", sole_max, kSoleBatch);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc > 1) nthreads = atoi(argv[1]);
    if (argc > 2) rounds = atoi(argv[2]);
    cross = argc > 3 && strcmp(argv[3], "cross") == 0;
    bool hand = argc > 3 && strcmp(argv[3], "handoff") == 0;
    if (nthreads < 1 || nthreads > static_cast<int>(kMaxThreads)) return 2;
    hdl->magic = GREBE_MAGIC_VALID;
    hdl->ntypes = hdl->max_types = kTypes;
    hdl->libid = 77;
    grebe_main_hdl.hdl_by_slot[kSlot] = hdl;
    counters_start();
    bool late = argc > 3 && strcmp(argv[3], "late") == 0;
    bool sole = argc > 3 && strcmp(argv[3], "sole") == 0;
    if (hand || late || sole || (argc > 3 && strcmp(argv[3], "cancel") == 0)) {
        if (hand)
            handoff();
        else if (sole)
            sole_user_shut();
        else if (late)
            late_release();
        else
            cancelled_collector();
        printf("tsan_counters_ok=%d\n", failures == 0);
        return failures == 0 ? 0 : 1;
    }
    pthread_barrier_init(&barrier, nullptr, static_cast<unsigned>(nthreads) + 1);
    pthread_t tids[kMaxThreads], reader;
    for (int i = 0; i < nthreads; ++i) {
        workers[i].seed = 0x9E3779B9u * static_cast<uint32_t>(i + 1);
        workers[i].peer = &workers[(i + 1) % nthreads];
        pthread_create(&tids[i], nullptr, run, &workers[i]);
    }
    pthread_create(&reader, nullptr, read_and_change, nullptr);
    uint32_t draw = 4242, hwm = 0;
    uint32_t max_allocs[kTypes] = {}, max_bytes[kTypes] = {};
    for (int r = 0; r < rounds; ++r) {
        uint32_t sum = 0;
        for (int i = 0; i < nthreads; ++i) {
            uint32_t x = next_rand(&draw);
            workers[i].budget = 1 + x % ((x & 7) == 0 ? 200000 : 60000);
            workers[i].type = (x >> 20) % kTypes;
            sum += workers[i].budget;
        }
        pthread_barrier_wait(&barrier);
        pthread_barrier_wait(&barrier);
        uint32_t allocs[kTypes] = {}, bytes[kTypes] = {};
        for (int i = 0; i < nthreads; ++i) {
            allocs[workers[i].type] += workers[i].nblocks;
            bytes[workers[i].type] += workers[i].budget;
        }
        if (sum > hwm) hwm = sum;
        bool held = counters_lock();
        exclusive_begin();
        if (process_total_bytes() != sum) fail("live bytes at the peak", process_total_bytes(), sum);
        if (process_hwm_bytes() != hwm) fail("their mark", process_hwm_bytes(), hwm);
        for (uint32_t t = 0; t < kTypes; ++t) {
            const grebe_type_entry &e = hdl->types[t];
            if (allocs[t] > max_allocs[t]) max_allocs[t] = allocs[t];
            if (bytes[t] > max_bytes[t]) max_bytes[t] = bytes[t];
            if (e.cur_allocs != allocs[t]) fail("blocks at the peak", e.cur_allocs, allocs[t]);
            if (e.cur_bytes != bytes[t]) fail("bytes at the peak", e.cur_bytes, bytes[t]);
            if (e.max_allocs != max_allocs[t]) fail("blocks' mark", e.max_allocs, max_allocs[t]);
            if (e.max_bytes != max_bytes[t]) fail("bytes' mark", e.max_bytes, max_bytes[t]);
        }
        exclusive_end();
        counters_unlock(held);
        pthread_barrier_wait(&barrier);
        pthread_barrier_wait(&barrier);
        if (process_total_bytes() != 0) fail("live bytes after the round", process_total_bytes(), 0);
    }
    __atomic_store_n(&stop_reader, 1, __ATOMIC_RELEASE);
    pthread_join(reader, nullptr);
    for (int i = 0; i < nthreads; ++i) pthread_join(tids[i], nullptr);
    bool held = counters_lock();
    exclusive_begin();
    for (uint32_t t = 0; t < kTypes; ++t)
        if (hdl->types[t].cur_allocs || hdl->types[t].cur_bytes || hdl->nallocs)
            fail("type back at zero", hdl->types[t].cur_allocs, 0);
    exclusive_end();
    counters_unlock(held);
    printf("tsan_counters_ok=%d\n", failures == 0);
    return failures == 0 ? 0 : 1;
}
