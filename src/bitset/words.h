// The word view of a bitset shared by the searches: bytes 0 to 3 and 4 to 7
// read as two big-endian 32-bit words, so that bit i is bit 31 - (i mod 32)
// of word i / 32 and a leading-zero count gives the lowest set bit.
#pragma once

#include <stdint.h>

#include <grebe/types.h>

namespace grebe::bitset {

constexpr int kNumBits = 64;  // bits of a standard set
constexpr int kNumBytes = 8;  // its storage bytes
constexpr int kNumWords = 2;  // its 32-bit words

inline uint32_t load_be32(const grebe_bitset *set, int w) {
    const uint8_t *p = set->bytes + 4 * w;
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}

inline uint8_t bit_mask(int bit) { return (uint8_t)(0x80u >> (bit & 7)); }

}  // namespace grebe::bitset
