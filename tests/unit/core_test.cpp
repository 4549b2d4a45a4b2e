// Registration, tracked allocation and release, and the totals.
#include <errno.h>
#include <string.h>

#include <gtest/gtest.h>

#include <grebe/heap.h>
#include <grebe/registry.h>

#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include <grebe/shm.h>

#include "heap/block.h"
#include "heap/core.h"

namespace {

// Shared by the tests that need named types. The position in this array is the type number passed
// to grebe_int_alloc, so "T_one" is type 1.
const char *kTypes[] = {"T_zero", "T_one", "T_two"};

// Goes from identifier to slot to handle and gives null for an identifier that has no slot. The
// index is not checked here, so libid must lie below GREBE_MAX_LIBID.
grebe_hdl *registered(uint32_t libid) {
    uint32_t slot = grebe_main_hdl.libid_slot[libid];
    return slot == GREBE_NO_SLOT ? nullptr : grebe_main_hdl.hdl_by_slot[slot];
}

TEST(Registry, BuiltInHandleAndRegistration) {
    // Registrations last for the life of the process and an identifier can be taken once, so a new
    // test in this program needs an identifier of its own.
    grebe_hdl *h = grebe_int_init("Unit Library", 1500, kTypes, 3);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h, registered(1500));
    EXPECT_STREQ(h->name, "Unit Library");
    EXPECT_EQ(h->ntypes, 3u);
    EXPECT_EQ(h->max_types, 3u);
    EXPECT_EQ(h->magic, GREBE_MAGIC_VALID);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_STREQ(h->types[i].name, kTypes[i]);
        // The low ten bits of the entry hold the type's own index, the same width that a block
        // header leaves for the type.
        EXPECT_EQ(h->types[i].bits & 0x3FFu, i);
    }
    // A second registration of the same identifier is refused.
    EXPECT_EQ(grebe_int_init("Again", 1500, kTypes, 3), nullptr);
    // Identifiers past the table and too many types are refused.
    EXPECT_EQ(grebe_int_init("Past", GREBE_MAX_LIBID, kTypes, 1), nullptr);

    // Nothing in this test registers this handle; it has to be in the table before the test runs.
    grebe_hdl *builtin = registered(GREBE_LIBID_GREBE);
    ASSERT_NE(builtin, nullptr);
    EXPECT_STREQ(builtin->name, "Grebe Library");
    EXPECT_EQ(builtin->ntypes, 5u);
    EXPECT_STREQ(builtin->types[0].name, "GR_MEM_other");
    EXPECT_STREQ(builtin->types[4].name, "GR_MEM_grebe_lib_name");
}

TEST(Core, CountersTotalsAndHeader) {
    grebe_hdl *h = grebe_int_init("Counting Library", 1501, kTypes, 3);
    ASSERT_NE(h, nullptr);
    uint32_t total0 = grebe_get_total_num_bytes();

    void *a = grebe_int_alloc(1501, 1, 100, 0);
    void *b = grebe_int_alloc(1501, 1, 28, 0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    memset(a, 0x5A, 100);
    // The counters are kept in requested bytes, without header and trailer: 100 + 28 = 128 for the
    // two blocks.
    EXPECT_EQ(h->types[1].cur_allocs, 2u);
    EXPECT_EQ(h->types[1].cur_bytes, 128u);
    EXPECT_EQ(h->types[1].max_bytes, 128u);
    // At least, not exactly: the total covers the whole process, so blocks counted elsewhere since
    // total0 was read may add to it.
    EXPECT_GE(grebe_get_total_num_bytes() - total0, 128u);
    EXPECT_GE(grebe_get_hwm_bytes(), grebe_get_total_num_bytes());

    // The header ends where the caller's memory begins, so stepping back by one header from the
    // pointer finds it.
    const grebe_blk_hdr *hdr = static_cast<const grebe_blk_hdr *>(a) - 1;
    EXPECT_EQ(hdr->size, 100u);
    // slot_type packs two numbers: the low six bits are the handle's slot, the ten above them the
    // type. Shifting by six leaves type 1.
    EXPECT_EQ(hdr->slot_type >> 6, 1u);
    // The usable size is the size asked for, not what libc rounded it up to. Code that writes up
    // to the usable size therefore stays clear of the trailer.
    EXPECT_EQ(malloc_usable_size(a), 100u);

    uint32_t total1 = grebe_get_total_num_bytes();
    grebe_int_free(a, 0);
    EXPECT_EQ(total1 - grebe_get_total_num_bytes(), 100u);
    EXPECT_EQ(h->types[1].cur_allocs, 1u);
    EXPECT_EQ(h->types[1].cur_bytes, 28u);
    // The maximum stays at 2 after the release; only the current counts go down.
    EXPECT_EQ(h->types[1].max_allocs, 2u);
    grebe_int_free(b, 0);
    EXPECT_EQ(h->types[1].cur_allocs, 0u);
    EXPECT_EQ(total1 - grebe_get_total_num_bytes(), 128u);
}

TEST(Core, ReallocKeepsContentsAndType) {
    grebe_hdl *h = grebe_int_init("Resize Library", 1502, kTypes, 3);
    ASSERT_NE(h, nullptr);
    auto *p = static_cast<unsigned char *>(grebe_int_alloc(1502, 2, 16, 0));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 16; ++i) p[i] = static_cast<unsigned char>(i);
    // A block from grebe_int_alloc may go through plain realloc. The block is still counted under
    // type 2 of this handle, with its bytes moved from 16 to 4000.
    auto *q = static_cast<unsigned char *>(realloc(p, 4000));
    ASSERT_NE(q, nullptr);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(q[i], i);
    EXPECT_EQ(h->types[2].cur_allocs, 1u);
    EXPECT_EQ(h->types[2].cur_bytes, 4000u);
    free(q);
    EXPECT_EQ(h->types[2].cur_allocs, 0u);
    EXPECT_EQ(h->types[2].cur_bytes, 0u);
}

