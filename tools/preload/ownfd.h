/* Descriptors of the helper's own, inside a program that owns every
 * descriptor: the program may close any number it does not know about and
 * reuse it.  The helper remembers what each of its descriptors refers to
 * (device and inode) and never writes to, waits on or closes a number that
 * no longer refers to it (ownfd.c). */
#ifndef GREBE_RUN_OWNFD_H
#define GREBE_RUN_OWNFD_H

#include <sys/types.h>

/* A descriptor the helper opened, and what it referred to then. */
struct own_fd {
    int fd;
    dev_t dev;
    ino_t ino;
};
#define NO_FD {-1, 0, 0}

/* Remembers `fd` (or -1) with what it refers to now; a descriptor that
 * cannot be looked at is closed and forgotten. */
void own_fd_take(struct own_fd *o, int fd);

/* Whether the number refers to the same file as when it was taken. */
int own_fd_same_file(const struct own_fd *o);

/* Whether the number still is the descriptor the helper opened: the same
 * file, and close-on-exec as every descriptor of the helper's. */
int own_fd_is_ours(const struct own_fd *o);

/* Closes the descriptor if it is still ours; forgets it in any case. */
void own_fd_close(struct own_fd *o);

/* `fd` moved above the standard descriptors (the library writes to
 * descriptor 1 as its standard output); -1 stays -1. */
int fd_above_stdio(int fd);

#endif
