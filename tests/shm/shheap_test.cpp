// The shared-memory heap stand-in on its own: blocks, resize, sharing
// between processes, blocks outliving their process, and recovery from a
// process that died holding the heap's lock.  The heap directory is set by
// the environment of shm_unit_test.cpp.
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include <gtest/gtest.h>

#include <shheap.h>

namespace {

// Runs the shared heap through allocation, resizing, release and walking, first inside one process
// and then across forked children. The helpers count a heap's blocks, compute where its segment
// starts, and empty it from outside the process that filled it. Children report through their exit
// status, a pipe or the heap itself, and the parent waits for them before it judges the heap.
// Block counts are compared with exact numbers, so a test has to release what it or its children
// allocated.
int blocks(uint32_t heap) { return shheap_walk(heap, nullptr, nullptr); }

// Heap numbers start at 1: heap 1 begins at SHHEAP_BASE itself and heap 3 two segments above it.
uintptr_t base_of(uint32_t heap) { return SHHEAP_BASE + (heap - 1) * SHHEAP_SEGMENT_SIZE; }

// The last argument is the vector that release_everything passes to the walk, despite its name.
int free_all(void *raw, uint32_t, void *heap) {
    // The walk holds the lock: collect first, release afterwards.
    auto *list = static_cast<std::vector<void *> *>(heap);
    list->push_back(raw);
    return 0;
}

// A failed ASSERT_GE leaves only this helper, so the calling test carries on after it.
void release_everything(uint32_t heap) {
    std::vector<void *> list;
    ASSERT_GE(shheap_walk(heap, free_all, &list), 0);
    for (void *p : list) EXPECT_EQ(__libshheap_sm_free(p, heap), 0);
    EXPECT_EQ(blocks(heap), 0);
}

TEST(ShHeap, HeapArgumentsAndFixedAddresses) {
    // One below the lowest number, one above the highest, and the largest value the type holds.
    for (uint32_t heap : {0u, SHHEAP_MAX_HEAPS + 1, 0xFFFFFFFFu}) {
        EXPECT_EQ(__libshheap_sm_malloc(16, heap), nullptr) << heap;
        // The pointer lies inside heap 1's segment, so the bad heap number is what the call has to
        // refuse.
        EXPECT_EQ(__libshheap_sm_free(reinterpret_cast<void *>(base_of(1) + 4096 + 8), heap), -1);
        EXPECT_EQ(shheap_walk(heap, nullptr, nullptr), -1);
        EXPECT_EQ(shheap_attach(heap), -1);
    }
    EXPECT_EQ(shheap_attach(5), 0);
    for (uint32_t heap : {5u, SHHEAP_MAX_HEAPS}) {
        void *p = __libshheap_sm_malloc(100, heap);
        ASSERT_NE(p, nullptr) << heap;
        EXPECT_GE(reinterpret_cast<uintptr_t>(p), base_of(heap));
        EXPECT_LT(reinterpret_cast<uintptr_t>(p), base_of(heap) + SHHEAP_SEGMENT_SIZE);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
        EXPECT_EQ(__libshheap_sm_free(p, heap), 0);
        // A block is released once; what the heap did not hand out is refused.
        EXPECT_EQ(__libshheap_sm_free(p, heap), -1);
        // Blocks were just seen to be 8-byte aligned, so an address four bytes in cannot be the
        // start of one.
        EXPECT_EQ(__libshheap_sm_free(static_cast<char *>(p) + 4, heap), -1);
        EXPECT_EQ(__libshheap_sm_free(nullptr, heap), -1);
    }
}

TEST(ShHeap, BlocksResizeAndRoom) {
    const uint32_t heap = 6;
    char *p[8];
    for (int i = 0; i < 8; ++i) {
        // Sizes run 10, 110, up to 710, each block with its own letter; all are filled before any
        // is checked, so an overlap would show as a wrong letter.
        p[i] = static_cast<char *>(__libshheap_sm_malloc(static_cast<uint32_t>(10 + 100 * i), heap));
        ASSERT_NE(p[i], nullptr);
        memset(p[i], 'a' + i, static_cast<size_t>(10 + 100 * i));
    }
    EXPECT_EQ(blocks(heap), 8);
    for (int i = 0; i < 8; ++i)
        for (int k = 0; k < 10 + 100 * i; ++k) ASSERT_EQ(p[i][k], 'a' + i);

    // Applied in turn to the 310-byte block of 'd': shrink to 5, grow to 4000 and 200000, fail at
    // a full segment, then shrink to 0, which must still give a non-null block.
    struct Step {
        uint32_t size;
        bool expect;
    } steps[] = {{5, true}, {4000, true}, {200000, true}, {SHHEAP_SEGMENT_SIZE, false}, {0, true}};
    char *q = p[3];
    uint32_t kept = 310;
    for (const Step &s : steps) {
        SCOPED_TRACE(s.size);
        char *r = static_cast<char *>(__libshheap_sm_realloc(q, s.size, heap));
        if (!s.expect) {
            EXPECT_EQ(r, nullptr);
            // The old block is as it was and still allocated.
            for (uint32_t k = 0; k < kept; ++k) ASSERT_EQ(q[k], 'd');
            continue;
        }
        ASSERT_NE(r, nullptr);
        // Only the smaller of the old and new sizes survives a resize: going from 5 to 4000, five
        // bytes are compared, then the other 3995 are filled for the next step.
        if (s.size < kept) kept = s.size;
        for (uint32_t k = 0; k < kept; ++k) ASSERT_EQ(r[k], 'd');
        memset(r + kept, 'd', s.size > kept ? s.size - kept : 0);
        kept = s.size;
        q = r;
    }
    EXPECT_EQ(blocks(heap), 8);
    // Released blocks make room again, merged with their neighbours.
    void *half = __libshheap_sm_malloc(SHHEAP_SEGMENT_SIZE / 2, heap);
    ASSERT_NE(half, nullptr);
    // Two halves would need the whole segment, and the eight blocks still live already take some
    // of it.
    EXPECT_EQ(__libshheap_sm_malloc(SHHEAP_SEGMENT_SIZE / 2, heap), nullptr);
    EXPECT_EQ(__libshheap_sm_free(half, heap), 0);
    // Resizing may have moved the block, so the array needs the current pointer before the loop
    // frees it.
    p[3] = q;
    for (char *b : p) EXPECT_EQ(__libshheap_sm_free(b, heap), 0);
    EXPECT_EQ(blocks(heap), 0);
    // Nearly a whole segment in one piece, which could not be found if the freed blocks had stayed
    // separate.
    void *big = __libshheap_sm_malloc(SHHEAP_SEGMENT_SIZE - 8192, heap);
    EXPECT_NE(big, nullptr);
    __libshheap_sm_free(big, heap);
}

// Children allocate, fill, check and release at the same time; a block
// handed to two processes would show another's fill.
TEST(ShHeap, ProcessesShareOneHeap) {
    const uint32_t heap = 7;
    ASSERT_EQ(blocks(heap), 0);
    pid_t kids[4];
    for (int c = 0; c < 4; ++c) {
        kids[c] = fork();
        if (kids[c] == 0) {
            // Each child gets its own seed, so the four sequences differ but repeat from run to
            // run.
            srand(static_cast<unsigned>(c + 1));
            unsigned char *live[32] = {};
            uint32_t size[32] = {};
            for (int n = 0; n < 4000; ++n) {
                int i = rand() % 32;
                // Marks are unique across children and slots, from 0 to 127: child 2 with slot 5
                // writes 69.
                unsigned char mark = static_cast<unsigned char>(c * 32 + i);
                if (live[i]) {
                    for (uint32_t k = 0; k < size[i]; ++k)
                        if (live[i][k] != mark) _exit(10);
                    if (rand() % 3 == 0) {
                        uint32_t ns = 1 + static_cast<uint32_t>(rand() % 3000);
                        auto *r = static_cast<unsigned char *>(__libshheap_sm_realloc(live[i], ns, heap));
                        // The exit codes tell the parent which step failed: 10 foreign bytes, 11
                        // resize, 12 release, 13 allocation, 14 final release.
                        if (!r) _exit(11);
                        memset(r, mark, ns);
                        live[i] = r;
                        size[i] = ns;
                        continue;
                    }
                    if (__libshheap_sm_free(live[i], heap) != 0) _exit(12);
                    live[i] = nullptr;
                } else {
                    size[i] = 1 + static_cast<uint32_t>(rand() % 3000);
                    live[i] = static_cast<unsigned char *>(__libshheap_sm_malloc(size[i], heap));
                    if (!live[i]) _exit(13);
                    memset(live[i], mark, size[i]);
                }
            }
            // Blocks survive the process, so leftovers must be freed here for the parent's final
            // count to reach zero.
            for (unsigned char *b : live)
                if (b && __libshheap_sm_free(b, heap) != 0) _exit(14);
            _exit(0);
        }
    }
    for (pid_t k : kids) {
        int ws;
        ASSERT_EQ(waitpid(k, &ws, 0), k);
        EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << ws;
    }
    EXPECT_EQ(blocks(heap), 0);
}

TEST(ShHeap, BlocksOutliveTheirProcess) {
    const uint32_t heap = 8;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t kid = fork();
    if (kid == 0) {
        char *p = static_cast<char *>(__libshheap_sm_malloc(64, heap));
        if (p) strcpy(p, "left by an earlier process");
        // Only the pointer value crosses the pipe; it means the same in the parent because a heap
        // sits at a fixed address.
        if (write(fds[1], &p, sizeof p) != sizeof p) _exit(1);
        _exit(0);
    }
    char *p = nullptr;
    ASSERT_EQ(read(fds[0], &p, sizeof p), static_cast<ssize_t>(sizeof p));
    int ws;
    waitpid(kid, &ws, 0);
    close(fds[0]);
    close(fds[1]);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(blocks(heap), 1);  // maps the heap here at the same address
    EXPECT_STREQ(p, "left by an earlier process");
    EXPECT_EQ(__libshheap_sm_free(p, heap), 0);
    EXPECT_EQ(blocks(heap), 0);
}

TEST(ShHeap, LockOfADeadHolderIsRecovered) {
    const uint32_t heap = 9;
    // The holder ends once by a plain exit and once by SIGKILL, which no handler can catch, so no
    // cleanup of its own can run.
    for (int how : {0, SIGKILL}) {
        SCOPED_TRACE(how);
        pid_t kid = fork();
        if (kid == 0) {
            if (shheap_hold_lock(heap) != 0) _exit(1);
            if (how) raise(how);
            _exit(0);
        }
        int ws;
        waitpid(kid, &ws, 0);
        EXPECT_TRUE(how ? WIFSIGNALED(ws) : WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << ws;
        void *p = __libshheap_sm_malloc(32, heap);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(__libshheap_sm_free(p, heap), 0);
    }
}

// Processes killed at random moments inside a busy loop leave a heap whose
// block list is whole and whose lock can be taken.
TEST(ShHeap, KillsAtRandomMomentsLeaveAUsableHeap) {
    const uint32_t heap = 10;
    unsigned seed = static_cast<unsigned>(getpid());
    // The seed varies with the process id, so the trace prints it when a check fails.
    SCOPED_TRACE(seed);
    srand(seed);
    for (int round = 0; round < 20; ++round) {
        pid_t kid = fork();
        if (kid == 0) {
            void *live[16] = {};
            for (unsigned n = 0;; ++n) {
                // 7 and 16 share no factor, so the slots come as 0, 7, 14, 5 and so on, reaching
                // all 16 before repeating.
                int i = static_cast<int>(n * 7 % 16);
                if (live[i]) {
                    if (n % 3 == 0) {
                        void *r = __libshheap_sm_realloc(live[i], 1 + n % 5000, heap);
                        // After a failed resize the old block is still allocated, so its pointer
                        // is kept.
                        if (r) live[i] = r;
                    } else {
                        __libshheap_sm_free(live[i], heap);
                        live[i] = nullptr;
                    }
                } else {
                    live[i] = __libshheap_sm_malloc(1 + n % 700, heap);
                }
            }
        }
        // Up to 4999 microseconds; a very short delay may kill the child before it has allocated
        // anything.
        usleep(static_cast<useconds_t>(rand() % 5000));
        kill(kid, SIGKILL);
        int ws;
        waitpid(kid, &ws, 0);
        ASSERT_TRUE(WIFSIGNALED(ws));
        // How many blocks the child left is unpredictable, so only a successful walk is required.
        ASSERT_GE(blocks(heap), 0) << "round " << round;
        // The dead child's blocks are freed from here, so the next round starts with an empty
        // heap.
        release_everything(heap);
    }
}

}  // namespace
