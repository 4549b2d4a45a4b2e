// The traceback stand-in, called directly: per-site accounting, its block
// format, glibc's rules for the edge cases, and its reports.
#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <pcmon.h>

namespace {

// The two live counts at a site, compared as one value. The stream operator makes a failed check
// print them as blocks/bytes.
struct Live {
    uint32_t blocks, bytes;
    bool operator==(const Live &o) const { return blocks == o.blocks && bytes == o.bytes; }
};
std::ostream &operator<<(std::ostream &os, const Live &l) { return os << l.blocks << "/" << l.bytes; }

// A range one address wide picks out a single site, so neighbours 16 apart, as in the thread
// tests, don't leak into the result.
Live live_at(uint32_t site) {
    Live l{};
    pcmon_range_counts(site, site + 1, &l.blocks, &l.bytes);
    return l;
}

TEST(Pcmon, PerSiteAccountingAndUsableSize) {
    const uint32_t site = 0x10001000, other = 0x10002000;
    void *p = malloc_pc(100, site);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
    EXPECT_EQ(pcmon_usable_size(p), 100u);
    EXPECT_EQ(live_at(site), (Live{1, 100}));
    // Fills the whole block so that byte 99, its last, shows whether the resize from 100 to 300
    // carried the old contents over.
    memset(p, 0x77, 100);
    // A resize stays with the site that allocated.
    p = realloc_pc(p, 300, other);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(static_cast<unsigned char *>(p)[99], 0x77);
    EXPECT_EQ(pcmon_usable_size(p), 300u);
    EXPECT_EQ(live_at(site), (Live{1, 300}));
    EXPECT_EQ(live_at(other), (Live{0, 0}));
    // Resizing null is an allocation, so here the passed site does count: the 10 bytes go to
    // `other`.
    void *q = realloc_pc(nullptr, 10, other);
    EXPECT_EQ(live_at(other), (Live{1, 10}));
    // The site passed to a release does not choose the account. The block was made at `site`, and
    // that is where the counts drop to zero.
    free_pc(p, other);
    EXPECT_EQ(live_at(site), (Live{0, 0}));
    // realloc to 0 releases, as glibc's does.
    EXPECT_EQ(realloc_pc(q, 0, other), nullptr);
    EXPECT_EQ(live_at(other), (Live{0, 0}));
    free_pc(nullptr, other);
    EXPECT_EQ(pcmon_usable_size(nullptr), 0u);
    // A block of another allocator is not one of ours.
    void *tracked = malloc(32);
    EXPECT_EQ(pcmon_usable_size(tracked), 0u);
    free(tracked);
}

TEST(Pcmon, EdgeCasesFollowGlibc) {
    const uint32_t site = 0x10003000;
    // Both zero-size blocks are held at once, since distinct addresses mean something only while
    // neither has been released.
    void *a = malloc_pc(0, site), *b = malloc_pc(0, site);
    ASSERT_NE(a, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(pcmon_usable_size(a), 0u);
    free_pc(a, site);
    free_pc(b, site);

    // Cleared first so that ENOMEM can only come from the call below. 65536 * 65536 is 2^32, which
    // is 0 in 32 bits; an unchecked product would look like a zero-size request, and those
    // succeed.
    errno = 0;
    EXPECT_EQ(calloc_pc(65536, 65536, site), nullptr);
    EXPECT_EQ(errno, ENOMEM);
    auto *c = static_cast<unsigned char *>(calloc_pc(4, 3, site));
    ASSERT_NE(c, nullptr);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(c[i], 0);
    free_pc(c, site);

    const uint32_t page = static_cast<uint32_t>(getpagesize());
    // `expect` is the alignment the result must have: 0 and 8 are raised to the minimum of 16, and
    // 24, not a power of two, is rounded up to 32.
    struct Case {
        uint32_t align, expect;
    } cases[] = {{0, 16}, {8, 16}, {32, 32}, {24, 32}, {64, 64}, {4096, 4096}};
    for (const Case &k : cases) {
        void *m = memalign_qv_pc(k.align, 10, site);
        ASSERT_NE(m, nullptr) << k.align;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(m) % k.expect, 0u) << k.align;
        EXPECT_EQ(pcmon_usable_size(m), 10u);
        // Growing an aligned block checks that realloc_pc accepts a pointer from memalign_qv_pc.
        // The new size is checked, but not whether the alignment survives the resize.
        m = realloc_pc(m, 5000, site);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(pcmon_usable_size(m), 5000u);
        free_pc(m, site);
    }
    void *v = valloc_qv_pc(1, site);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(v) % page, 0u);
    free_pc(v, site);

