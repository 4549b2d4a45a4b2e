// Whole-set algebra, comparisons, masked updates and the bit count, checked
// against the 64-bit integer model.
#include <gtest/gtest.h>

#include "model.h"

using namespace bitset_test;

namespace {

// Each operation on random triples of sets against the model; nbytes of
// the changed set is set to an odd value to show that it is left alone.
TEST(BitsetAlgebra, MatchesIntegerModel) {
    Random rnd(0x6269747365740001ull);
    for (int iter = 0; iter < 3000; ++iter) {
        const uint64_t A = rnd.set(), B = rnd.set(), M = rnd.set();
        const grebe_bitset b = set_of_model(B), m = set_of_model(M);
        auto run = [&](void (*op)(grebe_bitset *, const grebe_bitset *), uint64_t want,
                       const char *name) {
            grebe_bitset a = set_of_model(A);
            a.nbytes = 77;
            op(&a, &b);
            EXPECT_EQ(model_of(a), want) << name << " A=" << std::hex << A << " B=" << B;
            EXPECT_EQ(a.nbytes, 77u) << name;
        };
        auto run_masked = [&](void (*op)(grebe_bitset *, const grebe_bitset *, const grebe_bitset *),
                              uint64_t want, const char *name) {
            grebe_bitset a = set_of_model(A);
            a.nbytes = 77;
            op(&a, &b, &m);
            EXPECT_EQ(model_of(a), want)
                << name << " A=" << std::hex << A << " B=" << B << " M=" << M;
            EXPECT_EQ(a.nbytes, 77u) << name;
        };
        run(grebe_bitset_union, A | B, "union");
        run(grebe_bitset_intersection, A & B, "intersection");
        run(grebe_bitset_subtract, A & ~B, "subtract");
        run_masked(grebe_bitset_maskcopy, (A & ~M) | (B & M), "maskcopy");
        run_masked(grebe_bitset_maskunion, A | (B & M), "maskunion");
        run_masked(grebe_bitset_maskintersect, A & (B | ~M), "maskintersect");
        run_masked(grebe_bitset_masksubtract, A & ~(B & M), "masksubtract");

        grebe_bitset a = set_of_model(A);
        grebe_bitset_revert(&a);
        EXPECT_EQ(model_of(a), ~A);
        a = set_of_model(A);
        grebe_bitset_maskrevert(&a, &m);
        EXPECT_EQ(model_of(a), A ^ M);
        grebe_bitset x = set_of_model(~0ull);
        grebe_bitset_xor(&x, &b, &m);
        EXPECT_EQ(model_of(x), B ^ M);

        a = set_of_model(A);
        EXPECT_EQ(grebe_bitset_equal(&a, &b), A == B ? 1 : 0);
        EXPECT_EQ(grebe_bitset_intersects(&a, &b), (A & B) ? 1 : 0);
        EXPECT_EQ(grebe_bitset_subset(&a, &b), (A & ~B) == 0 ? 1 : 0);
        EXPECT_EQ(grebe_bitset_maskequal(&a, &b, &m), ((A ^ B) & M) == 0 ? 1 : 0);
        EXPECT_EQ(grebe_bitset_bitcount(&a), __builtin_popcountll(A));
    }
}

// The comparisons at their edges; a and b differ only in bit 63 or bit 0,
// the last and first bit that a byte-by-byte loop looks at.
TEST(BitsetAlgebra, ComparisonEdges) {
    const grebe_bitset empty = set_of({}), full = full_set();
    grebe_bitset no63 = full_set(), no0 = full_set();
    grebe_bitset_clear_bit(&no63, 63);
    grebe_bitset_clear_bit(&no0, 0);
    const grebe_bitset only63 = set_of({63}), only0 = set_of({0});

    struct Case {
        const char *name;
        const grebe_bitset *a, *b;
        int equal, intersects, subset;
    } cases[] = {
        {"empty in empty", &empty, &empty, 1, 0, 1},
        {"empty in full", &empty, &full, 0, 0, 1},
        {"full in full", &full, &full, 1, 1, 1},
        {"full in full less 63", &full, &no63, 0, 1, 0},
        {"full in full less 0", &full, &no0, 0, 1, 0},
        {"63 in full less 63", &only63, &no63, 0, 0, 0},
        {"0 in full less 63", &only0, &no63, 0, 1, 1},
        {"63 in 0", &only63, &only0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(grebe_bitset_equal(c.a, c.b), c.equal) << c.name;
        EXPECT_EQ(grebe_bitset_intersects(c.a, c.b), c.intersects) << c.name;
        EXPECT_EQ(grebe_bitset_subset(c.a, c.b), c.subset) << c.name;
    }
    EXPECT_EQ(grebe_bitset_bitcount(&full), 64);
    EXPECT_EQ(grebe_bitset_bitcount(&empty), 0);
    EXPECT_EQ(grebe_bitset_bitcount(&no63), 63);

    // Sets compare their 64 bits only, not nbytes.
    grebe_bitset other = full_set();
    other.nbytes = 256;
    EXPECT_EQ(grebe_bitset_equal(&full, &other), 1);

    // A mask that leaves out the one differing bit makes them equal.
    const grebe_bitset mask = no63;
    EXPECT_EQ(grebe_bitset_maskequal(&full, &no63, &mask), 1);
    EXPECT_EQ(grebe_bitset_maskequal(&full, &no63, &full), 0);
    EXPECT_EQ(grebe_bitset_maskequal(&full, &empty, &empty), 1);
}

// The changed set may also be an operand.
TEST(BitsetAlgebra, XorAndSelfOperands) {
    const uint64_t A = 0x8000F00D0000BEEFull, C = 0x0123456789ABCDEFull;
    grebe_bitset a = set_of_model(A);
    const grebe_bitset c = set_of_model(C);
    grebe_bitset_xor(&a, &a, &c);
    EXPECT_EQ(model_of(a), A ^ C);
    a = set_of_model(A);
    grebe_bitset_xor(&a, &c, &a);
    EXPECT_EQ(model_of(a), A ^ C);
    a = set_of_model(A);
    grebe_bitset_xor(&a, &a, &a);
    EXPECT_EQ(model_of(a), 0u);

    a = set_of_model(A);
    grebe_bitset_subtract(&a, &a);
    EXPECT_EQ(model_of(a), 0u);
    a = set_of_model(A);
    grebe_bitset_maskunion(&a, &a, &a);
    EXPECT_EQ(model_of(a), A);
    a = set_of_model(A);
    grebe_bitset_maskrevert(&a, &a);
    EXPECT_EQ(model_of(a), 0u);
}

}  // namespace
