// Type numbers and the caller-type lookup of unregistered code.
#include <string.h>
#include <sys/mman.h>

#include <algorithm>
#include <string>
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
    EXPECT_DEATH(grebe_allocate_type(1), "libgrebe: no free type number");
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
    // The entry is named after this program's executable mapping, cut to
    // the 52 bytes of a type name.
    char *exe = realpath("/proc/self/exe", nullptr);
    ASSERT_NE(exe, nullptr);
    std::string want = std::string("[r-xp]") + exe;
    free(exe);
    want.resize(std::min<size_t>(want.size(), GREBE_TYPE_NAME_LEN));
    EXPECT_EQ(std::string(h->types[type].name, strnlen(h->types[type].name, GREBE_TYPE_NAME_LEN)), want);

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

namespace {

grebe_hdl *builtin() { return grebe_main_hdl.hdl_by_slot[grebe_main_hdl.libid_slot[GREBE_LIBID_GREBE]]; }

// A caller inside no mapping: one rescan, then "GR_MEM_other" and the
// failure counters.  While the loader loads and unloads nothing, further
// callers in that block need no rescan; a caller in another block gets
// its own.  (Blocks below 64 KiB are never mapped.)
TEST(Attribution, UnknownCallerGoesToOtherAfterOneRescan) {
    ASSERT_NE(grebe_int_init("Unknown", 1601, kTypes, 1), nullptr);
    uint32_t scans = grebe_mmap_scan_count;
    uint32_t failures = type_failure_count;
    uint32_t other = builtin()->types[GR_MEM_OTHER].cur_allocs;
    void *p = grebe_malloc(10, 0, 0x7010, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(grebe_mmap_scan_count, scans + 1);
    EXPECT_EQ(type_failure_count, failures + 1);
    EXPECT_EQ(latest_type_failed_ip, 0x7010u);
    EXPECT_EQ(builtin()->types[GR_MEM_OTHER].cur_allocs, other + 1);
    const grebe_blk_hdr *h = static_cast<const grebe_blk_hdr *>(p) - 1;
    EXPECT_EQ(h->slot_type & 63u, grebe_main_hdl.libid_slot[GREBE_LIBID_GREBE]);
    EXPECT_EQ(h->slot_type >> 6, GR_MEM_OTHER);
    free(p);
    EXPECT_EQ(builtin()->types[GR_MEM_OTHER].cur_allocs, other);

    for (uint32_t caller : {0x7010u, 0x7ff0u, 0x7000u}) {
        free(grebe_malloc(10, 0, caller, 0));
        EXPECT_EQ(latest_type_failed_ip, caller);
    }
    EXPECT_EQ(grebe_mmap_scan_count, scans + 1);
    EXPECT_EQ(type_failure_count, failures + 4);
    free(grebe_malloc(10, 0, 0x9010, 0));
    EXPECT_EQ(grebe_mmap_scan_count, scans + 2);
    free(grebe_malloc(10, 0, 0x7010, 0));  // still remembered
    EXPECT_EQ(grebe_mmap_scan_count, scans + 2);

    // A known caller needs no rescan.
    scans = grebe_mmap_scan_count;
    free(allocate_here(5));
    EXPECT_EQ(grebe_mmap_scan_count, scans);
}

// A block in which nothing was mapped at the scan is looked at again: code
// mapped there afterwards (an anonymous executable region, no library
// loaded) is found by the next allocation's scan.
TEST(Attribution, CodeMappedIntoARememberedGapIsFound) {
    ASSERT_NE(grebe_int_init("Gap", 1602, kTypes, 1), nullptr);
    void *region = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(region, MAP_FAILED);
    ASSERT_EQ(munmap(region, 4096), 0);
    uint32_t caller = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(region)) + 16;
    uint32_t scans = grebe_mmap_scan_count;
    free(grebe_malloc(8, 0, caller, 0));
    free(grebe_malloc(8, 0, caller, 0));
    EXPECT_EQ(grebe_mmap_scan_count, scans + 1);
    EXPECT_EQ(grebe_get_type_for_lib_ip(caller, 0), -1);

    void *code = mmap(region, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    ASSERT_EQ(code, region);
    void *p = grebe_malloc(8, 0, caller, 0);
    EXPECT_EQ(grebe_mmap_scan_count, scans + 2);
    int t = grebe_get_type_for_lib_ip(caller, 0);
    EXPECT_GE(t, 0);
    const grebe_blk_hdr *h = static_cast<const grebe_blk_hdr *>(p) - 1;
    EXPECT_EQ(static_cast<int>(h->slot_type >> 6), t);
    free(p);
    munmap(code, 4096);
}

// A caller in a block that held memory, but no code, at the scan (a JIT
// writes its code into plain memory, then makes it executable without the
// loader knowing): once the block is executable, the next allocation's scan
// finds it, as for code mapped into a gap.
TEST(Attribution, DataMadeExecutableAtARememberedCallerIsFound) {
    ASSERT_NE(grebe_int_init("Jit", 1603, kTypes, 1), nullptr);
    void *region = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(region, MAP_FAILED);
    uint32_t caller = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(region)) + 16;
    grebe_setup_non_grebe_user_info(0);  // no record of earlier tests' code lies there
    free(grebe_malloc(8, 0, caller, 0));
    EXPECT_EQ(grebe_get_type_for_lib_ip(caller, 0), -1);

    ASSERT_EQ(mprotect(region, 4096, PROT_READ | PROT_EXEC), 0);
    void *p = grebe_malloc(8, 0, caller, 0);
    int t = grebe_get_type_for_lib_ip(caller, 0);
    EXPECT_GE(t, 0);
    const grebe_blk_hdr *h = static_cast<const grebe_blk_hdr *>(p) - 1;
    EXPECT_EQ(static_cast<int>(h->slot_type >> 6), t);
    free(p);
    munmap(region, 4096);
}

// ---- the library limit and the prune, on a synthetic name tree -------------
//
// The shared-memory side of this process is never scanned by anything else,
// so it holds the synthetic tree; the code is the same for both sides.

constexpr uint32_t kLongName = 5, kLive = 7, kMapped = 9;

class SyntheticSide : public ::testing::Test {
protected:
    void SetUp() override {
        if (!lib_sm_init_done) GTEST_SKIP() << "no shared-memory registry";
        memcpy(&saved_reg_, &grebe_sm_main_hdl, sizeof saved_reg_);
        saved_bits_ = grebe_sm_free_libtype_bitset;
        saved_loaded_ = lib_sm_all_libs_loaded;
        memset(grebe_sm_free_libtype_bitset.bytes, 0, sizeof grebe_sm_free_libtype_bitset.bytes);
        grebe_sm_libname_lookup_tree = g_tree_new(grebe_libname_compare_func);
    }
    void TearDown() override {
        if (!lib_sm_init_done) return;
        uint32_t slot = grebe_sm_main_hdl.libid_slot[0];
        if (slot != GREBE_NO_SLOT) grebe_int_free(grebe_sm_main_hdl.hdl_by_slot[slot], 0);
        my_gtree_destroy(grebe_sm_libname_lookup_tree);
        my_gtree_destroy(grebe_sm_addr_lookup_tree);
        grebe_sm_libname_lookup_tree = nullptr;
        grebe_sm_addr_lookup_tree = nullptr;
        memcpy(&grebe_sm_main_hdl, &saved_reg_, sizeof saved_reg_);
        grebe_sm_free_libtype_bitset = saved_bits_;
        lib_sm_all_libs_loaded = saved_loaded_;
        memswitch_flag = 0;
    }