    // A recognisable value that must still be there after each failed call, as a failure may not
    // write to the result pointer. Alignment 2 is smaller than a pointer, and 12 is not a power of
    // two.
    void *r = reinterpret_cast<void *>(0x1234);
    EXPECT_EQ(posix_memalign_qv(&r, 2, 10), EINVAL);
    EXPECT_EQ(posix_memalign_qv(&r, 12, 10), EINVAL);
    EXPECT_EQ(r, reinterpret_cast<void *>(0x1234));
    // The alignment is a valid power of two, so the failure is about size: 0x80000000 + 0xF0000000
    // is 0x170000000, more than 32 bits hold.
    EXPECT_EQ(posix_memalign_qv(&r, 0x80000000u, 0xF0000000u), ENOMEM);
    EXPECT_EQ(r, reinterpret_cast<void *>(0x1234));
    ASSERT_EQ(posix_memalign_qv(&r, 256, 10), 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(r) % 256, 0u);
    free_pc(r, site);
    // Adding 8 or more bytes of overhead to this size wraps past 2^32, so an unchecked sum would
    // ask for a tiny block and succeed.
    EXPECT_EQ(malloc_pc(0xFFFFFFF8u, site), nullptr);
    EXPECT_EQ(live_at(site), (Live{0, 0}));
}

// The report callback has no context argument, so its destination is kept here. Set it before each
// report that uses `capture`, since the vector it last pointed to may be gone.
std::vector<std::string> *captured;
int capture(const char *text) {
    captured->push_back(text);
    return 0;
}

std::vector<std::string> report(int mode) {
    std::vector<std::string> lines;
    captured = &lines;
    pcmon_get_allocs(mode, nullptr, capture);
    return lines;
}

// Searching backwards from position 0 can match only at the start, so this is a starts-with test.
// A prefix ending in a newline therefore matches the whole line.
bool has_line(const std::vector<std::string> &lines, const std::string &prefix) {
    for (const std::string &l : lines)
        if (l.rfind(prefix, 0) == 0) return true;
    return false;
}

TEST(Pcmon, Reports) {
    const uint32_t s1 = 0x20001000, s2 = 0x20002000, s3 = 0x20003000;
    void *a = malloc_pc(1000, s1);
    void *b = malloc_pc(3000, s2);
    void *c = malloc_pc(10, s3);
    // Leaves s3 with nothing live but a total of one allocation: mode 0 must still list it, and
    // mode 2 must leave it out.
    free_pc(c, s3);

    for (int mode : {0, 1, 2, 4}) {
        std::vector<std::string> lines = report(mode);
        ASSERT_FALSE(lines.empty()) << mode;
        EXPECT_EQ(lines[0].rfind("pcmon: ", 0), 0u) << lines[0];
        for (const std::string &l : lines) EXPECT_EQ(l.back(), '\n') << mode;
    }
    std::vector<std::string> all = report(0);
    EXPECT_TRUE(has_line(all, "  site 0x20001000 live 1 blocks 1000 bytes, total 1 allocs 1000 bytes\n"));
    EXPECT_TRUE(has_line(all, "  site 0x20003000 live 0 blocks 0 bytes, total 1 allocs 10 bytes\n"));
    std::vector<std::string> live = report(2);
    EXPECT_TRUE(has_line(live, "  site 0x20002000 "));
    EXPECT_FALSE(has_line(live, "  site 0x20003000 "));
    EXPECT_TRUE(has_line(report(1), "  calls malloc "));

    // The requested count limits the sites in mode 4. With 1, the header is followed by s2 alone,
    // whose 3000 live bytes beat the 1000 of s1; with 0, only the header remains.
    pcmon_set_tb_req_count(1);
    std::vector<std::string> top = report(4);
    ASSERT_EQ(top.size(), 2u);
    EXPECT_EQ(top[1].rfind("  site 0x20002000 live 1 blocks 3000 bytes", 0), 0u) << top[1];
    pcmon_set_tb_req_count(0);
    EXPECT_EQ(report(4).size(), 1u);
    // The count report further down prints this value, so the two must change together.
    pcmon_set_tb_req_count(10);

    std::vector<std::string> unknown = report(3);
    ASSERT_EQ(unknown.size(), 2u);
    EXPECT_EQ(unknown[1], "pcmon: unknown report mode 3\n");

    std::vector<std::string> counts;
    captured = &counts;
    pcmon_get_trcbk_cnt(nullptr, capture);
    ASSERT_EQ(counts.size(), 2u);
    EXPECT_EQ(counts[1], "  traceback init " + std::to_string(pcmon_traceback_init_count()) +
                             ", requested count 10\n");

    // The same report on a stream.
    char *text = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&text, &len);
    pcmon_get_allocs(2, f, nullptr);
    // Closing the stream is what makes `text` and `len` final, so it must come before the
    // comparison. The buffer then belongs to the test, which frees it.
    fclose(f);
    std::string joined;
    for (const std::string &l : report(2)) joined += l;
    EXPECT_EQ(std::string(text, len), joined);
    free(text);
    // Neither sink: nothing happens.
    pcmon_get_allocs(0, nullptr, nullptr);

    free_pc(a, s1);
    free_pc(b, s2);
}

