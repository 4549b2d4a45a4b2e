// Type numbers and the caller-type lookup of unregistered code.
#include <string.h>

#include <vector>

#include <gtest/gtest.h>

#include <grebe/attrib.h>
#include <grebe/heap.h>
#include <grebe/registry.h>
#include <grebe/shm.h>

namespace {

const char *kTypes[] = {"A"};

grebe_hdl *non_users() {
    uint32_t slot = grebe_main_hdl.libid_slot[0];
    return slot == GREBE_NO_SLOT ? nullptr : grebe_main_hdl.hdl_by_slot[slot];
}

// Each test starts from an empty type-number set of the shared-memory side,
// which this process never scans.
class TypeNumbers : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = grebe_sm_free_libtype_bitset;
        grebe_sm_free_libtype_bitset.nbytes = 256;
        memset(grebe_sm_free_libtype_bitset.bytes, 0, 256);
    }
    void TearDown() override { grebe_sm_free_libtype_bitset = saved_; }
    grebe_bitset2048 saved_;
};

TEST_F(TypeNumbers, LastAllocatedType) {
    struct Case {
        std::vector<int> bits;
        int expected;
    } cases[] = {{{}, 0}, {{0, 1, 2}, 3}, {{0, 5}, 6}, {{2047}, -1}, {{31, 32}, 33}, {{1000}, 1001}};
    for (const Case &c : cases) {
        memset(grebe_sm_free_libtype_bitset.bytes, 0, 256);
        for (int b : c.bits) grebe_sm_free_libtype_bitset.bytes[b / 8] |= 0x80 >> (b % 8);
        EXPECT_EQ(grebe_last_allocated_type(1), c.expected) << c.bits.size();
    }
}

TEST_F(TypeNumbers, AllocateLowestFreeAndFree) {
    EXPECT_EQ(grebe_allocate_type(1), 0);
    EXPECT_EQ(grebe_allocate_type(1), 1);
    EXPECT_EQ(grebe_allocate_type(1), 2);
    EXPECT_EQ(grebe_sm_free_libtype_bitset.bytes[0], 0xE0);
    grebe_free_type(1, 1);
    EXPECT_EQ(grebe_allocate_type(1), 1);
    memset(grebe_sm_free_libtype_bitset.bytes, 0xFF, 256);
    grebe_sm_free_libtype_bitset.bytes[100] = 0xFE;
    EXPECT_EQ(grebe_allocate_type(1), 807);
    EXPECT_DEATH(grebe_allocate_type(1), "");
}

__attribute__((noinline)) void *allocate_here(size_t n) { return malloc(n); }

TEST(Attribution, UnregisteredCallerGetsItsMappingType) {
    ASSERT_NE(grebe_int_init("Trigger", 1600, kTypes, 1), nullptr);
    ASSERT_EQ(lib_all_libs_loaded, 1u);
    grebe_hdl *h = non_users();
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->name, "Non grebe users");
    EXPECT_EQ(h->libid, 0u);
    EXPECT_EQ(h->ntypes, static_cast<uint32_t>(grebe_last_allocated_type(0)));

    uint32_t here = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&allocate_here));
    int type = grebe_get_type_for_lib_ip(here, 0);
    ASSERT_GE(type, 0);
    // The entry is named after this program's executable mapping.
    EXPECT_NE(strstr(h->types[type].name, "[r-xp]"), nullptr);
    EXPECT_NE(strstr(h->types[type].name, "grebe_pyx_unit"), nullptr);

    uint32_t before = h->types[type].cur_allocs;
    void *p = allocate_here(77);
    h = non_users();
    EXPECT_EQ(h->types[type].cur_allocs, before + 1);
    free(p);
    EXPECT_EQ(h->types[type].cur_allocs, before);

    // No mapping holds address 16.
    EXPECT_EQ(grebe_get_type_for_lib_ip(16, 0), -1);
}

}  // namespace