    static std::string synthetic_name(uint32_t i) {
        if (i == kLongName) return "[r-xp]/a/library/whose/name/is/longer/than/a/type/name/holds.so";
        if (i == kMapped) return "[r-xp][vdso]";  // still mapped in this process
        char buf[64];
        snprintf(buf, sizeof buf, "[r-xp]/synthetic/lib%04u.so", i);
        return buf;
    }

    // Adds synthetic libraries to the name tree until it holds `n`.
    static void grow_tree(uint32_t n) {
        GTree *t = grebe_sm_libname_lookup_tree;
        for (uint32_t i = static_cast<uint32_t>(g_tree_nnodes(t)); i < n; ++i) {
            std::string name = synthetic_name(i);
            auto *rec = static_cast<grebe_info *>(grebe_int_alloc(GREBE_LIBID_GREBE, GR_MEM_GREBE_INFO, 16, 0));
            rec->name = static_cast<char *>(grebe_int_alloc(GREBE_LIBID_GREBE, GR_MEM_GREBE_LIB_NAME,
                                                            static_cast<uint32_t>(name.size() + 1), 0));
            memcpy(rec->name, name.c_str(), name.size() + 1);
            rec->start = 0x100000u * (i + 1);
            rec->end = rec->start + 0xFFFF;
            rec->type = grebe_allocate_type(1);
            ASSERT_EQ(rec->type, static_cast<int>(i));
            g_tree_insert(t, rec->name, rec);
        }
    }

