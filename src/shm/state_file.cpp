// The restart state file.  A process that defines the global symbol
// "grebe_sm_restore_on_restart" keeps its shared-memory handles in a file
// mapped shared, so that after a restart the registry and the library
// trees of the shared-memory heap are rebuilt from it and the surviving
// blocks are released against the same handles and types.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <grebe/attrib.h>
#include <grebe/bitset.h>
#include <grebe/heap.h>
#include <grebe/shm.h>

#include "attrib/lookup.h"
#include "attrib/maps.h"
#include "common/api.h"
#include "common/saturate.h"
#include "heap/caller.h"
#include "heap/lock.h"
#include "registry/registry.h"
#include "shm/journal.h"
#include "shm/names.h"
#include "shm/state.h"

GREBE_DATA int8_t sm_restartable = -1;

namespace grebe {

namespace {

constexpr uint32_t kFileSize = GREBE_STATE_FILE_SIZE;
constexpr const char *kOptInSymbol = "grebe_sm_restore_on_restart";

// Type numbers of the shared-memory side, in the bitset form.
bool type_taken(uint32_t t) {
    return grebe_sm_free_libtype_bitset.bytes[t / 8] & (0x80u >> (t % 8));
}
void take_type(uint32_t t) {
    grebe_sm_free_libtype_bitset.bytes[t / 8] |= static_cast<uint8_t>(0x80u >> (t % 8));
}

// Puts `rec` in the address tree; a record already there with the same
// start address (libraries no longer mapped all start at 0xFFFFFFFF) gives
// way and is freed, so that every record stays owned by exactly one tree.
void insert_by_address(GTree *tree, grebe_info *rec) {
    if (auto *old = static_cast<grebe_info *>(g_tree_lookup(tree, rec))) {
        g_tree_remove(tree, old);
        grebe_info_free(old);
    }
    g_tree_insert(tree, rec, rec);
}

// Rebuilds the shared name and address trees from the restored "Non grebe
// users" handle `h` and the current memory map, with grebe_lock held.
// Each entry's library is known by its whole name when the state file
// keeps it, else by the entry's 52 characters; a library still mapped
// takes the ranges of all its executable pieces, one that is gone the
// range 0xFFFFFFFF to 0xFFFFFFFF.
void rebuild_shared_trees(grebe_hdl *h) {
    grebe_libmap_list list;
    memset(&list, 0, sizeof list);
    MapScan scan;
    char path[40];
    note_scan_result(scan_map(1, &scan, &list, path), path);
    GTree *names = grebe_sm_libname_lookup_tree = g_tree_new(grebe_libname_compare_func);
    GTree *addr = grebe_sm_addr_lookup_tree = g_tree_new(grebe_key_compare_func);

    uint32_t n = h->ntypes < hdl_capacity(h) ? h->ntypes : hdl_capacity(h);
    for (uint32_t i = 0; i < n; ++i) {
        const grebe_type_entry &e = h->types[i];
        char stored[GREBE_TYPE_NAME_LEN + 1];
        memcpy(stored, e.name, GREBE_TYPE_NAME_LEN);
        stored[GREBE_TYPE_NAME_LEN] = '\0';
        // An entry a prune zeroed stands for no library.
        if (!stored[0] && !e.cur_allocs) continue;
        uint32_t t = e.bits & 0x3FFu;
        // Every type number belongs to one record only; a second entry
        // claiming one is damage and is left out.
        if (type_taken(t)) continue;
        const char *whole = state_name_of(t, e.name);
        const char *name = whole ? whole : stored;
        // Two entries of one name (a file without whole names, where the
        // names of two libraries agree in their first 52 characters, or a
        // damaged one): the second keeps its number, and the blocks that
        // count on it, until a prune, under a name no map line gives (a
        // scan's name starts with the blank-free permission field in
        // brackets).
        char apart[GREBE_TYPE_NAME_LEN + 16];
        if (g_tree_lookup(names, name)) {
            snprintf(apart, sizeof apart, "[type %u]%s", t, stored);
            if (g_tree_lookup(names, apart)) continue;
            name = apart;
        }
        auto *seen = scan.libs ? static_cast<grebe_info *>(g_tree_lookup(scan.libs, name)) : nullptr;
        grebe_info gone{0xFFFFFFFFu, 0xFFFFFFFFu, static_cast<int32_t>(t), const_cast<char *>(name)};
        grebe_info *rec = grebe_grebe_info_dup(seen ? seen : &gone);
        if (!rec) continue;
        rec->type = static_cast<int32_t>(t);
        g_tree_insert(names, rec->name, rec);
        if (!seen)
            if (grebe_info *copy = grebe_grebe_info_dup(rec)) insert_by_address(addr, copy);
        take_type(t);
    }
    add_pieces(scan.pieces, names, addr);
    destroy_scan(&scan);
    state_names_sync(names, h);
}

// The descriptor of the mapped state file, kept open for the life of the
// process: it holds the owner lock.  Closed on exec, and in a forked child.
int state_fd = -1;

// Fork: the child continues on a private copy of the state, taken while
// the parent holds grebe_lock, and never writes the file; only the parent
// (the owner) is restartable from it.
char *fork_copy;

uint32_t used_prefix() {
    uint32_t last = 0;
    for (uint32_t k = 0; k < GREBE_MAX_HDLS; ++k)
        if (state_record(k)->ntypes || grebe_sm_main_hdl.hdl_by_slot[k]) last = k + 1;
    return 4u + last * GREBE_STATE_RECORD_SIZE;
}

void copy_state(char *to) {
    const char *from = static_cast<const char *>(grebe_sm_state_hdr);
    memcpy(to, from, used_prefix());
    memcpy(to + kJournalOffset, from + kJournalOffset, sizeof(JournalHead));
}

void fork_prepare() {
    if (!grebe_sm_state_hdr) return;
    lock_acquire();
    void *m = mmap(nullptr, kStateMapBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    fork_copy = m == MAP_FAILED ? nullptr : static_cast<char *>(m);
    if (fork_copy) copy_state(fork_copy);
}

void fork_parent() {
    if (!grebe_sm_state_hdr) return;
    if (fork_copy) munmap(fork_copy, kStateMapBytes);
    fork_copy = nullptr;
    lock_release();
}

// The lock itself is started afresh by the lock's own child handler.
void fork_child() {
    if (!grebe_sm_state_hdr) return;
    char *copy = fork_copy;
    fork_copy = nullptr;
    if (!copy) {
        // No copy could be made before the fork: make it now.
        void *m = mmap(nullptr, kStateMapBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m != MAP_FAILED) {
            copy = static_cast<char *>(m);
            copy_state(copy);
        }
    }
    void *at = grebe_sm_state_hdr;
    bool replaced = copy && mremap(copy, kStateMapBytes, kStateMapBytes, MREMAP_MAYMOVE | MREMAP_FIXED, at) == at;
    if (copy && !replaced) munmap(copy, kStateMapBytes);
    // Without memory for a copy: the file mapped privately in its place,
    // which writes nothing back (its pages may show what the parent
    // writes until the child changes them).  It is mapped through an open
    // file of its own: a mapping of the parent's open file would keep the
    // owner lock alive in the child after the parent is gone.
    if (!replaced && state_fd >= 0) {
        char self[40];
        snprintf(self, sizeof self, "/proc/self/fd/%d", state_fd);
        int own = open(self, O_RDONLY | O_CLOEXEC);
        if (own >= 0) {
            replaced = mmap(at, kStateMapBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, own, 0) == at;
            close(own);
        }
    }
    if (!replaced) {
        // The child must not touch the parent's records: it keeps no
        // shared-memory state at all.
        __atomic_store_n(&grebe_sm_state_hdr, nullptr, __ATOMIC_RELEASE);
        journal_attach(nullptr);
        memset(&grebe_sm_main_hdl.hdl_by_slot, 0, sizeof grebe_sm_main_hdl.hdl_by_slot);
    }
    if (state_fd >= 0) close(state_fd);
    state_fd = -1;
}

// Opens the folder `path` (absolute) one component at a time, never
// following a link, and checks each: a directory owned by root or by this
// user, and not writable by anyone else (a folder on the way that others
// may write is accepted when it is sticky: none of them can then replace
// what is ours in it; the folder of the file itself never).  Returns the
// folder's descriptor, or -1 with `why` set.
int open_state_folder(const char *path, const char **why) {
    *why = "not an absolute path";
    if (path[0] != '/') return -1;
    int fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    const char *at = path;
    for (;;) {
        if (fd < 0) {
            *why = "cannot be opened";
            return -1;
        }
        while (*at == '/') ++at;
        const char *end = strchr(at, '/');
        size_t len = end ? static_cast<size_t>(end - at) : strlen(at);
        const char *rest = at + len;
        while (*rest == '/') ++rest;
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
            *why = "not a directory";
            close(fd);
            return -1;
        }
        if (st.st_uid != 0 && st.st_uid != geteuid()) {
            *why = "a folder on the way belongs to another user";
            close(fd);
            return -1;
        }
        bool others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        if (others_write && (len == 0 || !(st.st_mode & S_ISVTX))) {
            *why = "a folder on the way may be written by other users";
            close(fd);
            return -1;
        }
        if (len == 0) return fd;  // the folder itself: checked above
        char name[256];
        if (len >= sizeof name || (len == 2 && at[0] == '.' && at[1] == '.')) {
            *why = "a component is not a plain name";
            close(fd);
            return -1;
        }
        memcpy(name, at, len);
        name[len] = '\0';
        int next = openat(fd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(fd);
        if (next < 0) {
            // A folder that is missing is told as the file's open would.
            *why = errno == ENOENT ? nullptr
                   : errno == ELOOP || errno == ENOTDIR ? "a link or not a directory"
                                                        : "cannot be opened";
            return -1;
        }
        fd = next;
        at = rest;  // empty after the last: the next round checks the folder itself
    }
}

// Opens the state file `name` in the folder `dir` without following a
// link at its name, creating it only where nothing exists.  Sets
// `created`; -1 on failure with errno.
int open_no_follow(int dir, const char *name, bool *created) {
    const int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_DSYNC | O_NONBLOCK;
    *created = false;
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = openat(dir, name, flags);
        if (fd >= 0 || errno != ENOENT) return fd;
        fd = openat(dir, name, flags | O_CREAT | O_EXCL, kStateFileMode);
        if (fd >= 0) {
            *created = true;
            return fd;
        }
        if (errno != EEXIST) return fd;
        // Created by another process meanwhile: open that one.
    }
    return -1;
}

// Takes the owner lock of the whole file; 0, or the pid of the owner
// (-1 when unknown), or -2 on another failure.  The lock that decides is
// a flock on the kept descriptor's open file: unlike a record lock it is
// not dropped when the process closes some other descriptor of the file.
// A record lock is taken beside it only to tell a second process the
// owner's pid.
int take_owner_lock(int fd) {
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        fcntl(fd, F_SETLK, &fl);
        return 0;
    }
    if (errno != EWOULDBLOCK) return -2;
    memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK) return fl.l_pid;
    return -1;
}