TEST(Heap, StandardFunctionsOnTrackedBlocks) {
    // calloc zeroes and refuses overflowing products.
    auto *z = static_cast<unsigned char *>(calloc(10, 10));
    ASSERT_NE(z, nullptr);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(z[i], 0);
    free(z);
    // 0x10000 * 0x10001 is 2^32 + 0x10000, which wraps to 0x10000 in a 32-bit size_t. Without an
    // overflow check calloc would hand out 64 KiB for a request of over 4 GiB.
    volatile size_t big = 0x10000;
    EXPECT_EQ(calloc(big, big + 1), nullptr);

    struct Case {
        // Powers of two from 8 to 32768, the last one larger than a 4096-byte page. Most sizes are
        // not multiples of their alignment, and aligned_alloc has to serve those too.
        size_t align, size;
    } cases[] = {{8, 1}, {16, 100}, {64, 64}, {4096, 10}, {32768, 5}};
    for (const Case &c : cases) {
        void *p = memalign(c.align, c.size);
        ASSERT_NE(p, nullptr) << c.align;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % c.align, 0u) << c.align;
        free(p);
        void *r = nullptr;
        EXPECT_EQ(posix_memalign(&r, c.align, c.size), 0) << c.align;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(r) % c.align, 0u) << c.align;
        free(r);
        void *a = aligned_alloc(c.align, c.size);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % c.align, 0u) << c.align;
        free(a);
    }
    void *r = nullptr;
    // 3 is not a power of two. The answer comes back as the return value, which is how
    // posix_memalign reports errors.
    EXPECT_EQ(posix_memalign(&r, 3, 10), EINVAL);
    void *v = valloc(10);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(v) % 4096, 0u);
    free(v);
    free(nullptr);
}

}  // namespace

// ---- block format -------------------------------------------------------------

