/* grebe run [options] -- PROGRAM [ARGS...]: runs a 32-bit program with
 * libgrebe.so and the helper libgrebe-run.so preloaded.
 *
 * Everything that can go wrong is checked first (the program is found, is a
 * dynamically linked 32-bit x86 ELF program, the libraries, the output file
 * and the dump directory are usable); then this process becomes the
 * program with execve, so the program keeps this process's ID, standard
 * input, output and error, terminal and signals, and its exit status is
 * what the shell sees.  The options reach the helper through GREBE_RUN_*
 * variables (tools/shared/protocol.h), which the helper removes again. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <limits.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <grebe/registry.h>

#include "outfile.h"
#include "protocol.h"
#include "cli.h"
#include "commands.h"

/* Exit statuses of grebe run itself, chosen as env(1) and the shells do, so
 * that they are told apart from the program's own. */
#define RUN_EXIT_OWN_FAILURE 125 /* output file, dump directory, libraries */
#define RUN_EXIT_CANNOT_RUN 126  /* not a dynamically linked 32-bit x86 program */
#define RUN_EXIT_NOT_FOUND 127

/* What libgrebe reads to use the tracking backend whatever the program's
 * name (src/entry/backend.cpp): the program keeps its name. */
#define BACKEND_ENV "GREBE_BACKEND"
#define BACKEND_TRACKING "tracking"

struct run_options {
    int tracking;
    int follow_exec;    /* programs the program starts keep the library */
    int children_listing; /* processes other than the first report at exit */
    int report;
    int summary;
    int live;
    const char *output;
    const char *dump;
    const char *socket_dir;
    const char *timeline;
    const char *interval;
    int allow_untracked;
    int alloc_abort;
};

void grebe_run_usage(FILE *out) {
    fputs("Usage: grebe run [options] [--] PROGRAM [ARGS...]\n"
          "\n"
          "Runs a dynamically linked 32-bit x86 program with libgrebe.so preloaded,\n"
          "so that every heap block the program makes is accounted to the shared\n"
          "object (or the program itself) whose code asked for it.  When the program\n"
          "exits, the statistics of every handle are printed: one table per handle\n"
          "and a grand total.  While it runs, 'grebe stats PID' shows them live.\n"
          "\n"
          "Options:\n"
          "  --backend tracking   account every block per library (default): the\n"
          "                       program runs with GREBE_BACKEND=tracking and\n"
          "                       without PCMON_ENABLE; its name is left alone\n"
          "  --backend traceback  hand every heap call to the traceback library\n"
          "                       (PCMON_ENABLE is set); its report is printed instead\n"
          "  --report exit        print the listing when the program exits (default)\n"
          "  --report none        print nothing at exit\n"
          "  --output FILE        write the listing to FILE instead of standard error\n"
          "  --summary            one summary line per handle instead of full tables\n"
          "  --dump DIR           at exit, also write the dump files of every handle\n"
          "                       into DIR (application name: the program's name);\n"
          "                       print them with 'grebe read'\n"
          "  --no-live            do not serve live statistics to 'grebe stats'\n"
          "  --no-follow-exec     only the program itself runs with libgrebe; what it\n"
          "                       starts (exec, a shell, a start script) runs without\n"
          "  --children listing   processes other than the first (forked children,\n"
          "                       daemons, programs they start) print their own listing\n"
          "                       at exit too; with --output FILE it goes to FILE.PID\n"
          "  --children none      they print nothing at exit (default)\n"
          "  --socket-dir DIR     where live statistics sockets live (default\n"
          "                       $GREBE_SOCKET_DIR, else /tmp/grebe-UID; it must be a\n"
          "                       directory of yours that nobody else can enter)\n"
          "  --timeline FILE      sample the counters of every memory type while the\n"
          "                       program runs and write them to FILE (JSON Lines,\n"
          "                       emptied first; see 'grebe plot --help').  On the\n"
          "                       traceback backend only shared-memory types count\n"
          "  --interval MS        milliseconds between two samples of --timeline\n"
          "                       (1 to 3600000, default 100)\n"
          "  --allow-untracked    start a set-user-ID or set-group-ID program (or one\n"
          "                       with file capabilities) anyway, untracked and as it\n"
          "                       is: the dynamic loader does not preload libgrebe.so\n"
          "                       into it\n"
          "  --abort-on-alloc-failure\n"
          "                       end the program (with a line on standard error)\n"
          "                       when the heap cannot serve an allocation, as a\n"
          "                       service set up for it does.  By default a failed\n"
          "                       allocation returns NULL with errno ENOMEM, as it\n"
          "                       would without libgrebe\n"
          "  -h, --help           this text\n"
          "  --version            the version, and the backend of this process\n"
          "\n"
          "The program keeps its argv[0], its name and /proc/self/exe.  Every process\n"
          "of the tree is accounted on its own and answers 'grebe stats' while it\n"
          "runs: forked children and daemons get a socket of their own, and the 32-bit\n"
          "programs started by exec keep libgrebe (unless --no-follow-exec); 64-bit\n"
          "programs started in the tree run unchanged, without libgrebe.\n"
          "\n"
          "The program's standard input, output and error, its signals and its exit\n"
          "status are its own: grebe run becomes the program.  The listing goes to\n"
          "standard error or FILE only, from the first process (the program, or what\n"
          "it replaced itself with by exec); other processes print nothing unless\n"
          "--children listing.  The process's own exit is reported, and its end by\n"
          "SIGTERM, SIGINT, SIGHUP or SIGQUIT while it leaves that signal at its default\n"
          "(the process then still ends by the signal); a signal it handles itself\n"
          "is its own.  A crash, SIGKILL or _exit prints nothing.\n"
          "\n"
          "Exit status: the program's; before it starts: 2 wrong usage, 125 an\n"
          "output or timeline file, dump directory or library problem, 126 the program is not a\n"
          "dynamically linked 32-bit x86 program or one that would run untracked\n"
          "(set-user-ID, set-group-ID, file capabilities), 127 the program was not found.\n",
          out);
}

