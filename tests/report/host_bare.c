/* A host process that provides none of the output functions libgrebe looks
 * up: every command that needs one must print nothing and answer 0. */
#include <stdint.h>
#include <stdio.h>

#include <grebe/registry.h>
#include <grebe/report.h>

static const char *types1[] = {"BareT0"};

int main(void) {
    grebe_int_init("Bare Library", 88, types1, 1);
    int r1 = grebe_cmd_print_stats((void *)1, 1);
    int r2 = grebe_cmd_trcbk_count((void *)2, 1);
    int r3 = grebe_cmd_trcbk_print_stats((void *)3, 1);
    int r4 = grebe_int_cli_dump_memstats((void *)4, 0, 1, 0);
    int r5 = grebe_int_cli_show_trcbk_count((void *)5, 1);
    int r6 = grebe_int_cli_detail_dump_memstats((void *)6, 1);
    /* Listings that rely on an earlier lookup print nothing either. */
    grebe_cmd_int_print_stats((void *)7, 1);
    grebe_cli_int_print_stats((void *)8, 1, 0);
    grebe_cmd_dump_stats((void *)9, grebe_get_safe_hdl_for_libid(0, 0), 1);
    printf("{bare:%d %d %d %d %d %d fns=%d}", r1, r2, r3, r4, r5, r6,
           cmd_printf_fn != NULL || cli_cmd_printf_fn != NULL || cli_more_output_fn != NULL);
    return 0;
}