namespace {

// Adding 16 bytes of header and trailer gives 0xF0000010, which still fits in 32 bits. A request
// of this size therefore passes the size computation and fails in the heap itself, unlike
// 0xFFFFFFF8.
constexpr uint32_t kHuge = 0xF0000000u;  // no 32-bit process gets this much
// Sizes the compiler must not see through (it warns about them).
size_t opaque(size_t n) {
    volatile size_t v = n;
    return v;
}

// Registers once and hands the same handle to the tests that share it, since a second registration
// of 1510 would return null. Its counters carry over from test to test, so those that check exact
// maxima use a type number of their own: 7, 8 and 9. With 300 types, some type numbers need more
// than eight bits.
grebe_hdl *layout_handle() {
    static grebe_hdl *h;
    if (!h) h = grebe_int_init("Layout Library", 1510, nullptr, 300);
    return h;
}

TEST(Block, RawSizes) {
    // Without alignment the raw size is size + 16. Up to a page, twice the alignment is added and
    // the sum rounded down to a multiple of it: 10 + 16 + 128 = 154 gives 128 for alignment 64.
    // Past a page the alignment is added once, without rounding: 100 + 16 + 8192 = 8308. A sum
    // that reaches 2^32 does not fit.
    struct Case {
        uint32_t size, align;
        bool fits;
        uint32_t raw;
    } cases[] = {
        {0, 0, true, 16},
        {100, 0, true, 116},
        {10, 64, true, (10 + 16 + 128) & ~63u},
        {100, 4096, true, 8192},
        {1, 8, true, 32},
        {0xFFFFFFEFu, 0, true, 0xFFFFFFFFu},
        {0xFFFFFFF0u, 0, false, 0},
        {0xFFFFFFF8u, 0, false, 0},
        // Alignments past a page get exactly the room the worst placement
        // needs, so that a large alignment libc could serve is served.
        {100, 8192, true, 100 + 16 + 8192},
        {100, 0x40000000u, true, 0x40000000u + 116},
        {0x7FFFFFF0u, 0x40000000u, true, 0xC0000000u},
        {16, 0x80000000u, true, 0x80000020u},
        {0xBFFFFFF0u, 0x40000000u, false, 0},
        {0x7FFFFFF0u, 0x80000000u, false, 0},
        {0xFFFFFFE0u, 64, false, 0},
    };
    for (const Case &c : cases) {
        uint32_t raw = 0;
        EXPECT_EQ(grebe::raw_size(c.size, c.align, &raw), c.fits) << c.size << "/" << c.align;
        // The result is compared only when the size fits; what raw_size leaves in raw on refusal
        // is not laid down here.
        if (c.fits) EXPECT_EQ(raw, c.raw) << c.size << "/" << c.align;
    }
}

TEST(Block, HeaderAndTrailerBytes) {
    grebe_hdl *h = layout_handle();
    ASSERT_NE(h, nullptr);
    uint32_t slot = grebe_main_hdl.libid_slot[1510];
    struct Case {
        // Types 257 and 299 do not fit in eight bits, so they show that the type is split
        // correctly over two header bytes.
        uint32_t size, align, type;
    } cases[] = {{0, 0, 0}, {1, 0, 1}, {100, 0, 257}, {10, 8, 2}, {10, 64, 3},
                 {100, 4096, 299}, {0, 16, 4}, {33, 32, 5}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << "/" << c.align << "/" << c.type);
        auto *p = static_cast<unsigned char *>(grebe_alloc_block_retry(1510, c.type, c.size, c.align, 0));
        ASSERT_NE(p, nullptr);
        // The header is 12 bytes: two of magic, two of slot and type, four of size and four of
        // offset. With the four-byte trailer that makes the 16 added to a raw size.
        const unsigned char *b = p - 12;
        EXPECT_EQ(b[0], 'S');
        EXPECT_EQ(b[1], 'A');
        // Stored low byte first, the slot takes six bits and the type's two lowest bits the rest.
        // Type 257 puts 1 in the top two bits here and 257 >> 2 = 64 in the next byte.
        EXPECT_EQ(b[2], slot | ((c.type & 3u) << 6));
        EXPECT_EQ(b[3], (c.type >> 2) & 0xFFu);
        const grebe_blk_hdr *hdr = reinterpret_cast<const grebe_blk_hdr *>(b);
        EXPECT_EQ(hdr->size, c.size);
        if (c.align == 0) {
            EXPECT_EQ(hdr->offset, 0u);
        } else {
            // Offset 0 is kept for blocks without alignment, so an aligned block has at least 1
            // even where the address would have been aligned anyway.
            EXPECT_GE(hdr->offset, 1u);
            EXPECT_LE(hdr->offset, c.align);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % c.align, 0u);
        }
        const unsigned char trailer[] = {0x45, 0x46, 0x41, 0x43};
        // The trailer starts right after the last requested byte, at no particular alignment, so
        // it is compared as bytes and not read as a word.
        EXPECT_EQ(memcmp(p + c.size, trailer, 4), 0);
        EXPECT_EQ(h->types[c.type].cur_allocs, 1u);
        EXPECT_EQ(h->types[c.type].cur_bytes, c.size);
        free(p);
        EXPECT_EQ(h->types[c.type].cur_allocs, 0u);
    }
}

