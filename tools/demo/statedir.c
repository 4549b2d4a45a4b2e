/* The supervisor's state directory: where the demo service can keep the
 * state file of its shared-memory accounting, checked the way the library
 * checks it, and the file of an earlier session removed (statedir.h). */
#define _GNU_SOURCE
#include "statedir.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "demo_proto.h"

/* Creates one directory level when it is missing.  Returns 0 when the
 * directory exists afterwards, else an errno value. */
static int ensure_dir(const char *dir, int *created) {
    struct stat st;
    if (stat(dir, &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    if (errno != ENOENT) return errno;
    if (mkdir(dir, 0755) != 0) return errno;
    *created = 1;
    return 0;
}

/* The state file's name, set by state_names(). */
static char state_path[PATH_MAX];

const char *demo_state_path(void) { return state_path; }

/* The state file's folder and name for an identifier and realm under the
 * state directory `base`. */
static void state_names(const char *base, long uuid, long realm, char *dir, size_t dir_len) {
    if (realm == 1) {
        snprintf(dir, dir_len, "%s", base);
        snprintf(state_path, sizeof state_path, "%s/grebe_info.uuid%ld.realm%ld", base, uuid, realm);
    } else {
        snprintf(dir, dir_len, "%s/realm_%ld", base, realm);
        snprintf(state_path, sizeof state_path, "%s/realm_%ld/grebe_info.uuid%ld.realm%ld", base,
                 realm, uuid, realm);
    }
}

/* Whether the service can keep its state file under `base`: 0, or an
 * errno value with the folder that failed in `dir`. */
static int usable_state_dir(const char *base, long uuid, long realm, int say, char *dir,
                            size_t dir_len) {
    state_names(base, uuid, realm, dir, dir_len);
    int created = 0;
    int err = ensure_dir(base, &created);
    if (!err && realm != 1) err = ensure_dir(dir, &created);
    if (!err && access(dir, W_OK | X_OK) != 0) err = errno;
    if (!err && created && say) printf("demo: created the state directory %s\n", dir);
    return err;
}

/* The library keeps its state file only in a folder that nobody else can
 * change: every folder on the way a real directory (not a link), root's or
 * this user's, and written by nobody else (a sticky folder on the way such
 * as /tmp excepted, but not the state folder itself).  NULL when `dir` is
 * such a folder, else why not, in the demo's words. */
static const char *refused_state_dir(const char *dir) {
    char path[PATH_MAX];
    size_t len = strlen(dir);
    if (dir[0] != '/' || len >= sizeof path) return "not a usable absolute path";
    memcpy(path, dir, len + 1);
    while (len > 1 && path[len - 1] == '/') path[--len] = '\0';
    for (size_t i = 1; i <= len; ++i) {
        if (i < len && path[i] != '/') continue;
        int last = i == len;
        char saved = path[i];
        path[i] = '\0';
        const char *name = strrchr(path, '/') + 1;
        struct stat st;
        const char *why = NULL;
        if (!strcmp(name, "..") || !strcmp(name, "."))
            why = "not a plain path";
        else if (*name && lstat(path, &st) != 0)
            why = NULL; /* a missing folder is told by the caller's check */
        else if (*name && S_ISLNK(st.st_mode))
            why = "a link on the way";
        else if (*name && !S_ISDIR(st.st_mode))
            why = "not a directory";
        else if (*name && st.st_uid != 0 && st.st_uid != geteuid())
            why = "another user owns a folder on the way";
        else if (*name && (st.st_mode & (S_IWGRP | S_IWOTH)) && (last || !(st.st_mode & S_ISVTX)))
            why = last ? "others may write it" : "others may write a folder on the way";
        path[i] = saved;
        if (why) return why;
    }
    return NULL;
}

/* Checks that the service will be able to keep its state file, and
 * removes the file of an earlier session so that the session starts with
 * fresh state.  The state directory is $GREBE_STATE_DIR, or /var/supvr;
 * when that cannot be used (an ordinary user on a machine where nobody made
 * /var/supvr theirs) the service keeps its state in the session directory
 * instead, through the same variable, so that the restart still runs.
 * Returns 1 when the restart step can run, with the reason in `why`
 * otherwise: 0 when the session can go on without it, -1 when the service
 * must not start (it would take over another service's state). */
int demo_prepare_state(long uuid, long realm, int chosen, const char *session, char *why,
                       size_t why_len) {
    const char *given = getenv("GREBE_STATE_DIR");
    const char *base = given && given[0] == '/' ? given : DEMO_STATE_DIR;
    char dir[PATH_MAX];
    int err = usable_state_dir(base, uuid, realm, 1, dir, sizeof dir);
    /* Two sessions at once would share the identifier's state file there
     * (the second service finds it in use, and a restart may take the
     * other's over).  The supervisor holds a lock on the folder for its
     * whole session (close-on-exec: its own, gone when it exits); a second
     * session that finds it held uses its session directory. */
    const char *refused = err ? NULL : refused_state_dir(dir);
    int busy = 0;
    if (!err && !refused) {
        int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0) {
            busy = errno == EWOULDBLOCK;
            close(fd);
        }
    }
    if (err || refused || busy) {
        char fallback[PATH_MAX + 8];
        snprintf(fallback, sizeof fallback, "%s/state", session);
        if (refused)
            printf("demo: the state directory %s cannot be used (%s); the service keeps its state "
                   "file in the session directory instead\n",
                   dir, refused);
        else if (busy)
            printf("demo: another demo session keeps its state in %s; the service keeps its state "
                   "file in the session directory instead\n",
                   dir);
        else
            printf("demo: the state directory %s cannot be used (%s); the service keeps its state "
                   "file in the session directory instead\n",
                   dir, err == EACCES ? "not writable for this user" : strerror(err));
        err = usable_state_dir(fallback, uuid, realm, 0, dir, sizeof dir);
        if (err) {
            snprintf(why, why_len, "the state directory %s cannot be used: %s", dir, strerror(err));
            return 0;
        }
        setenv("GREBE_STATE_DIR", fallback, 1);
        chosen = 0; /* a folder of its own holds no other service's file */
    }
    /* A state file of an identifier chosen from outside may belong to a
     * real service: only the demo's own default identifier's file is
     * cleared. */
    if (chosen && access(state_path, F_OK) == 0) {
        snprintf(why, why_len,
                 "the state file %s already exists and may belong to another service; unset "
                 "SUPVR_SERVICE_UUID or choose an unused identifier",
                 state_path);
        return -1;
    }
    if (unlink(state_path) == 0) {
        printf("demo: removed the state file of an earlier session, %s\n", state_path);
    } else if (errno != ENOENT) {
        snprintf(why, why_len, "the state file %s of an earlier session cannot be removed: %s",
                 state_path, strerror(errno));
        return 0;
    }
    printf("demo: the service keeps its shared-memory accounting in %s\n", state_path);
    return 1;
}
