/* Traceback backend: live blocks by object (see objects.h).  The
 * traceback library reports by call site.  For a listing that reads like
 * the tracking backend's, the sites are added up per shared object (or
 * program) that holds the call site.  The table is static: nothing here
 * calls a heap function. */
#define _GNU_SOURCE
#include "objects.h"

#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <pcmon.h>

#include "deadline_io.h"

#define MAX_OBJECTS 128
static struct helper_object objects[MAX_OBJECTS];
static const char *found_as[MAX_OBJECTS]; /* the name object_of() gave each */
static unsigned nobjects;
static char exe_path[PATH_MAX];

/* Names of objects the loader found through a link to their folder, as
 * the folder the link leads to; a few suffice (grebe run's libraries). */
#define MAX_LINKED 8
static char linked[MAX_LINKED][PATH_MAX];
static unsigned nlinked;

const char *linked_folder_name(const char *name, char *buf, size_t len) {
    const char *slash = strrchr(name, '/');
    size_t dir_len = slash ? (size_t)(slash - name) : 0;
    char dir[PATH_MAX], target[PATH_MAX];
    if (!dir_len || dir_len >= sizeof dir) return name;
    memcpy(dir, name, dir_len);
    dir[dir_len] = '\0';
    ssize_t n = readlink(dir, target, sizeof target - 1);
    if (n <= 0 || target[0] != '/') return name;
    target[n] = '\0';
    if ((size_t)snprintf(buf, len, "%s%s", target, slash) >= len) return name;
    return buf;
}

/* The name an object is shown by, looked up once per object and report. */
static const char *shown_name(const char *name) {
    if (nlinked == MAX_LINKED) return name;
    const char *real = linked_folder_name(name, linked[nlinked], sizeof linked[nlinked]);
    if (real == name) return name;
    return linked[nlinked++];
}

static const char *object_of(uint32_t site) {
    Dl_info info;
    struct link_map *map = NULL;
    if (site == 0) return "(call sites the traceback library could not keep)";
    if (!dladdr1((void *)(uintptr_t)site, &info, (void **)&map, RTLD_DL_LINKMAP) || !info.dli_fname)
        return "(no object: anonymous or unmapped code)";
    /* The program itself has no name in the loader's list: the loader
     * names it by argv[0], whose memory the program may have rewritten
     * with a title of its own ("redis-server *:6379").  Its file is the
     * one the kernel started.  A shared object keeps the name the loader
     * found it by, also a relative one ("./plugin.so"), except that the
 * folder of one found through a link to its folder (grebe run's preload
 * folder) is the folder the link leads to. */
    if (!map || !map->l_name || !map->l_name[0]) {
        if (!exe_path[0]) {
            ssize_t n = readlink("/proc/self/exe", exe_path, sizeof exe_path - 1);
            if (n > 0) exe_path[n] = '\0';
        }
        if (exe_path[0]) return exe_path;
    }
    return info.dli_fname;
}

/* Print function for pcmon_get_allocs: one call per report line, on the
 * calling thread (the helper thread). */
static int add_site_line(const char *text) {
    unsigned site, live_blocks, live_bytes, allocs;
    unsigned long long bytes;
    if (sscanf(text, "  site 0x%x live %u blocks %u bytes, total %u allocs %llu bytes", &site,
               &live_blocks, &live_bytes, &allocs, &bytes) != 5)
        return 0;
    const char *name = object_of(site);
    unsigned i = 0;
    while (i < nobjects && strcmp(found_as[i], name) != 0) i++;
    if (i == nobjects) {
        if (nobjects == MAX_OBJECTS) {
            i = MAX_OBJECTS - 1; /* the last one takes the rest */
        } else {
            found_as[nobjects] = name;
            objects[nobjects++] = (struct helper_object){.name = shown_name(name)};
        }
    }
    objects[i].sites++;
    objects[i].live_blocks += live_blocks;
    objects[i].live_bytes += live_bytes;
    objects[i].allocs += allocs;
    objects[i].bytes += bytes;
    return 0;
}

unsigned helper_collect_objects(const struct helper_object **out) {
    nobjects = 0;
    nlinked = 0;
    pcmon_get_allocs(0, NULL, add_site_line);
    *out = objects;
    return nobjects;
}

void send_objects_table(int fd) {
    char line[PATH_MAX + 96];
    const struct helper_object *unused;
    helper_collect_objects(&unused);
    send_text(fd, "\nLive blocks by object (the traceback library's call sites, added up)\n");
    snprintf(line, sizeof line, "%6s %10s %12s %10s %14s  %s\n", "SITES", "LIVE", "LIVE BYTES",
             "ALLOCS", "BYTES", "OBJECT");
    send_text(fd, line);
    for (unsigned i = 0; i < nobjects; i++) {
        snprintf(line, sizeof line, "%6u %10u %12llu %10llu %14llu  %s\n", objects[i].sites,
                 objects[i].live_blocks, objects[i].live_bytes, objects[i].allocs,
                 objects[i].bytes, objects[i].name);
        send_text(fd, line);
    }
}
