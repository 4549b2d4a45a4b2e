// Registration, tracked allocation and release, and the totals.
#include <errno.h>
#include <string.h>

#include <gtest/gtest.h>

#include <grebe/heap.h>
#include <grebe/registry.h>

namespace {

const char *kTypes[] = {"T_zero", "T_one", "T_two"};

grebe_hdl *registered(uint32_t libid) {
    uint32_t slot = grebe_main_hdl.libid_slot[libid];
    return slot == GREBE_NO_SLOT ? nullptr : grebe_main_hdl.hdl_by_slot[slot];
}

TEST(Registry, BuiltInHandleAndRegistration) {
    grebe_hdl *h = grebe_int_init("Unit Library", 1500, kTypes, 3);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h, registered(1500));
    EXPECT_STREQ(h->name, "Unit Library");
    EXPECT_EQ(h->ntypes, 3u);
    EXPECT_EQ(h->max_types, 3u);
    EXPECT_EQ(h->magic, GREBE_MAGIC_VALID);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_STREQ(h->types[i].name, kTypes[i]);
        EXPECT_EQ(h->types[i].bits & 0x3FFu, i);
    }
    // A second registration of the same identifier is refused.
    EXPECT_EQ(grebe_int_init("Again", 1500, kTypes, 3), nullptr);
    // Identifiers past the table and too many types are refused.
    EXPECT_EQ(grebe_int_init("Past", GREBE_MAX_LIBID, kTypes, 1), nullptr);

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
    EXPECT_EQ(h->types[1].cur_allocs, 2u);
    EXPECT_EQ(h->types[1].cur_bytes, 128u);
    EXPECT_EQ(h->types[1].max_bytes, 128u);
    EXPECT_GE(grebe_get_total_num_bytes() - total0, 128u);
    EXPECT_GE(grebe_get_hwm_bytes(), grebe_get_total_num_bytes());

    const grebe_blk_hdr *hdr = static_cast<const grebe_blk_hdr *>(a) - 1;
    EXPECT_EQ(hdr->size, 100u);
    EXPECT_EQ(hdr->slot_type >> 6, 1u);
    EXPECT_EQ(malloc_usable_size(a), 100u);

    uint32_t total1 = grebe_get_total_num_bytes();
    grebe_int_free(a, 0);
    EXPECT_EQ(total1 - grebe_get_total_num_bytes(), 100u);
    EXPECT_EQ(h->types[1].cur_allocs, 1u);
    EXPECT_EQ(h->types[1].cur_bytes, 28u);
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
    volatile size_t big = 0x10000;
    EXPECT_EQ(calloc(big, big + 1), nullptr);

    struct Case {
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
    EXPECT_EQ(posix_memalign(&r, 3, 10), EINVAL);
    void *v = valloc(10);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(v) % 4096, 0u);
    free(v);
    free(nullptr);
}

}  // namespace