    // Libraries of the real map that the name tree does not know.
    static uint32_t new_in_map() {
        memswitch_flag = 1;
        grebe_libmap_list list;
        memset(&list, 0, sizeof list);
        GTree *tmp = nullptr;
        grebe_scan_mmap_gen_libname_tree(&tmp, &list);
        my_gtree_destroy(tmp);
        memswitch_flag = 0;
        return list.count;
    }

    // Registers the side's "Non grebe users" handle with one entry per
    // synthetic library; `live` entries get a live block each.
    static grebe_hdl *make_handle(uint32_t n, bool all_live) {
        std::vector<std::string> names(n);
        std::vector<const char *> ptrs(n);
        for (uint32_t i = 0; i < n; ++i) {
            names[i] = synthetic_name(i);
            ptrs[i] = names[i].c_str();
        }
        auto *block = static_cast<grebe_hdl *>(grebe_int_alloc(GREBE_LIBID_GREBE, GR_MEM_GREBE_HDL, GREBE_HDL_SIZE(n), 0));
        memset(block, 0, GREBE_HDL_SIZE(n));
        grebe_hdl *h = grebe_sm_init_with_hdl("Non grebe users", 0, ptrs.data(), n, n, block);
        if (h != block) free(block);
        for (uint32_t i = 0; h && i < n; ++i)
            if (all_live || i == kLive) h->types[i].cur_allocs = 1;
        lib_sm_all_libs_loaded = 1;
        return h;
    }

    static grebe_hdl *handle() {
        uint32_t slot = grebe_sm_main_hdl.libid_slot[0];
        return slot == GREBE_NO_SLOT ? nullptr : grebe_sm_main_hdl.hdl_by_slot[slot];
    }

    static uint32_t taken_numbers() {
        uint32_t n = 0;
        for (unsigned char b : grebe_sm_free_libtype_bitset.bytes) n += static_cast<uint32_t>(__builtin_popcount(b));
        return n;
    }

    // Builds a tree that, with the real map's new libraries, reaches `sum`.
    static uint32_t build(uint32_t sum, bool all_live) {
        grow_tree(kMapped + 1);
        uint32_t fresh = new_in_map();
        grow_tree(sum - fresh);
        make_handle(sum - fresh, all_live);
        return fresh;
    }

    grebe_registry saved_reg_;
    grebe_bitset2048 saved_bits_;
    uint32_t saved_loaded_;
};

TEST_F(SyntheticSide, AtTheLimitNothingIsPruned) {
    uint32_t fresh = build(GREBE_MAX_KNOWN_LIBS, false);
    ASSERT_GT(fresh, 0u);
    uint32_t synthetic = GREBE_MAX_KNOWN_LIBS - fresh;
    grebe_setup_non_grebe_user_info(1);
    EXPECT_EQ(static_cast<uint32_t>(g_tree_nnodes(grebe_sm_libname_lookup_tree)), GREBE_MAX_KNOWN_LIBS);
    EXPECT_EQ(taken_numbers(), GREBE_MAX_KNOWN_LIBS);
    for (uint32_t i = 0; i < synthetic; ++i)
        ASSERT_NE(g_tree_lookup(grebe_sm_libname_lookup_tree, synthetic_name(i).c_str()), nullptr) << i;
    grebe_hdl *h = handle();
    ASSERT_NE(h, nullptr);
    // The handle grew to exactly the highest number taken.
    EXPECT_EQ(h->max_types, GREBE_MAX_KNOWN_LIBS);
    EXPECT_EQ(h->ntypes, GREBE_MAX_KNOWN_LIBS);
    EXPECT_EQ(h->types[kLive].cur_allocs, 1u);
    uint32_t here = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&allocate_here));
    int t = grebe_get_type_for_lib_ip(here, 1);
    EXPECT_GE(t, static_cast<int>(synthetic));
    EXPECT_EQ(lib_sm_all_libs_loaded, 1u);
}

