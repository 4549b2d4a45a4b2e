// A service program for the restart tests.  It registers shared-memory
// handles, allocates from shared-memory heap 1, and ends as the test asks
// (exit, abort, SIGKILL); a later run of it finds the state again, prints
// it and releases the surviving blocks.  Built twice: opted in to restart
// survival (the symbol "grebe_sm_restore_on_restart" is defined and
// exported) and not.  Its commands and the lines it prints are those of
// restart_commands.h.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <grebe/attrib.h>
#include <grebe/heap.h>
#include <grebe/registry.h>
#include <grebe/report.h>
#include <grebe/shm.h>
#include <shheap.h>

#include "restart_commands.h"

using namespace restart_cmd;

#ifdef SHM_OPT_IN
extern "C" {
__attribute__((visibility("default"))) int grebe_sm_restore_on_restart = 1;
}
#endif

// Host output functions of the command-line sink, found by name.
extern "C" __attribute__((visibility("default"))) int cli_cmd_printf(void *, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vprintf(fmt, ap);
    va_end(ap);
    return n;
}
extern "C" __attribute__((visibility("default"))) int cli_more_output(void *) { return 1; }

namespace {

constexpr uint32_t kHeap = 1;
constexpr uint32_t kSvc = 1200;
constexpr uint32_t kAux = 1201;
const char *kSvcTypes[] = {"SVC_small", "SVC_medium", "SVC_large"};
const char *kAuxTypes[] = {"AUX_a", "AUX_b"};

typedef void *(*user_alloc_fn)(uint32_t, uint32_t);

bool in_file(const void *p) {
    const char *base = static_cast<const char *>(grebe_sm_state_hdr);
    const char *q = static_cast<const char *>(p);
    return base && q >= base && q < base + GREBE_STATE_FILE_SIZE;
}

uint32_t capacity(const grebe_hdl *h) { return in_file(h) ? GREBE_MAX_TYPES : h->max_types; }

// Names with blanks are printed with '_' so that every value is one word.
void word(char *out, const char *in, size_t n) {
    size_t i = 0;
    for (; i < n && in[i]; ++i) out[i] = in[i] == ' ' ? '_' : in[i];
    out[i] = '\0';
}

int print_lib(gpointer, gpointer value, gpointer phase) {
    auto *r = static_cast<grebe_info *>(value);
    printf("lib phase=%s type=%d start=%x end=%x name=", static_cast<const char *>(phase), r->type, r->start,
           r->end);
    // Whole, as one word: blanks as '_'.
    for (const char *c = r->name; *c; ++c) putchar(*c == ' ' ? '_' : *c);
    putchar('\n');
    return 0;
}

int taken_types() {
    int n = 0;
    for (uint32_t i = 0; i < sizeof grebe_sm_free_libtype_bitset.bytes; ++i)
        n += __builtin_popcount(grebe_sm_free_libtype_bitset.bytes[i]);
    return n;
}

void report(const char *phase) {
    const grebe_registry &r = grebe_sm_main_hdl;
    printf("state phase=%s status=%d restartable=%d init_done=%u mapped=%d fns=%d loaded=%u nhdls=%u "
           "taken=%d\n",
           phase, grebe_get_sm_status(), grebe_sm_is_restartable(), lib_sm_init_done,
           grebe_sm_state_hdr != nullptr,
           real_sm_malloc_fn != nullptr && real_sm_free_fn != nullptr && real_sm_realloc_fn != nullptr,
           lib_sm_all_libs_loaded, r.nhdls, taken_types());
    for (uint32_t slot = 0; slot < GREBE_MAX_HDLS; ++slot) {
        const grebe_hdl *h = r.hdl_by_slot[slot];
        if (!h) continue;
        char name[GREBE_TYPE_NAME_LEN + 1];
        word(name, h->name, GREBE_HDL_NAME_LEN);
        printf("hdl phase=%s slot=%u libid=%u ntypes=%u max=%u nallocs=%u infile=%d record=%d "
               "slotbyte=%u name=%s\n",
               phase, slot, h->libid, h->ntypes, h->max_types, h->nallocs, in_file(h),
               in_file(h) ? static_cast<int>((reinterpret_cast<const char *>(h) -
                                              static_cast<const char *>(grebe_sm_state_hdr) - 4) /
                                             GREBE_STATE_RECORD_SIZE)
                          : -1,
               h->slot, name);
        uint32_t n = h->ntypes < capacity(h) ? h->ntypes : capacity(h);
        for (uint32_t t = 0; t < n; ++t) {
            const grebe_type_entry &e = h->types[t];
            if (!e.cur_allocs && !e.max_allocs && h->libid != kSvc && h->libid != kAux) continue;
            word(name, e.name, GREBE_TYPE_NAME_LEN);
            printf("type phase=%s libid=%u t=%u cur=%u max=%u bytes=%u maxbytes=%u name=%s\n", phase,
                   h->libid, t, e.cur_allocs, e.max_allocs, e.cur_bytes, e.max_bytes, name);
        }
    }
    if (grebe_sm_libname_lookup_tree)
        g_tree_foreach(grebe_sm_libname_lookup_tree, print_lib, const_cast<char *>(phase));
    fflush(stdout);
}

void listing(const char *phase) {
    printf("listing-begin phase=%s\n", phase);
    fflush(stdout);
    grebe_int_cli_dump_memstats(nullptr, 0, 1, 1);
    fflush(stdout);
    printf("listing-end phase=%s\n", phase);
    fflush(stdout);
}

grebe_hdl *register_all() {
    grebe_hdl *svc = grebe_sm_int_init("Service", kSvc, kSvcTypes, 3);
    grebe_hdl *aux = grebe_sm_int_init("Aux", kAux, kAuxTypes, 2);
    printf("reg svc=%d aux=%d svc_infile=%d\n", svc != nullptr, aux != nullptr, svc && in_file(svc));
    return svc;
}

user_alloc_fn load_user(const char *path) {
    void *lib = dlopen(path, RTLD_NOW);
    if (!lib) {
        printf("error dlopen %s\n", dlerror());
        exit(2);
    }
    return reinterpret_cast<user_alloc_fn>(dlsym(lib, "shm_user_alloc"));
}

int user_type(user_alloc_fn fn) {
    return grebe_get_type_for_lib_ip(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(fn)), 1);
}

