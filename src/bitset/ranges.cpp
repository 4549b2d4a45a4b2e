// Range updates, ranks, the downward search and the iteration over runs of
// set or clear bits.
#include <grebe/bitset.h>

#include "bitset/words.h"
#include "common/api.h"

using namespace grebe::bitset;

namespace {

// Cuts the bits start to start + len - 1 down to the bits 0 to limit - 1;
// false when nothing is left.  Computed in 64 bits so that no sum of two
// caller values can overflow.
bool clip_range(int start, int len, int64_t limit, int64_t &first, int64_t &end) {
    if (len <= 0) return false;
    first = start < 0 ? 0 : start;
    end = (int64_t)start + len;
    if (end > limit) end = limit;
    return first < end;
}

// A temporary standard set from the process's heap, given back when the
// operation returns.  p is null when the allocation failed.
struct TempSet {
    grebe_bitset *p = grebe_bitset_new();
    TempSet() = default;
    TempSet(const TempSet &) = delete;
    TempSet &operator=(const TempSet &) = delete;
    ~TempSet() {
        if (p) grebe_bitset_delete(p);
    }
};

enum class RangeOp { kUnion, kIntersection, kSubtract, kRevert };

// Applies op to the bits start to start + len - 1 of a (with b as the
// second operand) and leaves every other bit of a as it was: the operation
// runs on a copy of a, and a keep-mask that is clear exactly on the range
// chooses per bit between the copy and a.  When a temporary set cannot be
// allocated, a is left unchanged.
void range_update(grebe_bitset *a, const grebe_bitset *b, int start, int len, RangeOp op) {
    int64_t first, end;
    if (!clip_range(start, len, kNumBits, first, end)) return;
    const int s = (int)first;
    const int n = (int)(end - first);

    TempSet keep, work;
    if (!keep.p || !work.p) return;
    grebe_bitset *k = keep.p;
    grebe_bitset *t = work.p;
    grebe_bitset_set_range_value(k, 0, s, 1);
    grebe_bitset_set_range_value(k, s, n, 0);
    grebe_bitset_set_range_value(k, s + n, kNumBits - s - n, 1);

    grebe_bitset_copy(t, a);
    switch (op) {
        case RangeOp::kUnion: grebe_bitset_union(t, b); break;
        case RangeOp::kIntersection: grebe_bitset_intersection(t, b); break;
        case RangeOp::kSubtract: grebe_bitset_subtract(t, b); break;
        case RangeOp::kRevert: grebe_bitset_revert(t); break;
    }
    for (int i = 0; i < kNumBytes; ++i)
        a->bytes[i] = (uint8_t)((t->bytes[i] & (uint8_t)~k->bytes[i]) | (a->bytes[i] & k->bytes[i]));
}

// The rank search shared by the set and the clear bits.
int nth(const grebe_bitset *a, int n, bool free) {
    if (n < 0) return -1;
    int bit = free ? grebe_bitset_first_free_bit(a) : grebe_bitset_first_bit(a);
    while (bit != -1 && n-- > 0)
        bit = free ? grebe_bitset_next_free_bit(a, bit) : grebe_bitset_next_bit(a, bit);
    return bit;
}

// The next run of set bits (of clear bits when free is set) after the run
// in the cursor, or the first run when the cursor holds the starting pair.
int next_run(const grebe_bitset *a, grebe_bitset_range *cur, bool free) {
    // A run ending at 62 or 63 leaves no room for another one after it (the
    // bit after a run is known to differ from the run).
    if (cur->last >= kNumBits - 2) return -1;
    int first;
    if (cur->first == 1 && cur->last == 0)
        first = free ? grebe_bitset_first_free_bit(a) : grebe_bitset_first_bit(a);
    else
        first = free ? grebe_bitset_next_free_bit(a, cur->last + 1)
                     : grebe_bitset_next_bit(a, cur->last + 1);
    cur->first = first;
    if (first < 0 || first >= kNumBits) return -1;
    const int after = free ? grebe_bitset_next_bit(a, first) : grebe_bitset_next_free_bit(a, first);
    cur->last = after == -1 ? kNumBits - 1 : after - 1;
    return 0;
}

}  // namespace

