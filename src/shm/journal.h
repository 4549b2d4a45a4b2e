// The undo journal of the state file.  Every change to the mapped handle
// records is made under grebe_lock taken through sm_lock, whose outermost
// acquisition opens the journal (through the update hooks that attaching
// a journal installs in the lock); before a word of a record changes, its
// old value is appended to the journal, and the outermost sm_unlock
// closes the journal again.  A process killed at any
// instant therefore leaves either a closed journal (the records are
// consistent) or an open one whose entries, written back in reverse order,
// return the records to the state before the update in flight.
//
// The journal lives in the same file, after the first 4722180 bytes (the
// marker word and the 64 handle records), which readers that know nothing
// of it never map.
//
// Ordering: a SIGKILL leaves the shared pages as the process wrote them,
// in program order (x86 keeps stores in order; the page cache is the one
// copy every process of the machine sees).  What has to be kept in order
// is the compiler: an entry is complete, and the entry count covers it,
// before the data it protects is stored.
#pragma once

#include <stdint.h>

#include <grebe/types.h>

#include "heap/block.h"
#include "heap/lock.h"

namespace grebe {

constexpr uint32_t kJournalOffset = (GREBE_STATE_FILE_SIZE + 4095u) & ~4095u;
// Room for the whole-record copies of the rare updates (registration,
// removal, a statistics reset, a setup of the "Non grebe users" handle:
// at most a few records each) and the words of the frequent ones.
constexpr uint32_t kJournalBytes = (4u * GREBE_STATE_RECORD_SIZE + 16384u + 4095u) & ~4095u;
constexpr uint32_t kStateFileBytes = kJournalOffset + kJournalBytes;

constexpr uint32_t kJournalClosed = 0;
constexpr uint32_t kJournalOpen = 0x4A524E4Cu;      // "LNRJ"
constexpr uint32_t kJournalOverflow = 0x4A4F5646u;  // "FVOJ": too much for the journal

// A block header size written by a resize that was rolled back: the
// counters went back to `value`, the header (in the shared-memory heap,
// which is not mapped while the state file is restored) is set back when
// the block is next released or resized.
struct JournalFix {
    uint32_t addr;   // address of the header's size word
    uint32_t value;  // the size to write back
    uint32_t seen;   // the size the rolled-back resize wrote
};
constexpr uint32_t kMaxFixes = 16;

struct JournalHead {
    uint32_t state;  // kJournalClosed, kJournalOpen or kJournalOverflow
    uint32_t used;   // bytes of entries after the head
    uint32_t nfix;   // pending header fixes (kept across updates)
    uint32_t reserved;
    JournalFix fixes[kMaxFixes];
};
static_assert(sizeof(JournalHead) == 16 + 12 * kMaxFixes, "journal head layout");

// Entry: a head word pair, then `len` bytes of old contents.
constexpr uint32_t kEntryFile = 1;  // `where` is a byte offset in the state file
constexpr uint32_t kEntryHeap = 2;  // `where` is the address of a block's size word
struct JournalEntry {
    uint16_t kind;
    uint16_t pad;
    uint32_t len;
    uint32_t where;
    uint32_t seen;  // heap entries: the value about to be written
};
static_assert(sizeof(JournalEntry) == 16, "journal entry layout");

// The mapped journal (null while no state file is mapped) and what this
// process keeps of the open update; all changed under grebe_lock.
extern JournalHead *journal;
extern uint32_t journal_used;
extern uint64_t journal_saved_records;
extern uint32_t journal_fixes;

inline void compiler_order() { __atomic_signal_fence(__ATOMIC_SEQ_CST); }

// The end of a shared-memory block operation made while the caller holds
// grebe_lock around it: the heap has already given or taken the block, so
// the operation is kept whatever happens later in the caller's hold.  The
// entries so far are dropped; the journal stays open.
inline void journal_commit() {
    if (__builtin_expect(journal != nullptr, 0) && sm_lock_depth > 1) {
        __atomic_store_n(&journal->used, 0, __ATOMIC_RELEASE);
        journal_used = 0;
        journal_saved_records = 0;
    }
}

// Appends the old contents of [p, p + len) (len a multiple of 4).
void journal_append(const void *p, uint32_t len);

// True when p lies in the handle records of the mapped file.
inline bool journal_covers(const void *p) {
    if (!journal) return false;
    uintptr_t base = reinterpret_cast<uintptr_t>(journal) - kJournalOffset;
    return reinterpret_cast<uintptr_t>(p) - base - 4u < GREBE_STATE_FILE_SIZE - 4u;
}

// Saves the words [p, p + len) before they change, when they are record
// words of the mapped file; a handful of stores.
inline void journal_save(const void *p, uint32_t len) {
    if (__builtin_expect(journal != nullptr, 0) && journal_covers(p)) {
        journal_append(p, len);
        compiler_order();
    }
}

// Saves the whole record that holds handle h (once per update), before an
// update that changes more than a few of its words.
void journal_save_record(const void *h);

// Saves a shared-memory block's size word before a resize rewrites it.
void journal_save_block_size(grebe_blk_hdr *hdr, uint32_t new_size);

// Pending header fixes: applied to a block that is released or resized,
// forgotten for a block that is newly allocated.
void header_fix_slow(grebe_blk_hdr *hdr, bool apply);
inline void header_fix(grebe_blk_hdr *hdr, bool apply) {
    if (__builtin_expect(journal_fixes != 0, 0)) header_fix_slow(hdr, apply);
}

// Start of a mapped state file of kStateFileBytes: rolls an open journal
// back.  Returns 0 when the journal was closed, 1 when an update was rolled
// back, -1 when the journal is damaged or overflowed (the file cannot be
// trusted).  The marker word is not touched.
int journal_recover(char *map);

// Takes the journal of a mapped file into use (null: none), and installs
// in grebe_lock the update hooks that open and close it (removes them).
void journal_attach(char *map);

}  // namespace grebe
