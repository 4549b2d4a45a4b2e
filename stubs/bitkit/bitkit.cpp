// Stand-in for the platform's bit-map utility library: bit reversal of a
// byte, the packed form of a bit map, and the resume position of the list
// text.  Self-contained: no allocation, no libstdc++.
#include "bitkit.h"

#include <stdint.h>
#include <string.h>

int32_t printf_curr_idx = 0;

int32_t swapbits(int32_t value) {
    uint32_t b = (uint32_t)value & 0xFFu;
    b = ((b & 0xF0u) >> 4) | ((b & 0x0Fu) << 4);
    b = ((b & 0xCCu) >> 2) | ((b & 0x33u) << 2);
    b = ((b & 0xAAu) >> 1) | ((b & 0x55u) << 1);
    return (int32_t)b;
}

namespace {

constexpr uint8_t kFillFlag = 0x80;
constexpr uint8_t kOnesFlag = 0x40;
constexpr int32_t kMaxLiteral = 128;
constexpr int32_t kMaxFill = 64;

// Length of the run of equal fill bytes (0x00 or 0xFF) at src[i], at most
// kMaxFill; 0 when src[i] is no fill byte.
int32_t fill_run(const uint8_t *src, int32_t i, int32_t len) {
    const uint8_t v = src[i];
    if (v != 0x00 && v != 0xFF) return 0;
    int32_t n = 1;
    while (n < kMaxFill && i + n < len && src[i + n] == v) ++n;
    return n;
}

}  // namespace

int32_t bitset_compress(uint8_t *dst, const uint8_t *src, int32_t len) {
    if (len < 0 || (src == nullptr && len > 0)) return -1;
    int32_t out = 0;
    int32_t i = 0;
    while (i < len) {
        // A fill pays off from two bytes on; a single 0x00 or 0xFF stays
        // in the literal around it.
        const int32_t run = fill_run(src, i, len);
        if (run >= 2) {
            if (dst) dst[out] = (uint8_t)(kFillFlag | (src[i] ? kOnesFlag : 0) | (run - 1));
            ++out;
            i += run;
            continue;
        }
        int32_t n = 1;
        while (n < kMaxLiteral && i + n < len && fill_run(src, i + n, len) < 2) ++n;
        if (dst) {
            dst[out] = (uint8_t)(n - 1);
            memcpy(dst + out + 1, src + i, (size_t)n);
        }
        out += 1 + n;
        i += n;
    }
    return out;
}

int32_t bitset_uncompress_n(uint8_t *dst, int32_t room, const uint8_t *src, int32_t len) {
    if (len < 0 || room < 0 || (src == nullptr && len > 0)) return -1;
    // First pass: the plain length, reading only the len packed bytes.
    int32_t plain = 0;
    for (int32_t i = 0; i < len;) {
        const uint8_t c = src[i++];
        int32_t n;
        if (c & kFillFlag) {
            n = (c & 0x3F) + 1;
        } else {
            n = c + 1;
            if (n > len - i) return -1;  // the packed bytes end inside a literal
            i += n;
        }
        if (n > INT32_MAX - plain) return -1;
        plain += n;
    }
    if (!dst) return plain;
    // Nothing is written unless all of it fits.
    if (plain > room) return -1;
    int32_t out = 0;
    for (int32_t i = 0; i < len;) {
        const uint8_t c = src[i++];
        if (c & kFillFlag) {
            const int32_t n = (c & 0x3F) + 1;
            memset(dst + out, (c & kOnesFlag) ? 0xFF : 0x00, (size_t)n);
            out += n;
        } else {
            const int32_t n = c + 1;
            memcpy(dst + out, src + i, (size_t)n);
            out += n;
            i += n;
        }
    }
    return out;
}

int32_t bitset_uncompress(uint8_t *dst, const uint8_t *src, int32_t len) {
    return bitset_uncompress_n(dst, BITKIT_PLAIN_MAX, src, len);
}