static int usage_error(const char *fmt, const char *arg) {
    return grebe_tool_usage_error("run", grebe_run_usage, fmt, arg);
}

static int run_error(int status, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
static int run_error(int status, const char *fmt, ...) {
    va_list ap;
    char *text = NULL;
    va_start(ap, fmt);
    if (vasprintf(&text, fmt, ap) < 0) text = NULL;
    va_end(ap);
    grebe_cli_error("%s", text ? text : fmt); /* one line, whatever the names hold */
    free(text);
    return status;
}

static const char *base_name(const char *path) {
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

/* Finds PROGRAM as execvp would: a name with a slash is used as it is,
 * any other is searched in PATH.  Returns 0, or an errno value. */
static int find_program(const char *name, char *out, size_t size) {
    if (!*name) return ENOENT;
    if (strchr(name, '/')) {
        if ((size_t)snprintf(out, size, "%s", name) >= size) return ENAMETOOLONG;
        return access(out, F_OK) == 0 ? 0 : errno;
    }
    const char *path = getenv("PATH");
    if (!path || !*path) path = "/usr/local/bin:/usr/bin:/bin";
    int found_unusable = 0;
    while (*path) {
        const char *end = strchr(path, ':');
        size_t len = end ? (size_t)(end - path) : strlen(path);
        int n = len ? snprintf(out, size, "%.*s/%s", (int)len, path, name)
                    : snprintf(out, size, "%s", name);
        struct stat st;
        if (n > 0 && (size_t)n < size && stat(out, &st) == 0 && S_ISREG(st.st_mode)) {
            if (access(out, X_OK) == 0) return 0;
            found_unusable = 1;
        }
        path += len;
        if (*path == ':') path++;
    }
    return found_unusable ? EACCES : ENOENT;
}

/* Checks that `path` is an ELF program for 32-bit x86 with a program
 * interpreter (so that the dynamic loader runs and preloading works).
 * Returns 0, or -1 with a reason in `why`. */
static int check_program(const char *path, char *why, size_t size) {
    struct stat st;
    if (stat(path, &st) != 0) {
        snprintf(why, size, "%s", strerror(errno));
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        snprintf(why, size, "not a regular file");
        return -1;
    }
    if (access(path, X_OK) != 0) {
        snprintf(why, size, "not executable: %s", strerror(errno));
        return -1;
    }
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        snprintf(why, size, "cannot read it: %s", strerror(errno));
        return -1;
    }
    Elf32_Ehdr eh;
    ssize_t got = pread(fd, &eh, sizeof eh, 0);
    int rc = -1;
    if (got >= 2 && memcmp(&eh, "#!", 2) == 0) {
        snprintf(why, size, "a script, not a program; run its interpreter instead, "
                            "e.g. grebe run -- lua5.4 script.lua");
    } else if (got < EI_NIDENT || memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0) {
        snprintf(why, size, "not an ELF program");
    } else if (eh.e_ident[EI_CLASS] == ELFCLASS64) {
        snprintf(why, size, "a 64-bit program; libgrebe.so is 32-bit x86 only");
    } else if (eh.e_ident[EI_CLASS] != ELFCLASS32 || eh.e_ident[EI_DATA] != ELFDATA2LSB ||
               got < (ssize_t)sizeof eh) {
        snprintf(why, size, "not a 32-bit little-endian ELF file");
    } else if (eh.e_machine != EM_386) {
        snprintf(why, size, "a 32-bit program for another machine (ELF machine %u), not x86",
                 (unsigned)eh.e_machine);
    } else if (eh.e_type != ET_EXEC && eh.e_type != ET_DYN) {
        snprintf(why, size, "an ELF file that is not a program");
    } else if (eh.e_phentsize != sizeof(Elf32_Phdr) || eh.e_phnum == 0 || eh.e_phnum > 512) {
        snprintf(why, size, "an ELF program without a usable program header table");
    } else {
        int interp = 0;
        for (unsigned i = 0; i < eh.e_phnum && !interp; i++) {
            Elf32_Phdr ph;
            off_t off = (off_t)eh.e_phoff + (off_t)i * (off_t)sizeof ph;
            if (pread(fd, &ph, sizeof ph, off) != (ssize_t)sizeof ph) break;
            if (ph.p_type == PT_INTERP) interp = 1;
        }
        if (interp)
            rc = 0;
        else
            snprintf(why, size, "statically linked (or a shared library); only dynamically "
                                "linked programs can have libgrebe.so preloaded");
    }
    close(fd);
    return rc;
}

/* Whether the kernel runs the program with privileges of its own: set-user-ID
 * or set-group-ID bits that change the identity (not on a nosuid file system)
 * or file capabilities.  The dynamic loader then ignores LD_PRELOAD and the
 * program would run untracked.  Returns NULL, or what makes it privileged. */
static const char *privileged_program(const char *path, char *why, size_t size) {
    struct stat st;
    struct statvfs fs;
    if (stat(path, &st) != 0) return NULL;
    if (statvfs(path, &fs) == 0 && (fs.f_flag & ST_NOSUID)) return NULL;
    /* A process that may not gain privileges (no_new_privs, inherited by
     * every program it starts) runs such a program as itself: the bits and
     * capabilities take no effect, and the loader preloads as usual. */
    if (prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 1) return NULL;
    if ((st.st_mode & S_ISUID) && st.st_uid != getuid())
        snprintf(why, size, "a set-user-ID program (it runs as user %u)", (unsigned)st.st_uid);
    else if ((st.st_mode & S_ISGID) && (st.st_mode & S_IXGRP) && st.st_gid != getgid())
        snprintf(why, size, "a set-group-ID program (it runs as group %u)", (unsigned)st.st_gid);
    else if (getuid() != 0 && getxattr(path, "security.capability", NULL, 0) > 0)
        /* (root already holds every capability: nothing is gained) */
        snprintf(why, size, "a program with file capabilities");
    else
        return NULL;
    return why;
}

/* The 64-bit stand-in beside the helper (libgrebe-run64.so, an object that
 * does nothing), or "" when there is none. */
static void find_noop64(const char *helper, char *noop64) {
    char candidate[PATH_MAX + 32];
    snprintf(candidate, sizeof candidate, "%s", helper);
    char *slash = strrchr(candidate, '/');
    noop64[0] = '\0';
    if (!slash) return;
    strcpy(slash + 1, "libgrebe-run64.so");
    if (!realpath(candidate, noop64) || access(noop64, R_OK) != 0) noop64[0] = '\0';
}

/* The loaded libgrebe (this tool links it) and the helper beside it: in the
 * build tree the helper is tools/preload/libgrebe-run.so next to this
 * program's folder, once installed it is <libdir>/grebe/libgrebe-run.so. */
static int find_libraries(char *lib, char *helper, char *noop64) {
    Dl_info info;
    if (!dladdr((void *)&lib_init_done, &info) || !info.dli_fname ||
        !realpath(info.dli_fname, lib))
        return run_error(RUN_EXIT_OWN_FAILURE, "cannot locate libgrebe.so");

    const char *given = getenv("GREBE_RUN_HELPER");
    if (given && *given) {
        if (!realpath(given, helper))
            return run_error(RUN_EXIT_OWN_FAILURE, "GREBE_RUN_HELPER=%s: %s", given,
                             strerror(errno));
        find_noop64(helper, noop64);
        return 0;
    }
    char self[PATH_MAX], candidate[PATH_MAX + 64];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        self[n] = '\0';
        char *slash = strrchr(self, '/');
        if (slash) *slash = '\0';
        snprintf(candidate, sizeof candidate, "%s/../preload/libgrebe-run.so", self);
        if (realpath(candidate, helper) && access(helper, R_OK) == 0) {
            find_noop64(helper, noop64);
            return 0;
        }
    }
    char libdir[PATH_MAX];
    snprintf(libdir, sizeof libdir, "%s", lib);
    char *slash = strrchr(libdir, '/');
    if (slash) *slash = '\0';
    snprintf(candidate, sizeof candidate, "%s/grebe/libgrebe-run.so", libdir);
    if (realpath(candidate, helper) && access(helper, R_OK) == 0) {
        find_noop64(helper, noop64);
        return 0;
    }
    return run_error(RUN_EXIT_OWN_FAILURE,
                     "cannot find the helper libgrebe-run.so (looked in %s/grebe; "
                     "GREBE_RUN_HELPER names it)",
                     libdir);
}