int cmd_service(const char *blocks_path, const char *end, const char *user_path) {
    if (!register_all()) return 2;
    void *a = grebe_int_alloc(kSvc, 0, 40, kHeap);
    void *b = grebe_int_alloc(kSvc, 0, 40, kHeap);
    void *c = grebe_int_alloc(kSvc, 2, 100, kHeap);
    void *d = grebe_int_alloc(kAux, 1, 7, kHeap);
    void *e = sm_malloc(64, kHeap);
    e = sm_realloc(e, 200, kHeap);
    memset(e, 0x33, 200);
    // Loaded after the first shared-memory setup: its type is new.
    user_alloc_fn user = load_user(user_path);
    void *f = user ? user(24, kHeap) : nullptr;
    printf("user type=%d\n", user ? user_type(user) : -1);
    sm_free(b, kHeap);
    uint32_t own = static_cast<uint32_t>(grebe_get_type_for_lib_ip(
        static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&cmd_service)), 1));
    const grebe_registry &r = grebe_sm_main_hdl;
    const grebe_hdl *users = r.hdl_by_slot[r.libid_slot[0]];
    printf("own type=%u ngu_max=%u\n", own, users ? users->max_types : 0);
    FILE *out = fopen(blocks_path, "w");
    if (!out || !a || !c || !d || !e || !f) return 2;
    fprintf(out, "sm %p\nsm %p\nint %p\nsm %p\nsm %p\n", a, c, d, e, f);
    fclose(out);
    report("before");
    listing("before");
    if (strcmp(end, kEndAbort) == 0) abort();
    if (strcmp(end, kEndKill) == 0) raise(SIGKILL);
    return 0;
}

int cmd_release(const char *blocks_path, const char *user_path) {
    report("restored");
    listing("restored");
    const grebe_registry &r = grebe_sm_main_hdl;
    uint32_t slot = r.libid_slot[kSvc];
    const grebe_hdl *before = slot < GREBE_MAX_HDLS ? r.hdl_by_slot[slot] : nullptr;
    uint32_t nhdls = r.nhdls;
    grebe_hdl *svc = register_all();
    printf("again same=%d nhdls_same=%d\n", svc != nullptr && svc == before, r.nhdls == nhdls);
    user_alloc_fn user = user_path ? load_user(user_path) : nullptr;
    FILE *in = fopen(blocks_path, "r");
    if (!in) return 2;
    char kind[8];
    void *p;
    while (fscanf(in, "%7s %p", kind, &p) == 2) {
        if (strcmp(kind, "int") == 0)
            grebe_int_free(p, kHeap);
        else
            sm_free(p, kHeap);
    }
    fclose(in);
    if (user) {
        // The library's first block after the restart finds its old type
        // by address again.
        void *p = user(8, kHeap);
        printf("user type=%d\n", user_type(user));
        sm_free(p, kHeap);
    }
    report("released");
    listing("released");
    printf("heap blocks=%d\n", shheap_walk(kHeap, nullptr, nullptr));
    return 0;
}

