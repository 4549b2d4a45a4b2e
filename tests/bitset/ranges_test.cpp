// Range updates, ranks, the downward search and the run iteration: the
// numbering edge cases, the integer model, out-of-range arguments, and the
// temporary sets of the range updates on the tracking backend.
#include <limits.h>

#include <gtest/gtest.h>

#include <grebe/attrib.h>
#include <grebe/heap.h>
#include <grebe/registry.h>

#include "entry/backend.h"
#include "model.h"

using namespace bitset_test;

namespace {

// Copies the 8 storage bytes whatever nbytes says, so a failed comparison prints them one by one.
std::vector<uint8_t> bytes_of(const grebe_bitset &s) { return {s.bytes, s.bytes + 8}; }

// A set with guard bytes right behind its 8 storage bytes.
struct Guarded {
    grebe_bitset set;
    // Large enough to catch a stray write of up to 16 bytes behind the set.
    uint8_t guard[16];
    Guarded() {
        grebe_bitset_init(&set);
        memset(guard, 0xA5, sizeof guard);
    }
    bool guard_intact() const {
        for (uint8_t g : guard)
            if (g != 0xA5) return false;
        return true;
    }
};
// With padding between the two members, a write just past the set could land there and leave the
// guard bytes unchanged.
static_assert(offsetof(Guarded, guard) == sizeof(grebe_bitset), "guard follows the storage");

// Bit 0 is the top bit of byte 0. Start 6 with length 4 therefore names bits 6 to 9: the two
// lowest bits of byte 0 (0x03) and the two highest of byte 1 (0xC0). A length of zero or less
// changes nothing. In the last case the range ends at INT_MIN + INT_MAX - 1 = -2, wholly before
// the set, so the full set stays full.
TEST(BitsetRanges, SetRangeValueBytes) {
    struct Case {
        int start, len, value;
        bool from_full;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {6, 4, 1, false, {0x03, 0xC0, 0, 0, 0, 0, 0, 0}},
        {6, 2, 1, false, {0x03, 0, 0, 0, 0, 0, 0, 0}},
        {6, 0, 1, false, {0, 0, 0, 0, 0, 0, 0, 0}},
        {6, -3, 1, false, {0, 0, 0, 0, 0, 0, 0, 0}},
        {0, 1, 1, false, {0x80, 0, 0, 0, 0, 0, 0, 0}},
        {63, 1, 1, false, {0, 0, 0, 0, 0, 0, 0, 0x01}},
        {7, 10, 1, false, {0x01, 0xFF, 0x80, 0, 0, 0, 0, 0}},
        {8, 8, 1, false, {0, 0xFF, 0, 0, 0, 0, 0, 0}},
        {28, 8, 1, false, {0, 0, 0, 0x0F, 0xF0, 0, 0, 0}},
        {0, 64, 1, false, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {6, 4, 0, true, {0xFC, 0x3F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {1, 62, 0, true, {0x80, 0, 0, 0, 0, 0, 0, 0x01}},
        {56, 8, 0, true, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0}},
        // A negative start: only the part from bit 0 on.
        {-3, 5, 1, false, {0xC0, 0, 0, 0, 0, 0, 0, 0}},
        {INT_MIN, INT_MAX, 0, true, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const Case &c : cases) {
        Guarded g;
        // Clearing shows only on bits that are set, so the cases with value 0 start from a full
        // set.
        if (c.from_full) grebe_bitset_fill(&g.set);
        grebe_bitset_set_range_value(&g.set, c.start, c.len, c.value);
        EXPECT_EQ(bytes_of(g.set), c.bytes) << c.start << "+" << c.len << " value " << c.value;
        EXPECT_EQ(g.set.nbytes, 8u);
        EXPECT_TRUE(g.guard_intact()) << c.start << "+" << c.len;
    }
    Guarded g;
    grebe_bitset_set_range(&g.set, 6, 4);
    EXPECT_EQ(bytes_of(g.set), (std::vector<uint8_t>{0x03, 0xC0, 0, 0, 0, 0, 0, 0}));
    // Clearing bits 7 and 8 out of 6 to 9 leaves 6 and 9, one in each byte: 0x02 and 0x40.
    grebe_bitset_clear_range(&g.set, 7, 2);
    EXPECT_EQ(bytes_of(g.set), (std::vector<uint8_t>{0x02, 0x40, 0, 0, 0, 0, 0, 0}));
}

// The range setter works on whatever storage the bit numbers address,
// without reading nbytes: on a 2048-bit set it reaches all of its 256
// bytes, also when grebe_bitset_init has set nbytes to 8.
TEST(BitsetRanges, SetRangeValueOnLargeSet) {
    struct {
        grebe_bitset2048 set;
        uint8_t guard[8];
    } big;
    memset(big.guard, 0xA5, sizeof big.guard);
    // The larger set is handed over through the standard set's type, so the callee knows nothing
    // of its real size except what the bit numbers imply.
    auto *s = reinterpret_cast<grebe_bitset *>(&big.set);
    for (uint32_t nbytes : {256u, 8u, 0u}) {
        // Zeroed on each pass, so that bits left from the previous nbytes value cannot satisfy the
        // checks of this one.
        memset(big.set.bytes, 0, sizeof big.set.bytes);
        if (nbytes == 8u)
            grebe_bitset_init(s);
        else
            big.set.nbytes = nbytes;
        // Bits 2040 to 2047 are the last byte, 2040 / 8 = 255; the byte before it must stay 0 and
        // the guard behind it intact.
        grebe_bitset_set_range_value(s, 2040, 8, 1);
        EXPECT_EQ(big.set.bytes[255], 0xFF) << nbytes;
        EXPECT_EQ(big.set.bytes[254], 0) << nbytes;
        // Bits 62 to 65 cross the end of a standard set: two fall in byte 7 and two in byte 8.
        grebe_bitset_set_range_value(s, 62, 4, 1);
        EXPECT_EQ(big.set.bytes[7], 0x03) << nbytes;
        EXPECT_EQ(big.set.bytes[8], 0xC0) << nbytes;
        // Past bit 63: the bits the numbers name, in the following bytes.
        grebe_bitset_set_range_value(s, 100, 20, 1);
        // Bits 100 to 119 start in the middle of byte 12, which covers 96 to 103, and fill bytes
        // 13 and 14 completely.
        EXPECT_EQ(big.set.bytes[12], 0x0F) << nbytes;
        EXPECT_EQ(big.set.bytes[13], 0xFF) << nbytes;
        EXPECT_EQ(big.set.bytes[14], 0xFF) << nbytes;
        EXPECT_EQ(big.set.bytes[15], 0) << nbytes;
        grebe_bitset_set_range_value(s, 104, 8, 0);
        EXPECT_EQ(big.set.bytes[13], 0) << nbytes;
        // Reading a single bit does not stop at nbytes either: bit 2047 is found with nbytes at 8
        // and at 0.
        EXPECT_EQ(grebe_bitset_is_bit_set(s, 2047), 1) << nbytes;
        EXPECT_EQ(big.set.nbytes, nbytes == 8u ? 8u : nbytes) << "nbytes is not changed";
        for (uint8_t g : big.guard) EXPECT_EQ(g, 0xA5) << nbytes;
    }
}

TEST(BitsetRanges, RangeUpdatesEdges) {
    const grebe_bitset empty = set_of({}), full = full_set();
    Guarded g;
    // The updates below build on one another in the same set, so each expected value includes what
    // the earlier calls left behind.
    grebe_bitset_union_range(&g.set, &full, 8, 8);
    EXPECT_EQ(model_of(g.set), range_model(8, 8));
    grebe_bitset_union_range(&g.set, &full, 20, 0);
    EXPECT_EQ(model_of(g.set), range_model(8, 8));
    // Beyond the set and before it: only the bits inside count.
    grebe_bitset_union_range(&g.set, &full, 60, 10);
    EXPECT_EQ(model_of(g.set), range_model(8, 8) | range_model(60, 4));
    // The range covers -4 to 1, of which bits 0 and 1 lie in the set.
    grebe_bitset_union_range(&g.set, &full, -4, 6);
    EXPECT_EQ(model_of(g.set), range_model(0, 2) | range_model(8, 8) | range_model(60, 4));
    // Start plus length exceeds the int range here. Only bits 62 and 63 are flipped; both were set
    // by the union from 60, so 60 and 61 remain.
    grebe_bitset_revert_range(&g.set, 62, INT_MAX);
    EXPECT_EQ(model_of(g.set), range_model(0, 2) | range_model(8, 8) | range_model(60, 2));
    // The operands are picked to show a range that wraps or is clamped into the set: intersecting
    // with the empty set or subtracting the full one would clear bits there. Nothing may change.
    grebe_bitset_intersection_range(&g.set, &empty, 64, 1);
    grebe_bitset_subtract_range(&g.set, &full, INT_MAX, INT_MAX);
    EXPECT_EQ(model_of(g.set), range_model(0, 2) | range_model(8, 8) | range_model(60, 2));
    EXPECT_TRUE(g.guard_intact());
    EXPECT_EQ(g.set.nbytes, 8u);

    // The whole range is the whole-set operation.
    const uint64_t A = 0xF0F0123456789A0Full, B = 0x0FF00000FFFF0001ull;
    // A and B overlap in part, so a bit can be in both sets, in one or in neither.
    const grebe_bitset b = set_of_model(B);
    grebe_bitset x = set_of_model(A), y = set_of_model(A);
    grebe_bitset_union_range(&x, &b, 0, 64);
    grebe_bitset_union(&y, &b);
    EXPECT_EQ(model_of(x), model_of(y));
    x = y = set_of_model(A);
    grebe_bitset_revert_range(&x, 0, 64);
    grebe_bitset_revert(&y);
    EXPECT_EQ(model_of(x), model_of(y));
}

// Checks the six range updates against integer formulas in which R is the mask of the range.
// Outside R the bits of A have to survive, which is why the intersection is A & (B | ~R) and not A
// & B.
TEST(BitsetRanges, RangeUpdatesMatchIntegerModel) {
    Random rnd(0x6269747365740002ull);
    for (int iter = 0; iter < 3000; ++iter) {
        const uint64_t A = rnd.set(), B = rnd.set();
        // Start goes up to 64 and the length up to 64 - start, so the range never leaves the set.
        // A start of 64 leaves only length 0, the empty range at the very end.
        const int start = rnd.below(65);
        const int len = rnd.below(65 - start);
        const uint64_t R = range_model(start, len);
        const grebe_bitset b = set_of_model(B);
        // The set, clear and revert calls take no second set, so small lambdas bring them to the
        // signature of the other three and one loop can run them all.
        struct Op {
            const char *name;
            uint64_t want;
            void (*apply)(grebe_bitset *, const grebe_bitset *, int, int);
        } ops[] = {
            {"set", A | R, [](grebe_bitset *a, const grebe_bitset *, int s, int l) { grebe_bitset_set_range(a, s, l); }},
            {"clear", A & ~R, [](grebe_bitset *a, const grebe_bitset *, int s, int l) { grebe_bitset_clear_range(a, s, l); }},
            {"union", A | (B & R), grebe_bitset_union_range},
            {"intersection", A & (B | ~R), grebe_bitset_intersection_range},
            {"subtract", A & ~(B & R), grebe_bitset_subtract_range},
            {"revert", A ^ R, [](grebe_bitset *a, const grebe_bitset *, int s, int l) { grebe_bitset_revert_range(a, s, l); }},
        };
        for (const Op &op : ops) {
            // The updates work in place, so each operation needs its own fresh copy of A.
            grebe_bitset a = set_of_model(A);
            op.apply(&a, &b, start, len);
            EXPECT_EQ(model_of(a), op.want)
                << op.name << " " << start << "+" << len << " A=" << std::hex << A << " B=" << B;
        }
    }
}

// The range updates take their two temporary sets from the process's heap
// (tracked blocks here) and give both back.
TEST(BitsetRanges, RangeUpdatesGiveTheirTemporariesBack) {
    // The byte totals used below come from the tracking backend, so the test stops here if none is
    // chosen.
    ASSERT_NE(grebe_choose_backend(), 0u) << "tracking backend expected";
    // Registration runs the first setup, after which heap blocks are
    // accounted to their caller and show in the process totals.
    static const char *types[] = {"BITSET_T"};
    grebe_int_init("Bitset Tests", 1777, types, 1);  // null if already registered
    ASSERT_NE(lib_all_libs_loaded, 0u);

    // The totals see a set taken from the heap.
    const uint32_t before_new = grebe_get_total_num_bytes();
    // This probe gives the later checks their meaning: if the totals did not count such a set, an
    // unchanged total would prove nothing about the temporaries.
    grebe_bitset *probe = grebe_bitset_new();
    ASSERT_NE(probe, nullptr);
    EXPECT_EQ(grebe_get_total_num_bytes() - before_new, sizeof(grebe_bitset));
    grebe_bitset_delete(probe);
    EXPECT_EQ(grebe_get_total_num_bytes(), before_new);

    const grebe_bitset b = set_of_model(0x00FF00FF00FF00FFull);
    grebe_bitset a = set_of_model(0x123456789ABCDEF0ull);
    const uint32_t before = grebe_get_total_num_bytes();
    for (int i = 0; i < 500; ++i) {
        // Start runs through 0 to 63 and the length stays between 0 and 64 - start. For i = 10
        // that is start 10 and length 70 % 55 = 15.
        const int start = i % 64, len = (i * 7) % (65 - start);
        grebe_bitset_union_range(&a, &b, start, len);
        grebe_bitset_intersection_range(&a, &b, start, len);
        grebe_bitset_subtract_range(&a, &b, start, len);
        grebe_bitset_revert_range(&a, start, len);
        // Checked after each round of four updates, so a set that is not given back is reported
        // with the range that lost it.
        ASSERT_EQ(grebe_get_total_num_bytes(), before) << "after range " << start << "+" << len;
    }

    // Both temporaries come from the tracked heap and are live at once: with
    // the high-water mark brought up to the current total first, one range
    // update raises it by exactly two sets.
    void *lift = malloc(grebe_get_hwm_bytes() - grebe_get_total_num_bytes() + 1);
    // The block is one byte larger than the gap between total and mark. With a total of 1000 and a
    // mark of 1600 it takes 601 bytes, and both stand at 1601.
    ASSERT_NE(lift, nullptr);
    const uint32_t at_mark = grebe_get_total_num_bytes();
    // Unless mark and total are equal, part of the next rise would stay hidden below the old mark.
    ASSERT_EQ(grebe_get_hwm_bytes(), at_mark);
    grebe_bitset_union_range(&a, &b, 3, 40);
    // Had the first temporary been freed before the second was taken, the mark would have risen by
    // one set only.
    EXPECT_EQ(grebe_get_hwm_bytes() - at_mark, 2 * sizeof(grebe_bitset));
    EXPECT_EQ(grebe_get_total_num_bytes(), at_mark);
    free(lift);
    EXPECT_EQ(grebe_get_total_num_bytes(), before);
}

TEST(BitsetRanges, RanksAndDownwardSearch) {
    // Ranks count from 0, so the three bits have ranks 0 to 2, and a rank outside that gives -1.
    const grebe_bitset s = set_of({3, 10, 40});
    struct {
        int n, bit;
    } ranks[] = {{0, 3}, {1, 10}, {2, 40}, {3, -1}, {-1, -1}, {INT_MAX, -1}, {INT_MIN, -1}};
    for (const auto &r : ranks) EXPECT_EQ(grebe_bitset_nth_bit(&s, r.n), r.bit) << r.n;
    const grebe_bitset low = set_of({0, 1, 2});
    EXPECT_EQ(grebe_bitset_nth_free_bit(&low, 0), 3);
    // With bits 0 to 2 taken, 61 free bits remain. Rank 60 is the last of them, bit 63, and rank
    // 61 is one too many.
    EXPECT_EQ(grebe_bitset_nth_free_bit(&low, 60), 63);
    EXPECT_EQ(grebe_bitset_nth_free_bit(&low, 61), -1);
    const grebe_bitset full = full_set();
    EXPECT_EQ(grebe_bitset_nth_bit(&full, 63), 63);
    EXPECT_EQ(grebe_bitset_nth_free_bit(&full, 0), -1);

    // The search includes the start itself: from 40 it finds 40, from 39 it goes down to 3. The
    // cases with 31 and 32 cross the middle of the set in both directions.
    struct {
        grebe_bitset set;
        int start, prev;
    } prevs[] = {
        {set_of({3, 40}), 63, 40}, {set_of({3, 40}), 39, 3}, {set_of({3, 40}), 2, -1},
        {set_of({3, 40}), 40, 40}, {set_of({3, 40}), 3, 3},  {set_of({63}), 63, 63},
        {set_of({0}), 0, 0},       {set_of({0}), 63, 0},     {set_of({31}), 32, 31},
        {set_of({32}), 31, -1},    {set_of({32}), 32, 32},   {set_of({}), 63, -1},
        // A start above 63 searches from 63; a negative one finds nothing.
        {set_of({3, 40}), 64, 40}, {set_of({63}), 1000, 63}, {set_of({0}), -1, -1},
        {set_of({0}), INT_MIN, -1},
    };
    for (const auto &p : prevs)
        EXPECT_EQ(grebe_bitset_find_prev_bit(&p.set, p.start), p.prev)
            << std::hex << model_of(p.set) << std::dec << " from " << p.start;
}

TEST(BitsetRanges, RanksAndSearchesMatchIntegerModel) {
    Random rnd(0x6269747365740003ull);
    for (int iter = 0; iter < 1000; ++iter) {
        const uint64_t A = rnd.set();
        const grebe_bitset a = set_of_model(A);
        std::vector<int> set_bits, free_bits;
        // Sorts the 64 bit numbers into two ascending lists, so the entry at index n is the
        // expected bit of rank n.
        for (int i = 0; i < 64; ++i) (has(A, i) ? set_bits : free_bits).push_back(i);
        // Rank 64 is past the end of both lists, even when the set is full or empty.
        for (int n = 0; n <= 64; ++n) {
            EXPECT_EQ(grebe_bitset_nth_bit(&a, n), n < (int)set_bits.size() ? set_bits[n] : -1);
            EXPECT_EQ(grebe_bitset_nth_free_bit(&a, n), n < (int)free_bits.size() ? free_bits[n] : -1);
        }
        for (int start = 0; start < 64; ++start) {
            // The plain walk down from start gives the reference answer, -1 if it passes bit 0
            // without a hit.
            int want = -1;
            for (int i = start; i >= 0; --i)
                if (has(A, i)) {
                    want = i;
                    break;
                }
            ASSERT_EQ(grebe_bitset_find_prev_bit(&a, start), want) << std::hex << A << " " << start;
        }
    }
}

// Collects the runs of set or of free bits by calling the iterator until it returns something
// other than 0. The cursor is both result and position: it holds the first and last bit of the run
// just found, and the next call continues from it, so it must not be reset in between.
std::vector<std::pair<int, int>> all_runs(const grebe_bitset &s, bool free,
                                          grebe_bitset_range *end_cursor = nullptr) {
    grebe_bitset_range cur = GREBE_BITSET_RANGE_START;
    std::vector<std::pair<int, int>> runs;
    while ((free ? grebe_bitset_next_free_range(&s, &cur) : grebe_bitset_next_range(&s, &cur)) == 0) {
        runs.emplace_back(cur.first, cur.last);
        // A 64-bit set has at most 32 runs, so more than 64 means the cursor is not moving on; the
        // break turns an endless loop into a failed comparison.
        if (runs.size() > 64) break;
    }
    // Hands out the cursor as the final, unsuccessful call left it.
    if (end_cursor) *end_cursor = cur;
    return runs;
}

// Besides the runs, the table fixes the cursor after the last call. If the last run ended at 62 or
// 63 the cursor stays as it was; a run ending at 62 implies that bit 63 is of the other kind, so
// nothing can follow. After an earlier end, first becomes -1 and last is kept, as in {-1, 61} for
// the set holding only bit 61.
TEST(BitsetRanges, RunIteration) {
    using Runs = std::vector<std::pair<int, int>>;
    struct Case {
        const char *name;
        grebe_bitset set;
        bool free;
        Runs runs;
        grebe_bitset_range end;
    } cases[] = {
        {"set runs", set_of({0, 1, 2, 5, 62, 63}), false, {{0, 2}, {5, 5}, {62, 63}}, {62, 63}},
        {"free runs", set_of({0, 1, 2, 5, 62, 63}), true, {{3, 4}, {6, 61}}, {-1, 61}},
        {"empty, free", set_of({}), true, {{0, 63}}, {0, 63}},
        {"empty, set", set_of({}), false, {}, {-1, 0}},
        {"full, free", full_set(), true, {}, {-1, 0}},
        {"full, set", full_set(), false, {{0, 63}}, {0, 63}},
        {"only 63", set_of({63}), false, {{63, 63}}, {63, 63}},
        {"only 61", set_of({61}), false, {{61, 61}}, {-1, 61}},
        {"only 62", set_of({62}), false, {{62, 62}}, {62, 62}},
        {"word edge", set_of({31, 32}), false, {{31, 32}}, {-1, 32}},
    };
    for (const Case &c : cases) {
        grebe_bitset_range end;
        EXPECT_EQ(all_runs(c.set, c.free, &end), c.runs) << c.name;
        EXPECT_EQ(end.first, c.end.first) << c.name;
        EXPECT_EQ(end.last, c.end.last) << c.name;
    }

    // Free runs of a set are the set runs of its complement, so one model function serves both
    // directions.
    Random rnd(0x6269747365740004ull);
    for (int iter = 0; iter < 1000; ++iter) {
        const uint64_t A = rnd.set();
        EXPECT_EQ(all_runs(set_of_model(A), false), runs_of(A)) << std::hex << A;
        EXPECT_EQ(all_runs(set_of_model(A), true), runs_of(~A)) << std::hex << A;
    }
}

// The bits examined are first + 1 to last. For {5, 9} that is 6 to 9, so bit 9 counts and bit 10
// does not. {63, 63} examines nothing and is free even in a full set, and a first of -1 is what
// brings bit 0 into the check.
TEST(BitsetRanges, IsRangeFree) {
    struct Case {
        grebe_bitset set;
        grebe_bitset_range range;
        int free;
    } cases[] = {
        {set_of({5}), {5, 9}, 1},  // the bit first itself is not examined
        {set_of({9}), {5, 9}, 0},  {set_of({6}), {5, 9}, 0},   {set_of({10}), {5, 9}, 1},
        {set_of({4}), {5, 9}, 1},  {set_of({}), {0, 63}, 1},   {full_set(), {63, 63}, 1},
        {full_set(), {62, 63}, 0}, {set_of({0}), {-1, 0}, 0}, {set_of({32}), {31, 32}, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(grebe_bitset_is_range_free(&c.set, &c.range), c.free)
            << std::hex << model_of(c.set) << std::dec << " (" << c.range.first << ", "
            << c.range.last << ")";
}

}  // namespace