static int set_env(const char *name, const char *value) {
    if (setenv(name, value, 1) == 0) return 0;
    return run_error(RUN_EXIT_OWN_FAILURE, "cannot set %s: %s", name, strerror(errno));
}

/* ld.so splits LD_PRELOAD at blanks and colons. */
static int preloadable(const char *path) { return !strpbrk(path, ": \t\n"); }

/* Makes `dir` a private directory of ours (created with mode 0700). */
static int own_dir(const char *dir) {
    const char *why = NULL;
    if (grebe_run_private_dir(dir, 1, &why) == 0) return 0;
    return run_error(RUN_EXIT_OWN_FAILURE, "cannot use %s for preloading: %s", dir, why);
}

/* Removes the links of `dir` whose libraries are gone, so that links to
 * builds that were deleted do not pile up. */
static void forget_dangling_links(const char *dir) {
    DIR *d = opendir(dir);
    if (!d) return;
    struct dirent *e;
    while ((e = readdir(d))) {
        char path[PATH_MAX];
        struct stat st;
        if ((size_t)snprintf(path, sizeof path, "%s/%s", dir, e->d_name) >= sizeof path) continue;
        if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode) && stat(path, &st) != 0 && errno == ENOENT)
            unlink(path);
    }
    closedir(d);
}