TEST(Block, EarlyBlocksAreCountedNowhere) {
    // Read once before the loop: the total has to be the same after each resize and each release,
    // not just at the end.
    uint32_t total = grebe_get_total_num_bytes();
    struct Case {
        uint32_t size, align;
    } cases[] = {{10, 0}, {0, 0}, {10, 64}};
    for (const Case &c : cases) {
        auto *p = static_cast<char *>(grebe::alloc_early(c.size, c.align, 0));
        ASSERT_NE(p, nullptr);
        const grebe_blk_hdr *hdr = reinterpret_cast<const grebe_blk_hdr *>(p) - 1;
        EXPECT_EQ(memcmp(&hdr->magic, "UN", 2), 0);
        // All bits set: an early block carries neither a real slot nor a type, so there is no
        // counter it could be charged to.
        EXPECT_EQ(hdr->slot_type, 0xFFFFu);
        EXPECT_EQ(hdr->size, c.size);
        EXPECT_EQ(memcmp(p + c.size, "PNUM", 4), 0);
        uint32_t offset = hdr->offset;
        // A resize, through either entry, keeps it early and its offset.
        p = static_cast<char *>(grebe_int_nonuser_realloc(p, 300, 0));
        hdr = reinterpret_cast<const grebe_blk_hdr *>(p) - 1;
        EXPECT_EQ(memcmp(&hdr->magic, "UN", 2), 0);
        EXPECT_EQ(hdr->size, 300u);
        EXPECT_EQ(hdr->offset, offset);
        EXPECT_EQ(memcmp(p + 300, "PNUM", 4), 0);
        p = static_cast<char *>(grebe_int_realloc(p, 20, 0));
        hdr = reinterpret_cast<const grebe_blk_hdr *>(p) - 1;
        EXPECT_EQ(memcmp(&hdr->magic, "UN", 2), 0);
        EXPECT_EQ(hdr->size, 20u);
        EXPECT_EQ(malloc_usable_size(p), 20u);
        EXPECT_EQ(grebe_get_total_num_bytes(), total);
        grebe_int_free(p, 0);
        EXPECT_EQ(grebe_get_total_num_bytes(), total);
    }
}

// ---- counters, totals, failure policy ------------------------------------------

