// Block format of the tracked heap: a 12-byte header in front of the user
// bytes, a 4-byte trailer behind them, alignment slack in front when asked.
#pragma once

#include <stdint.h>
#include <string.h>

#include <grebe/types.h>

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_realloc(void *ptr, size_t size);
void __libc_free(void *ptr);
}

namespace grebe {

constexpr uint32_t kHdrSize = sizeof(grebe_blk_hdr);
constexpr uint32_t kOverhead = GREBE_BLK_OVERHEAD;
constexpr uint16_t kEarlySlotType = 0xFFFF;

inline grebe_blk_hdr *header_of(void *user) {
    return reinterpret_cast<grebe_blk_hdr *>(static_cast<char *>(user) - kHdrSize);
}
inline char *user_of(grebe_blk_hdr *hdr) { return reinterpret_cast<char *>(hdr) + kHdrSize; }

inline uint32_t hdr_slot(const grebe_blk_hdr *h) { return h->slot_type & 63u; }
inline uint32_t hdr_type(const grebe_blk_hdr *h) { return h->slot_type >> 6; }
inline bool is_early(const grebe_blk_hdr *h) { return h->magic == GREBE_BLK_EARLY; }

// Raw allocation size for `size` user bytes at alignment `align` (0 or a
// power of two).  Alignments up to a page keep the slack of two alignments,
// rounded down to a multiple of the alignment.  Larger ones get exactly the
// room the worst placement needs (the user pointer lies at most `align`
// bytes past raw + 12), so that an alignment libc could serve is not asked
// of it twice over.  A request whose sum does not fit in 32 bits would wrap
// to a tiny allocation and the header and trailer writes would then run
// past it, so such a request fails instead.
constexpr uint32_t kDoubledSlackMax = 4096;
inline bool raw_size(uint32_t size, uint32_t align, uint32_t *out) {
    uint32_t total;
    if (__builtin_add_overflow(size, kOverhead, &total)) return false;
    if (align == 0) {
        *out = total;
        return true;
    }
    if (align > kDoubledSlackMax) return !__builtin_add_overflow(total, align, out);
    if (__builtin_add_overflow(total, 2 * align, &total)) return false;
    *out = total & ~(align - 1);
    return true;
}

// Size of the raw allocation that keeps `offset` bytes of slack in front of
// a resized block; false when it does not fit in 32 bits.
inline bool resized_raw_size(uint32_t offset, uint32_t size, uint32_t *out) {
    uint32_t total;
    if (__builtin_add_overflow(size, kOverhead, &total)) return false;
    return !__builtin_add_overflow(total, offset, out);
}

// User pointer for raw allocation `raw`.
inline char *user_ptr(char *raw, uint32_t align) {
    uintptr_t r = reinterpret_cast<uintptr_t>(raw);
    if (align == 0) return raw + kHdrSize;
    return reinterpret_cast<char *>((r + kHdrSize + align) & ~static_cast<uintptr_t>(align - 1));
}

inline void write_tracked(char *user, char *raw, uint32_t slot, uint32_t type, uint32_t size) {
    grebe_blk_hdr *h = header_of(user);
    h->magic = GREBE_BLK_TRACKED;
    h->slot_type = static_cast<uint16_t>(slot + 64u * type);
    h->size = size;
    h->offset = static_cast<uint32_t>(reinterpret_cast<char *>(h) - raw);
    const uint32_t trailer = GREBE_TRAILER_TRACKED;
    memcpy(user + size, &trailer, 4);
}

inline void write_early(char *user, char *raw, uint32_t size) {
    grebe_blk_hdr *h = header_of(user);
    h->magic = GREBE_BLK_EARLY;
    h->slot_type = kEarlySlotType;
    h->size = size;
    h->offset = static_cast<uint32_t>(reinterpret_cast<char *>(h) - raw);
    memcpy(user + size, GREBE_TRAILER_EARLY, 4);
}

// Marks a header released with the two caller addresses and returns the
// start of its raw allocation.
inline char *mark_released(grebe_blk_hdr *h, uint32_t caller, uint32_t caller_up) {
    uint32_t off = h->offset;
    h->magic = GREBE_BLK_RELEASED;
    h->size = caller;
    h->offset = caller_up;
    return reinterpret_cast<char *>(h) - off;
}

}  // namespace grebe