/* Makes `link` a symbolic link to `target`, replacing another one in one
 * step (a run starting at the same time never finds it missing). */
static int put_link(const char *target, const char *link) {
    char now[PATH_MAX];
    ssize_t n = readlink(link, now, sizeof now - 1);
    if (n >= 0) {
        now[n] = '\0';
        if (strcmp(now, target) == 0) return 0;
    }
    char tmp[PATH_MAX + 32];
    snprintf(tmp, sizeof tmp, "%s.%ld", link, (long)getpid());
    unlink(tmp);
    if (symlink(target, tmp) != 0 || rename(tmp, link) != 0) {
        int err = errno;
        unlink(tmp);
        return run_error(RUN_EXIT_OWN_FAILURE, "cannot make the preload link %s: %s", link,
                         strerror(err));
    }
    return 0;
}

/* The name under which `target` (an absolute path) is preloaded: itself
 * when the loader can take it, else the library's own name in a link to
 * its folder in the private directory /tmp/grebe-<euid>/preload, named
 * after a hash of the folder's path so that every run of the same build
 * uses the same link.  The link is to the folder, not to the file: the
 * loader takes $ORIGIN (libgrebe.so's RUNPATH, where libpcmon.so is found)
 * from the name it opened, and through the folder's link that is the real
 * folder.  A library whose own name the loader cannot take gets a link to
 * the file itself.  A link is made under a temporary name and moved into
 * place, so that a run starting at the same time never finds it missing
 * or half made. */
static int preload_name(const char *target, char *out, size_t size) {
    if (preloadable(target)) {
        snprintf(out, size, "%s", target);
        return 0;
    }
    char dir[64];
    snprintf(dir, sizeof dir, "/tmp/grebe-%u", (unsigned)geteuid());
    int rc = own_dir(dir);
    if (rc) return rc;
    strcat(dir, "/preload");
    if ((rc = own_dir(dir))) return rc;
    const char *base = base_name(target);
    char folder[PATH_MAX];
    int whole_folder = preloadable(base) && base > target + 1 &&
                       (size_t)(base - target - 1) < sizeof folder;
    if (whole_folder) {
        memcpy(folder, target, (size_t)(base - target - 1));
        folder[base - target - 1] = '\0';
    } else {
        snprintf(folder, sizeof folder, "%s", target);
    }
    uint64_t hash = 0xcbf29ce484222325ull; /* FNV-1a */
    for (const char *c = folder; *c; c++) hash = (hash ^ (unsigned char)*c) * 0x100000001b3ull;
    char link_name[PATH_MAX];
    if (whole_folder) {
        snprintf(link_name, sizeof link_name, "%s/%016llx-dir", dir, (unsigned long long)hash);
        if ((size_t)snprintf(out, size, "%s/%s", link_name, base) >= size)
            return run_error(RUN_EXIT_OWN_FAILURE, "the preload name of %s is too long", target);
    } else {
        if (strlen(base) > 100 || !preloadable(base)) base = "lib.so";
        snprintf(link_name, sizeof link_name, "%s/%016llx-%s", dir, (unsigned long long)hash, base);
        snprintf(out, size, "%s", link_name);
    }
    char now[PATH_MAX];
    ssize_t n = readlink(link_name, now, sizeof now - 1);
    if (n >= 0) {
        now[n] = '\0';
        if (strcmp(now, folder) == 0) return 0;
    }
    forget_dangling_links(dir);
    return put_link(folder, link_name);
}