// Discards the earlier state: records and journal zero, then the marker.
// A reset cut short reads as damaged again (the journal is marked first).
void reset_state(char *map) {
    __atomic_store_n(reinterpret_cast<uint32_t *>(map), 0u, __ATOMIC_RELEASE);
    __atomic_store_n(reinterpret_cast<uint32_t *>(map + kJournalOffset), kJournalOverflow, __ATOMIC_RELEASE);
    memset(map + 4, 0, kFileSize - 4);
    compiler_order();
    memset(map + kJournalOffset, 0, kJournalBytes);
    memset(map + kNamesOffset, 0, kNamesJournaledBytes);
    compiler_order();
    __atomic_store_n(reinterpret_cast<uint32_t *>(map), GREBE_MAGIC_VALID, __ATOMIC_RELEASE);
    grebe_sm_status = kStatusDamaged;
    printf("Grebe restore header corrupt. status %d", kStatusDamaged);
}

// Maps the file (created or existing) and settles its content.  Returns 0
// or -1 as the state file step does; a file or folder that is refused
// leaves the status at 0 and nothing changed.
int8_t open_state_file(const char *path) {
    char folder[PATH_MAX];
    const char *slash = strrchr(path, '/');
    if (!slash || static_cast<size_t>(slash - path) >= sizeof folder) return -1;
    memcpy(folder, path, static_cast<size_t>(slash - path));
    folder[slash - path] = '\0';
    const char *name = slash + 1;
    const char *why;
    int dir = open_state_folder(folder[0] ? folder : "/", &why);
    if (dir < 0) {
        if (why)
            printf("Grebe state folder refused: %s: %s\n", folder, why);
        else
            printf("open failed. rc: %d\n", ENOENT);
        return -1;
    }
    bool created;
    int fd = open_no_follow(dir, name, &created);
    if (fd < 0) {
        int e = errno;
        close(dir);
        printf("open failed. rc: %d\n", e);
        return -1;
    }
    // Only a regular file of this user with no other name is used: nothing
    // is written to anything else.
    struct stat st;
    memset(&st, 0, sizeof st);
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1) {
        printf("Grebe state file refused. mode: %o uid: %d links: %d\n", static_cast<unsigned>(st.st_mode),
               static_cast<int>(st.st_uid), static_cast<int>(st.st_nlink));
        close(fd);
        close(dir);
        return -1;
    }
    // An earlier file that others could read is made the owner's alone.
    if (st.st_mode & 077) fchmod(fd, kStateFileMode);
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    // One owner at a time: a second process with the same identifier runs
    // without restart survival and leaves the owner's file alone.
    int owner = take_owner_lock(fd);
    if (owner != 0) {
        int e = errno;
        close(fd);
        close(dir);
        if (owner == -2) {
            printf("Grebe state file lock failed. rc: %d\n", e);
            return -1;
        }
        if (owner > 0)
            printf("Grebe state file in use by process %d. Restart state not kept\n", owner);
        else
            printf("Grebe state file in use by another process. Restart state not kept\n");
        grebe_sm_status = kStatusNone;
        return 0;
    }
    // An empty file holds no earlier state: its creator was killed before
    // extending it, or started beside this process and lost the lock to
    // it.  It is set up as a new one.
    bool fresh = created;
    bool short_file = false;
    if (!created) {
        // A file cut short (a damaged copy) is never mapped beyond its end:
        // it is extended and its content discarded.  A file of the records
        // alone has no journal yet: it is extended by a closed one; a file
        // without the area of whole names gets an empty one.
        short_file = fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(kFileSize);
        if (short_file && st.st_size == 0) fresh = true;
    }
    if (fresh || st.st_size < static_cast<off_t>(kStateMapBytes)) {
        if (ftruncate(fd, kStateMapBytes) != 0) {
            int e = errno;
            printf("ftruncate failed. rc: %d\n", e);
            close(fd);
            if (created) unlinkat(dir, name, 0);
            close(dir);
            return -1;
        }
    }
    void *map = mmap(nullptr, kStateMapBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        int e = errno;
        grebe_sm_state_hdr = nullptr;
        printf("mmap failed for storing state rc: %d", e);
        close(fd);
        // An existing file keeps the accounting it holds for a later start.
        if (created) unlinkat(dir, name, 0);
        close(dir);
        return -1;
    }
    // "Restored" only for a file that is mapped: one that could not be
    // extended or mapped left the status at 0.
    grebe_sm_status = fresh ? kStatusNone : kStatusRestored;
    char *bytes = static_cast<char *>(map);
    auto *f = static_cast<grebe_state_file *>(map);
    if (fresh) {
        __atomic_store_n(&f->marker, GREBE_MAGIC_VALID, __ATOMIC_RELEASE);
    } else {
        // An update in flight (marker 0) is rolled back; a marker left at 0
        // without a journal (a writer that kept none) or a damaged journal
        // leaves nothing to trust.  With the marker at 0xFACE the records
        // are complete and an open journal is stale (the writer was killed
        // between the two stores that end an update, or a writer that
        // knows nothing of the journal has reset the records since).
        uint32_t marker = __atomic_load_n(&f->marker, __ATOMIC_ACQUIRE);
        int rolled = short_file ? -1 : marker != GREBE_MAGIC_VALID ? journal_recover(bytes) : 0;
        if (rolled < 0 || (rolled == 0 && marker != GREBE_MAGIC_VALID)) {
            reset_state(bytes);
        } else {
            __atomic_store_n(&f->marker, GREBE_MAGIC_VALID, __ATOMIC_RELEASE);
            __atomic_store_n(reinterpret_cast<uint32_t *>(bytes + kJournalOffset), kJournalClosed,
                             __ATOMIC_RELEASE);
        }
    }
    close(dir);
    journal_attach(bytes);
    grebe_sm_state_hdr = map;
    state_fd = fd;
    if (grebe_sm_status == kStatusRestored) {
        restore_registry();
        grebe_sm_restore_non_grebe_user_info();
    }
    return 0;
}

}  // namespace

