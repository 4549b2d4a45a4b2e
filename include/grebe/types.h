/* libgrebe: the fixed layouts shared by the heap, the registries, the state
 * file and the dump files.  Every structure here is also a byte format, so
 * its size and field offsets are checked at compile time. */
#ifndef GREBE_TYPES_H
#define GREBE_TYPES_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define GREBE_BEGIN_DECLS extern "C" {
#define GREBE_END_DECLS }
#else
#define GREBE_BEGIN_DECLS
#define GREBE_END_DECLS
#endif
/* The layouts are those of i386; a build for another target (the 64-bit
 * ThreadSanitizer test of the counters) leaves their checks out. */
#if !defined(__i386__)
#define GREBE_STATIC_ASSERT(c, m)
#elif defined(__cplusplus)
#define GREBE_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define GREBE_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

GREBE_BEGIN_DECLS

/* Limits of the registries. */
#define GREBE_MAX_HDLS 64u          /* slots per registry (6-bit field) */
#define GREBE_MAX_LIBID 2597u       /* library identifiers 0..2596 */
#define GREBE_MAX_TYPES 1024u       /* type indices 0..1023 (10-bit field) */
#define GREBE_HDL_NAME_LEN 30u
#define GREBE_TYPE_NAME_LEN 52u
#define GREBE_NO_SLOT 0xFFFFFFFFu   /* libid_slot entry of an unregistered library */
#define GREBE_MAGIC_VALID 0xFACEu   /* valid handle, consistent state file */

/* Reserved library identifiers. */
#define GREBE_LIBID_NON_GREBE 0u
#define GREBE_LIBID_GREBE 103u

/* Types of the built-in handle. */
#define GR_MEM_OTHER 0u
#define GR_MEM_GREBE_DEFAULT 1u
#define GR_MEM_GREBE_HDL 2u
#define GR_MEM_GREBE_INFO 3u
#define GR_MEM_GREBE_LIB_NAME 4u

/* Block marks (16-bit, little-endian: the bytes "SA", "UN", "RF"). */
#define GREBE_BLK_TRACKED 0x4153u
#define GREBE_BLK_EARLY 0x4E55u
#define GREBE_BLK_RELEASED 0x4652u
#define GREBE_TRAILER_TRACKED 0x43414645u /* bytes 45 46 41 43 */
#define GREBE_TRAILER_EARLY "PNUM"
#define GREBE_BLK_OVERHEAD 16u            /* header + trailer */

/* A 64-bit set: bit i is byte i/8 under mask 0x80 >> (i%8).  Larger sets
 * (the 2048-bit type-number sets) use the same form with more storage. */
typedef struct grebe_bitset {
    uint32_t nbytes;
    uint8_t bytes[8];
} grebe_bitset;

/* The same form with 256 bytes of storage (2048 bits). */
typedef struct grebe_bitset2048 {
    uint32_t nbytes;
    uint8_t bytes[256];
} grebe_bitset2048;

/* The 12 bytes in front of every user pointer. */
typedef struct __attribute__((packed)) grebe_blk_hdr {
    uint16_t magic;
    uint16_t slot_type; /* bits 0-5 slot, bits 6-15 type index */
    uint32_t size;      /* requested size; caller address once released */
    uint32_t offset;    /* header minus raw allocation; caller's caller once released */
} grebe_blk_hdr;

typedef struct grebe_type_entry {
    char name[GREBE_TYPE_NAME_LEN];
    uint32_t bits; /* bits 0-9: own type index */
    uint32_t cur_allocs;
    uint32_t max_allocs;
    uint32_t cur_bytes;
    uint32_t max_bytes;
} grebe_type_entry;

typedef struct grebe_hdl {
    uint8_t slot; /* bits 0-5; written by the shared-memory registration */
    uint8_t reserved1[3];
    uint32_t libid;
    char name[GREBE_HDL_NAME_LEN];
    uint8_t reserved2[2];
    uint32_t magic;
    uint32_t ntypes;
    uint32_t max_types;
    uint32_t nallocs;
    grebe_type_entry types[];
} grebe_hdl;

#define GREBE_HDL_SIZE(n) (56u + 72u * (uint32_t)(n))