/* Makes the folder `dir` (mode 0700) unless it is there. */
static int make_dir(const char *dir) {
    if (mkdir(dir, 0700) == 0 || errno == EEXIST) return 0;
    return run_error(RUN_EXIT_OWN_FAILURE, "cannot make %s: %s", dir, strerror(errno));
}

/* The folder part of `path` into `out`. */
static void dir_of(const char *path, char *out, size_t size) {
    snprintf(out, size, "%s", path);
    char *slash = strrchr(out, '/');
    if (slash && slash != out) *slash = '\0';
}

/* A folder /tmp/grebe-<euid>/preload/<hash> through which LD_PRELOAD names
 * libgrebe and the helper with the dynamic loader's $LIB, the library
 * folder of the loader's own word size ("lib/i386-linux-gnu" and
 * "lib/x86_64-linux-gnu" on a multiarch system, "lib" and "lib64" on
 * others):
 *
 *   L/lib/i386-linux-gnu -> the folder of libgrebe.so
 *   H/lib/i386-linux-gnu -> the folder of the helper
 *   L/lib/x86_64-linux-gnu, H/lib/x86_64-linux-gnu, L/lib64, H/lib64
 *                        -> stand-in/, where both names are links to the
 *                           64-bit object that does nothing
 *   L/lib/NAME, H/lib/NAME -> the libraries themselves (a loader whose $LIB
 *                           is "lib")
 *
 * So every program of the tree finds objects of its own class under the
 * two names: a 32-bit one libgrebe and the helper, a 64-bit one (a shell,
 * git) the stand-in, and neither loader complains about a library of the
 * wrong class.  The folders are linked rather than the files, so that the
 * libraries' $ORIGIN (the folder they were loaded from) finds what lies
 * beside them.  The path has no blank or colon, which LD_PRELOAD cannot
 * take, wherever the libraries are. */
static int preload_tree(const char *lib, const char *helper, const char *noop64, char *out,
                        size_t size) {
    char dir[PATH_MAX];
    snprintf(dir, sizeof dir, "/tmp/grebe-%u", (unsigned)geteuid());
    int rc = own_dir(dir);
    if (rc) return rc;
    strcat(dir, "/preload");
    if ((rc = own_dir(dir))) return rc;
    uint64_t hash = 0xcbf29ce484222325ull; /* FNV-1a, over the layout and the three paths */
    const char *parts[] = {"tree-2", lib, helper, noop64};
    for (unsigned i = 0; i < 4; i++) {
        for (const char *c = parts[i]; *c; c++) hash = (hash ^ (unsigned char)*c) * 0x100000001b3ull;
        hash = (hash ^ 0u) * 0x100000001b3ull; /* the end of each name counts */
    }
    size_t len = strlen(dir);
    snprintf(dir + len, sizeof dir - len, "/%016llx", (unsigned long long)hash);
    if ((rc = make_dir(dir))) return rc;

    const char *lib_name = base_name(lib), *helper_name = base_name(helper);
    char path[PATH_MAX + 64], target[PATH_MAX];
    snprintf(path, sizeof path, "%s/stand-in", dir);
    if ((rc = make_dir(path))) return rc;
    snprintf(path, sizeof path, "%s/stand-in/%s", dir, lib_name);
    if ((rc = put_link(noop64, path))) return rc;
    snprintf(path, sizeof path, "%s/stand-in/%s", dir, helper_name);
    if ((rc = put_link(noop64, path))) return rc;

    for (unsigned which = 0; which < 2; which++) {
        const char *file = which ? helper : lib;
        const char *side = which ? "H" : "L";
        snprintf(path, sizeof path, "%s/%s", dir, side);
        if ((rc = make_dir(path))) return rc;
        snprintf(path, sizeof path, "%s/%s/lib", dir, side);
        if ((rc = make_dir(path))) return rc;
        dir_of(file, target, sizeof target);
        snprintf(path, sizeof path, "%s/%s/lib/i386-linux-gnu", dir, side);
        if ((rc = put_link(target, path))) return rc;
        snprintf(path, sizeof path, "%s/%s/lib/%s", dir, side, base_name(file));
        if ((rc = put_link(file, path))) return rc;
        snprintf(target, sizeof target, "%s/stand-in", dir);
        snprintf(path, sizeof path, "%s/%s/lib/x86_64-linux-gnu", dir, side);
        if ((rc = put_link(target, path))) return rc;
        snprintf(path, sizeof path, "%s/%s/lib64", dir, side);
        if ((rc = put_link(target, path))) return rc;
    }
    if ((size_t)snprintf(out, size, "%s/L/$LIB/%s:%s/H/$LIB/%s", dir, lib_name, dir,
                         helper_name) >= size)
        return run_error(RUN_EXIT_OWN_FAILURE, "%s: name too long", dir);
    if (!preloadable(lib_name) || !preloadable(helper_name))
        return run_error(RUN_EXIT_OWN_FAILURE, "%s, %s: names the loader cannot preload",
                         lib_name, helper_name);
    return 0;
}

