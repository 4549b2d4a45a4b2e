// The statistics dump commands for a descriptor and for the host's
// command-line interface, the diagnostic section, and the tree-entry
// printers.
//
// The library trees are changed and replaced by the setup of the per-library
// types while it holds grebe_lock.  The diagnostic section therefore copies
// the entries it prints under the lock, a few at a time, and prints each
// batch after releasing it: no freed record is ever read and no output call
// is made while the lock is held.
#include <stdio.h>
#include <string.h>

#include <glib.h>

#include <grebe/attrib.h>
#include <grebe/heap.h>
#include <grebe/registry.h>
#include <grebe/shm.h>

#include "common/api.h"
#include "entry/backend.h"
#include "heap/lock.h"
#include "registry/registry.h"
#include "report/diag.h"
#include "report/sinks.h"

GREBE_DATA int32_t grebe_extended_debug;

namespace grebe {

namespace {

// A library name is "[", a permission field of up to 10 characters, "]" and
// a path: every view shows it whole, so does this section (a path has at
// most PATH_MAX bytes; a longer name is cut there).
constexpr uint32_t kNameCopy = 4096 + 16;
constexpr uint32_t kBatch = 32;
// The names of one batch, one after another.
constexpr uint32_t kArena = 2 * kNameCopy;
constexpr uint32_t kTypeBits = 2048;
// Runs of two set bits separated by single clear bits give the longest list.
constexpr uint32_t kTypesListSize = 6089;

struct EntryCopy {
    uint32_t start;
    uint32_t end;
    int32_t type;
    const char *name; /* in the batch's arena */
};

// Collects the entries after a resume point, in the tree's own order: by
// name for a name tree, by start address for an address tree.
struct Batch {
    bool by_name;
    bool resume;
    const char *after_name;
    uint32_t after_start;
    EntryCopy *out;
    uint32_t count;
    char *arena;
    uint32_t used;
    bool stopped; /* more entries follow the batch */
};

gboolean collect_entry(gpointer, gpointer value, gpointer data) {
    auto *b = static_cast<Batch *>(data);
    auto *rec = static_cast<const grebe_info *>(value);
    const char *name = rec->name ? rec->name : "";
    if (b->resume) {
        if (b->by_name ? strcmp(name, b->after_name) <= 0 : rec->start <= b->after_start) return FALSE;
    }
    size_t len = strnlen(name, kNameCopy - 1);
    if (b->count == kBatch || (b->count > 0 && b->used + len + 1 > kArena)) {
        b->stopped = true;  // the rest in the next batch
        return TRUE;
    }
    EntryCopy &e = b->out[b->count++];
    e.start = rec->start;
    e.end = rec->end;
    e.type = rec->type;
    char *copy = b->arena + b->used;
    memcpy(copy, name, len);
    copy[len] = '\0';
    b->used += static_cast<uint32_t>(len + 1);
    e.name = copy;
    return FALSE;
}

uint32_t nodes_of(GTree *const *tree) {
    SmLockGuard lock;
    return *tree ? static_cast<uint32_t>(g_tree_nnodes(*tree)) : 0;
}

// Prints every entry of the tree held in `*tree` through `print`, which
// receives a record whose fields are a copy taken under the lock.
template <typename Print>
void each_entry(GTree *const *tree, bool by_name, Print &&print) {
    EntryCopy batch[kBatch];
    char arena[kArena];
    char after_name[kNameCopy] = "";
    uint32_t after_start = 0;
    bool resume = false;
    for (;;) {
        Batch b{by_name, resume, after_name, after_start, batch, 0, arena, 0, false};
        {
            SmLockGuard lock;
            if (*tree) g_tree_foreach(*tree, collect_entry, &b);
        }
        for (uint32_t i = 0; i < b.count; ++i) {
            grebe_info rec{batch[i].start, batch[i].end, batch[i].type, const_cast<char *>(batch[i].name)};
            print(&rec);
        }
        if (!b.stopped || b.count == 0) return;
        const EntryCopy &last = batch[b.count - 1];
        snprintf(after_name, sizeof after_name, "%s", last.name);
        after_start = last.start;
        resume = true;
    }
}

// The list of types in use: set bits in ascending order, runs of two or
// more as "first-last", items separated by ",".
void types_in_use(const grebe_bitset2048 &set, char (&out)[kTypesListSize]) {
    auto is_set = [&](uint32_t bit) { return (set.bytes[bit / 8] & (0x80u >> (bit % 8))) != 0; };
    size_t pos = 0;
    out[0] = '\0';
    uint32_t bit = 0;
    while (bit < kTypeBits) {
        if (!is_set(bit)) {
            ++bit;
            continue;
        }
        uint32_t first = bit;
        while (bit + 1 < kTypeBits && is_set(bit + 1)) ++bit;
        const char *sep = pos ? "," : "";
        int n = first == bit ? snprintf(out + pos, sizeof out - pos, "%s%d", sep, static_cast<int>(first))
                             : snprintf(out + pos, sizeof out - pos, "%s%d-%d", sep, static_cast<int>(first),
                                        static_cast<int>(bit));
        if (n < 0) break;
        pos += static_cast<size_t>(n);
        if (pos >= sizeof out - 1) break;
        ++bit;
    }
}

// What the section shows besides the trees, read together under the lock.
struct Counters {
    uint32_t scan_count;
    int32_t last_type;
    uint32_t failures;
    uint32_t failed_ip;
};

Counters read_counters(uint32_t is_sm, char (&list)[kTypesListSize]) {
    grebe_bitset2048 copy;
    Counters c;
    {
        SmLockGuard lock;
        memcpy(&copy, side_of(is_sm).free_types, sizeof copy);
        c.scan_count = grebe_mmap_scan_count;
        c.last_type = grebe_last_allocated_type(is_sm);
        c.failures = type_failure_count;
        c.failed_ip = latest_type_failed_ip;
    }
    types_in_use(copy, list);
    return c;
}

inline void *ip_ptr(uint32_t ip) { return reinterpret_cast<void *>(static_cast<uintptr_t>(ip)); }

}  // namespace

void print_diagnostics_fd(int fd) {
    const Side &s = side_of(0);
    void *user = reinterpret_cast<void *>(static_cast<intptr_t>(fd));
    auto entry = [&](grebe_info *rec) { grebe_print_tree(nullptr, rec, user); };
    desc_printf(fd, "Final libname tree: %d\n", static_cast<int>(nodes_of(s.libname_tree)));
    each_entry(s.libname_tree, true, entry);
    desc_printf(fd, "Addr tree: %d\n", static_cast<int>(nodes_of(s.addr_tree)));
    each_entry(s.addr_tree, false, entry);
    char list[kTypesListSize];
    Counters c = read_counters(0, list);
    desc_printf(fd, "mmap_scan_count %d\n", static_cast<int>(c.scan_count));
    desc_printf(fd, "Last allocated type %d\n", c.last_type);
    desc_printf(fd, "Type failure count %d, latest failed ip %p\n", static_cast<int>(c.failures),
                ip_ptr(c.failed_ip));
    desc_printf(fd, "Types in use \n%s\n", list);
}

void print_diagnostics_cli(void *ctx, uint32_t is_sm) {
    grebe_cli_cmd_printf_fn_t cli = __atomic_load_n(&cli_cmd_printf_fn, __ATOMIC_ACQUIRE);
    if (!cli) return;
    const Side &s = side_of(is_sm);
    auto entry = [&](grebe_info *rec) {
        cli(ctx, "T:%d %s (0x%x - 0x%x) \n", rec->type, rec->name, rec->start, rec->end);
    };
    cli(ctx, "Final libname tree: %d\n", static_cast<int>(nodes_of(s.libname_tree)));
    each_entry(s.libname_tree, true, entry);
    cli(ctx, "Addr tree: %d\n", static_cast<int>(nodes_of(s.addr_tree)));
    each_entry(s.addr_tree, false, entry);
    char list[kTypesListSize];
    Counters c = read_counters(is_sm, list);
    cli(ctx, "mmap_scan_count %d\n", static_cast<int>(c.scan_count));
    cli(ctx, "Last allocated type %d\n", c.last_type);
    cli(ctx, "Type failure count %d, latest failed ip %p\n", static_cast<int>(c.failures), ip_ptr(c.failed_ip));
    cli(ctx, "Types in use \n%s\n", list);
}

void print_diagnostics_cmd(void *ctx) {
    const Side &s = side_of(0);
    auto entry = [&](grebe_info *rec) { grebe_cmd_print_tree(nullptr, rec, ctx); };
    cmd_printf(ctx, "Final libname tree: %d\n", static_cast<int>(nodes_of(s.libname_tree)));
    each_entry(s.libname_tree, true, entry);
    cmd_printf(ctx, "Addr tree: %d\n", static_cast<int>(nodes_of(s.addr_tree)));
    each_entry(s.addr_tree, false, entry);
    char list[kTypesListSize];
    Counters c = read_counters(0, list);
    cmd_printf(ctx, "mmap_scan_count %d\n", static_cast<int>(c.scan_count));
    cmd_printf(ctx, "Type failure count %d, latest failed ip %p\n", static_cast<int>(c.failures),
               ip_ptr(c.failed_ip));
    cmd_printf(ctx, "Types in use \n");
    cmd_text(ctx, list);
}

}  // namespace grebe