typedef struct grebe_registry {
    grebe_bitset slot_set;
    uint32_t nhdls;
    uint32_t libid_slot[GREBE_MAX_LIBID];
    grebe_hdl *hdl_by_slot[GREBE_MAX_HDLS];
} grebe_registry;

/* The restart state file: a marker word, then one handle record per
 * shared-memory slot, each with room for 1024 type entries. */
#define GREBE_STATE_RECORD_SIZE GREBE_HDL_SIZE(GREBE_MAX_TYPES)
#define GREBE_STATE_FILE_SIZE (4u + GREBE_MAX_HDLS * GREBE_STATE_RECORD_SIZE)

typedef struct grebe_state_file {
    uint32_t marker;
    uint8_t records[GREBE_MAX_HDLS][GREBE_STATE_RECORD_SIZE];
} grebe_state_file;

GREBE_STATIC_ASSERT(GREBE_STATE_RECORD_SIZE == 73784, "state record is 73784 bytes");
GREBE_STATIC_ASSERT(sizeof(grebe_state_file) == 4722180, "state file is 4722180 bytes");
GREBE_STATIC_ASSERT(offsetof(grebe_state_file, records) == 4, "records follow the marker");
GREBE_STATIC_ASSERT(sizeof(grebe_bitset) == 12, "bitset is 12 bytes");
GREBE_STATIC_ASSERT(sizeof(grebe_bitset2048) == 260, "2048-bit set is 260 bytes");
GREBE_STATIC_ASSERT(sizeof(grebe_blk_hdr) == 12, "block header is 12 bytes");
GREBE_STATIC_ASSERT(offsetof(grebe_blk_hdr, slot_type) == 2, "slot_type at 2");
GREBE_STATIC_ASSERT(offsetof(grebe_blk_hdr, size) == 4, "size at 4");
GREBE_STATIC_ASSERT(offsetof(grebe_blk_hdr, offset) == 8, "offset at 8");
GREBE_STATIC_ASSERT(sizeof(grebe_type_entry) == 72, "type entry is 72 bytes");
GREBE_STATIC_ASSERT(offsetof(grebe_type_entry, bits) == 52, "bits at 52");
GREBE_STATIC_ASSERT(offsetof(grebe_type_entry, cur_allocs) == 56, "cur_allocs at 56");
GREBE_STATIC_ASSERT(offsetof(grebe_type_entry, max_allocs) == 60, "max_allocs at 60");
GREBE_STATIC_ASSERT(offsetof(grebe_type_entry, cur_bytes) == 64, "cur_bytes at 64");
GREBE_STATIC_ASSERT(offsetof(grebe_type_entry, max_bytes) == 68, "max_bytes at 68");
GREBE_STATIC_ASSERT(sizeof(grebe_hdl) == 56, "handle header is 56 bytes");
GREBE_STATIC_ASSERT(offsetof(grebe_hdl, libid) == 4, "libid at 4");
GREBE_STATIC_ASSERT(offsetof(grebe_hdl, name) == 8, "name at 8");
GREBE_STATIC_ASSERT(offsetof(grebe_hdl, magic) == 40, "magic at 40");
GREBE_STATIC_ASSERT(offsetof(grebe_hdl, ntypes) == 44, "ntypes at 44");
GREBE_STATIC_ASSERT(offsetof(grebe_hdl, max_types) == 48, "max_types at 48");
GREBE_STATIC_ASSERT(offsetof(grebe_hdl, nallocs) == 52, "nallocs at 52");
GREBE_STATIC_ASSERT(offsetof(grebe_hdl, types) == 56, "types at 56");
GREBE_STATIC_ASSERT(offsetof(grebe_registry, nhdls) == 12, "nhdls at 12");
GREBE_STATIC_ASSERT(offsetof(grebe_registry, libid_slot) == 16, "libid_slot at 16");
GREBE_STATIC_ASSERT(offsetof(grebe_registry, hdl_by_slot) == 16 + 4 * 2597, "hdl_by_slot after libid_slot");
#if defined(__i386__)
GREBE_STATIC_ASSERT(sizeof(void *) == 4, "32-bit target");
GREBE_STATIC_ASSERT(sizeof(grebe_registry) == 16 + 4 * 2597 + 4 * 64, "registry size");
#endif

GREBE_END_DECLS

#endif
