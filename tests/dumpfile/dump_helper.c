/* Helper for the whole-process tests of dump files, linked with
 * libgrebe.so and started under a name of the test's choosing:
 *
 *   write DIR   registers two libraries, allocates, writes the dump files of
 *               every handle into DIR, and prints on standard output the
 *               table of each handle as it was at the time of the dump,
 *               each after a line "@@slot N"
 *   parse FILE  reads FILE and hands it to grebe_parse_memstats
 *   all DIR     only calls grebe_dump_all_memstats_to_file and prints its
 *               result */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <grebe/bitset.h>
#include <grebe/dumpfile.h>
#include <grebe/heap.h>
#include <grebe/registry.h>
#include <grebe/report.h>

static int write_dumps(const char *dir) {
    static const char *types_a[] = {"HA_never", "HA_buffers", "HA_nodes"};
    static const char *types_b[] = {"HB_only"};
    if (!grebe_int_init("Helper Lib", 42, types_a, 3) || !grebe_int_init("Second Lib", 7, types_b, 1)) {
        fprintf(stderr, "registration failed\n");
        return 1;
    }
    void *keep[8];
    for (int i = 0; i < 8; ++i) keep[i] = grebe_int_alloc(42, i < 5 ? 1 : 2, 100 + (uint32_t)i, 0);
    grebe_int_free(keep[7], 0);
    void *b = grebe_int_alloc(7, 0, 4096, 0);
    (void)b;

    /* A first dump into a scratch directory sizes the snapshot buffer and
     * lets the C library set up its time zone, so that the real dump and
     * the tables below see the same counters. */
    char scratch[4096];
    snprintf(scratch, sizeof scratch, "%s/scratch", dir);
    mkdir(scratch, 0700);
    grebe_dump_all_memstats_to_file(scratch, 7, 2, "my_app", 0);
    fflush(stdout);
    if (grebe_dump_all_memstats_to_file(dir, 7, 2, "my_app", 0) != 0) return 1;
    const grebe_bitset *slots = &grebe_main_hdl.slot_set;
    for (int s = grebe_bitset_first_bit(slots); s >= 0; s = grebe_bitset_next_bit(slots, s)) {
        char line[32];
        int n = snprintf(line, sizeof line, "@@slot %d\n", s);
        if (write(1, line, (size_t)n) != n) return 1;
        grebe_dump_stats(1, grebe_get_safe_hdl_for_libid((uint32_t)s, 0), 1, 0);
    }
    return 0;
}

static int parse_file(const char *path) {
    FILE *f = fopen(path, "rb");
    if (!f) return 1;
    static unsigned char buf[1 << 20];
    size_t n = fread(buf, 1, sizeof buf, f);
    fclose(f);
    if (n < GREBE_DUMP_HEAD_SIZE) return 1;
    grebe_parse_memstats(buf);
    fflush(stdout);
    return 0;
}

int main(int argc, char **argv) {
    if (argc == 3 && strcmp(argv[1], "write") == 0) return write_dumps(argv[2]);
    if (argc == 3 && strcmp(argv[1], "parse") == 0) return parse_file(argv[2]);
    if (argc == 3 && strcmp(argv[1], "all") == 0) {
        int r = grebe_dump_all_memstats_to_file(argv[2], 1, 0, "x", 0);
        printf("result %d\n", r);
        return 0;
    }
    fprintf(stderr, "usage: %s write DIR | parse FILE | all DIR\n", argv[0]);
    return 2;
}
