/* Traceback backend: the traceback library's call sites added up per
 * shared object (or the program) that holds them, named by its file
 * (objects.c).  Used by the listings (a table after the library's own) and
 * by the snapshot answer (its rows). */
#ifndef GREBE_RUN_OBJECTS_H
#define GREBE_RUN_OBJECTS_H

struct helper_object {
    const char *name;
    unsigned sites, live_blocks;
    unsigned long long live_bytes, allocs, bytes;
};

/* Asks the traceback library for its report and returns the number of
 * objects; the table stays valid until the next call.  Runs on the thread
 * that serves the socket, or at exit after it has stopped. */
unsigned helper_collect_objects(const struct helper_object **objects);

/* The table of live blocks by object, as text, sent on `fd`. */
void send_objects_table(int fd);

#endif
