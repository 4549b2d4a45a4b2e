// The undo journal of the state file: appending, rolling back, and the
// block-size fixes that a rolled-back resize leaves for later.
#include "shm/journal.h"

#include <string.h>

#include "common/api.h"
#include "shm/names.h"

namespace grebe {

GREBE_HIDDEN JournalHead *journal;
GREBE_HIDDEN uint32_t journal_used;
GREBE_HIDDEN uint64_t journal_saved_records;
GREBE_HIDDEN uint32_t journal_fixes;

namespace {

constexpr uint32_t kRoom = kJournalBytes - sizeof(JournalHead);
// The most entries one update is rolled back from; more is damage.
constexpr uint32_t kMaxEntries = 4096;

char *entries(JournalHead *j) { return reinterpret_cast<char *>(j + 1); }

// The update hooks of grebe_lock: the outermost sm_lock opens an update,
// the outermost sm_unlock closes it.  The journal is opened before the
// marker word goes to 0 and closed after it is back at 0xFACE, so that a
// marker of 0 always comes with an open journal.
void open_update() {
    if (JournalHead *j = journal) {
        j->used = 0;
        journal_used = 0;
        journal_saved_records = 0;
        compiler_order();
        __atomic_store_n(&j->state, kJournalOpen, __ATOMIC_RELEASE);
    }
}
void close_update() {
    if (JournalHead *j = journal) __atomic_store_n(&j->state, kJournalClosed, __ATOMIC_RELEASE);
}

uintptr_t file_base() { return reinterpret_cast<uintptr_t>(journal) - kJournalOffset; }

// Appends one entry with its old contents; the entry is complete before
// the count covers it, and the count before the caller's data changes.
void append(uint16_t kind, uint32_t where, uint32_t seen, const void *old, uint32_t len) {
    JournalHead *j = journal;
    // Outside an update (nothing to protect) or after an overflow (the
    // update will read as damaged whatever follows).
    if (__atomic_load_n(&j->state, __ATOMIC_RELAXED) != kJournalOpen) return;
    uint32_t need = sizeof(JournalEntry) + len;
    if (need > kRoom - journal_used) {
        __atomic_store_n(&j->state, kJournalOverflow, __ATOMIC_RELEASE);
        return;
    }
    char *at = entries(j) + journal_used;
    JournalEntry e{kind, 0, len, where, seen};
    memcpy(at, &e, sizeof e);
    memcpy(at + sizeof e, old, len);
    compiler_order();
    journal_used += need;
    __atomic_store_n(&j->used, journal_used, __ATOMIC_RELEASE);
    compiler_order();
}

void add_fix(JournalHead *j, uint32_t addr, uint32_t value, uint32_t seen) {
    uint32_t n = j->nfix < kMaxFixes ? j->nfix : kMaxFixes;
    for (uint32_t i = 0; i < n; ++i) {
        if (j->fixes[i].addr != addr) continue;
        j->fixes[i].value = value;
        j->fixes[i].seen = seen;
        return;
    }
    // A full list drops the fix: that block's next release then takes the
    // resized size from the counters (which never go below zero).
    if (n == kMaxFixes) return;
    j->fixes[n] = {addr, value, seen};
    compiler_order();
    j->nfix = n + 1;
}

}  // namespace

void journal_append(const void *p, uint32_t len) {
    append(kEntryFile, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p) - file_base()), 0, p, len);
}

void journal_save_record(const void *h) {
    if (!journal_covers(h)) return;
    uint32_t k = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(h) - file_base() - 4u) /
                 GREBE_STATE_RECORD_SIZE;
    uint64_t bit = uint64_t{1} << k;
    if (journal_saved_records & bit) return;
    journal_saved_records |= bit;
    journal_append(reinterpret_cast<const char *>(file_base()) + 4u + k * GREBE_STATE_RECORD_SIZE,
                   GREBE_STATE_RECORD_SIZE);
}

void journal_save_block_size(grebe_blk_hdr *hdr, uint32_t new_size) {
    if (journal)
        append(kEntryHeap, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&hdr->size)), new_size,
               &hdr->size, 4);
    compiler_order();
}

void header_fix_slow(grebe_blk_hdr *hdr, bool apply) {
    JournalHead *j = journal;
    if (!j) {
        journal_fixes = 0;
        return;
    }
    uint32_t addr = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&hdr->size));
    uint32_t n = j->nfix < kMaxFixes ? j->nfix : kMaxFixes;
    for (uint32_t i = 0; i < n; ++i) {
        JournalFix f = j->fixes[i];
        if (f.addr != addr) continue;
        // Only the size that the rolled-back resize wrote is set back: a
        // header it never reached already holds the counted size.
        if (apply && hdr->size == f.seen) hdr->size = f.value;
        compiler_order();
        j->fixes[i] = j->fixes[n - 1];
        compiler_order();
        j->nfix = --n;
        journal_fixes = n;
        return;
    }
}

int journal_recover(char *map) {
    auto *j = reinterpret_cast<JournalHead *>(map + kJournalOffset);
    uint32_t state = j->state;
    if (state == kJournalClosed) return 0;
    if (state != kJournalOpen) return -1;
    uint32_t used = j->used;
    if (used > kRoom || j->nfix > kMaxFixes) return -1;
    static uint32_t at[kMaxEntries];
    uint32_t n = 0;
    for (uint32_t off = 0; off < used;) {
        if (used - off < sizeof(JournalEntry) || n == kMaxEntries) return -1;
        JournalEntry e;
        memcpy(&e, entries(j) + off, sizeof e);
        if (e.len % 4 || e.len > used - off - sizeof e) return -1;
        if (e.kind == kEntryFile) {
            bool records = e.where >= 4 && e.where <= GREBE_STATE_FILE_SIZE &&
                           e.len <= GREBE_STATE_FILE_SIZE - e.where;
            if (!records && !names_journaled(e.where, e.len)) return -1;
        } else if (e.kind != kEntryHeap || e.len != 4) {
            return -1;
        }
        at[n++] = off;
        off += sizeof e + e.len;
    }
    // Newest first, so that a word saved twice ends with its oldest value.
    while (n--) {
        JournalEntry e;
        memcpy(&e, entries(j) + at[n], sizeof e);
        const char *old = entries(j) + at[n] + sizeof e;
        if (e.kind == kEntryFile) {
            memcpy(map + e.where, old, e.len);
        } else {
            uint32_t value;
            memcpy(&value, old, 4);
            add_fix(j, e.where, value, e.seen);
        }
    }
    compiler_order();
    return 1;
}

void journal_attach(char *map) {
    journal = map ? reinterpret_cast<JournalHead *>(map + kJournalOffset) : nullptr;
    journal_fixes = journal ? (journal->nfix < kMaxFixes ? journal->nfix : kMaxFixes) : 0;
    __atomic_store_n(&update_open_hook, journal ? open_update : nullptr, __ATOMIC_RELAXED);
    __atomic_store_n(&update_close_hook, journal ? close_update : nullptr, __ATOMIC_RELAXED);
}

}  // namespace grebe
