// Commands that query and steer the traceback library from the host's
// command interface and command-line interface.  They address the traceback
// library in every process, whichever backend the process uses; its report
// reaches the host through the per-thread context of the command.
#include <stdio.h>

#include "common/api.h"
#include "report/sinks.h"

using namespace grebe;

namespace {

// The calls a report command can make, with no stream and a print callback.
enum class Request { kTrcbkCount, kAllocs4, kAllocs0 };

void ask(void *ctx, Request req, pcmon_print_fn cb) {
    switch (req) {
    case Request::kTrcbkCount: forward_trcbk_cnt(ctx, cb); break;
    case Request::kAllocs4: forward_allocs(ctx, 4, cb); break;
    case Request::kAllocs0: forward_allocs(ctx, 0, cb); break;
    }
}

int cmd_command(void *ctx, int flag, Request req) {
    if (!find_cmd_printf()) return 0;
    if (flag == 1) ask(ctx, req, grebe_pcmon_cmd_prnt_status);
    return 0;
}

// Any other flag is told on the process's standard output.
int cli_command(void *ctx, int flag, Request req, const char *flag_message) {
    if (!find_cli_cmd_printf()) return 0;
    if (flag == 1) {
        ask(ctx, req, grebe_pcmon_cli_prnt_status);
    } else {
        stdout_printf(flag_message, flag);
    }
    return 0;
}

constexpr const char *kTracebackIs = "\n the value of traceback is %d";
constexpr const char *kFlagIs = "\n the value of flag is %d";

}  // namespace

GREBE_API int grebe_cmd_trcbk_count(void *ctx, int flag) { return cmd_command(ctx, flag, Request::kTrcbkCount); }

GREBE_API int grebe_cmd_trcbk_print_stats(void *ctx, int flag) {
    return cmd_command(ctx, flag, Request::kAllocs4);
}

GREBE_API int grebe_cmd_detail_print_stats(void *ctx, int flag) {
    return cmd_command(ctx, flag, Request::kAllocs0);
}

GREBE_API int grebe_int_cli_show_trcbk_count(void *ctx, int flag) {
    return cli_command(ctx, flag, Request::kTrcbkCount, kTracebackIs);
}

GREBE_API int grebe_int_cli_trcbk_dump_memstats(void *ctx, int flag) {
    return cli_command(ctx, flag, Request::kAllocs4, kTracebackIs);
}

GREBE_API int grebe_int_cli_detail_dump_memstats(void *ctx, int flag) {
    return cli_command(ctx, flag, Request::kAllocs0, kFlagIs);
}

GREBE_API void grebe_cmd_en_trcbk(void *, int count) { pcmon_set_tb_req_count(count); }

GREBE_API void grebe_int_cli_en_trcbk(void *, int count) { pcmon_set_tb_req_count(count); }
