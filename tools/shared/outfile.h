/* Opening a file the tools write (a listing, a timeline, a page) the way
 * the dump writer opens its files: the name is often in a shared folder,
 * so what is found there is not trusted.  A symbolic link at the name is
 * not followed, a FIFO or device is never waited on, and only a new file or
 * a regular file of this user with no other name is written; a new file is
 * readable and writable by its owner only.  The descriptor is never 0, 1
 * or 2 (a program that closed those would get its samples or listing on
 * its own standard streams).  Shared by the `grebe` tool and the helper
 * inside the traced program: header only, no allocation. */
#ifndef GREBE_OUTFILE_H
#define GREBE_OUTFILE_H

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define OUTFILE_TRUNCATE 1 /* emptied once opened */
#define OUTFILE_APPEND 2   /* every write at the end */
#define OUTFILE_NO_CREATE 4

/* Returns the descriptor (close-on-exec, blocking), or -1 with *why set to
 * a short reason (static text or strerror's) and errno set (EPERM for a
 * file that was refused). */
static inline int outfile_open(const char *path, int how, const char **why) {
    int flags = O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY |
                ((how & OUTFILE_APPEND) ? O_APPEND : 0);
    int fd = -1;
    if (!(how & OUTFILE_NO_CREATE)) fd = open(path, flags | O_CREAT | O_EXCL, 0600);
    int created = fd >= 0;
    if (fd < 0 && ((how & OUTFILE_NO_CREATE) || errno == EEXIST)) fd = open(path, flags);
    if (fd < 0) {
        *why = errno == ELOOP ? "a symbolic link (not followed)"
               : errno == ENXIO ? "not a regular file" /* a FIFO nobody reads, a socket */
                                : strerror(errno);
        return -1;
    }
    struct stat st;
    const char *bad = NULL;
    if (fstat(fd, &st) != 0)
        bad = strerror(errno);
    else if (!S_ISREG(st.st_mode))
        bad = "not a regular file";
    else if (st.st_uid != geteuid())
        bad = "owned by another user";
    else if (st.st_nlink != 1)
        bad = "has more than one name (hard link)";
    else if (!created && (how & OUTFILE_TRUNCATE) && ftruncate(fd, 0) != 0)
        bad = strerror(errno);
    if (bad) {
        close(fd);
        *why = bad;
        errno = EPERM; /* refused, not a passing shortage */
        return -1;
    }
    if (fd <= 2) {
        int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        int err = errno;
        close(fd);
        if (moved < 0) {
            *why = strerror(err);
            return -1;
        }
        fd = moved;
    }
    int fl = fcntl(fd, F_GETFL);
    if (fl != -1) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return fd;
}

/* The absolute name of `path` for a later opening: its folder resolved,
 * its last component kept as it is.  Resolving the whole name would give
 * the target of a link that another user put in place of the checked file
 * meanwhile; kept as it is, the next opening refuses that link.  `out`
 * holds PATH_MAX bytes.  Returns 0, or -1 with errno set. */
static inline int outfile_absolute(const char *path, char *out) {
    char dir[PATH_MAX], real[PATH_MAX];
    size_t len = strlen(path);
    while (len > 1 && path[len - 1] == '/') len--;
    size_t at = len;
    while (at > 0 && path[at - 1] != '/') at--;
    size_t base = len - at;
    if (base == 0 || (base == 1 && path[at] == '.') || (base == 2 && path[at] == '.' && path[at + 1] == '.')) {
        errno = EISDIR;
        return -1;
    }
    if (at == 0) {
        strcpy(dir, ".");
    } else {
        size_t dlen = at > 1 ? at - 1 : 1; /* "/name": the root */
        if (dlen >= sizeof dir) {
            errno = ENAMETOOLONG;
            return -1;
        }
        memcpy(dir, path, dlen);
        dir[dlen] = '\0';
    }
    if (!realpath(dir, real)) return -1;
    size_t rlen = strlen(real);
    int root = rlen == 1;
    if (rlen + !root + base >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(out, real, rlen);
    if (!root) out[rlen++] = '/';
    memcpy(out + rlen, path + at, base);
    out[rlen + base] = '\0';
    return 0;
}

#endif
