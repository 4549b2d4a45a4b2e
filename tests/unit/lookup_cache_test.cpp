// The caller-type lookup remembers its latest answer; every answer must
// still be the one the address tree's search gives, whatever the records'
// layout, the order of the questions, and the trees put in place since.
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <glib.h>

#include <grebe/attrib.h>
#include <grebe/heap.h>
#include <grebe/registry.h>
#include <grebe/shm.h>

namespace {

// The query of the address search: the address and the record found.
struct Query {
    uint32_t addr;
    grebe_info *found;
};

int searched_type(GTree *tree, uint32_t addr) {
    Query q{addr, nullptr};
    g_tree_search(tree, grebe_addr_search_func, &q);
    return q.found ? q.found->type : -1;
}

struct Range {
    uint32_t start, end;
    int32_t type;
};

// A tree of record copies made as the setup makes them (so that
// my_gtree_destroy can release them), inserted in the order given.
GTree *make_tree(const std::vector<Range> &ranges) {
    GTree *tree = g_tree_new(grebe_key_compare_func);
    char name[] = "[r-xp]/synthetic";
    for (const Range &r : ranges) {
        grebe_info tmpl{r.start, r.end, r.type, name};
        grebe_info *copy = grebe_grebe_info_dup(&tmpl);
        EXPECT_NE(copy, nullptr);
        if (copy) g_tree_insert(tree, copy, copy);
    }
    return tree;
}

// The shared-memory side's tree: this process never scans that side, so
// nothing but the test asks it for types.  The side gets a "Non grebe
// users" handle of kEntries entries for the test, since a number the
// handle does not hold is no type.
constexpr uint32_t kEntries = 16;

class LastHit : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = grebe_sm_addr_lookup_tree;
        if (!lib_sm_init_done) GTEST_SKIP() << "no shared-memory registry";
        memcpy(&saved_reg_, &grebe_sm_main_hdl, sizeof saved_reg_);
        ASSERT_EQ(grebe_sm_main_hdl.libid_slot[0], GREBE_NO_SLOT);
        block_ = static_cast<grebe_hdl *>(grebe_int_alloc(GREBE_LIBID_GREBE, GR_MEM_GREBE_HDL, GREBE_HDL_SIZE(kEntries), 0));
        ASSERT_NE(block_, nullptr);
        memset(block_, 0, GREBE_HDL_SIZE(kEntries));
        ASSERT_EQ(grebe_sm_init_with_hdl("Non grebe users", 0, nullptr, kEntries, kEntries, block_), block_);
    }
    void TearDown() override {
        install(nullptr);
        grebe_sm_addr_lookup_tree = saved_;
        if (!block_) return;
        memcpy(&grebe_sm_main_hdl, &saved_reg_, sizeof saved_reg_);
        grebe_int_free(block_, 0);
    }
    // Replaces the side's tree the way the setup does: the new one in
    // place, then the old one destroyed.
    void install(GTree *tree) {
        sm_lock_hdl(&grebe_lock);
        GTree *old = grebe_sm_addr_lookup_tree == saved_ ? nullptr : grebe_sm_addr_lookup_tree;
        grebe_sm_addr_lookup_tree = tree;
        my_gtree_destroy(old);
        sm_unlock_hdl(&grebe_lock);
    }
    GTree *saved_ = nullptr;
    grebe_registry saved_reg_;
    grebe_hdl *block_ = nullptr;
};

// Every address near every record end, asked twice in a row, forwards and
// backwards, so that each answer is also asked right after a neighbour's.
std::vector<uint32_t> probes(const std::vector<Range> &ranges) {
    std::vector<uint32_t> out;
    for (const Range &r : ranges)
        for (uint32_t a : {r.start - 1, r.start, r.start + 1, r.end - 1, r.end, r.end + 1,
                           r.start + (r.end - r.start) / 2})
            out.push_back(a);
    std::vector<uint32_t> all;
    for (uint32_t a : out) all.insert(all.end(), {a, a});
    for (auto it = out.rbegin(); it != out.rend(); ++it) all.insert(all.end(), {*it, *it});
    return all;
}