TEST(Core, CounterMovesAndHighWaterMark) {
    grebe_hdl *h = layout_handle();
    ASSERT_NE(h, nullptr);
    // Together 15 MiB, enough to push the high-water mark past its earlier value. Otherwise the
    // exact comparison with total0 + big + small would see an older peak.
    const uint32_t big = 10u << 20, small = 5u << 20;  // above anything live so far
    uint32_t total0 = grebe_get_total_num_bytes();
    uint32_t nallocs0 = h->nallocs;
    void *a = grebe_int_alloc(1510, 7, big, 0);
    void *b = grebe_int_alloc(1510, 7, small, 0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(h->nallocs, nallocs0 + 2);
    EXPECT_EQ(grebe_get_hwm_bytes(), total0 + big + small);
    // The larger block goes first, so that current and maximum differ in both blocks and bytes
    // while the smaller one is still live.
    grebe_int_free(a, 0);
    const grebe_type_entry &t = h->types[7];
    EXPECT_EQ(t.cur_allocs, 1u);
    EXPECT_EQ(t.max_allocs, 2u);
    EXPECT_EQ(t.cur_bytes, small);
    EXPECT_EQ(t.max_bytes, big + small);
    EXPECT_EQ(h->nallocs, nallocs0 + 1);
    EXPECT_EQ(grebe_get_total_num_bytes(), total0 + small);
    EXPECT_EQ(grebe_get_hwm_bytes(), total0 + big + small);
    grebe_int_free(b, 0);
    EXPECT_EQ(grebe_get_total_num_bytes(), total0);
}

int callback_calls;
// Starts as a non-null value, so finding null later proves that the callback ran and that its own
// allocation failed.
void *inner_result = reinterpret_cast<void *>(1);

void low_memory() {
    callback_calls++;
    // Inside the callback an allocation that fails does not call it again.
    inner_result = grebe_int_alloc(1510, 8, kHuge, 0);
}

TEST(Core, IgnoreFlagAndLowMemoryCallback) {
    grebe_hdl *h = layout_handle();
    ASSERT_NE(h, nullptr);
    uint32_t total0 = grebe_get_total_num_bytes();
    // With the flag set, a failed allocation returns null; with it clear, the same request ends
    // the process. The flag holds for the whole process, so the test clears it again at its end.
    grebe_int_ignore_alloc_abort(1);
    EXPECT_EQ(ignr_alloc_abrt_flag, 1u);

    grebe_set_low_memory_callback(nullptr);
    EXPECT_EQ(grebe_int_alloc(1510, 8, kHuge, 0), nullptr);
    EXPECT_EQ(callback_calls, 0);

    grebe_set_low_memory_callback(low_memory);
    EXPECT_EQ(grebe_int_alloc(1510, 8, kHuge, 0), nullptr);
    // One call, although two allocations failed: the request above and the one made inside
    // low_memory. If the callback were still active during its own run, it would call itself
    // without end.
    EXPECT_EQ(callback_calls, 1);
    EXPECT_EQ(inner_result, nullptr);
    // Registered again afterwards.
    EXPECT_EQ(malloc(opaque(kHuge)), nullptr);
    EXPECT_EQ(callback_calls, 2);

    // A size whose raw size does not fit in 32 bits fails the same way.
    EXPECT_EQ(grebe_int_alloc(1510, 8, 0xFFFFFFF8u, 0), nullptr);
    EXPECT_EQ(callback_calls, 3);
    grebe_set_low_memory_callback(nullptr);
    EXPECT_EQ(grebe::alloc_early(kHuge, 0, 0), nullptr);
    EXPECT_EQ(grebe::alloc_early(0xFFFFFFF8u, 0, 0), nullptr);

    // The compiler assumes a failed posix_memalign leaves the result alone
    // (the C library's does); ours stores the null, so read it back as
    // memory.
    void *r = reinterpret_cast<void *>(1);
    void *volatile *result = &r;
    EXPECT_EQ(posix_memalign(const_cast<void **>(result), 64, kHuge), ENOMEM);
    EXPECT_EQ(*result, nullptr);
    // 0x10000 * 0xF000 is exactly 0xF0000000, so the product does not overflow. This takes the
    // heap's failure path, not calloc's refusal of a wrapped product.
    EXPECT_EQ(calloc(opaque(0x10000), 0xF000), nullptr);

    // Type 8 is used by failing requests only. A maximum of 0 shows that they were not counted
    // even for a moment.
    EXPECT_EQ(h->types[8].cur_allocs, 0u);
    EXPECT_EQ(h->types[8].max_allocs, 0u);
    EXPECT_EQ(grebe_get_total_num_bytes(), total0);
    grebe_int_ignore_alloc_abort(0);
}

TEST(CoreDeathTest, ExhaustedHeapEndsTheProcess) {
    // Storing the result in a volatile keeps the compiler from dropping a malloc whose block is
    // not used.
    static void *volatile keep;
    ASSERT_NE(layout_handle(), nullptr);
    // One line on standard error says why.
    EXPECT_DEATH(grebe_int_alloc(1510, 0, kHuge, 0),
                 "^libgrebe: out of memory for a block of 4026531840 bytes; ending the process");
    // The message gives the size asked for: 4294967288 is 0xFFFFFFF8, without the 16 bytes that
    // make it overflow.
    EXPECT_DEATH(grebe_int_alloc(1510, 0, 0xFFFFFFF8u, 0), "block of 4294967288 bytes");
    EXPECT_DEATH(keep = malloc(opaque(kHuge)), "libgrebe: out of memory");
    EXPECT_DEATH(grebe::alloc_early(kHuge, 0, 0), "libgrebe: out of memory");
}

TEST(Core, Resize) {
    grebe_hdl *h = layout_handle();
    ASSERT_NE(h, nullptr);
    const grebe_type_entry &t = h->types[9];
    uint32_t total0 = grebe_get_total_num_bytes();
    auto *p = static_cast<unsigned char *>(grebe_int_alloc(1510, 9, 100, 0));
    ASSERT_NE(p, nullptr);
    memset(p, 0x3C, 100);
    uint32_t nallocs = h->nallocs;

    p = static_cast<unsigned char *>(grebe_int_realloc(p, 300, 0));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(t.cur_bytes, 300u);
    EXPECT_EQ(t.max_bytes, 300u);
    EXPECT_EQ(t.cur_allocs, 1u);
    EXPECT_EQ(t.max_allocs, 1u);
    // A resize moves bytes only. The block is not counted as released and allocated again, so the
    // block counts and their maximum stay put.
    EXPECT_EQ(h->nallocs, nallocs);
    EXPECT_EQ(grebe_get_total_num_bytes(), total0 + 300);
    EXPECT_EQ(p[99], 0x3C);
    const unsigned char trailer[] = {0x45, 0x46, 0x41, 0x43};
    EXPECT_EQ(memcmp(p + 300, trailer, 4), 0);

    // A resize the heap cannot satisfy leaves everything as it was.
    EXPECT_EQ(grebe_int_realloc(p, kHuge, 0), nullptr);
    EXPECT_EQ(realloc(p, opaque(0xFFFFFFF8u)), nullptr);
    EXPECT_EQ(reinterpret_cast<grebe_blk_hdr *>(p)[-1].size, 300u);
    EXPECT_EQ(t.cur_bytes, 300u);
    EXPECT_EQ(grebe_get_total_num_bytes(), total0 + 300);

    // Size 0 keeps a block.
    p = static_cast<unsigned char *>(realloc(p, 0));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(malloc_usable_size(p), 0u);
    // With no bytes for the caller, the trailer begins at the pointer itself.
    EXPECT_EQ(memcmp(p, trailer, 4), 0);
    EXPECT_EQ(t.cur_allocs, 1u);
    EXPECT_EQ(t.cur_bytes, 0u);
    EXPECT_EQ(t.max_bytes, 300u);
    free(p);
    EXPECT_EQ(t.cur_allocs, 0u);
    EXPECT_EQ(grebe_get_total_num_bytes(), total0);

    // An aligned block keeps its offset across a resize.
    void *a = grebe_alloc_block_retry(1510, 9, 10, 64, 0);
    ASSERT_NE(a, nullptr);
    uint32_t offset = reinterpret_cast<grebe_blk_hdr *>(a)[-1].offset;
    a = realloc(a, 5000);
    ASSERT_NE(a, nullptr);
    // What must survive is the offset. The test does not ask for the resized pointer to be a
    // multiple of 64 still.
    EXPECT_EQ(reinterpret_cast<grebe_blk_hdr *>(a)[-1].offset, offset);
    free(a);
}

TEST(Heap, EdgeCasesOfTheStandardFunctions) {
    const uint32_t page = static_cast<uint32_t>(getpagesize());
    void *z1 = malloc(0), *z2 = malloc(0);
    ASSERT_NE(z1, nullptr);
    ASSERT_NE(z2, nullptr);
    EXPECT_NE(z1, z2);
    EXPECT_EQ(malloc_usable_size(z1), 0u);
    void *z3 = realloc(nullptr, 0);
    ASSERT_NE(z3, nullptr);
    EXPECT_EQ(malloc_usable_size(z3), 0u);
    free(z1);
    free(z2);
    free(z3);

    // 65536 * 65536 is 2^32 and wraps to exactly 0. A missing check would be easy to overlook, as
    // malloc(0) succeeds and the caller would get an empty block.
    volatile size_t n65536 = 65536;
    EXPECT_EQ(calloc(n65536, n65536), nullptr);
    auto *c = static_cast<unsigned char *>(calloc(4, 3));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(malloc_usable_size(c), 12u);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(c[i], 0);
    free(c);

    void *v = valloc(1);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(v) % page, 0u);
    EXPECT_EQ(malloc_usable_size(v), 1u);
    free(v);
    void *pv = pvalloc(1);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(pv) % page, 0u);
    // pvalloc rounds the size itself up to a page, whereas valloc above keeps the size of 1 and
    // aligns only the address. A size of 0 stays 0.
    EXPECT_EQ(malloc_usable_size(pv), page);
    free(pv);
    void *pv0 = pvalloc(0);
    ASSERT_NE(pv0, nullptr);
    EXPECT_EQ(malloc_usable_size(pv0), 0u);
    free(pv0);
    // Rounding past 32 bits would give less than asked: refused.
    EXPECT_EQ(pvalloc(0xFFFFFFFFu - page + 2), nullptr);

    // An alignment that is not a power of two is raised to the next one.
    void *m = memalign(24, 10);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(m) % 32, 0u);
    EXPECT_EQ(malloc_usable_size(m), 10u);
    free(m);
    void *m0 = memalign(0, 10);
    ASSERT_NE(m0, nullptr);
    // Alignment 0 is taken as none at all: the block has offset 0, as one from malloc has.
    EXPECT_EQ(reinterpret_cast<grebe_blk_hdr *>(m0)[-1].offset, 0u);
    free(m0);
    void *lm = __libc_memalign(128, 3);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(lm) % 128, 0u);
    free(lm);
    // The next power of two would be 2^32, which a 32-bit alignment cannot hold, so the request is
    // refused.
    EXPECT_EQ(memalign(0x80000001u, 1), nullptr);

    // posix_memalign wants a power of two that is also a multiple of the pointer size, 4 here. So
    // 2 is refused for being too small, 12 and 24 for not being powers of two, and nothing is
    // rounded up as memalign does.
    struct Case {
        size_t align;
        int rc;
    } cases[] = {{0, EINVAL}, {1, EINVAL}, {2, EINVAL}, {3, EINVAL}, {12, EINVAL}, {24, EINVAL},
                 {4, 0},      {8, 0},      {16, 0},     {4096, 0}};
    for (const Case &k : cases) {
        void *r = reinterpret_cast<void *>(0x1234);
        EXPECT_EQ(posix_memalign(&r, k.align, 10), k.rc) << k.align;
        if (k.rc) {
            // A bad alignment leaves the caller's pointer alone, unlike the out-of-memory case,
            // which stores null. The marker value is no block, so the loop moves on without
            // freeing it.
            EXPECT_EQ(r, reinterpret_cast<void *>(0x1234)) << k.align;
            continue;
        }
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(r) % k.align, 0u);
        free(r);
    }
}

