/* libgrebe: the exported 64-bit bitset.  Bit 0 is the most significant bit
 * of byte 0; bit 63 the least significant bit of byte 7.
 *
 * The single-bit operations reach any bit of the storage (the 2048-bit form
 * grebe_bitset2048 passed as a grebe_bitset *); everything else works on
 * bits 0 to 63, except grebe_bitset_set_range_value, which reaches
 * whatever storage its bit numbers address. */
#ifndef GREBE_BITSET_H
#define GREBE_BITSET_H

#include <stdint.h>

#include <grebe/types.h>

GREBE_BEGIN_DECLS

/* ---- Representation and basic operations ---- */

uint32_t grebe_bitset_numbits(void);
grebe_bitset *grebe_bitset_init(grebe_bitset *set);
grebe_bitset *grebe_bitset_new(void);
void grebe_bitset_delete(grebe_bitset *set);
void grebe_bitset_fill(grebe_bitset *set);
void grebe_bitset_clear(grebe_bitset *set);
void grebe_bitset_copy(grebe_bitset *dst, const grebe_bitset *src);
void grebe_bitset_set_bit(grebe_bitset *set, int bit);
void grebe_bitset_clear_bit(grebe_bitset *set, int bit);
int grebe_bitset_is_bit_set(const grebe_bitset *set, int bit);
int grebe_bitset_find_bit(const grebe_bitset *set, int start);
int grebe_bitset_first_bit(const grebe_bitset *set);
int grebe_bitset_next_bit(const grebe_bitset *set, int bit);
int grebe_bitset_find_free_bit(const grebe_bitset *set, int start);
int grebe_bitset_first_free_bit(const grebe_bitset *set);
int grebe_bitset_next_free_bit(const grebe_bitset *set, int bit);

/* ---- Algebra, masks, ranges, counting and runs ---- */

/* A run of bit numbers, first to last inclusive.  As an iteration cursor it
 * starts as first = 1, last = 0 (GREBE_BITSET_RANGE_START). */
typedef struct grebe_bitset_range {
    int32_t first;
    int32_t last;
} grebe_bitset_range;

#define GREBE_BITSET_RANGE_START {1, 0}

GREBE_STATIC_ASSERT(sizeof(grebe_bitset_range) == 8, "range is 8 bytes");

/* Whole-set operations; the first set is the one changed. */
void grebe_bitset_union(grebe_bitset *a, const grebe_bitset *b);
void grebe_bitset_intersection(grebe_bitset *a, const grebe_bitset *b);
void grebe_bitset_subtract(grebe_bitset *a, const grebe_bitset *b);
void grebe_bitset_revert(grebe_bitset *a);
void grebe_bitset_xor(grebe_bitset *a, const grebe_bitset *b, const grebe_bitset *c);
int grebe_bitset_equal(const grebe_bitset *a, const grebe_bitset *b);
int grebe_bitset_intersects(const grebe_bitset *a, const grebe_bitset *b);
int grebe_bitset_subset(const grebe_bitset *a, const grebe_bitset *b);
int grebe_bitset_bitcount(const grebe_bitset *a);

/* Masked operations: only the bits set in m may change. */
void grebe_bitset_maskcopy(grebe_bitset *a, const grebe_bitset *b, const grebe_bitset *m);
void grebe_bitset_maskunion(grebe_bitset *a, const grebe_bitset *b, const grebe_bitset *m);
void grebe_bitset_maskintersect(grebe_bitset *a, const grebe_bitset *b, const grebe_bitset *m);
void grebe_bitset_masksubtract(grebe_bitset *a, const grebe_bitset *b, const grebe_bitset *m);
void grebe_bitset_maskrevert(grebe_bitset *a, const grebe_bitset *m);
int grebe_bitset_maskequal(const grebe_bitset *a, const grebe_bitset *b, const grebe_bitset *m);

