// The memory-map scan.
#include "attrib/maps.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <grebe/heap.h>

#include "common/api.h"

GREBE_DATA uint32_t memswitch_flag;
GREBE_DATA uint32_t grebe_mmap_scan_count;

namespace grebe {

bool parse_map_line(const char *line, MapLine *out) {
    memset(out->perm, 0, sizeof out->perm);
    out->path[0] = '\0';
    unsigned start = 0, end = 0, offset = 0;
    int inode = 0;
    char dev[16];
    sscanf(line, "%8x-%8x %10s %8x %15s %d %80s", &start, &end, out->perm, &offset, dev, &inode,
           out->path);
    if (out->perm[2] != 'x') return false;
    out->start = start;
    out->end = end;
    if (out->path[0] == '\0') snprintf(out->path, sizeof out->path, "0x%x-0x%x", start, end);
    return true;
}

grebe_info *make_record(const MapLine &line) {
    auto *rec = static_cast<grebe_info *>(grebe_int_alloc(GREBE_LIBID_GREBE, GR_MEM_GREBE_INFO,
                                                          sizeof(grebe_info), 0));
    if (!rec) return nullptr;
    rec->start = line.start;
    rec->end = line.end;
    rec->type = 0;
    // "[" perm "]" path and the terminator: path length + 7 for the usual
    // four-character permission field.
    size_t len = strlen(line.perm) + strlen(line.path) + 3;
    auto *name = static_cast<char *>(grebe_int_alloc(GREBE_LIBID_GREBE, GR_MEM_GREBE_LIB_NAME,
                                                     static_cast<uint32_t>(len), 0));
    if (!name) {
        grebe_int_free(rec, 0);
        return nullptr;
    }
    snprintf(name, len, "[%s]%s", line.perm, line.path);
    rec->name = name;
    return rec;
}

void scan_map_stream(FILE *f, GTree *known, GTree **out, grebe_libmap_list *list) {
    GTree *tmp = g_tree_new(grebe_libname_compare_func);
    *out = tmp;
    char buf[256];
    MapLine line;
    while (fgets(buf, sizeof buf, f)) {
        if (!parse_map_line(buf, &line)) continue;
        grebe_info *rec = make_record(line);
        if (!rec) continue;
        // Among lines of the same name the last one wins.
        if (auto *old = static_cast<grebe_info *>(g_tree_lookup(tmp, rec->name))) {
            g_tree_remove(tmp, old->name);
            grebe_info_free(old);
        }
        g_tree_insert(tmp, rec->name, rec);
        if (known && !g_tree_lookup(known, rec->name)) {
            if (list->count < GREBE_LIBMAP_MAX) {
                list->names[list->count] = rec->name;
                list->infos[list->count] = rec;
            }
            list->count++;
        }
    }
}

}  // namespace grebe

using namespace grebe;

GREBE_API void grebe_scan_mmap_gen_libname_tree(GTree **out, grebe_libmap_list *list) {
    GTree *known = memswitch_flag ? grebe_sm_libname_lookup_tree : grebe_libname_lookup_tree;
    *out = nullptr;
    char path[40];
    snprintf(path, sizeof path, "/proc/%d/maps", static_cast<int>(getpid()));
    FILE *f = fopen(path, "r");
    if (!f) {
        printf("Error %s opening file %s.\n", strerror(errno), path);
        return;
    }
    scan_map_stream(f, known, out, list);
    fclose(f);
    grebe_mmap_scan_count++;
}
