// The hot paths' accounting: counters a release or shrink would take below
// zero stop at zero, and the same operations count alike whether the
// process has one thread (the hold of grebe_lock left out) or several.
#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/single_threaded.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include <grebe/heap.h>
#include <grebe/registry.h>

namespace {

constexpr uint32_t kLibid = 1530;
const char *kTypes[] = {"HOT_a"};

grebe_hdl *hot_handle() {
    uint32_t slot = grebe_main_hdl.libid_slot[kLibid];
    if (slot != GREBE_NO_SLOT) return grebe_main_hdl.hdl_by_slot[slot];
    return grebe_int_init("Hot paths", kLibid, kTypes, 1);
}

// Lowers the type's counters below what its live block needs, as a count
// gone wrong elsewhere would.
void undercount(grebe_hdl *h, uint32_t bytes) {
    sm_lock_hdl(&grebe_lock);
    h->types[0].cur_bytes = bytes;
    h->types[0].cur_allocs = 0;
    h->nallocs = 0;
    sm_unlock_hdl(&grebe_lock);
}

// The type's counters as a listing reads them: under grebe_lock, which
// takes every thread's pending deltas in first (a thread may keep its own
// counts in deltas once the process has more than one).
struct Now {
    grebe_hdl *h;
    grebe_type_entry read() const {
        sm_lock_hdl(&grebe_lock);
        grebe_type_entry e = h->types[0];
        sm_unlock_hdl(&grebe_lock);
        return e;
    }
    uint32_t nallocs() const {
        sm_lock_hdl(&grebe_lock);
        uint32_t n = h->nallocs;
        sm_unlock_hdl(&grebe_lock);
        return n;
    }
};

// Allocation, growth, shrink and release of one block, with the counters
// after each step; then the release and shrink of undercounted blocks.
void exercise(grebe_hdl *h) {
    Now t{h};
    uint32_t total0 = grebe_get_total_num_bytes();
    void *p = grebe_int_alloc(kLibid, 0, 100, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(t.read().cur_allocs, 1u);
    EXPECT_EQ(t.read().cur_bytes, 100u);
    p = grebe_int_realloc(p, 250, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(t.read().cur_bytes, 250u);
    EXPECT_GE(t.read().max_bytes, 250u);
    p = realloc(p, 40);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(t.read().cur_bytes, 40u);
    EXPECT_EQ(grebe_get_total_num_bytes(), total0 + 40);
    free(p);
    EXPECT_EQ(t.read().cur_allocs, 0u);
    EXPECT_EQ(t.read().cur_bytes, 0u);
    EXPECT_EQ(t.nallocs(), 0u);
    EXPECT_EQ(grebe_get_total_num_bytes(), total0);

    // Released while its type counts fewer bytes and no block: zero.
    p = grebe_int_alloc(kLibid, 0, 100, 0);
    ASSERT_NE(p, nullptr);
    undercount(h, 30);
    grebe_int_free(p, 0);
    EXPECT_EQ(t.read().cur_allocs, 0u);
    EXPECT_EQ(t.read().cur_bytes, 0u);
    EXPECT_EQ(t.nallocs(), 0u);

    // Shrunk by more than its type counts: zero, not a wrap.
    p = grebe_int_alloc(kLibid, 0, 100, 0);
    ASSERT_NE(p, nullptr);
    undercount(h, 30);
    p = grebe_int_realloc(p, 10, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(t.read().cur_bytes, 0u);
    sm_lock_hdl(&grebe_lock);
    h->types[0].cur_allocs = 1;
    h->types[0].cur_bytes = 10;
    h->nallocs = 1;
    sm_unlock_hdl(&grebe_lock);
    free(p);
    EXPECT_EQ(t.read().cur_allocs, 0u);
    EXPECT_EQ(t.read().cur_bytes, 0u);
}

TEST(HotPath, CountsAliveWithOneThreadAndWithSeveral) {
    grebe_hdl *h = hot_handle();
    ASSERT_NE(h, nullptr);
    // With one thread (when this test runs first in its process) and again
    // once a second thread has existed, which takes the lock from then on.
    exercise(h);
    std::thread([] {}).join();
    EXPECT_FALSE(__libc_single_threaded);
    exercise(h);
    // And on another thread while this one waits.
    std::thread([h] { exercise(h); }).join();
}

// A release through sm_unlock_hdl by a thread that does not hold
// grebe_lock is refused, as the recursive mutex refuses it: the holder
// keeps its hold and nobody else gets in.
TEST(HotPath, ReleaseByAThreadThatHoldsNothingIsRefused) {
    std::atomic<int> step{0};
    int trylock_meanwhile = -1;
    std::thread holder([&] {
        sm_lock_hdl(&grebe_lock);
        step = 1;
        while (step != 2) std::this_thread::yield();
        sm_unlock_hdl(&grebe_lock);
    });
    while (step != 1) std::this_thread::yield();
    sm_unlock_hdl(&grebe_lock);
    trylock_meanwhile = pthread_mutex_trylock(&grebe_lock);
    if (trylock_meanwhile == 0) pthread_mutex_unlock(&grebe_lock);
    step = 2;
    holder.join();
    EXPECT_EQ(trylock_meanwhile, EBUSY);
    // The lock is free and whole afterwards.
    ASSERT_EQ(pthread_mutex_trylock(&grebe_lock), 0);
    EXPECT_EQ(grebe_lock.__data.__count, 1);
    pthread_mutex_unlock(&grebe_lock);
    void *p = malloc(10);
    EXPECT_NE(p, nullptr);
    free(p);
    EXPECT_EQ(grebe_lock.__data.__owner, 0);
}

}  // namespace