// ---- The busy service of the kill loop ----

struct Block {
    char *raw;
    uint32_t usable;
};
Block g_blocks[4096];
int g_nblocks;

int collect(void *raw, uint32_t usable, void *) {
    if (g_nblocks < 4096) g_blocks[g_nblocks++] = {static_cast<char *>(raw), usable};
    return 0;
}

// Tracked blocks in the heap, by slot and type.
struct Sum {
    uint32_t allocs, bytes;
};
Sum g_sums[GREBE_MAX_HDLS][GREBE_MAX_TYPES];

bool tracked(const Block &b, grebe_blk_hdr *out) {
    memcpy(out, b.raw, sizeof *out);
    (void)b;
    // The size may exceed the block while a shrink is cut short between
    // the heap's resize and the header's new size.
    return out->magic == GREBE_BLK_TRACKED && out->offset == 0;
}

const grebe_blk_hdr *header_of_user(void *p) {
    return reinterpret_cast<const grebe_blk_hdr *>(static_cast<char *>(p) - sizeof(grebe_blk_hdr));
}

bool trailer_ok(const Block &b, const grebe_blk_hdr &h) {
    if (h.size > b.usable - GREBE_BLK_OVERHEAD) return false;
    uint32_t t;
    memcpy(&t, b.raw + sizeof h + h.size, 4);
    return t == GREBE_TRAILER_TRACKED;
}

// Counters of every handle against the sums; the first disagreement is
// described in `why`.
bool counters_match(char *why, size_t n) {
    const grebe_registry &r = grebe_sm_main_hdl;
    for (uint32_t s = 0; s < GREBE_MAX_HDLS; ++s) {
        const grebe_hdl *h = r.hdl_by_slot[s];
        uint32_t allocs = 0;
        for (uint32_t t = 0; t < GREBE_MAX_TYPES; ++t) {
            const Sum &sum = g_sums[s][t];
            if (!h) {
                if (sum.allocs) {
                    snprintf(why, n, "blocks_in_empty_slot=%u", s);
                    return false;
                }
                continue;
            }
            if (t >= capacity(h)) {
                if (sum.allocs) {
                    snprintf(why, n, "blocks_past_capacity slot=%u t=%u", s, t);
                    return false;
                }
                continue;
            }
            const grebe_type_entry &e = h->types[t];
            if (e.cur_allocs != sum.allocs || e.cur_bytes != sum.bytes) {
                snprintf(why, n, "slot=%u t=%u cur=%u/%u bytes=%u/%u", s, t, e.cur_allocs, sum.allocs,
                         e.cur_bytes, sum.bytes);
                return false;
            }
            allocs += e.cur_allocs;
        }
        if (h && h->nallocs != allocs) {
            snprintf(why, n, "slot=%u nallocs=%u sum=%u", s, h->nallocs, allocs);
            return false;
        }
    }
    return true;
}

[[noreturn]] void fail(const char *why) {
    printf("check result=FAIL status=%d %s\n", grebe_get_sm_status(), why);
    fflush(stdout);
    exit(3);
}

// What the busy service is doing, written to a file mapped shared before
// each operation and cleared after it, so that the next life knows which
// one operation a kill may have cut short.
enum Kind : uint32_t { kNone, kAlloc, kFree, kResize, kRegister, kRemove };
struct Intent {
    uint32_t kind;
    uint32_t ptr;  // user pointer of the block freed or resized
    uint32_t old_size;
    uint32_t new_size;
};

void add_block(const grebe_blk_hdr &h, int sign, uint32_t size) {
    Sum &s = g_sums[h.slot_type & 63u][h.slot_type >> 6];
    s.allocs += static_cast<uint32_t>(sign);
    s.bytes += static_cast<uint32_t>(sign) * size;
}