static int prepare_environment(const struct run_options *opt, const char *lib_path,
                               const char *helper_path, const char *noop64_path,
                               const char *output, const char *dump, const char *sockdir) {
    char ours_text[2 * PATH_MAX + 64];
    int rc;
    /* Without the folder (a build without a 64-bit compiler, or a
     * /tmp/grebe-<uid> that is not ours, when the libraries need no link)
     * the libraries are named as they are: a 64-bit program of the tree
     * gets the loader's message about libraries of the wrong class, and
     * runs on. */
    int plain = !noop64_path[0];
    if (!plain) {
        rc = preload_tree(lib_path, helper_path, noop64_path, ours_text, sizeof ours_text);
        if (rc && preloadable(lib_path) && preloadable(helper_path)) {
            fprintf(stderr, "grebe run: 64-bit programs started by the program will get the "
                            "loader's message about 32-bit libraries\n");
            plain = 1;
        } else if (rc) {
            return rc;
        }
    }
    if (plain) {
        char lib[PATH_MAX], helper[PATH_MAX];
        if ((rc = preload_name(lib_path, lib, sizeof lib)) ||
            (rc = preload_name(helper_path, helper, sizeof helper)))
            return rc;
        snprintf(ours_text, sizeof ours_text, "%s:%s", lib, helper);
    }
    const char *old = getenv("LD_PRELOAD");
    size_t ours = strlen(ours_text);
    size_t total = ours + (old && *old ? 1 + strlen(old) : 0) + 1;
    char *preload = malloc(total);
    if (!preload) return run_error(RUN_EXIT_OWN_FAILURE, "out of memory");
    if (old && *old)
        snprintf(preload, total, "%s:%s", ours_text, old);
    else
        snprintf(preload, total, "%s", ours_text);
    char skip[32];
    snprintf(skip, sizeof skip, "%zu", old && *old ? ours + 1 : ours);
    rc = set_env("LD_PRELOAD", preload);
    free(preload);
    if (rc) return rc;

    /* Variables of ours that the user may have left over. */
    if (!opt->timeline) unsetenv(GREBE_RUN_ENV_TIMELINE), unsetenv(GREBE_RUN_ENV_INTERVAL);
    unsetenv(GREBE_RUN_ENV_OUTPUT);
    unsetenv(GREBE_RUN_ENV_DUMP);
    unsetenv(GREBE_RUN_ENV_SOCKDIR);
    unsetenv(GREBE_RUN_ENV_UNSET_PCMON);
    unsetenv(GREBE_RUN_ENV_UNSET_BACKEND);
    unsetenv(GREBE_RUN_ENV_APP); /* the program's own name is the name */
    unsetenv(GREBE_RUN_ENV_ALLOC_ABORT);

    if (opt->alloc_abort && (rc = set_env(GREBE_RUN_ENV_ALLOC_ABORT, "1"))) return rc;

    char first[24];
    snprintf(first, sizeof first, "%ld", (long)getpid()); /* this process becomes the program */
    if ((rc = set_env(GREBE_RUN_ENV_PRELOAD_SKIP, skip)) ||
        (rc = set_env(GREBE_RUN_ENV_REPORT, opt->report ? "exit" : "none")) ||
        (rc = set_env(GREBE_RUN_ENV_SUMMARY, opt->summary ? "1" : "0")) ||
        (rc = set_env(GREBE_RUN_ENV_FIRST, first)) ||
        (rc = set_env(GREBE_RUN_ENV_FOLLOW, opt->follow_exec ? "1" : "0")) ||
        (rc = set_env(GREBE_RUN_ENV_CHILDREN, opt->children_listing ? "listing" : "none")))
        return rc;
    if (output && (rc = set_env(GREBE_RUN_ENV_OUTPUT, output))) return rc;
    if (dump && (rc = set_env(GREBE_RUN_ENV_DUMP, dump))) return rc;
    if (sockdir && (rc = set_env(GREBE_RUN_ENV_SOCKDIR, sockdir))) return rc;

    /* The library's own choice: PCMON_ENABLE, present with any value,
     * selects the traceback backend and outranks the name. */
    if (opt->tracking) {
        unsetenv("PCMON_ENABLE");
        const char *backend = getenv(BACKEND_ENV);
        if (!backend || strcmp(backend, BACKEND_TRACKING) != 0) {
            if ((rc = set_env(BACKEND_ENV, BACKEND_TRACKING)) ||
                (rc = set_env(GREBE_RUN_ENV_UNSET_BACKEND, "1")))
                return rc;
        }
    } else if (!getenv("PCMON_ENABLE")) {
        if ((rc = set_env("PCMON_ENABLE", "1")) || (rc = set_env(GREBE_RUN_ENV_UNSET_PCMON, "1")))
            return rc;
    }
    return 0;
}