// The answers are written out for each tree: where records touch or
// overlap, the record the search meets first on its way down the balanced
// tree wins, so the answers follow the tree's shape and not the order of
// the records.  An address outside every answer range has no type (-1).
TEST_F(LastHit, AnswersAsTheTreeSearchDoes) {
    struct Case {
        const char *what;
        std::vector<Range> ranges;   // in insertion order
        std::vector<Range> answers;  // address ranges and the type each answers
    } cases[] = {
        {"disjoint",
         {{0x1000, 0x1fff, 3}, {0x3000, 0x3fff, 4}, {0x5000, 0x6fff, 5}},
         {{0x1000, 0x1fff, 3}, {0x3000, 0x3fff, 4}, {0x5000, 0x6fff, 5}}},
        // Mappings that follow each other share an address: the end of
        // one, which the search treats as inclusive, is the start of the
        // next.  Root 0x2000: its start belongs to it, and so does 0x3000.
        {"touching",
         {{0x1000, 0x2000, 3}, {0x2000, 0x3000, 4}, {0x3000, 0x4000, 5}, {0x4000, 0x4001, 6}},
         {{0x1000, 0x1fff, 3}, {0x2000, 0x3000, 4}, {0x3001, 0x4000, 5}, {0x4001, 0x4001, 6}}},
        // Root 0x3000, 0x2000 below 0x1000: 0x2000 is the first record's,
        // 0x4000 the root's.
        {"touching, other shape",
         {{0x3000, 0x4000, 5}, {0x1000, 0x2000, 3}, {0x4000, 0x5000, 6}, {0x2000, 0x3000, 4}},
         {{0x1000, 0x2000, 3}, {0x2001, 0x2fff, 4}, {0x3000, 0x4000, 5}, {0x4001, 0x5000, 6}}},
        // Root 0x2000 (type 4) with 0x1000 left and 0x2800, 0x7000 right:
        // the record at 0x7000 lies inside 0x2800's and is never reached.
        {"overlapping",
         {{0x1000, 0x8000, 3}, {0x2000, 0x3000, 4}, {0x2800, 0x9000, 5}, {0x7000, 0x7fff, 6}},
         {{0x1000, 0x1fff, 3}, {0x2000, 0x3000, 4}, {0x3001, 0x9000, 5}}},
        {"one-address records",
         {{0x1000, 0x1000, 3}, {0x1001, 0x1001, 4}, {0x1002, 0x2000, 5}},
         {{0x1000, 0x1000, 3}, {0x1001, 0x1001, 4}, {0x1002, 0x2000, 5}}},
        {"address space ends",
         {{0, 0xff, 3}, {0xffffff00u, 0xffffffffu, 4}},
         {{0, 0xff, 3}, {0xffffff00u, 0xffffffffu, 4}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        GTree *tree = make_tree(c.ranges);
        install(tree);
        for (uint32_t a : probes(c.ranges)) {
            int want = -1;
            for (const Range &r : c.answers)
                if (a >= r.start && a <= r.end) want = r.type;
            ASSERT_EQ(grebe_get_type_for_lib_ip(a, 1), want) << std::hex << a;
            // The tree itself answers so too: the cases describe it.
            ASSERT_EQ(searched_type(tree, a), want) << std::hex << a;
        }
    }
}

// A tree that replaces another (possibly at the same address, since the
// old one's memory is free again) answers with its own records.
TEST_F(LastHit, ForgetsReplacedTrees) {
    const uint32_t addr = 0x40001234;
    // Old tree destroyed first (its memory is then likely the new tree's)
    // or after the new one is in place.
    for (bool destroy_first : {true, false}) {
        for (int32_t type = 1; type <= 8; ++type) {
            if (destroy_first) install(nullptr);
            install(make_tree({{0x40000000, 0x4000ffff, type}}));
            EXPECT_EQ(grebe_get_type_for_lib_ip(addr, 1), type) << destroy_first;
            EXPECT_EQ(grebe_get_type_for_lib_ip(addr, 1), type) << destroy_first;
        }
    }
    install(make_tree({{0x50000000, 0x5000ffff, 9}}));
    EXPECT_EQ(grebe_get_type_for_lib_ip(addr, 1), -1);
    install(nullptr);
    EXPECT_EQ(grebe_get_type_for_lib_ip(addr, 1), -1);
}

// A library whose number lies beyond the handle's entries (the handle
// could not grow) has no type: its callers are accounted like unknown
// ones, and nothing of that answer is remembered.
TEST_F(LastHit, NumbersBeyondTheHandleAreNoType) {
    install(make_tree({{0x40000000, 0x4000ffff, 3}, {0x50000000, 0x5000ffff, kEntries}}));
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(grebe_get_type_for_lib_ip(0x40000010, 1), 3);
        EXPECT_EQ(grebe_get_type_for_lib_ip(0x50000010, 1), -1);
        EXPECT_EQ(grebe_get_type_for_lib_ip(0x50000020, 1), -1);
    }
}

}  // namespace
