/* The folder of the live statistics sockets ("<dir>/<pid>.sock"), as the
 * helper, `grebe run` and the commands that ask the programs (stats, diff
 * --live, export) all see it: where it is by default, how long its name
 * may be, which folder is safe to use, and the messages the commands print
 * about it.  C, without any use of the heap: the helper includes it too. */
#ifndef GREBE_SOCKET_DIR_H
#define GREBE_SOCKET_DIR_H

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

/* The user's choice of folder. */
#define GREBE_SOCKET_DIR_ENV "GREBE_SOCKET_DIR"

/* Room for "<dir>/<pid>.sock" in sockaddr_un.sun_path (108 bytes): the
 * longest name of the folder, and a buffer that holds it. */
#define GREBE_SOCKET_DIR_MAX 90u
#define GREBE_SOCKET_DIR_SIZE (GREBE_SOCKET_DIR_MAX + 8u)

/* The default folder: $GREBE_SOCKET_DIR, or /tmp/grebe-<euid>, without
 * trailing slashes.  Returns 0, or -1 when the name does not fit. */
static inline int grebe_socket_dir_default(char *buf, size_t size) {
    const char *dir = getenv(GREBE_SOCKET_DIR_ENV);
    int n = (dir && *dir) ? snprintf(buf, size, "%s", dir)
                          : snprintf(buf, size, "/tmp/grebe-%u", (unsigned)geteuid());
    if (n < 0 || (size_t)n >= size || (size_t)n > GREBE_SOCKET_DIR_MAX) return -1;
    while (n > 1 && buf[n - 1] == '/') buf[--n] = '\0';
    return 0;
}

/* Checks that `dir` is a directory (not a symbolic link) that belongs to
 * the effective user and that no other user can enter; creates it with
 * mode 0700 first when `create` is set.  Returns 0, or -1 with a reason.
 * A folder that anybody else could write holds sockets that could answer
 * in the name of any PID. */
static inline int grebe_socket_dir_private(const char *dir, int create, const char **why) {
    struct stat st;
    if (create && mkdir(dir, 0700) != 0 && errno != EEXIST) {
        *why = strerror(errno);
        return -1;
    }
    if (lstat(dir, &st) != 0) {
        *why = strerror(errno);
        return -1;
    }
    if (!S_ISDIR(st.st_mode)) {
        *why = "not a directory";
        return -1;
    }
    if (st.st_uid != geteuid()) {
        *why = "owned by another user";
        return -1;
    }
    if (st.st_mode & 077) {
        *why = "group or others have access (needs mode 0700)";
        return -1;
    }
    return 0;
}

/* What grebe_socket_dir_choose returns. */
enum grebe_socket_dir_choice {
    GREBE_SOCKET_DIR_CHOSEN = 0,
    GREBE_SOCKET_DIR_GIVEN_TOO_LONG = 1,   /* a usage error: the option's value */
    GREBE_SOCKET_DIR_DEFAULT_TOO_LONG = 2, /* a failure: $GREBE_SOCKET_DIR */
};

/* The folder a command of the tool uses: `given` (its --socket-dir, may be
 * NULL) as it is, else the default, into `dir` (GREBE_SOCKET_DIR_SIZE
 * bytes).  Returns GREBE_SOCKET_DIR_CHOSEN, or another choice with the
 * message to print in `msg`. */
static inline int grebe_socket_dir_choose(const char *given, char *dir, size_t size, char *msg,
                                          size_t msg_size) {
    if (given) {
        int n = snprintf(dir, size, "%s", given);
        if (n < 0 || (size_t)n >= size || (size_t)n > GREBE_SOCKET_DIR_MAX) {
            snprintf(msg, msg_size, "socket directory name too long: %s", given);
            return GREBE_SOCKET_DIR_GIVEN_TOO_LONG;
        }
        return GREBE_SOCKET_DIR_CHOSEN;
    }
    if (grebe_socket_dir_default(dir, size) != 0) {
        snprintf(msg, msg_size, "the socket directory name is too long");
        return GREBE_SOCKET_DIR_DEFAULT_TOO_LONG;
    }
    return GREBE_SOCKET_DIR_CHOSEN;
}

/* Whether the commands that read the sockets may use `dir`
 * (grebe_socket_dir_private, without creating it).  Returns 0, or -1 with
 * the message to print in `msg`. */
static inline int grebe_socket_dir_usable(const char *dir, char *msg, size_t msg_size) {
    const char *why = NULL;
    if (grebe_socket_dir_private(dir, 0, &why) == 0) return 0;
    snprintf(msg, msg_size, "socket directory %s: %s; not used", dir, why);
    return -1;
}

#endif