using namespace grebe;

GREBE_API int grebe_dump_memstats(int fd, const grebe_memstats_req *req) {
    if (!req) return 0;
    ReportGuard serial;
    if (!grebe_choose_backend()) {
        FILE *stream = traceback_stream(fd);
        if (!stream) return -1;
        switch (req->trcbk_cmd) {
        case 1: pcmon_get_allocs(0, stream, nullptr); break;
        case 2: pcmon_get_allocs(4, stream, nullptr); break;
        case 3:
            if (req->trcbk_count < 20) pcmon_set_tb_req_count(static_cast<int>(req->trcbk_count));
            break;
        case 4: pcmon_get_trcbk_cnt(stream, nullptr); break;
        case 5: pcmon_get_allocs(req->detail == 1 ? 1 : 2, stream, nullptr); break;
        default: break;
        }
        fclose(stream);
    } else if (req->libid != 0) {
        grebe_int_print_stats_uuid(fd, req->libid, req->detail);
    } else {
        grebe_int_print_stats(fd, req->detail);
    }
    if (grebe_extended_debug) print_diagnostics_fd(fd);
    return 0;
}

GREBE_API int grebe_int_cli_dump_memstats(void *ctx, uint32_t libid, int detail, uint32_t is_sm) {
    if (!find_cli_cmd_printf()) return 0;
    if (!find_cli_more_output()) return 0;
    if (!grebe_choose_backend() && is_sm == 0) {
        forward_allocs(ctx, detail == 1 ? 1 : 2, grebe_pcmon_cli_prnt_status);
        return 1;
    }
    ReportGuard serial;
    // A listing stopped by the pager is still followed by the section.
    if (libid != 0)
        grebe_cli_int_print_stats_uuid(ctx, libid, detail, is_sm);
    else
        grebe_cli_int_print_stats(ctx, detail, is_sm);
    if (grebe_extended_debug) print_diagnostics_cli(ctx, is_sm);
    return 1;
}