TEST(Pcmon, ThreadsEndBalanced) {
    const uint32_t base = 0x30000000;
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            void *slots[8] = {};
            for (uint32_t i = 0; i < 20000; ++i) {
                // 7 and 8 share no factor, so any eight consecutive steps visit all eight slots.
                // The threads use the same eight sites, which makes them update the same accounts
                // at once.
                uint32_t k = (i * 7 + t) % 8;
                uint32_t site = base + 16 * k;
                if (slots[k]) {
                    if (i % 3 == 0) {
                        // The new size runs from 1 to 200 and is never 0, because a resize to 0
                        // would release the block and return null.
                        slots[k] = realloc_pc(slots[k], i % 200 + 1, site);
                    } else {
                        free_pc(slots[k], site);
                        slots[k] = nullptr;
                    }
                } else {
                    slots[k] = malloc_pc(i % 100, site);
                }
            }
            for (void *p : slots) free_pc(p, 0);
        });
    for (std::thread &th : threads) th.join();
    Live l{};
    pcmon_range_counts(base, base + 0x1000, &l.blocks, &l.bytes);
    EXPECT_EQ(l, (Live{0, 0}));
}

// Counts are kept per thread: a block made by one thread and released by
// another, and the blocks of a thread that has ended, are still counted
// exactly once at their site.
TEST(Pcmon, CountsSurviveTheirThreadAndCrossThreads) {
    const uint32_t site = 0x40000000;
    void *made[3] = {};
    std::thread maker([&] {
        // Sizes 10, 20 and 30 add up to 60. Releasing the first leaves 50, shrinking the second
        // from 20 to 5 leaves 35, and releasing the third leaves 5.
        for (uint32_t i = 0; i < 3; ++i) made[i] = malloc_pc(10 * (i + 1), site);
    });
    maker.join();
    EXPECT_EQ(live_at(site), (Live{3, 60}));
    std::thread releaser([&] { free_pc(made[0], 0); });
    releaser.join();
    EXPECT_EQ(live_at(site), (Live{2, 50}));
    // Resized and released here, on a third thread's counts.
    made[1] = realloc_pc(made[1], 5, 0);
    ASSERT_NE(made[1], nullptr);
    EXPECT_EQ(live_at(site), (Live{2, 35}));
    // A new thread reuses the ended ones' tables; nothing is counted twice.
    std::thread again([&] { free_pc(made[2], 0); });
    again.join();
    EXPECT_EQ(live_at(site), (Live{1, 5}));
    free_pc(made[1], 0);
    EXPECT_EQ(live_at(site), (Live{0, 0}));
}

// Blocks made on one thread and released on another while counts are
// summed: a sum never shows a release without the allocation before it,
// so a site's live counts never read below zero (a wrapped count).
TEST(Pcmon, LiveCountsSummedWhileBlocksCrossThreadsNeverWrap) {
    const uint32_t sites[2] = {0x50000000, 0x50000010};
    constexpr uint32_t kRing = 32, kSize = 24;
    // A queue with one producer and one consumer: `head` is advanced by the making thread and
    // `tail` by the releasing one. Both run on without being reduced, so head - tail is the number
    // of blocks waiting, and the index is taken modulo kRing.
    struct Ring {
        void *slot[kRing] = {};
        std::atomic<uint32_t> head{0}, tail{0};
    } rings[2];  // rings[i]: blocks made by thread i, released by the other
    std::atomic<bool> stop{false};
    auto work = [&](int me) {
        Ring &out = rings[me], &in = rings[1 - me];
        while (!stop.load(std::memory_order_relaxed)) {
            uint32_t h = out.head.load(std::memory_order_relaxed);
            // The acquire pairs with the release store of `tail`, so a slot is reused only after
            // the other thread has finished with its old block.
            if (h - out.tail.load(std::memory_order_acquire) < kRing) {
                out.slot[h % kRing] = malloc_pc(kSize, sites[me]);
                // Stored after the slot is filled; the release order makes the pointer visible to
                // the other thread before the new head is.
                out.head.store(h + 1, std::memory_order_release);
            }
            uint32_t t = in.tail.load(std::memory_order_relaxed);
            if (t != in.head.load(std::memory_order_acquire)) {
                free_pc(in.slot[t % kRing], 0);
                in.tail.store(t + 1, std::memory_order_release);
            }
        }
    };
    std::thread a(work, 0), b(work, 1);
    // The highest value seen is kept because a count below zero wraps to a huge one. The rings
    // hold at most 32 blocks, or 768 bytes, per site, far below the limit checked at the end.
    Live worst[2] = {};
    for (int round = 0; round < 400; ++round)
        for (int i = 0; i < 2; ++i) {
            Live l = live_at(sites[i]);
            if (l.blocks > worst[i].blocks) worst[i].blocks = l.blocks;
            if (l.bytes > worst[i].bytes) worst[i].bytes = l.bytes;
        }
    stop = true;
    a.join();
    b.join();
    // The workers may stop with blocks still queued. After both joins this thread alone uses the
    // rings and can empty them, which the final zero check depends on.
    for (Ring &r : rings)
        for (uint32_t t = r.tail; t != r.head; ++t) free_pc(r.slot[t % kRing], 0);
    for (int i = 0; i < 2; ++i) {
        // Below zero reads as a count near 2^32.
        EXPECT_LT(worst[i].blocks, 0x80000000u) << i;
        EXPECT_LT(worst[i].bytes, 0x80000000u) << i;
        EXPECT_EQ(live_at(sites[i]), (Live{0, 0}));
    }
}

}  // namespace
