// One handle's statistics as a table (or its summary) on each of the three
// sinks.  The sinks differ only in how a piece of text reaches them, so the
// table is written once over a sink type.
#include <stdio.h>

#include "common/api.h"
#include "entry/backend.h"
#include "report/sinks.h"

using namespace grebe;

namespace {

// The row of one type: the left part at the start of the buffer, the
// counters from byte 44 on, directly after the 39-character name column
// (a longer name is thereby cut).
void format_row(char (&row)[kRowSize], uint32_t index, const char *name, uint32_t cur_allocs,
                uint32_t max_allocs, uint32_t cur_bytes, uint32_t max_bytes) {
    snprintf(row, sizeof row, "%4u %-39s", index, name);
    snprintf(row + kRowRightAt, sizeof row - kRowRightAt, " %6u %6u %10u %10u\n", cur_allocs, max_allocs,
             cur_bytes, max_bytes);
}

// The lines every sink prints alike, written through the sink's `out`,
// which hands a format with its arguments on (the CLI host receives them
// as they are).
template <typename Out>
struct TableLines : Out {
    void headers() const {
        this->out("%4s %-39s %13s %21s\n", "TYPE", "NAME", "ALLOCS", "BYTES");
        this->out("%4s %-39s %6s %6s %10s %10s\n", " ", " ", "CURR", "MAX", "CURR", "MAX");
    }
    void row(const char *text) const { this->out("%s", text); }
    // The sum of a handle's types may pass 32 bits (a shared registry of
    // many processes, a dump file): it is printed whole, never wrapped.
    void total(uint64_t bytes) const {
        if (bytes <= UINT32_MAX) {
            uint32_t b = static_cast<uint32_t>(bytes);
            this->out("Total bytes: %u (%uk)\n", b, b >> 10);
        } else {
            unsigned long long b = bytes;
            this->out("Total bytes: %llu (%lluk)\n", b, b >> 10);
        }
    }
    void summary(uint32_t allocs, uint32_t bytes) const {
        this->out("Curr alloc: %u Curr alloc bytes: %u(%uk)\n\n", allocs, bytes, bytes >> 10);
    }
};

struct DescOut {
    int fd;
    template <typename... A>
    void out(const char *fmt, A... a) const {
        desc_printf(fd, fmt, a...);
    }
    void title(const char *name, uint32_t libid, uint32_t ntypes) const {
        out("\nPrivate Mem stats for UUID : %s(%u) Max types: %u\n", name, libid, ntypes);
    }
    void separator() const { out("%s", kSeparator); }
};

struct CmdOut {
    void *ctx;
    template <typename... A>
    void out(const char *fmt, A... a) const {
        cmd_printf(ctx, fmt, a...);
    }
    void title(const char *name, uint32_t libid, uint32_t ntypes) const {
        out("\n Mem stats for UUID : %s(%u) Max types: %u\n", name, libid, ntypes);
    }
    void separator() const { cmd_text(ctx, kSeparator); }
};

// The host's printf-style function gets each format with its arguments.
struct CliOut {
    void *ctx;
    grebe_cli_cmd_printf_fn_t fn;
    const char *label;
    template <typename... A>
    void out(const char *fmt, A... a) const {
        fn(ctx, fmt, a...);
    }
    void title(const char *name, uint32_t libid, uint32_t ntypes) const {
        out("\n%s Mem stats for UUID : %s(%u) Max types: %u\n", label, name, libid, ntypes);
    }
    void separator() const { fn(ctx, GREBE_SEPARATOR); }
};

using DescSink = TableLines<DescOut>;
using CmdSink = TableLines<CmdOut>;
using CliSink = TableLines<CliOut>;

// `reverse`: every 32-bit value is byte-reversed; `blank_types`: the TYPE
// column shows 0 (the index bit-field is laid out differently in an image
// of the other byte order).
template <typename Sink>
void print_table(const Sink &sink, const grebe_hdl *h, int detail, bool reverse, bool blank_types) {
    char name[GREBE_HDL_NAME_LEN + 1];
    field_text<GREBE_HDL_NAME_LEN>(name, h->name);
    uint32_t ntypes = image_u32(h->ntypes, reverse);
    sink.title(name, image_u32(h->libid, reverse), ntypes);
    sink.separator();
    uint32_t n = walk_count(ntypes);
    if (detail != 1) {
        uint32_t allocs = 0, bytes = 0;
        for (uint32_t i = 0; i < n; ++i) {
            allocs += image_u32(h->types[i].cur_allocs, reverse);
            bytes += image_u32(h->types[i].cur_bytes, reverse);
        }
        sink.summary(allocs, bytes);
        return;
    }
    sink.headers();
    uint64_t total = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const grebe_type_entry &e = h->types[i];
        uint32_t max_allocs = image_u32(e.max_allocs, reverse);
        if (max_allocs == 0) continue;  // never held a block
        char type_name[GREBE_TYPE_NAME_LEN + 1];
        field_text<GREBE_TYPE_NAME_LEN>(type_name, e.name);
        uint32_t cur_bytes = image_u32(e.cur_bytes, reverse);
        char row[kRowSize];
        format_row(row, blank_types ? 0 : (e.bits & 0x3FFu), type_name, image_u32(e.cur_allocs, reverse),
                   max_allocs, cur_bytes, image_u32(e.max_bytes, reverse));
        sink.row(row);
        total += cur_bytes;
    }
    sink.separator();
    sink.total(total);
    sink.separator();
}

}  // namespace

GREBE_API void grebe_dump_stats(int fd, const grebe_hdl *hdl, int detail, int swap) {
    if (!grebe_choose_backend()) return;
    if (!hdl) return;
    print_table(DescSink{{fd}}, hdl, detail, swap == 1, swap != 0);
}

GREBE_API void grebe_cmd_dump_stats(void *ctx, const grebe_hdl *hdl, int detail) {
    if (!hdl || !__atomic_load_n(&cmd_printf_fn, __ATOMIC_ACQUIRE)) return;
    print_table(CmdSink{{ctx}}, hdl, detail, false, false);
}

GREBE_API void grebe_cli_dump_stats(void *ctx, const grebe_hdl *hdl, int detail, const char *label) {
    grebe_cli_cmd_printf_fn_t fn = __atomic_load_n(&cli_cmd_printf_fn, __ATOMIC_ACQUIRE);
    if (!hdl || !fn) return;
    print_table(CliSink{{ctx, fn, label ? label : ""}}, hdl, detail, false, false);
}