const char *state_dir() {
    // GREBE_STATE_DIR moves the state files elsewhere (a user without
    // write access to /var/supvr, a test of its own); it is ignored in a
    // set-user-ID or set-group-ID program and unless it is an absolute path.
    const char *dir = secure_getenv("GREBE_STATE_DIR");
    return dir && dir[0] == '/' ? dir : "/var/supvr";
}

bool state_file_path(int32_t uuid, int32_t realm, char *buf, size_t cap) {
    const char *dir = state_dir();
    int n = realm == 1 ? snprintf(buf, cap, "%s/grebe_info.uuid%d.realm%d", dir, uuid, realm)
                       : snprintf(buf, cap, "%s/realm_%d/grebe_info.uuid%d.realm%d", dir, realm,
                                  uuid, realm);
    return n > 0 && static_cast<size_t>(n) < cap;
}

bool supervisor_number(const char *name, int32_t *out) {
    // Decimal digits only: no sign, no blanks, nothing after the number.
    // secure_getenv: in a setuid or setgid program the identifiers of the
    // person who started it would name (and change) another's state file.
    const char *text = secure_getenv(name);
    if (!text || !*text) return false;
    uint32_t v = 0;
    for (const char *c = text; *c; ++c) {
        if (*c < '0' || *c > '9') return false;
        uint32_t d = static_cast<uint32_t>(*c - '0');
        if (v > (0x7FFFFFFFu - d) / 10) return false;
        v = v * 10 + d;
    }
    if (v < 1) return false;
    *out = static_cast<int32_t>(v);
    return true;
}

