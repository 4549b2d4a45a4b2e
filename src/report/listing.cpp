// Listings of every handle of a registry, or of one library's handle, on
// the three sinks, and the print-stats command of the host's command
// interface.  On the traceback backend the traceback library's own report
// takes the place of the listing.
#include <stdio.h>

#include <grebe/registry.h>
#include <grebe/shm.h>

#include "common/api.h"
#include "entry/backend.h"
#include "registry/registry.h"
#include "report/diag.h"
#include "report/sinks.h"

using namespace grebe;

namespace {

inline int traceback_mode(int detail) { return detail == 1 ? 1 : 2; }

// The traceback library's report on a stream made from the descriptor;
// the result of closing the stream, or -1 when none could be made.
int traceback_report_on_fd(int fd, int detail) {
    FILE *stream = traceback_stream(fd);
    if (!stream) return -1;
    pcmon_get_allocs(traceback_mode(detail), stream, nullptr);
    return fclose(stream);
}

// The one library's snapshot, or null for an identifier without a handle.
const grebe_hdl *snapshot_of_libid(uint32_t libid, uint32_t is_sm) {
    if (libid >= GREBE_MAX_LIBID) return nullptr;
    uint32_t slot = registry_of(is_sm).libid_slot[libid];
    return grebe_get_safe_hdl_for_libid(slot, is_sm);
}

// The label of a CLI listing's titles, in its 10-byte buffer.
struct Label {
    char text[10];
    explicit Label(uint32_t is_sm) { snprintf(text, sizeof text, "%s", is_sm ? "Shared" : "Private"); }
};

}  // namespace

GREBE_API int grebe_int_print_stats(int fd, int detail) {
    if (!grebe_choose_backend()) return traceback_report_on_fd(fd, detail);
    ReportGuard serial;
    uint32_t allocs = 0, bytes = 0;
    for_each_snapshot(grebe_main_hdl, 0, [&](const grebe_hdl *snap) {
        add_totals(snap, &allocs, &bytes);
        grebe_dump_stats(fd, snap, detail, 0);
        return true;
    });
    if (detail != 0) return desc_printf(fd, "Grand total bytes: %u (%uk)\n", bytes, bytes >> 10);
    return desc_printf(fd, "Curr alloc: %u Curr alloc bytes: %u (%uk)\n", allocs, bytes, bytes >> 10);
}

GREBE_API void grebe_int_print_stats_uuid(int fd, uint32_t libid, int detail) {
    if (!grebe_choose_backend()) {
        traceback_report_on_fd(fd, detail);
        return;
    }
    ReportGuard serial;
    if (const grebe_hdl *snap = snapshot_of_libid(libid, 0)) grebe_dump_stats(fd, snap, detail, 0);
}

GREBE_API int grebe_cmd_int_print_stats(void *ctx, int detail) {
    ReportGuard serial;
    uint32_t allocs = 0, bytes = 0;
    for_each_snapshot(grebe_main_hdl, 0, [&](const grebe_hdl *snap) {
        add_totals(snap, &allocs, &bytes);
        grebe_cmd_dump_stats(ctx, snap, detail);
        return true;
    });
    if (detail != 0) return cmd_printf(ctx, "Grand total bytes: %u (%uk)\n", bytes, bytes >> 10);
    return cmd_printf(ctx, "Curr alloc: %u Curr alloc bytes: %u (%uk)\n", allocs, bytes, bytes >> 10);
}

GREBE_API void grebe_cmd_int_print_stats_uuid(void *ctx, uint32_t libid, int detail) {
    if (!grebe_choose_backend()) return;
    ReportGuard serial;
    if (const grebe_hdl *snap = snapshot_of_libid(libid, 0)) grebe_cmd_dump_stats(ctx, snap, detail);
}

GREBE_API int grebe_cli_int_print_stats(void *ctx, int detail, uint32_t is_sm) {
    grebe_cli_cmd_printf_fn_t cli = __atomic_load_n(&cli_cmd_printf_fn, __ATOMIC_ACQUIRE);
    if (!cli) return 0;
    ReportGuard serial;
    Label label(is_sm);
    bool shared = is_sm != 0;
    uint32_t allocs = 0, bytes = 0;
    bool stopped = false;
    for_each_snapshot(registry_of(is_sm), is_sm, [&](const grebe_hdl *snap) {
        if (shared && snap->libid == GREBE_LIBID_GREBE) {
            // The built-in handle is registered on the shared-memory side
            // but never allocates from it.
            stdout_printf("Nothing to print for Grebe as it doesnt use shared memory\n");
        } else {
            add_totals(snap, &allocs, &bytes);
            grebe_cli_dump_stats(ctx, snap, detail, label.text);
        }
        grebe_cli_more_output_fn_t more = __atomic_load_n(&cli_more_output_fn, __ATOMIC_ACQUIRE);
        if (more && more(ctx) == 0) {
            stopped = true;
            return false;
        }
        return true;
    });
    if (stopped) return 0;
    if (detail == 0) return cli(ctx, "Curr alloc: %u Curr alloc bytes: %u (%uk)\n", allocs, bytes, bytes >> 10);
    return cli(ctx, "Grand total bytes: %u (%uk)\n", bytes, bytes >> 10);
}

GREBE_API void grebe_cli_int_print_stats_uuid(void *ctx, uint32_t libid, int detail, uint32_t is_sm) {
    ReportGuard serial;
    Label label(is_sm);
    if (const grebe_hdl *snap = snapshot_of_libid(libid, is_sm))
        grebe_cli_dump_stats(ctx, snap, detail, label.text);
}

GREBE_API int grebe_cmd_print_stats(void *ctx, int detail) {
    if (!find_cmd_printf()) return 0;
    if (!grebe_choose_backend()) {
        forward_allocs(ctx, traceback_mode(detail), grebe_pcmon_cmd_prnt_status);
        return 1;
    }
    ReportGuard serial;
    int result = grebe_cmd_int_print_stats(ctx, detail);
    if (grebe_extended_debug) print_diagnostics_cmd(ctx);
    return result;
}
