/* Traceback backend: the traceback library's call sites added up per
 * shared object (or the program) that holds them, named by its file
 * (objects.c).  Used by the listings (a table after the library's own) and
 * by the snapshot answer (its rows). */
#ifndef GREBE_RUN_OBJECTS_H
#define GREBE_RUN_OBJECTS_H

#include <stddef.h>

struct helper_object {
    const char *name;
    unsigned sites, live_blocks;
    unsigned long long live_bytes, allocs, bytes;
};

/* Asks the traceback library for its report and returns the number of
 * objects; the table stays valid until the next call.  Runs on the thread
 * that serves the socket, or at exit after it has stopped. */
unsigned helper_collect_objects(const struct helper_object **objects);

/* `name` with its folder replaced by the one it links to, when the folder
 * is a link to an absolute path (grebe run's preload folder reaches each
 * library through a link to the library's folder), written to buf; else
 * `name` itself. */
const char *linked_folder_name(const char *name, char *buf, size_t len);

/* The table of live blocks by object, as text, sent on `fd`. */
void send_objects_table(int fd);

#endif