TEST_F(SyntheticSide, PastTheLimitUnusedGoneLibrariesArePruned) {
    uint32_t fresh = build(GREBE_MAX_KNOWN_LIBS + 1, false);
    uint32_t synthetic = GREBE_MAX_KNOWN_LIBS + 1 - fresh;
    grebe_setup_non_grebe_user_info(1);

    // Kept: the live one and the still-mapped one.  A library whose name
    // is longer than a type entry holds is found by its whole name and
    // pruned like any other.
    GTree *names = grebe_sm_libname_lookup_tree;
    EXPECT_EQ(static_cast<uint32_t>(g_tree_nnodes(names)), 2 + fresh);
    EXPECT_EQ(taken_numbers(), 2 + fresh);
    for (uint32_t kept : {kLive, kMapped}) {
        auto *rec = static_cast<grebe_info *>(g_tree_lookup(names, synthetic_name(kept).c_str()));
        ASSERT_NE(rec, nullptr) << kept;
        EXPECT_EQ(rec->type, static_cast<int>(kept));
    }
    EXPECT_EQ(g_tree_lookup(names, synthetic_name(kLongName).c_str()), nullptr);
    // The new libraries took the freed numbers, lowest first.
    grebe_hdl *h = handle();
    ASSERT_NE(h, nullptr);
    std::vector<int> numbers;
    for (int n = 0; numbers.size() < fresh; ++n)
        if (n != static_cast<int>(kLive) && n != static_cast<int>(kMapped)) numbers.push_back(n);
    std::vector<grebe_info *> by_type(GREBE_MAX_TYPES);
    g_tree_foreach(
        names,
        [](gpointer, gpointer value, gpointer data) -> gboolean {
            auto *rec = static_cast<grebe_info *>(value);
            (*static_cast<std::vector<grebe_info *> *>(data))[rec->type] = rec;
            return FALSE;
        },
        &by_type);
    for (int n : numbers) {
        grebe_info *rec = by_type[n];
        ASSERT_NE(rec, nullptr) << n;
        EXPECT_EQ(strncmp(h->types[n].name, rec->name, GREBE_TYPE_NAME_LEN), 0) << n << " " << rec->name;
        EXPECT_EQ(h->types[n].bits & 0x3FFu, static_cast<uint32_t>(n));
        EXPECT_NE(strncmp(rec->name, "[r-xp]/synthetic/", 17), 0) << n;
    }
    // Every other pruned entry is all zero; ntypes follows the highest number.
    static const grebe_type_entry zero = {};
    for (uint32_t i = static_cast<uint32_t>(numbers.back()) + 1; i < synthetic; ++i)
        if (i != kLive && i != kMapped)
            EXPECT_EQ(memcmp(&h->types[i], &zero, sizeof zero), 0) << i;
    EXPECT_EQ(h->ntypes, static_cast<uint32_t>(grebe_last_allocated_type(1)));
    EXPECT_EQ(h->types[kLive].cur_allocs, 1u);
}

TEST_F(SyntheticSide, PastTheLimitWithNothingToPruneEndsTheProcess) {
    EXPECT_DEATH(
        {
            build(GREBE_MAX_KNOWN_LIBS + 1, true);
            grebe_setup_non_grebe_user_info(1);
        },
        "libgrebe: too many mapped libraries");
}

}  // namespace