// The operation in flight may have reached the heap and not the counters
// (or the other way round): the counters must then match the heap's
// blocks with one block of that operation left out, or counted at its old
// size.  Returns the block left out (-1: none), and sets *as_old for one
// counted at its old size.
int explain(const Intent &in, int *as_old, char *why, size_t n) {
    *as_old = -1;
    // A resize that moves the block takes the new one while the old one is
    // still held: cut short there, the heap has both, and the new one shows
    // whatever header lay there before (that of a block a resize moved
    // away from, of any size), not yet the copy of the old one.
    bool old_held = false;
    for (int i = 0; i < g_nblocks; ++i) {
        grebe_blk_hdr h;
        if (tracked(g_blocks[i], &h) &&
            static_cast<uint32_t>(reinterpret_cast<uintptr_t>(g_blocks[i].raw + sizeof h)) == in.ptr)
            old_held = true;
    }
    for (int i = 0; i < g_nblocks; ++i) {
        grebe_blk_hdr h;
        if (!tracked(g_blocks[i], &h)) continue;
        uint32_t user = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(g_blocks[i].raw + sizeof h));
        bool at_ptr = user == in.ptr;
        bool candidate = false, resized = false;
        switch (in.kind) {
        // The block of an allocation cut short may still show the header
        // of an earlier block that lay there.
        case kAlloc: candidate = true; break;
        case kFree: candidate = at_ptr; break;
        case kResize:
            candidate = at_ptr || h.size == in.old_size || h.size == in.new_size || old_held;
            resized = h.size == in.new_size && in.new_size != in.old_size;
            break;
        default: break;
        }
        if (!candidate) continue;
        add_block(h, -1, h.size);
        if (counters_match(why, n)) return i;
        if (resized) {
            add_block(h, 1, in.old_size);
            if (counters_match(why, n)) {
                *as_old = i;
                return -1;
            }
            add_block(h, -1, in.old_size);
        }
        add_block(h, 1, h.size);
    }
    counters_match(why, n);
    return -2;
}

// With SHM_BUSY_CUT_REALLOC set, the heap's resize is replaced by one
// that, like the heap's own when the block cannot grow in place, first
// takes the new block while the old one is still held, and the process
// dies right there when that new block shows the stale header of an
// earlier block (one the heap's resize moved away from) whose size is
// neither the old nor the new one: the state a kill inside the heap's
// resize leaves.  Otherwise the new block is given back and the heap's
// own resize runs.
grebe_sm_realloc_fn_t g_heap_realloc;

void *cut_realloc(void *raw, uint32_t size, uint32_t heap) {
    if (void *moved = __libshheap_sm_malloc(size, heap)) {
        grebe_blk_hdr old, stale;
        memcpy(&old, raw, sizeof old);
        memcpy(&stale, moved, sizeof stale);
        if (stale.magic == GREBE_BLK_TRACKED && stale.offset == 0 &&
            stale.size != old.size && stale.size + GREBE_BLK_OVERHEAD != size) {
            printf("cut old=%u stale=%u\n", old.size, stale.size);
            fflush(stdout);
            raise(SIGKILL);
        }
        __libshheap_sm_free(moved, heap);
    }
    return g_heap_realloc(raw, size, heap);
}

// A library registered, used and removed again inside the loop.
constexpr uint32_t kTransient = 1300;
const char *kTransientTypes[] = {"TR_one", "TR_two"};

