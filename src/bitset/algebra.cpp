// Whole-set algebra, comparisons, masked updates and the bit count.  All of
// them work byte by byte on bits 0 to 63 and leave nbytes alone.
#include <grebe/bitset.h>

#include "bitset/words.h"
#include "common/api.h"

using namespace grebe::bitset;

GREBE_API void grebe_bitset_union(grebe_bitset *a, const grebe_bitset *b) {
    for (int k = 0; k < kNumBytes; ++k) a->bytes[k] |= b->bytes[k];
}

GREBE_API void grebe_bitset_intersection(grebe_bitset *a, const grebe_bitset *b) {
    for (int k = 0; k < kNumBytes; ++k) a->bytes[k] &= b->bytes[k];
}

GREBE_API void grebe_bitset_subtract(grebe_bitset *a, const grebe_bitset *b) {
    // The complement is computed as an int, so the cast brings it back to eight bits. For example,
    // 0xF0 minus 0x30 is 0xF0 & 0xCF, which leaves 0xC0.
    for (int k = 0; k < kNumBytes; ++k) a->bytes[k] &= (uint8_t)~b->bytes[k];
}

GREBE_API void grebe_bitset_revert(grebe_bitset *a) {
    for (int k = 0; k < kNumBytes; ++k) a->bytes[k] = (uint8_t)~a->bytes[k];
}

// a may be b or c: each byte is read before it is written.
GREBE_API void grebe_bitset_xor(grebe_bitset *a, const grebe_bitset *b, const grebe_bitset *c) {
    for (int k = 0; k < kNumBytes; ++k) a->bytes[k] = b->bytes[k] ^ c->bytes[k];
}

// nbytes takes no part in the comparison, so sets that differ only there are equal.
GREBE_API int grebe_bitset_equal(const grebe_bitset *a, const grebe_bitset *b) {
    for (int k = 0; k < kNumBytes; ++k)
        if (a->bytes[k] != b->bytes[k]) return 0;
    return 1;
}

// An empty set intersects nothing, not even itself.
GREBE_API int grebe_bitset_intersects(const grebe_bitset *a, const grebe_bitset *b) {
    for (int k = 0; k < kNumBytes; ++k)
        if (a->bytes[k] & b->bytes[k]) return 1;
    return 0;
}

// Looks for a bit of a that b lacks. Equal sets pass, and so does an empty a. With a 0x50 and b
// 0x70, 0x50 & 0x8F is 0; swapped, 0x70 & 0xAF leaves 0x20 and the answer is 0.
GREBE_API int grebe_bitset_subset(const grebe_bitset *a, const grebe_bitset *b) {
    for (int k = 0; k < kNumBytes; ++k)
        if (a->bytes[k] & (uint8_t)~b->bytes[k]) return 0;
    return 1;
}

GREBE_API int grebe_bitset_bitcount(const grebe_bitset *a) {
    int n = 0;
    for (int k = 0; k < kNumBytes; ++k) {
        const uint8_t v = a->bytes[k];
        // Only a shortcut: a zero byte would add nothing in the loop below.
        if (v == 0) continue;
        for (int i = 0; i < 8; ++i) n += (v >> i) & 1;
    }
    return n;
}

// Masked updates: where m is set the byte takes the result of the
// operation, elsewhere it keeps its value.
namespace {

// With old 0xCC, updated 0xAA and m 0xF0, the result is 0xA0 | 0x0C, or 0xAC.
inline uint8_t merge(uint8_t old, uint8_t updated, uint8_t m) {
    return (uint8_t)((updated & m) | (old & (uint8_t)~m));
}

}  // namespace

GREBE_API void grebe_bitset_maskcopy(grebe_bitset *a, const grebe_bitset *b, const grebe_bitset *m) {
    for (int k = 0; k < kNumBytes; ++k) a->bytes[k] = merge(a->bytes[k], b->bytes[k], m->bytes[k]);
}

GREBE_API void grebe_bitset_maskunion(grebe_bitset *a, const grebe_bitset *b, const grebe_bitset *m) {
    for (int k = 0; k < kNumBytes; ++k)
        a->bytes[k] = merge(a->bytes[k], a->bytes[k] | b->bytes[k], m->bytes[k]);
}

// Bits outside m survive even where b is clear: 0xFF with b 0x00 and m 0x0F becomes 0xF0.
GREBE_API void grebe_bitset_maskintersect(grebe_bitset *a, const grebe_bitset *b,
                                          const grebe_bitset *m) {
    for (int k = 0; k < kNumBytes; ++k)
        a->bytes[k] = merge(a->bytes[k], a->bytes[k] & b->bytes[k], m->bytes[k]);
}

GREBE_API void grebe_bitset_masksubtract(grebe_bitset *a, const grebe_bitset *b,
                                         const grebe_bitset *m) {
    for (int k = 0; k < kNumBytes; ++k)
        a->bytes[k] = merge(a->bytes[k], a->bytes[k] & (uint8_t)~b->bytes[k], m->bytes[k]);
}

GREBE_API void grebe_bitset_maskrevert(grebe_bitset *a, const grebe_bitset *m) {
    // XOR flips just the bits set in m, so no merge is needed: 0xCC with m 0xF0 becomes 0x3C. A
    // second call with the same mask restores a.
    for (int k = 0; k < kNumBytes; ++k) a->bytes[k] ^= m->bytes[k];
}

GREBE_API int grebe_bitset_maskequal(const grebe_bitset *a, const grebe_bitset *b,
                                     const grebe_bitset *m) {
    // XOR leaves the differing bits and m drops those that don't count: 0xAC and 0xA3 match under
    // 0xF0. An empty mask makes any two sets equal.
    for (int k = 0; k < kNumBytes; ++k)
        if ((a->bytes[k] ^ b->bytes[k]) & m->bytes[k]) return 0;
    return 1;
}