// Works on whatever storage the bit numbers address, whatever nbytes says:
// the caller keeps the range inside the set's storage.  A negative start
// is taken from bit 0 on, and the end is computed in 64 bits.
GREBE_API void grebe_bitset_set_range_value(grebe_bitset *a, int start, int len, int value) {
    int64_t first, end;
    if (!clip_range(start, len, INT64_MAX, first, end)) return;
    uint64_t pos = (uint64_t)first;
    uint64_t left = (uint64_t)(end - first);
    while (left > 0) {
        const uint32_t o = (uint32_t)(pos % 8);
        uint8_t mask = (uint8_t)(0xFFu >> o);
        if (o + left <= 7) {
            mask &= (uint8_t)~(0xFFu >> (o + left));
            left = 0;
        } else {
            left -= 8 - o;
        }
        if (value)
            a->bytes[pos / 8] |= mask;
        else
            a->bytes[pos / 8] &= (uint8_t)~mask;
        pos = pos - o + 8;
    }
}

GREBE_API void grebe_bitset_set_range(grebe_bitset *a, int start, int len) {
    grebe_bitset_set_range_value(a, start, len, 1);
}

GREBE_API void grebe_bitset_clear_range(grebe_bitset *a, int start, int len) {
    grebe_bitset_set_range_value(a, start, len, 0);
}

GREBE_API void grebe_bitset_union_range(grebe_bitset *a, const grebe_bitset *b, int start, int len) {
    range_update(a, b, start, len, RangeOp::kUnion);
}

GREBE_API void grebe_bitset_intersection_range(grebe_bitset *a, const grebe_bitset *b, int start,
                                               int len) {
    range_update(a, b, start, len, RangeOp::kIntersection);
}

GREBE_API void grebe_bitset_subtract_range(grebe_bitset *a, const grebe_bitset *b, int start,
                                           int len) {
    range_update(a, b, start, len, RangeOp::kSubtract);
}

GREBE_API void grebe_bitset_revert_range(grebe_bitset *a, int start, int len) {
    range_update(a, a, start, len, RangeOp::kRevert);
}

GREBE_API int grebe_bitset_nth_bit(const grebe_bitset *a, int n) { return nth(a, n, false); }

GREBE_API int grebe_bitset_nth_free_bit(const grebe_bitset *a, int n) { return nth(a, n, true); }

// The downward twin of the upward search: the highest set bit at or below
// start.  A start above 63 searches from 63; a negative one finds nothing.
GREBE_API int grebe_bitset_find_prev_bit(const grebe_bitset *a, int start) {
    if (start < 0) return -1;
    if (start >= kNumBits) start = kNumBits - 1;
    uint32_t mask = 0xFFFFFFFFu << (31 - start % 32);
    for (int w = start / 32; w >= 0; --w, mask = 0xFFFFFFFFu) {
        const uint32_t v = load_be32(a, w) & mask;
        if (v != 0) return 32 * w + 31 - __builtin_ctz(v);
    }
    return -1;
}

GREBE_API int grebe_bitset_next_range(const grebe_bitset *a, grebe_bitset_range *cursor) {
    return next_run(a, cursor, false);
}

GREBE_API int grebe_bitset_next_free_range(const grebe_bitset *a, grebe_bitset_range *cursor) {
    return next_run(a, cursor, true);
}

// The bit first itself is not examined: the search begins after it.
GREBE_API int grebe_bitset_is_range_free(const grebe_bitset *a, const grebe_bitset_range *range) {
    const int next = grebe_bitset_next_bit(a, range->first);
    return next == -1 || next > range->last;
}
