// Text forms of a set (decimal list, hexadecimal list, byte dump), the
// bit-reversed byte array, and the packed form, which libbitkit provides.
#include <grebe/bitset.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <bitkit.h>

#include "bitset/words.h"
#include "common/api.h"

using namespace grebe::bitset;

namespace {

// Resume position of grebe_bitset_snprintf while no item of the text has
// been written yet: the next call starts from the first set bit.  (0 would
// make it start after bit 0 and lose a run that begins there.)
constexpr int32_t kNothingWritten = -1;

// Calls item(first, last) for each maximal run of set bits, in ascending
// order, starting with the run that begins at bit b (a set bit).  Stops
// early, returning false, when item returns false.
template <typename Item>
bool walk_runs(const grebe_bitset *set, int b, Item item) {
    while (b != -1) {
        const int r = b;
        int nb = grebe_bitset_next_bit(set, b);
        while (nb == b + 1) {
            b = nb;
            nb = grebe_bitset_next_bit(set, b);
        }
        if (!item(r, b)) return false;
        b = nb;
    }
    return true;
}

int clamp_len(int len) { return len < 0 ? 0 : (len < kNumBytes ? len : kNumBytes); }

}  // namespace

GREBE_API int grebe_bitset_sprintf(char *buf, const grebe_bitset *set) {
    buf[0] = 0;
    int pos = 0;
    walk_runs(set, grebe_bitset_first_bit(set), [&](int r, int b) {
        const char *sep = pos ? "," : "";
        pos += r == b ? sprintf(buf + pos, "%s%d", sep, r) : sprintf(buf + pos, "%s%d-%d", sep, r, b);
        return true;
    });
    return pos;
}

GREBE_API int grebe_bitset_snprintf(char *buf, int size, const grebe_bitset *set, uint8_t first,
                                    uint8_t *done) {
    int b;
    if (first) {
        b = grebe_bitset_first_bit(set);
        printf_curr_idx = kNothingWritten;
    } else {
        b = grebe_bitset_next_bit(set, printf_curr_idx);
    }
    *done = 0;
    // A size below 1 leaves no room even for the terminator: nothing is
    // written into the buffer then.
    if (size > 0) buf[0] = 0;
    if (b == -1) {
        *done = 1;
        printf_curr_idx = 0;
        return 0;
    }
    int pos = 0;
    const bool complete = walk_runs(set, b, [&](int r, int e) {
        const int room = size - pos;
        if (room <= 0) return false;
        const char *sep = pos ? "," : "";
        const int n = r == e ? snprintf(buf + pos, (size_t)room, "%s%d", sep, r)
                             : snprintf(buf + pos, (size_t)room, "%s%d-%d", sep, r, e);
        if (n < 0 || n >= room) {
            buf[pos] = 0;  // items are never split between calls
            return false;
        }
        pos += n;
        printf_curr_idx = e;
        return true;
    });
    if (complete) {
        *done = 1;
        printf_curr_idx = 0;
    }
    return pos;
}

GREBE_API void grebe_bitset_printf(const grebe_bitset *set) {
    char *buf = static_cast<char *>(malloc(256));
    if (!buf) return;
    grebe_bitset_sprintf(buf, set);
    printf("%s", buf);
    free(buf);
}

GREBE_API void grebe_bitset_hex_printf(const grebe_bitset *set) {
    bool first_item = true;
    walk_runs(set, grebe_bitset_first_bit(set), [&](int r, int b) {
        if (!first_item) putchar(',');
        first_item = false;
        if (r == b)
            printf("%#x", (unsigned)r);
        else
            printf("%#x-%#x", (unsigned)r, (unsigned)b);
        return true;
    });
}

GREBE_API void grebe_bitset_printf_hex(const grebe_bitset *set) {
    for (int i = 0; i < kNumBytes; ++i) {
        const unsigned v = set->bytes[i];
        if (v <= 15)
            printf("0%x", v);
        else
            printf("%x", v);
    }
}

// A negative len is taken as 0: nothing is written.
GREBE_API void grebe_bitset_to_bitarray(const grebe_bitset *set, void *array, int len) {
    if (len <= 0) return;
    uint8_t *out = static_cast<uint8_t *>(array);
    memset(out, 0, (size_t)len);
    const int n = clamp_len(len);
    for (int i = 0; i < n; ++i) out[i] = (uint8_t)swapbits(set->bytes[i]);
}

// A negative len is taken as 0: the set is only cleared.
GREBE_API void grebe_bitset_from_bitarray(grebe_bitset *set, const void *array, int len) {
    grebe_bitset_clear(set);
    const uint8_t *in = static_cast<const uint8_t *>(array);
    const int n = clamp_len(len);
    for (int i = 0; i < n; ++i) set->bytes[i] = (uint8_t)swapbits(in[i]);
}

// The packed form belongs to libbitkit: the three values pass through as
// they are (on this 32-bit target a pointer fits one of them).
static_assert(sizeof(uintptr_t) == sizeof(uint32_t), "pointers are 32-bit");

GREBE_API uint32_t grebe_bitset_compress(uint32_t arg1, uint32_t arg2, uint32_t arg3) {
    return (uint32_t)bitset_compress(reinterpret_cast<uint8_t *>(arg1),
                                     reinterpret_cast<const uint8_t *>(arg2), (int32_t)arg3);
}

GREBE_API uint32_t grebe_bitset_uncompress(uint32_t arg1, uint32_t arg2, uint32_t arg3) {
    return (uint32_t)bitset_uncompress(reinterpret_cast<uint8_t *>(arg1),
                                       reinterpret_cast<const uint8_t *>(arg2), (int32_t)arg3);
}
