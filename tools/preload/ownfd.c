/* Descriptors of the helper's own (see ownfd.h). */
#define _GNU_SOURCE
#include "ownfd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int fd_above_stdio(int fd) {
    if (fd < 0 || fd > 2) return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    return moved;
}

void own_fd_take(struct own_fd *o, int fd) {
    struct stat st;
    o->fd = -1;
    if (fd < 0) return;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return;
    }
    o->fd = fd;
    o->dev = st.st_dev;
    o->ino = st.st_ino;
}

int own_fd_same_file(const struct own_fd *o) {
    struct stat st;
    return o->fd >= 0 && fstat(o->fd, &st) == 0 && st.st_dev == o->dev && st.st_ino == o->ino;
}

/* A program that opens the file of its standard error again on a number it
 * closed gets the same device and inode, usually without close-on-exec;
 * that descriptor is the program's, which the helper must not close. */
int own_fd_is_ours(const struct own_fd *o) {
    if (!own_fd_same_file(o)) return 0;
    int flags = fcntl(o->fd, F_GETFD);
    return flags != -1 && (flags & FD_CLOEXEC);
}

void own_fd_close(struct own_fd *o) {
    if (own_fd_is_ours(o)) close(o->fd);
    o->fd = -1;
}
