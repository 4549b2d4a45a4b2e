/* Bit-map utility library (stand-in for the platform's libbitkit.so).
 *
 * Bit maps here are plain byte arrays.  Two byte orders of bits meet in
 * them: libgrebe numbers bit 0 as the most significant bit of byte 0, while
 * the platform's bit arrays number it as the least significant bit.
 * swapbits converts one byte between the two.
 *
 * Packed form (bitset_compress / bitset_uncompress): a byte-aligned run
 * length code that keeps sparse and dense maps short.  It is a sequence of
 * segments, each one control byte c followed by its data:
 *
 *   c = 0x00..0x7F   literal: the next c + 1 bytes (1 to 128) are copied
 *   c = 0x80..0xBF   zero fill: (c & 0x3F) + 1 bytes (1 to 64) of 0x00
 *   c = 0xC0..0xFF   ones fill: (c & 0x3F) + 1 bytes (1 to 64) of 0xFF
 *
 * There is no header and no terminator: the packed length travels with the
 * packed bytes.  An empty array packs to zero bytes.  A packed form of n
 * bytes never holds more than BITKIT_PACKED_MAX(n) bytes.
 *
 * Both functions take (dst, src, len): len counts the bytes of src (plain
 * bytes for bitset_compress, packed bytes for bitset_uncompress).  Both
 * return the number of bytes they write into dst, or -1 when len is
 * negative, src is null with len > 0, or (bitset_uncompress) the packed
 * bytes end inside a literal.  With dst null they write nothing and return
 * the number of bytes they would write, so a caller can size dst first.
 * The areas must not overlap.
 *
 * bitset_uncompress is not told how much room dst has: it writes at most
 * BITKIT_PLAIN_MAX bytes (the largest bit map of the platform, 2048 bits)
 * and refuses, writing nothing, a packed form that unpacks to more.  A
 * caller whose dst is smaller either unpacks in two passes (the first with
 * dst null reads only the len packed bytes and returns the exact plain
 * length, or -1 for a malformed form; the second, into a dst of that size,
 * writes exactly that many bytes) or calls bitset_uncompress_n with the
 * room it has.  Both check the whole packed form before they write: a
 * malformed or too long form leaves dst as it was.
 *
 * libgrebe's grebe_bitset_compress and grebe_bitset_uncompress pass their
 * three 32-bit arguments straight through in this order (dst, src, len;
 * pointers are 32-bit on this platform). */
#ifndef BITKIT_H
#define BITKIT_H
#include <stdint.h>
#ifdef __cplusplus
extern "C" {
#endif

#define BITKIT_API __attribute__((visibility("default")))

/* Room that bitset_compress may need for n plain bytes. */
#define BITKIT_PACKED_MAX(n) ((n) + ((n) + 127) / 128)

/* The low 8 bits of value with their order reversed (bit 0 <-> bit 7,
 * 1 <-> 6, ...): 0x80 -> 0x01, 0x03 -> 0xC0, 0xAB -> 0xD5.  The higher bits
 * of value are ignored; the result is 0 to 255.  Its own inverse. */
BITKIT_API int32_t swapbits(int32_t value);

/* Packs len bytes of src into dst (room: BITKIT_PACKED_MAX(len) bytes). */
BITKIT_API int32_t bitset_compress(uint8_t *dst, const uint8_t *src, int32_t len);

/* Most bytes bitset_uncompress writes. */
#define BITKIT_PLAIN_MAX 256

/* Unpacks len packed bytes of src into dst (room: the plain length, which
 * a call with dst null returns, and at most BITKIT_PLAIN_MAX). */
BITKIT_API int32_t bitset_uncompress(uint8_t *dst, const uint8_t *src, int32_t len);

/* The same into a dst of `room` bytes: -1, with nothing written, when the
 * plain form is longer. */
BITKIT_API int32_t bitset_uncompress_n(uint8_t *dst, int32_t room, const uint8_t *src, int32_t len);

/* Resume position of a list text that is written in pieces: the last bit
 * of the last item written, 0 when no text is in progress.  Used by
 * libgrebe's grebe_bitset_snprintf; one per process. */
BITKIT_API extern int32_t printf_curr_idx;

#ifdef __cplusplus
}
#endif
#endif