GREBE_API int grebe_print_tree(void *, void *record, void *fd) {
    auto *rec = static_cast<const grebe_info *>(record);
    if (!rec) return 0;
    int d = static_cast<int>(reinterpret_cast<intptr_t>(fd));
    stdout_printf("T:%d (0x%x - 0x%x) %s \n", rec->type, rec->start, rec->end, rec->name);
    // The name whole, not cut to the sink's line.
    char line[kNameCopy + 64];
    snprintf(line, sizeof line, "T:%d %s (0x%x - 0x%x) \n", rec->type, rec->name, rec->start, rec->end);
    desc_text(d, line);
    return 0;
}

GREBE_API int grebe_cmd_print_tree(void *, void *record, void *ctx) {
    if (!grebe_choose_backend()) return 0;
    auto *rec = static_cast<const grebe_info *>(record);
    if (!rec) return 0;
    char line[kNameCopy + 64];
    snprintf(line, sizeof line, "T:%d %s (0x%x - 0x%x) \n", rec->type, rec->name, rec->start, rec->end);
    cmd_text(ctx, line);
    return 0;
}

GREBE_API int grebe_print_entry(void *, void *record, void *fd) {
    if (!grebe_choose_backend()) return 0;
    auto *rec = static_cast<const grebe_info *>(record);
    if (!rec) return 0;
    desc_printf(static_cast<int>(reinterpret_cast<intptr_t>(fd)), "0x%x - 0x%x --> %s\n", rec->start, rec->end,
                rec->name);
    return 0;
}