int grebe_run_main(int argc, char **argv) {
    static const struct option longopts[] = {
        {"backend", required_argument, NULL, 'b'}, {"report", required_argument, NULL, 'r'},
        {"output", required_argument, NULL, 'o'},  {"summary", no_argument, NULL, 's'},
        {"dump", required_argument, NULL, 'd'},    {"no-live", no_argument, NULL, 'n'},
        {"socket-dir", required_argument, NULL, 'S'}, {"help", no_argument, NULL, 'h'},
        {"version", no_argument, NULL, 'V'},
        {"timeline", required_argument, NULL, 'T'}, {"interval", required_argument, NULL, 'I'},
        {"allow-untracked", no_argument, NULL, 'U'},
        {"no-follow-exec", no_argument, NULL, 'F'}, {"children", required_argument, NULL, 'C'},
        {"abort-on-alloc-failure", no_argument, NULL, 'A'}, {NULL, 0, NULL, 0}};
    struct run_options opt = {.tracking = 1, .report = 1, .live = 1, .follow_exec = 1};

    opterr = 0;
    optind = 1;
    int c;
    char refused[3];
    /* "+": options end at the program's name, whose own options follow. */
    while ((c = getopt_long(argc, argv, "+:ho:", longopts, NULL)) != -1) {
        switch (c) {
        case 'b':
            if (strcmp(optarg, "tracking") == 0)
                opt.tracking = 1;
            else if (strcmp(optarg, "traceback") == 0)
                opt.tracking = 0;
            else
                return usage_error("--backend must be tracking or traceback, not '%s'", optarg);
            break;
        case 'r':
            if (strcmp(optarg, "exit") == 0)
                opt.report = 1;
            else if (strcmp(optarg, "none") == 0)
                opt.report = 0;
            else
                return usage_error("--report must be exit or none, not '%s'", optarg);
            break;
        case 'o': opt.output = optarg; break;
        case 's': opt.summary = 1; break;
        case 'd': opt.dump = optarg; break;
        case 'n': opt.live = 0; break;
        case 'F': opt.follow_exec = 0; break;
        case 'C':
            if (strcmp(optarg, "listing") == 0)
                opt.children_listing = 1;
            else if (strcmp(optarg, "none") == 0)
                opt.children_listing = 0;
            else
                return usage_error("--children must be listing or none, not '%s'", optarg);
            break;
        case 'S': opt.socket_dir = optarg; break;
        case 'T': opt.timeline = optarg; break;
        case 'I': opt.interval = optarg; break;
        case 'U': opt.allow_untracked = 1; break;
        case 'A': opt.alloc_abort = 1; break;
        case 'h': grebe_run_usage(stdout); return GREBE_EXIT_OK;
        case 'V': return grebe_cli_version();
        case ':': /* an option without its value, named as it was written */
            if (strncmp(argv[optind - 1], "--", 2) == 0)
                return usage_error("%s needs a value", argv[optind - 1]);
            else {
                char text[3] = {'-', (char)optopt, 0};
                return usage_error("%s needs a value", text);
            }
        default:
            return usage_error("unknown option: %s", grebe_cli_refused_option(argc, argv, longopts, refused));
        }
    }
    if (optind >= argc) return usage_error("%s", "no program given");
    if (opt.output && !opt.report)
        return usage_error("%s", "--output needs --report exit");
    if (opt.interval && !opt.timeline) return usage_error("%s", "--interval needs --timeline");
    if (grebe_run_check_interval(opt.interval, opt.timeline) != 0)
        return usage_error("--interval needs milliseconds from 1 to 3600000, not '%s'", opt.interval);

    char **prog_argv = argv + optind;
    char path[PATH_MAX], why[256];
    int err = find_program(prog_argv[0], path, sizeof path);
    if (err == ENOENT) return run_error(RUN_EXIT_NOT_FOUND, "%s: not found", prog_argv[0]);
    if (err) return run_error(RUN_EXIT_CANNOT_RUN, "%s: %s", prog_argv[0], strerror(err));
    if (check_program(path, why, sizeof why) != 0)
        return run_error(RUN_EXIT_CANNOT_RUN, "%s: %s", path, why);
    if (privileged_program(path, why, sizeof why)) {
        if (!opt.allow_untracked)
            return run_error(RUN_EXIT_CANNOT_RUN,
                             "%s: %s; the dynamic loader would not preload libgrebe.so, so it "
                             "would run untracked: not started (--allow-untracked starts it anyway)",
                             path, why);
        /* As it is: no environment of ours, which its children would
         * otherwise inherit. */
        fprintf(stderr, "grebe run: %s: %s; it runs untracked\n", path, why);
        fflush(NULL);
        execv(path, prog_argv);
        err = errno;
        return run_error(err == ENOENT ? RUN_EXIT_NOT_FOUND : RUN_EXIT_CANNOT_RUN,
                         "cannot run %s: %s", path, strerror(err));
    }

    char lib[PATH_MAX], helper[PATH_MAX], noop64[PATH_MAX];
    int rc = find_libraries(lib, helper, noop64);
    if (rc) return rc;

    /* The helper writes at exit, possibly after the program changed its
     * directory: hand it absolute paths, and find problems now. */
    char output[PATH_MAX], dump[PATH_MAX];
    if (opt.output) {
        const char *why;
        int fd = outfile_open(opt.output, OUTFILE_TRUNCATE, &why);
        if (fd < 0) return run_error(RUN_EXIT_OWN_FAILURE, "cannot write %s: %s", opt.output, why);
        close(fd);
        if (outfile_absolute(opt.output, output) != 0)
            return run_error(RUN_EXIT_OWN_FAILURE, "%s: %s", opt.output, strerror(errno));
    }
    if (opt.dump) {
        /* Made (for its owner only) when missing; a link is not followed
         * (not even with a slash after its name), and a folder of another
         * user is used only when it is root's or sticky (as /tmp). */
        struct stat st;
        char bare[PATH_MAX];
        size_t len = strlen(opt.dump);
        while (len > 1 && opt.dump[len - 1] == '/') len--;
        if (len >= sizeof bare)
            return run_error(RUN_EXIT_OWN_FAILURE, "dump directory %s: name too long", opt.dump);
        memcpy(bare, opt.dump, len);
        bare[len] = '\0';
        if (mkdir(bare, 0700) != 0 && errno != EEXIST)
            return run_error(RUN_EXIT_OWN_FAILURE, "dump directory %s: %s", opt.dump,
                             strerror(errno));
        if (lstat(bare, &st) != 0)
            return run_error(RUN_EXIT_OWN_FAILURE, "dump directory %s: %s", opt.dump,
                             strerror(errno));
        if (S_ISLNK(st.st_mode))
            return run_error(RUN_EXIT_OWN_FAILURE, "dump directory %s: a symbolic link (not followed)",
                             opt.dump);
        if (!S_ISDIR(st.st_mode))
            return run_error(RUN_EXIT_OWN_FAILURE, "dump directory %s: not a directory",
                             opt.dump);
        if (st.st_uid != geteuid() && st.st_uid != 0 && !(st.st_mode & S_ISVTX))
            return run_error(RUN_EXIT_OWN_FAILURE, "dump directory %s: owned by another user",
                             opt.dump);
        if (access(opt.dump, W_OK | X_OK) != 0)
            return run_error(RUN_EXIT_OWN_FAILURE, "dump directory %s: %s", opt.dump,
                             strerror(errno));
        if (!realpath(opt.dump, dump))
            return run_error(RUN_EXIT_OWN_FAILURE, "%s: %s", opt.dump, strerror(errno));
    }

    if (opt.timeline && (rc = grebe_run_prepare_timeline(opt.timeline, opt.interval)) != 0)
        return RUN_EXIT_OWN_FAILURE;

    char sockdir[GREBE_RUN_SOCKDIR_MAX + 8];
    int have_sockdir = 0;
    if (opt.live) {
        const char *problem = NULL;
        if (opt.socket_dir) {
            if ((size_t)snprintf(sockdir, sizeof sockdir, "%s", opt.socket_dir) >
                GREBE_RUN_SOCKDIR_MAX)
                problem = "name too long";
        } else if (grebe_run_default_sockdir(sockdir, sizeof sockdir) != 0) {
            problem = "name too long";
        }
        if (!problem && grebe_run_private_dir(sockdir, 1, &problem) == 0) have_sockdir = 1;
        if (!have_sockdir)
            grebe_cli_error("live statistics are off: %s: %s",
                    opt.socket_dir ? opt.socket_dir : sockdir, problem);
    }

    rc = prepare_environment(&opt, lib, helper, noop64, opt.output ? output : NULL,
                             opt.dump ? dump : NULL, have_sockdir ? sockdir : NULL);
    if (rc) return rc;

    /* The program runs under the name it was given. */
    fflush(NULL);
    execv(path, prog_argv);
    err = errno;
    return run_error(err == ENOENT ? RUN_EXIT_NOT_FOUND : RUN_EXIT_CANNOT_RUN, "cannot run %s: %s",
                     path, strerror(err));
}
