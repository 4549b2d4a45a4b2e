// The whole names of the shared "Non grebe users" types in the state file:
// reading them back on restore, and keeping them in step in the setups.
#include "shm/names.h"

#include <string.h>

#include <grebe/attrib.h>
#include <grebe/shm.h>

#include "common/api.h"
#include "shm/journal.h"
#include "registry/registry.h"

namespace grebe {

namespace {

// The area exists only in a mapping of the whole file, which is also what
// attaches the journal: records mapped without it have no area.
NamesArea *area() {
    auto *base = static_cast<char *>(__atomic_load_n(&grebe_sm_state_hdr, __ATOMIC_RELAXED));
    return base && journal ? reinterpret_cast<NamesArea *>(base + kNamesOffset) : nullptr;
}

uint32_t name_hash(const char *s, uint32_t len) {
    uint32_t h = 2166136261u;
    for (uint32_t i = 0; i < len; ++i) h = (h ^ static_cast<uint8_t>(s[i])) * 16777619u;
    return h;
}

// A name agrees with a type entry when the entry holds its first 52
// characters (all of them, with a terminator, when it is shorter).
bool agrees(const char *name, uint32_t len, const char *entry) {
    if (len >= GREBE_TYPE_NAME_LEN) return memcmp(name, entry, GREBE_TYPE_NAME_LEN) == 0;
    return memcmp(name, entry, len) == 0 && entry[len] == '\0';
}

bool head_sound(const NamesHead &h) { return h.half <= 1 && h.used <= kNameHalfBytes; }

// The name slot `t` refers to, when it is in the half in use, complete
// (terminated, no terminator inside) and has the stored hash; else null.
const char *slot_name(const NamesArea &a, uint32_t t) {
    const NamesHead &h = a.head;
    const NameSlot &s = a.slots[t];
    if (!head_sound(h) || s.type != t || s.len == 0 || s.len > kNameMaxLen) return nullptr;
    uint32_t base = h.half * kNameHalfBytes;
    if (s.offset < base || s.offset - base > h.used || s.len >= h.used - (s.offset - base)) return nullptr;
    const char *name = a.pool + s.offset;
    if (name[s.len] != '\0' || memchr(name, '\0', s.len) || name_hash(name, s.len) != s.hash) return nullptr;
    return name;
}

// Saves [p, p + len) of the area in the journal before it changes.
void save(const void *p, uint32_t len) {
    journal_append(p, len);
    compiler_order();
}

// The half in use when the journal's current update began: the oldest
// saved copy of the head in the journal, or the head itself.  A copy of the
// names may never write into that half, which a rollback returns to.
uint32_t half_at_update_start(const NamesArea &a) {
    uint32_t head_at = kNamesOffset;
    JournalHead *j = journal;
    if (j) {
        const char *e = reinterpret_cast<const char *>(j + 1);
        for (uint32_t off = 0; off + sizeof(JournalEntry) <= journal_used;) {
            JournalEntry entry;
            memcpy(&entry, e + off, sizeof entry);
            if (entry.kind == kEntryFile && entry.where == head_at && entry.len >= sizeof(uint32_t)) {
                uint32_t half;
                memcpy(&half, e + off + sizeof entry, sizeof half);
                return half;
            }
            off += sizeof entry + entry.len;
        }
    }
    return a.head.half;
}

// The records of the name tree by type number, each with its name's length
// when the name can be kept for its entry.
struct Wanted {
    const grebe_hdl *h;
    const char *name[GREBE_MAX_TYPES];
    uint32_t len[GREBE_MAX_TYPES];
};

int collect(gpointer, gpointer value, gpointer data) {
    auto *rec = static_cast<const grebe_info *>(value);
    auto *w = static_cast<Wanted *>(data);
    if (rec->type < 0 || static_cast<uint32_t>(rec->type) >= GREBE_MAX_TYPES) return 0;
    auto t = static_cast<uint32_t>(rec->type);
    size_t len = strlen(rec->name);
    if (len == 0 || len > kNameMaxLen || !agrees(rec->name, static_cast<uint32_t>(len), w->h->types[t].name))
        return 0;
    w->name[t] = rec->name;
    w->len[t] = static_cast<uint32_t>(len);
    return 0;
}

bool holds(const NamesArea &a, uint32_t t, const char *name, uint32_t len) {
    const char *kept = slot_name(a, t);
    return kept && a.slots[t].len == len && memcmp(kept, name, len) == 0;
}

// Writes `name` at `*used` in `half`; the slot that refers to it, or an
// empty slot when it does not fit.
NameSlot append(NamesArea &a, uint32_t half, uint32_t *used, uint32_t t, const char *name, uint32_t len) {
    if (len + 1 > kNameHalfBytes - *used) return NameSlot{0, 0, 0, 0};
    uint32_t offset = half * kNameHalfBytes + *used;
    memcpy(a.pool + offset, name, len);
    a.pool[offset + len] = '\0';
    *used += len + 1;
    return NameSlot{offset, len, name_hash(name, len), t};
}

void set_slot(NamesArea &a, uint32_t t, const NameSlot &s) {
    NameSlot &to = a.slots[t];
    if (memcmp(&to, &s, sizeof s) == 0) return;
    save(&to, sizeof to);
    to = s;
}

// The work of one sync, kept off the stack (under grebe_lock).
struct SyncWork {
    Wanted wanted;
    NameSlot slots[GREBE_MAX_TYPES];
};
SyncWork sync_work;

}  // namespace

const char *state_name_of(uint32_t t, const char *entry_name) {
    const NamesArea *a = area();
    if (!a || t >= GREBE_MAX_TYPES) return nullptr;
    const char *name = slot_name(*a, t);
    if (!name || !agrees(name, a->slots[t].len, entry_name)) return nullptr;
    return name;
}

void state_names_sync(GTree *names, const grebe_hdl *h) {
    NamesArea *a = area();
    if (!a || !names || !h || !in_state_file(h)) return;
    Wanted &w = sync_work.wanted;
    NameSlot *slots = sync_work.slots;
    memset(&w, 0, sizeof w);
    w.h = h;
    g_tree_foreach(names, collect, &w);

    // The index mirrors the name tree: a number without a name to keep has
    // an empty slot, so that no slot names an earlier library of its number.
    // A head that cannot be read is started afresh (no slot then refers to
    // a name).
    NamesHead head = a->head;
    if (!head_sound(head)) head = NamesHead{0, 0, {0, 0}};
    uint32_t missing = 0;
    bool changed = !head_sound(a->head);
    for (uint32_t t = 0; t < GREBE_MAX_TYPES; ++t) {
        if (w.name[t] && holds(*a, t, w.name[t], w.len[t])) continue;
        if (w.name[t]) missing += w.len[t] + 1;
        changed = changed || w.name[t] || a->slots[t].len;
    }
    if (!changed) return;

    // Names that do not fit after the ones kept move, with the ones in
    // use, to the other half, unless this update has already moved them
    // (a rollback returns to the half in use when it began).
    bool move = missing > kNameHalfBytes - head.used && half_at_update_start(*a) == head.half;
    uint32_t half = move ? head.half ^ 1u : head.half;
    uint32_t used = move ? 0 : head.used;
    for (uint32_t t = 0; t < GREBE_MAX_TYPES; ++t) {
        if (!w.name[t])
            slots[t] = NameSlot{0, 0, 0, 0};
        else if (!move && holds(*a, t, w.name[t], w.len[t]))
            slots[t] = a->slots[t];
        else
            slots[t] = append(*a, half, &used, t, w.name[t], w.len[t]);
    }
    // The names are complete before the head and the slots refer to them.
    compiler_order();
    save(&a->head, sizeof a->head);
    a->head = NamesHead{half, used, {0, 0}};
    for (uint32_t t = 0; t < GREBE_MAX_TYPES; ++t) set_slot(*a, t, slots[t]);
}

}  // namespace grebe