int cmd_busy(const char *intent_path, const char *user_path, unsigned seed) {
    int fd = open(intent_path, O_RDWR | O_CREAT, 0600);
    if (fd < 0 || ftruncate(fd, 4096) != 0) return 2;
    auto *intent = static_cast<volatile Intent *>(
        mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    close(fd);
    if (intent == MAP_FAILED) return 2;
    auto note = [intent](uint32_t kind, void *ptr, uint32_t old_size, uint32_t new_size) {
        intent->kind = kNone;
        __atomic_signal_fence(__ATOMIC_SEQ_CST);
        intent->ptr = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ptr));
        intent->old_size = old_size;
        intent->new_size = new_size;
        __atomic_signal_fence(__ATOMIC_SEQ_CST);
        intent->kind = kind;
        __atomic_signal_fence(__ATOMIC_SEQ_CST);
    };
    Intent in = {intent->kind, intent->ptr, intent->old_size, intent->new_size};

    int status = grebe_get_sm_status();
    g_nblocks = 0;
    if (shheap_walk(kHeap, collect, nullptr) < 0) fail("heap_walk");
    char why[160];
    int stray = -1, as_old = -1;
    if (status == 1) {
        for (int i = 0; i < g_nblocks; ++i) {
            grebe_blk_hdr h;
            if (!tracked(g_blocks[i], &h)) continue;
            // An allocation or resize cut short may leave a header without
            // its trailer (or a stale one).
            if (!trailer_ok(g_blocks[i], h) && in.kind != kResize && in.kind != kAlloc) fail("trailer");
            add_block(h, 1, h.size);
        }
        if (!counters_match(why, sizeof why)) {
            stray = explain(in, &as_old, why, sizeof why);
            if (stray == -2) {
                char all[200];
                snprintf(all, sizeof all, "%s intent=%u", why, in.kind);
                fail(all);
            }
        }
        for (int i = 0; i < g_nblocks; ++i) {
            grebe_blk_hdr h;
            if (i != stray && tracked(g_blocks[i], &h)) {
                sm_free(g_blocks[i].raw + sizeof h, kHeap);
            } else {
                // No header may stay behind for a later walk to count.
                memset(g_blocks[i].raw, 0, sizeof h);
                __libshheap_sm_free(g_blocks[i].raw, kHeap);
            }
        }
        // Every block is back: every counter of every handle is zero, the
        // block counted at its old size included.
        memset(g_sums, 0, sizeof g_sums);
        if (!counters_match(why, sizeof why)) fail(why);
        grebe_sm_int_uninit(kTransient);
    } else {
        // No earlier state (the first life): the heap starts empty.
        for (int i = 0; i < g_nblocks; ++i) {
            memset(g_blocks[i].raw, 0, sizeof(grebe_blk_hdr));
            __libshheap_sm_free(g_blocks[i].raw, kHeap);
        }
    }
    note(kNone, nullptr, 0, 0);
    if (shheap_walk(kHeap, nullptr, nullptr) != 0) fail("heap_not_empty");
    if (!register_all()) {
        report("failed");
        fail("register");
    }
    user_alloc_fn user = load_user(user_path);
    if (!user) fail("user");
    printf("check result=ok status=%d stray=%d old_size=%d blocks=%d\n%s\n", status, stray >= 0,
           as_old >= 0, g_nblocks, kReady);
    fflush(stdout);

    if (getenv("SHM_BUSY_CUT_REALLOC")) {
        g_heap_realloc = real_sm_realloc_fn;
        real_sm_realloc_fn = cut_realloc;
    }
    srand(seed);
    void *live[48] = {};
    volatile uint32_t sink = 0;
    for (;;) {
        int i = rand() % 48;
        uint32_t size = 1 + static_cast<uint32_t>(rand() % 300);
        if (rand() % 64 == 0) {
            // Registration, blocks of the new handle, removal.
            // (With a state file, registering an identifier that has a
            // handle takes another record; the removal does nothing on the
            // traceback backend.)
            note(kRegister, nullptr, 0, 0);
            if (grebe_sm_main_hdl.libid_slot[kTransient] == GREBE_NO_SLOT)
                grebe_sm_int_init("Transient", kTransient, kTransientTypes, 2);
            void *a[2];
            for (uint32_t k = 0; k < 2; ++k) {
                note(kAlloc, nullptr, 0, size + k);
                a[k] = grebe_int_alloc(kTransient, k, size + k, kHeap);
            }
            for (uint32_t k = 0; k < 2; ++k) {
                note(kFree, a[k], size + k, 0);
                sm_free(a[k], kHeap);
            }
            note(kRemove, nullptr, 0, 0);
            grebe_sm_int_uninit(kTransient);
        } else if (live[i]) {
            uint32_t old = header_of_user(live[i])->size;
            if (rand() % 4 == 0) {
                note(kResize, live[i], old, size);
                void *q = sm_realloc(live[i], size, kHeap);
                if (q) live[i] = q;
            } else {
                note(kFree, live[i], old, 0);
                if (rand() % 2)
                    sm_free(live[i], kHeap);
                else
                    grebe_int_free(live[i], kHeap);
                live[i] = nullptr;
            }
        } else {
            note(kAlloc, nullptr, 0, size);
            void *p;
            switch (rand() % 3) {
            case 0: p = grebe_int_alloc(kSvc, static_cast<uint32_t>(rand() % 3), size, kHeap); break;
            case 1: p = sm_malloc(size, kHeap); break;
            default: p = user(size, kHeap); break;
            }
            if (p) memset(p, 0xA5, size);
            live[i] = p;
        }
        note(kNone, nullptr, 0, 0);
        for (int k = 0; k < 200; ++k) sink = sink + static_cast<uint32_t>(k);
    }
}