/* Range operations on bits start to start + len - 1; nothing happens when
 * len is 0 or negative.  The part of a range outside bits 0 to 63 is
 * ignored; grebe_bitset_set_range_value instead writes every bit the
 * range names, without reading nbytes: the caller keeps the range within
 * the set's storage (a negative start counts from bit 0).  The range
 * updates (union, intersection, subtract, revert) take two temporary sets
 * from the process's malloc and give them back before returning; if one
 * cannot be had, the set is left unchanged. */
void grebe_bitset_set_range_value(grebe_bitset *a, int start, int len, int value);
void grebe_bitset_set_range(grebe_bitset *a, int start, int len);
void grebe_bitset_clear_range(grebe_bitset *a, int start, int len);
void grebe_bitset_union_range(grebe_bitset *a, const grebe_bitset *b, int start, int len);
void grebe_bitset_intersection_range(grebe_bitset *a, const grebe_bitset *b, int start, int len);
void grebe_bitset_subtract_range(grebe_bitset *a, const grebe_bitset *b, int start, int len);
void grebe_bitset_revert_range(grebe_bitset *a, int start, int len);

/* Searches by rank and downwards, and iteration over runs (-1: none).
 * grebe_bitset_find_prev_bit searches from bit 63 when start is above it
 * and finds nothing for a negative start.  grebe_bitset_is_range_free
 * examines the bits after range->first up to range->last, not first. */
int grebe_bitset_nth_bit(const grebe_bitset *a, int n);
int grebe_bitset_nth_free_bit(const grebe_bitset *a, int n);
int grebe_bitset_find_prev_bit(const grebe_bitset *a, int start);
int grebe_bitset_next_range(const grebe_bitset *a, grebe_bitset_range *cursor);
int grebe_bitset_next_free_range(const grebe_bitset *a, grebe_bitset_range *cursor);
int grebe_bitset_is_range_free(const grebe_bitset *a, const grebe_bitset_range *range);

/* ---- Text, byte-array and packed forms ---- */

/* Longest decimal text of a 64-bit set, without the terminator. */
#define GREBE_BITSET_TEXT_MAX 121

/* Decimal list ("0-2,5,62-63") into a buffer of at least
 * GREBE_BITSET_TEXT_MAX + 1 bytes; returns its length. */
int grebe_bitset_sprintf(char *buf, const grebe_bitset *set);
/* The same list in pieces of whole items that fit into size bytes with the
 * terminator.  first non-zero starts a text; later calls with first 0 go
 * on after the last item written, whose last bit is kept in libbitkit's
 * printf_curr_idx (-1 while nothing of the text has been written yet, 0
 * once it is complete).  *done becomes 1 once the text is complete.
 * Returns the characters written by this call.  A size below 1 writes
 * nothing into buf. */
int grebe_bitset_snprintf(char *buf, int size, const grebe_bitset *set, uint8_t first,
                          uint8_t *done);
/* On standard output, without a line end: the decimal list; the same list
 * with "%#x" numbers ("0-0x3,0x10"); the 8 storage bytes as 16 lower-case
 * hexadecimal digits. */
void grebe_bitset_printf(const grebe_bitset *set);
void grebe_bitset_hex_printf(const grebe_bitset *set);
void grebe_bitset_printf_hex(const grebe_bitset *set);

/* Byte array: array byte i = swapbits(storage byte i), i < min(len, 8).
 * grebe_bitset_to_bitarray first zeroes len bytes of the array;
 * grebe_bitset_from_bitarray first clears bits 0 to 63.  A negative len
 * counts as 0. */
void grebe_bitset_to_bitarray(const grebe_bitset *set, void *array, int len);
void grebe_bitset_from_bitarray(grebe_bitset *set, const void *array, int len);

/* Passed through unchanged to libbitkit's bitset_compress and
 * bitset_uncompress (see bitkit.h for the roles of the three values). */
uint32_t grebe_bitset_compress(uint32_t arg1, uint32_t arg2, uint32_t arg3);
uint32_t grebe_bitset_uncompress(uint32_t arg1, uint32_t arg2, uint32_t arg3);

GREBE_END_DECLS

#endif