uint32_t restore_registry() {
    grebe_registry &r = grebe_sm_main_hdl;
    uint32_t restored = 0;
    SmLockGuard guard;
    for (uint32_t k = 0; k < GREBE_MAX_HDLS; ++k) {
        grebe_hdl *h = state_record(k);
        if (!h->ntypes) {
            // A removed library whose blocks outlived it (a retired record:
            // no types, no mark, live blocks) keeps its slot, unregistered,
            // until they are released, as before the restart.
            if (h->nallocs && !h->magic && (h->slot & 63u) == k && h->libid < GREBE_MAX_LIBID &&
                h->max_types <= GREBE_MAX_TYPES)
                r.hdl_by_slot[k] = h;
            continue;
        }
        // The registration writes every record under its own slot, so a
        // record naming another slot (or two records claiming one slot) is
        // damage, as are identifiers past the table and type counts larger
        // than the record.  Such records are left out; their slot is free
        // and its record is cleared when a registration takes it.
        uint32_t slot = h->slot & 63u;
        if (slot != k || h->magic != GREBE_MAGIC_VALID || h->libid >= GREBE_MAX_LIBID ||
            h->ntypes > GREBE_MAX_TYPES || h->max_types > GREBE_MAX_TYPES)
            continue;
        r.libid_slot[h->libid] = slot;
        r.hdl_by_slot[slot] = h;
        grebe_bitset_set_bit(&r.slot_set, static_cast<int>(slot));
        r.nhdls++;
        restored++;
    }
    return restored;
}

}  // namespace grebe