int cmd_die_in_lock(const char *op, const char *user_path) {
    if (!register_all()) return 2;
    void *a = grebe_int_alloc(kSvc, 0, 40, kHeap);
    void *b = grebe_int_alloc(kSvc, 2, 100, kHeap);
    void *c = grebe_int_alloc(kAux, 1, 7, kHeap);
    if (!a || !b || !c) return 2;
    report("before");
    // Loaded before the lock (its constructor may allocate); its first
    // shared-memory block inside the lock makes a setup add its type.
    user_alloc_fn user = user_path ? load_user(user_path) : nullptr;
    // Removed with its block c live: the record stays, retired, in its slot.
    if (strcmp(op, kOpReregister) == 0) grebe_sm_int_uninit(kAux);
    sm_lock_hdl(&grebe_lock);
    // A block operation is kept once the heap has made it ("committed");
    // what follows it in the hold is rolled back.
    if (strcmp(op, kOpAlloc) == 0) {
        grebe_int_alloc(kSvc, 0, 60, kHeap);
        report("committed");
    } else if (strcmp(op, kOpFree) == 0) {
        sm_free(a, kHeap);
        report("committed");
    } else if (strcmp(op, kOpResize) == 0) {
        sm_realloc(b, 3000, kHeap);
        report("committed");
    } else if (strcmp(op, kOpRegister) == 0) {
        report("committed");
        grebe_sm_int_init("Late", 1400, kAuxTypes, 2);
    } else if (strcmp(op, kOpRegisterAlloc) == 0) {
        grebe_sm_int_init("Late", 1400, kAuxTypes, 2);
        grebe_int_alloc(1400, 1, 9, kHeap);
        report("committed");
    } else if (strcmp(op, kOpRemove) == 0) {
        grebe_int_free(c, kHeap);
        report("committed");
        grebe_sm_int_uninit(kAux);
    } else if (strcmp(op, kOpReregister) == 0) {
        // The registration takes the retired record over with its counts
        // (with one type fewer, so that the update shows).
        report("committed");
        grebe_sm_int_init("Aux", kAux, kAuxTypes, 1);
    } else if (strcmp(op, kOpReset) == 0) {
        report("committed");
        grebe_reset_sm_stats(kSvc);
    } else if (strcmp(op, kOpSetup) == 0) {
        // The setup that gives the new library its type.
        report("committed");
        if (!user) return 2;
        grebe_setup_non_grebe_user_info(1);
    } else if (strcmp(op, kOpSetupAlloc) == 0) {
        // The same setup, kept by the block that needed it.
        void *p = user ? user(24, kHeap) : nullptr;
        if (!p) return 2;
        grebe_int_free(p, kHeap);
        report("committed");
    } else {
        return 2;
    }
    report("locked");
    raise(SIGKILL);
    return 2;
}

int cmd_two(const char *phase, const char *blocks_path, const char *a_path, const char *b_path) {
    bool first = strcmp(phase, kPhaseFirst) == 0;
    if (!first) report("restored");
    if (!register_all()) return 2;
    user_alloc_fn a = load_user(a_path), b = load_user(b_path);
    if (!a || !b) return 2;
    if (first) {
        FILE *out = fopen(blocks_path, "w");
        if (!out) return 2;
        for (int i = 0; i < 5; ++i) {
            void *p = i < 2 ? a(24, kHeap) : b(32, kHeap);
            if (!p) return 2;
            fprintf(out, "sm %p\n", p);
        }
        fclose(out);
        printf("libs phase=before a=%d b=%d\n", user_type(a), user_type(b));
        report("before");
        return 0;
    }
    void *pa = a(8, kHeap), *pb = b(16, kHeap);
    if (!pa || !pb) return 2;
    printf("libs phase=more a=%d b=%d\n", user_type(a), user_type(b));
    report("more");
    FILE *in = fopen(blocks_path, "r");
    if (!in) return 2;
    void *p;
    while (fscanf(in, "sm %p\n", &p) == 1) sm_free(p, kHeap);
    fclose(in);
    sm_free(pa, kHeap);
    sm_free(pb, kHeap);
    report("released");
    printf("heap blocks=%d\n", shheap_walk(kHeap, nullptr, nullptr));
    return 0;
}

