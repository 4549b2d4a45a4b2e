// The bitset's representation and basic operations: init, fill, clear,
// copy, the single-bit operations and the upward searches.
#include <grebe/bitset.h>

#include <stdlib.h>
#include <string.h>

#include "bitset/words.h"
#include "common/api.h"

using namespace grebe::bitset;

namespace {

// Lowest bit at or after start among bits 0 to 63 of the word view, with
// every word complemented when free is set; -1 when there is none.  A
// negative start searches from bit 0.
int find(const grebe_bitset *set, int start, bool free) {
    if (start < 0) start = 0;
    int w = start / 32;
    if (w >= kNumWords) return -1;
    uint32_t mask = 0xFFFFFFFFu >> (start % 32);
    for (; w < kNumWords; ++w, mask = 0xFFFFFFFFu) {
        uint32_t v = load_be32(set, w);
        if (free) v = ~v;
        v &= mask;
        if (v != 0) return 32 * w + __builtin_clz(v);
    }
    return -1;
}

}  // namespace

GREBE_API uint32_t grebe_bitset_numbits(void) { return kNumBits; }

GREBE_API grebe_bitset *grebe_bitset_init(grebe_bitset *set) {
    set->nbytes = kNumBytes;
    memset(set->bytes, 0, kNumBytes);
    return set;
}

GREBE_API grebe_bitset *grebe_bitset_new(void) {
    grebe_bitset *set = static_cast<grebe_bitset *>(malloc(sizeof(grebe_bitset)));
    return set ? grebe_bitset_init(set) : nullptr;
}

GREBE_API void grebe_bitset_delete(grebe_bitset *set) { free(set); }

GREBE_API void grebe_bitset_fill(grebe_bitset *set) { memset(set->bytes, 0xFF, kNumBytes); }

GREBE_API void grebe_bitset_clear(grebe_bitset *set) { memset(set->bytes, 0, kNumBytes); }

GREBE_API void grebe_bitset_copy(grebe_bitset *dst, const grebe_bitset *src) {
    memmove(dst->bytes, src->bytes, kNumBytes);
}

// The single-bit operations reach any bit of the storage (the 2048-bit
// sets use them); a negative bit number is ignored.
GREBE_API void grebe_bitset_set_bit(grebe_bitset *set, int bit) {
    if (bit >= 0) set->bytes[bit / 8] |= bit_mask(bit);
}

GREBE_API void grebe_bitset_clear_bit(grebe_bitset *set, int bit) {
    if (bit >= 0) set->bytes[bit / 8] &= (uint8_t)~bit_mask(bit);
}

GREBE_API int grebe_bitset_is_bit_set(const grebe_bitset *set, int bit) {
    return bit >= 0 && (set->bytes[bit / 8] & bit_mask(bit)) != 0;
}

GREBE_API int grebe_bitset_find_bit(const grebe_bitset *set, int start) {
    return find(set, start, false);
}

GREBE_API int grebe_bitset_first_bit(const grebe_bitset *set) { return find(set, 0, false); }

// A bit of 63 or more has no successor (and bit + 1 must not overflow).
GREBE_API int grebe_bitset_next_bit(const grebe_bitset *set, int bit) {
    return bit >= kNumBits - 1 ? -1 : find(set, bit + 1, false);
}

GREBE_API int grebe_bitset_find_free_bit(const grebe_bitset *set, int start) {
    return find(set, start, true);
}

GREBE_API int grebe_bitset_first_free_bit(const grebe_bitset *set) { return find(set, 0, true); }

GREBE_API int grebe_bitset_next_free_bit(const grebe_bitset *set, int bit) {
    return bit >= kNumBits - 1 ? -1 : find(set, bit + 1, true);
}
