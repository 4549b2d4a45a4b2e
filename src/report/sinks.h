// The output sinks of the reports, the host functions behind two of them,
// the per-thread host context for the traceback library's callbacks, and
// the lock that keeps reports from running at the same time.
#pragma once

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>

#include <grebe/bitset.h>
#include <grebe/registry.h>
#include <grebe/report.h>
#include <grebe/types.h>

#include <pcmon.h>

namespace grebe {

constexpr uint32_t kDescLineSize = 200;  // descriptor sink line buffer
constexpr uint32_t kCmdLineSize = 100;   // command sink line buffer
constexpr uint32_t kRowSize = 100;       // one table row
constexpr uint32_t kRowRightAt = 44;     // the counters start after the name column

// 80 minus signs and a line end.
#define GREBE_SEPARATOR \
    "--------------------------------------------------------------------------------\n"
constexpr const char *kSeparator = GREBE_SEPARATOR;

// Descriptor sink: formats one piece into a 200-byte line buffer and
// delivers it with its terminating NUL, written to standard output for
// descriptor 1 and sent without SIGPIPE to any other descriptor (and to
// standard output when that is a socket).  Returns the result of the write
// or send.
int desc_printf(int fd, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Sends a finished text as one line of the descriptor sink (followed by
// its NUL byte), whatever its length.
int desc_text(int fd, const char *text);

// A message on the process's standard output, delivered at once; when
// standard output is a socket whose peer has gone, no signal is raised.
void stdout_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Command sink: formats one piece into a 100-byte line buffer for
// cmd_printf_fn.  Returns the host's result, 0 when it is not known.
int cmd_printf(void *ctx, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Hands a finished text to cmd_printf_fn as it is.
int cmd_text(void *ctx, const char *text);

// Looks the host functions up in the process's default scope when they
// are not known yet; true when the pointer is set afterwards.
bool find_cmd_printf();
bool find_cli_cmd_printf();
bool find_cli_more_output();

// The forwarding sequence: the context is the calling thread's value of
// print_ctx_key exactly while `call` runs.
void forward_with_context(void *ctx, void (*call)(void *arg), void *arg);

// A traceback library request that reports through one of the two print
// callbacks with no stream.
void forward_allocs(void *ctx, int mode, pcmon_print_fn cb);
void forward_trcbk_cnt(void *ctx, pcmon_print_fn cb);

// Wraps a duplicate of `fd` in a write stream for the traceback library,
// printing the conversion message; null when no stream could be made.  On
// a socket the stream's writes are sends without SIGPIPE.
FILE *traceback_stream(int fd);

// Reports share the snapshot buffer: one report at a time.  Recursive, so
// that a command may run the listings it is built from.  Never held by
// anything that holds grebe_lock.
class ReportGuard {
public:
    ReportGuard();
    ~ReportGuard();
    ReportGuard(const ReportGuard &) = delete;
    ReportGuard &operator=(const ReportGuard &) = delete;
};

// Installs the report lock's fork handler now rather than at the first
// report: called at the library's start, so that a forked child starts its
// report lock afresh before the fork handlers of libraries loaded later
// run (a preloaded helper's starts a thread that may report at once).
void install_report_fork_handler();

// Copies a name field that may fill its width without a terminator.
template <uint32_t N>
inline void field_text(char (&out)[N + 1], const char *field) {
    uint32_t i = 0;
    for (; i < N && field[i]; ++i) out[i] = field[i];
    out[i] = '\0';
}

// A 32-bit value of a handle image, byte-reversed when the image comes from
// a machine of the opposite byte order.
inline uint32_t image_u32(uint32_t v, bool reverse) { return reverse ? __builtin_bswap32(v) : v; }

// Walks the handles in ascending slot order, one snapshot at a time.
template <typename F>
void for_each_snapshot(const grebe_registry &r, uint32_t is_sm, F &&f) {
    for (int slot = grebe_bitset_first_bit(&r.slot_set); slot != -1;
         slot = grebe_bitset_next_bit(&r.slot_set, slot)) {
        const grebe_hdl *snap = grebe_get_safe_hdl_for_libid(static_cast<uint32_t>(slot), is_sm);
        if (snap && !f(snap)) return;
    }
}

// Entries of a handle image a walk visits: the type index is 10 bits wide.
inline uint32_t walk_count(uint32_t ntypes) { return ntypes < GREBE_MAX_TYPES ? ntypes : GREBE_MAX_TYPES; }

// Adds the current blocks and bytes of every entry of a snapshot.
inline void add_totals(const grebe_hdl *h, uint32_t *allocs, uint32_t *bytes) {
    uint32_t n = walk_count(h->ntypes);
    for (uint32_t i = 0; i < n; ++i) {
        *allocs += h->types[i].cur_allocs;
        *bytes += h->types[i].cur_bytes;
    }
}

}  // namespace grebe