// ---- registration rules, each in a process of its own --------------------------

// Runs `checks` in a child process; failures there are reported by the
// child's output and its exit status.
template <typename Fn>
void in_child(Fn checks) {
    // The child starts with a copy of the registry, and what it registers is gone when it exits,
    // so these tests use up no slots or identifiers of the parent. An ASSERT that fails returns
    // from `checks` only, and the line after it still turns the failure into exit status 1.
    EXPECT_EXIT(
        {
            checks();
            _exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(RegistryRules, NamesAndTypeNames) {
    in_child([] {
        const char *long_name = "A handle name of thirty-one ch.";  // 31 characters
        // 52 characters fill the name field exactly and 60 run past it. In both cases the first 52
        // are kept, and they are compared by length because a full field need not end in a zero.
        std::string type52(52, 't'), type60(60, 'u');
        const char *names[] = {"short", nullptr, type52.c_str(), type60.c_str()};
        grebe_hdl *h = grebe_int_init(long_name, 1520, names, 4);
        ASSERT_NE(h, nullptr);
        // The name is compared over its first 30 bytes only, and the reserved2 bytes checked next
        // must still be zero after a name that is too long.
        EXPECT_EQ(memcmp(h->name, long_name, 30), 0);
        EXPECT_EQ(h->reserved2[0], 0);
        EXPECT_EQ(h->reserved2[1], 0);
        // This field stays 0 although slot 0 belongs to the built-in handle. The slot of a handle
        // has to be looked up in libid_slot.
        EXPECT_EQ(h->slot, 0);
        // The handle is itself a block with a header, sized for its number of types. With no
        // types, as for "Empty" below, 56 bytes remain.
        EXPECT_EQ(malloc_usable_size(h), GREBE_HDL_SIZE(4));
        EXPECT_STREQ(h->types[0].name, "short");
        EXPECT_EQ(h->types[1].name[0], '\0');
        EXPECT_EQ(memcmp(h->types[2].name, type52.data(), 52), 0);
        EXPECT_EQ(memcmp(h->types[3].name, type60.data(), 52), 0);
        for (uint32_t i = 0; i < 4; ++i) {
            EXPECT_EQ(h->types[i].bits, i);
            EXPECT_EQ(h->types[i].cur_allocs, 0u);
        }
        grebe_hdl *empty = grebe_int_init("Empty", 1521, nullptr, 0);
        ASSERT_NE(empty, nullptr);
        EXPECT_EQ(empty->ntypes, 0u);
        EXPECT_EQ(malloc_usable_size(empty), 56u);
        // The reserved identifiers are taken.
        EXPECT_EQ(grebe_int_init("Again builtin", GREBE_LIBID_GREBE, names, 1), nullptr);
        EXPECT_EQ(grebe_int_init("Again others", GREBE_LIBID_NON_GREBE, names, 1), nullptr);
        EXPECT_EQ(grebe_int_init("Too many types", 1522, nullptr, GREBE_MAX_TYPES + 1), nullptr);
        EXPECT_EQ(grebe_int_init("Past the table", 5000, names, 1), nullptr);
    });
}

TEST(RegistryRules, SlotsLowestFirstAndThe65th) {
    in_child([] {
        EXPECT_EQ(grebe_main_hdl.libid_slot[GREBE_LIBID_GREBE], 0u);
        uint32_t last = 0;
        // There is no bound: the loop ends when a registration is refused. It starts from whatever
        // slots the parent had filled, so the first slot it gets is not fixed.
        for (uint32_t libid = 1700;; ++libid) {
            uint32_t before = grebe_main_hdl.nhdls;
            grebe_hdl *h = grebe_int_init("Filler", libid, nullptr, 1);
            if (!h) {
                EXPECT_EQ(before, 64u);
                break;
            }
            uint32_t slot = grebe_main_hdl.libid_slot[libid];
            // 0 in `last` means no filler yet, which works because the built-in handle holds slot
            // 0 and no filler can get it.
            if (last) EXPECT_EQ(slot, last + 1);
            last = slot;
        }
        // 64 slots, numbered 0 to 63, are as many as the six slot bits of a block header can tell
        // apart.
        EXPECT_EQ(last, 63u);
        // A copy of the whole table, taken while it is full. A refused registration must not
        // change a byte of it, whether the caller brings the storage or grebe_int_init provides
        // it.
        grebe_registry copy;
        memcpy(&copy, &grebe_main_hdl, sizeof copy);
        alignas(8) unsigned char buf[GREBE_HDL_SIZE(1)] = {};
        EXPECT_EQ(grebe_int_init_with_hdl("65th", 2000, nullptr, 1, 1, reinterpret_cast<grebe_hdl *>(buf)),
                  nullptr);
        EXPECT_EQ(memcmp(&copy, &grebe_main_hdl, sizeof copy), 0);
        EXPECT_EQ(grebe_int_init("65th", 2001, nullptr, 1), nullptr);
        EXPECT_EQ(memcmp(&copy, &grebe_main_hdl, sizeof copy), 0);
    });
}

}  // namespace

// ---- the marker word of the lock operations ------------------------------------

namespace {

TEST(Lock, MarkerWordFollowsTheLock) {
    // A mapping of the state file's size stands in for the state file.
    void *map = mmap(nullptr, GREBE_STATE_FILE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    auto *marker = static_cast<volatile uint32_t *>(map);
    *marker = GREBE_MAGIC_VALID;
    // From here on the lock operations write to the mapping. The pointer has to be reset before
    // munmap, or the next lock would write to memory that is gone.
    grebe_sm_state_hdr = map;
    sm_lock_hdl(&grebe_lock);
    EXPECT_EQ(*marker, 0u);
    // The same thread takes the lock a second time. It does not block, and it takes two releases
    // to undo.
    sm_lock_hdl(&grebe_lock);
    EXPECT_EQ(*marker, 0u);
    // An inner release leaves the update marked as in progress: only the
    // outermost release writes the mark.
    sm_unlock_hdl(&grebe_lock);
    EXPECT_EQ(*marker, 0u);
    sm_unlock_hdl(&grebe_lock);
    EXPECT_EQ(*marker, GREBE_MAGIC_VALID);
    // Allocation and release leave it consistent, and the lock free.
    free(grebe_int_alloc(GREBE_LIBID_GREBE, GR_MEM_GREBE_DEFAULT, 10, 0));
    EXPECT_EQ(*marker, GREBE_MAGIC_VALID);
    EXPECT_EQ(pthread_mutex_trylock(&grebe_lock), 0);
    pthread_mutex_unlock(&grebe_lock);
    // Without a state file nothing is written.
    grebe_sm_state_hdr = nullptr;
    *marker = 7;
    sm_lock_hdl(&grebe_lock);
    sm_unlock_hdl(&grebe_lock);
    // 7 is neither the 0 that taking the lock writes nor the valid mark that releasing it writes,
    // so a stray write by either would show.
    EXPECT_EQ(*marker, 7u);
    munmap(map, GREBE_STATE_FILE_SIZE);
}

}  // namespace