using namespace grebe;

GREBE_API int grebe_sm_is_restartable(void) {
    int8_t v = __atomic_load_n(&sm_restartable, __ATOMIC_ACQUIRE);
    if (v < 0) {
        v = dlsym(RTLD_DEFAULT, kOptInSymbol) ? 1 : 0;
        __atomic_store_n(&sm_restartable, v, __ATOMIC_RELEASE);
    }
    return v;
}

GREBE_API int8_t grebe_sm_init_non_grebe_user_info(void) {
    // Installed at the first call, in the constructor.
    static int fork_handlers;
    if (!fork_handlers++) pthread_atfork(fork_prepare, fork_parent, fork_child);
    if (!grebe_sm_is_restartable()) return 0;
    // A repeated attempt after a failure starts from a clean outcome.
    grebe_sm_status = kStatusNone;
    int32_t realm, uuid;
    if (!supervisor_number("SUPVR_REALM_ID", &realm) || !supervisor_number("SUPVR_SERVICE_UUID", &uuid))
        return -1;
    char path[PATH_MAX];
    if (!state_file_path(uuid, realm, path, sizeof path)) return -1;
    // The status says "restored" only once a file was taken and read.
    return open_state_file(path);
}

GREBE_API void grebe_sm_restore_non_grebe_user_info(void) {
    if (lib_sm_all_libs_loaded || grebe_sm_libname_lookup_tree || grebe_sm_addr_lookup_tree) {
        printf("Grebe restore failed. State not clean %d %p %p", static_cast<int>(lib_sm_all_libs_loaded),
               static_cast<void *>(grebe_sm_libname_lookup_tree),
               static_cast<void *>(grebe_sm_addr_lookup_tree));
        return;
    }
    const grebe_registry &r = grebe_sm_main_hdl;
    grebe_hdl *h = hdl_in_slot(r, slot_of(r, GREBE_LIBID_NON_GREBE));
    // Without a "Non grebe users" handle there is nothing to rebuild from;
    // the trees stay absent and the first registration runs a setup.
    if (!h) return;

    {
        SmLockGuard guard;
        install_lib_in_progress = 1;
        rebuild_shared_trees(h);
        grebe::forget_last_hit(1);  // the lookup must not answer from an earlier tree
        lib_sm_all_libs_loaded = 1;
        install_lib_in_progress = 0;
    }
    print_scan_message();
}