#ifdef SHM_SPLIT
// The library whose text its constructor splits in two (split_lib.c).
extern "C" void *shm_split_first(uint32_t, uint32_t);
extern "C" void *shm_split_second(uint32_t, uint32_t);
extern "C" int shm_split_before_scan;

struct Ranges {
    int type, n;
};
int count_range(gpointer, gpointer value, gpointer data) {
    auto *c = static_cast<Ranges *>(data);
    if (static_cast<grebe_info *>(value)->type == c->type) c->n++;
    return 0;
}

void print_split(const char *phase) {
    int t1 = user_type(shm_split_first), t2 = user_type(shm_split_second);
    Ranges r{t1, 0};
    if (grebe_sm_addr_lookup_tree && t1 >= 0) g_tree_foreach(grebe_sm_addr_lookup_tree, count_range, &r);
    printf("split phase=%s before_scan=%d t1=%d t2=%d ranges=%d scans=%u\n", phase, shm_split_before_scan, t1,
           t2, r.n, grebe_mmap_scan_count);
}

// Prints the types of the two pieces as start-up (and a restore) left
// them, registers, keeps a block from each piece and prints again.
int cmd_split() {
    print_split("start");
    if (!register_all()) return 2;
    void *p = shm_split_first(8, kHeap), *q = shm_split_second(16, kHeap);
    if (!p || !q) return 2;
    print_split("after");
    report("after");
    return 0;
}
#endif

int cmd_hold(int n, const char *peek) {
    if (!register_all()) return 2;
    for (int i = 0; i < n; ++i)
        if (!grebe_int_alloc(kSvc, 0, 40, kHeap)) return 2;
    report("holding");
    if (peek && strcmp(peek, kCloseAll) == 0) {
        // A program that closes what it inherited, as daemons do.
        for (int fd = 3; fd < 1024; ++fd) close(fd);
    } else if (peek) {
        // A program that reads a file of its own and closes it again.
        int fd = open(peek, O_RDONLY);
        uint32_t word = 0;
        if (fd < 0 || read(fd, &word, sizeof word) != sizeof word || close(fd) != 0) return 2;
    }
    printf("%s\n", kReady);
    fflush(stdout);
    for (;;) pause();
}

int cmd_churn(int n) {
    grebe_hdl *svc = register_all();
    printf("busy_msg mapped=%d\n", grebe_sm_state_hdr != nullptr);
    if (!svc) return 2;
    for (int i = 0; i < n; ++i) {
        void *p = grebe_int_alloc(kSvc, 1, 24, kHeap);
        if (!p) return 2;
        sm_free(p, kHeap);
    }
    for (int i = 0; i < 3; ++i)
        if (!grebe_int_alloc(kSvc, 0, 8, kHeap)) return 2;
    report("churned");
    return 0;
}

// Allocates and releases `rounds` times, keeping up to 16 blocks live, and
// releases all but `keep` of them at the end.
void churn_blocks(unsigned seed, int rounds, int keep, uint32_t type) {
    void *live[16] = {};
    for (int i = 0; i < rounds; ++i) {
        int k = static_cast<int>(rand_r(&seed) % 16);
        if (live[k]) {
            sm_free(live[k], kHeap);
            live[k] = nullptr;
        } else {
            live[k] = grebe_int_alloc(kSvc, type, 1 + rand_r(&seed) % 100, kHeap);
        }
    }
    int kept = 0;
    for (void *&p : live) {
        if (!p) continue;
        if (kept < keep) {
            kept++;
            continue;
        }
        sm_free(p, kHeap);
        p = nullptr;
    }
    for (int i = kept; i < keep; ++i) grebe_int_alloc(kSvc, type, 10, kHeap);
}

void *churn_thread(void *arg) {
    churn_blocks(3, *static_cast<int *>(arg), 0, 2);
    return nullptr;
}

// Forks eight times while a second thread of the parent allocates and
// releases: every child allocates and releases on its own copy.
int cmd_fork(int rounds) {
    if (!register_all()) return 2;
    fflush(stdout);
    pthread_t other;
    int thread_rounds = rounds * 8;
    if (pthread_create(&other, nullptr, churn_thread, &thread_rounds) != 0) return 2;
    for (int i = 0; i < 8; ++i) {
        pid_t child = fork();
        if (child < 0) return 2;
        if (child == 0) {
            churn_blocks(10 + static_cast<unsigned>(i), rounds, 0, 1);
            if (i == 0) {
                report("child");
                fflush(stdout);
            }
            _exit(0);
        }
        churn_blocks(20 + static_cast<unsigned>(i), rounds, i == 7 ? 5 : 0, 0);
        int ws;
        if (waitpid(child, &ws, 0) != child || !WIFEXITED(ws) || WEXITSTATUS(ws) != 0) return 3;
    }
    pthread_join(other, nullptr);
    report("parent");
    return 0;
}

