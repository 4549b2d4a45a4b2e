/* libgrebe: statistics dump files, one per process-heap handle, their file
 * names, and the reader that prints a stored record again.
 *
 * A record is a 4-byte byte-order word followed by the handle image exactly
 * as it lies in the writing process (the grebe_hdl layout with its ntypes
 * type entries), in the writer's byte order:
 *
 *   offset 0   byte-order word: 0 from a little-endian writer, anything
 *              else from a big-endian one
 *   offset 4   handle image, GREBE_HDL_SIZE(ntypes) bytes
 *
 * A file holds one record, or several one after the other when the same
 * handle was dumped more than once within one second. */
#ifndef GREBE_DUMPFILE_H
#define GREBE_DUMPFILE_H

#include <stddef.h>
#include <stdint.h>

#include <grebe/types.h>

GREBE_BEGIN_DECLS

/* Record layout. */
#define GREBE_DUMP_ORDER_WORD_SIZE 4u
#define GREBE_DUMP_IMAGE_OFFSET GREBE_DUMP_ORDER_WORD_SIZE
#define GREBE_DUMP_RECORD_SIZE(n) (GREBE_DUMP_IMAGE_OFFSET + GREBE_HDL_SIZE(n))
/* The part of a record in front of the type entries: enough to read ntypes. */
#define GREBE_DUMP_HEAD_SIZE GREBE_DUMP_RECORD_SIZE(0)
/* Offsets of the fields a reader needs, from the start of the record. */
#define GREBE_DUMP_LIBID_OFFSET (GREBE_DUMP_IMAGE_OFFSET + 4u)
#define GREBE_DUMP_NAME_OFFSET (GREBE_DUMP_IMAGE_OFFSET + 8u)
#define GREBE_DUMP_MAGIC_OFFSET (GREBE_DUMP_IMAGE_OFFSET + 40u)
#define GREBE_DUMP_NTYPES_OFFSET (GREBE_DUMP_IMAGE_OFFSET + 44u)
#define GREBE_DUMP_TYPES_OFFSET (GREBE_DUMP_IMAGE_OFFSET + 56u)

/* Names: "<dir>/module-<module+1>_realm-<realm>_<app>_binary_grebe_libid_<slot>_<time>"
 * formatted in GREBE_DUMP_NAME_MAX bytes (cut to one less); the time stamp
 * is local time as "%m_%d_%Y_%T" in GREBE_DUMP_TIME_MAX bytes. */
#define GREBE_DUMP_NAME_MAX 500u
#define GREBE_DUMP_TIME_MAX 30u

GREBE_STATIC_ASSERT(GREBE_DUMP_HEAD_SIZE == 60, "record head is 60 bytes");
GREBE_STATIC_ASSERT(GREBE_DUMP_RECORD_SIZE(5) == 420, "a 5-type record is 420 bytes");
GREBE_STATIC_ASSERT(GREBE_DUMP_LIBID_OFFSET == GREBE_DUMP_IMAGE_OFFSET + offsetof(grebe_hdl, libid),
                    "libid follows the handle layout");
GREBE_STATIC_ASSERT(GREBE_DUMP_NAME_OFFSET == GREBE_DUMP_IMAGE_OFFSET + offsetof(grebe_hdl, name),
                    "name follows the handle layout");
GREBE_STATIC_ASSERT(GREBE_DUMP_MAGIC_OFFSET == GREBE_DUMP_IMAGE_OFFSET + offsetof(grebe_hdl, magic),
                    "magic follows the handle layout");
GREBE_STATIC_ASSERT(GREBE_DUMP_NTYPES_OFFSET == GREBE_DUMP_IMAGE_OFFSET + offsetof(grebe_hdl, ntypes),
                    "ntypes follows the handle layout");
GREBE_STATIC_ASSERT(GREBE_DUMP_TYPES_OFFSET == GREBE_DUMP_IMAGE_OFFSET + offsetof(grebe_hdl, types),
                    "type entries follow the handle layout");
GREBE_STATIC_ASSERT(sizeof(grebe_type_entry) == 72, "type entries are 72 bytes");

/* Length of a record whose image claims `ntypes` entries, without overflow
 * for any 32-bit ntypes: a reader compares it with the bytes it holds
 * before handing the record to grebe_parse_memstats. */
static inline uint64_t grebe_dump_record_size(uint32_t ntypes) {
    return (uint64_t)GREBE_DUMP_HEAD_SIZE + (uint64_t)sizeof(grebe_type_entry) * ntypes;
}

/* Writes one record per handle of the process-heap registry, each to its
 * own file in directory `path`.  marker is 0 on a little-endian machine and
 * non-zero on a big-endian one.  A file that exists must be a regular file
 * of this user with no other name (anything else, such as a FIFO, a link
 * or another user's file planted under the predictable name, is refused);
 * a record that cannot be written whole is cut off again.  Every failure
 * is reported per file on standard output and does not stop the other
 * handles.  Returns 0 when every file was written, -1 when one was not,
 * when path is null or when no library has registered yet.  On the
 * traceback backend nothing is written and the result is 0. */
int grebe_dump_all_memstats_to_file(const char *path, uint16_t realm, uint8_t module,
                                    const char *app_name, uint32_t marker);

/* Takes a dump file name apart: copies the module number as written (the
 * module plus one), the realm and the application name into the three
 * buffers, without terminators; pass zero-filled buffers at least as long
 * as file_name.  Returns 0 when all three were found, -1 otherwise (the
 * parts found before the failure are already copied). */
int grebe_get_elems_from_grebe_filename(const char *file_name, char *module_text, char *realm_text,
                                        char *app_text);

/* Prints the first record of `buffer` on standard output: the writer's
 * byte order, then the full statistics table of the stored handle (each
 * line followed by a NUL byte).  The buffer must hold the whole record,
 * grebe_dump_record_size(ntypes) bytes with ntypes read in the writer's byte
 * order.  Prints nothing on the traceback backend. */
void grebe_parse_memstats(const void *buffer);

/* The same with the buffer's length: prints the first record only when it
 * lies whole within the `len` bytes at `buffer` and claims no more than
 * GREBE_MAX_TYPES type entries, so that no byte past the buffer is read
 * whatever the record says (a damaged byte-order word makes a small ntypes
 * read reversed a huge one).  A refused record gets one line on standard
 * output instead of the table.  Returns 0 when the table was printed, -1
 * otherwise (null buffer, a refused record, or the traceback backend, on
 * which nothing is printed). */
int grebe_parse_memstats_len(const void *buffer, size_t len);

GREBE_END_DECLS

#endif