GREBE_API int grebe_reset_sm_stats(uint32_t libid) {
    uint32_t caller = GREBE_CALLER();
    if (!lib_sm_all_libs_loaded) {
        printf("GREBE_DBG %s addr %p shared libs not loaded %d", "grebe_reset_sm_stats",
               reinterpret_cast<void *>(static_cast<uintptr_t>(caller)), 0);
        return -1;
    }
    const grebe_registry &r = grebe_sm_main_hdl;
    sm_lock();
    grebe_hdl *h = hdl_in_slot(r, slot_of(r, libid));
    if (!h) {
        // A library without a shared-memory handle has nothing to reset.
        sm_unlock();
        return -1;
    }
    journal_save_record(h);
    uint32_t n = h->max_types < hdl_capacity(h) ? h->max_types : hdl_capacity(h);
    for (uint32_t i = 0; i < n; ++i) {
        grebe_type_entry &e = h->types[i];
        h->nallocs = sat_sub(h->nallocs, e.cur_allocs);
        e.cur_allocs = e.max_allocs = e.cur_bytes = e.max_bytes = 0;
    }
    int type = grebe_get_type_for_lib_ip(caller, 1);
    if (type < 0) {
        sm_unlock();
        printf("GREBE_DBG %s addr %p failed to find type %d\n", "grebe_reset_sm_stats",
               reinterpret_cast<void *>(static_cast<uintptr_t>(caller)), type);
        return -2;
    }
    grebe_hdl *users = hdl_in_slot(r, slot_of(r, GREBE_LIBID_NON_GREBE));
    if (users && static_cast<uint32_t>(type) < hdl_capacity(users)) {
        journal_save_record(users);
        grebe_type_entry &e = users->types[type];
        users->nallocs = sat_sub(users->nallocs, e.cur_allocs);
        e.cur_allocs = e.max_allocs = e.cur_bytes = e.max_bytes = 0;
    }
    sm_unlock();
    return 0;
}