// A child forked when the address space has no room for a private copy of
// the state: it lives on until killed.
int cmd_fork_tight() {
    if (!register_all()) return 2;
    long pages = 0;
    FILE *f = fopen("/proc/self/statm", "r");
    if (!f || fscanf(f, "%ld", &pages) != 1) return 2;
    fclose(f);
    struct rlimit tight;
    tight.rlim_cur = tight.rlim_max = static_cast<rlim_t>(pages) * 4096 + (1u << 20);
    if (setrlimit(RLIMIT_AS, &tight) != 0) return 2;
    fflush(stdout);
    // The child says when fork has returned in it (its fork handlers, which
    // let go of the parent's file, have run by then): the test kills the
    // parent right after "ready".
    int up[2];
    if (pipe(up) != 0) return 2;
    pid_t child = fork();
    if (child < 0) return 2;
    if (child == 0) {
        close(up[0]);
        if (write(up[1], "c", 1) != 1) _exit(2);
        for (;;) pause();
    }
    close(up[1]);
    char c;
    if (read(up[0], &c, 1) != 1) return 2;
    printf("forked child=%d\n%s\n", static_cast<int>(child), kReady);
    fflush(stdout);
    for (;;) pause();
}

// Starts /bin/sleep with posix_spawn (its standard descriptors on
// /dev/null), says its pid and ends: the child must not have kept the
// state file (and with it the owner lock) open.
int cmd_spawn_child() {
    report("now");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    for (int fd = 0; fd < 3; fd++) posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", O_RDWR, 0);
    pid_t child = -1;
    char *args[] = {const_cast<char *>("sleep"), const_cast<char *>("120"), nullptr};
    char *env[] = {nullptr};
    int rc = posix_spawn(&child, "/bin/sleep", &fa, nullptr, args, env);
    posix_spawn_file_actions_destroy(&fa);
    printf("spawned rc=%d child=%d\n", rc, static_cast<int>(child));
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) return 2;
    const char *cmd = argv[1];
    // Ends a message the start-up left without a line end.
    printf("\n");
    // Blocks of an earlier run are readable once the heap is mapped here.
    if (shheap_attach(kHeap) != 0) {
        printf("error attach\n");
        return 2;
    }
    if (strcmp(cmd, kReport) == 0) {
        report("now");
        if (argc > 2 && strcmp(argv[2], kNoReg) == 0) return 0;
        printf("again null=%d\n", register_all() != nullptr && register_all() == nullptr);
        report("registered");
        return 0;
    }
    if (strcmp(cmd, kSpawnChild) == 0) return cmd_spawn_child();
    if (strcmp(cmd, kService) == 0 && argc == 5) return cmd_service(argv[2], argv[3], argv[4]);
    if (strcmp(cmd, kRelease) == 0 && argc >= 3) return cmd_release(argv[2], argc > 3 ? argv[3] : nullptr);
    if (strcmp(cmd, kDieInLock) == 0 && argc >= 3) return cmd_die_in_lock(argv[2], argc > 3 ? argv[3] : nullptr);
#ifdef SHM_SPLIT
    if (strcmp(cmd, kSplit) == 0) return cmd_split();
#endif
    if (strcmp(cmd, kTwo) == 0 && argc == 6) return cmd_two(argv[2], argv[3], argv[4], argv[5]);
    if (strcmp(cmd, kHold) == 0 && (argc == 3 || argc == 4))
        return cmd_hold(atoi(argv[2]), argc == 4 ? argv[3] : nullptr);
    if (strcmp(cmd, kChurn) == 0 && argc == 3) return cmd_churn(atoi(argv[2]));
    if (strcmp(cmd, kFork) == 0 && argc == 3) return cmd_fork(atoi(argv[2]));
    if (strcmp(cmd, kForkTight) == 0) return cmd_fork_tight();
    if (strcmp(cmd, kBusy) == 0 && argc == 5)
        return cmd_busy(argv[2], argv[3], static_cast<unsigned>(strtoul(argv[4], nullptr, 10)));
    return 2;
}
