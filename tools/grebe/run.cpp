// grebe run [options] -- PROGRAM [ARGS...]: runs a 32-bit program with
// libgrebe.so and the helper libgrebe-run.so preloaded.
//
// Everything that can go wrong is checked first (the program is found, is a
// dynamically linked 32-bit x86 ELF program, the libraries, the output file
// and the dump directory are usable); then this process becomes the
// program with execve, so the program keeps this process's ID, standard
// input, output and error, terminal and signals, and its exit status is
// what the shell sees.  The options reach the helper through GREBE_RUN_*
// variables (tools/shared/protocol.h), which the helper removes again.
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "outfile.h"
#include "protocol.h"
#include "socket_dir.h"
#include "cli.h"
#include "commands.h"
#include "options.hpp"
#include "run.hpp"

namespace grebe::run {
namespace {

// ---- libgrebe's choice of backend, as grebe run sees it -------------------
// The program keeps its name, so the fragments of a name that select the
// tracking backend play no part here: GREBE_BACKEND=tracking, which libgrebe
// reads beside the name (src/entry/backend.cpp), asks for it whatever the
// name.  This is the one place that knows the library's rule: whether the
// environment the program gets already selects the tracking backend.
constexpr char kBackendEnv[] = "GREBE_BACKEND";
constexpr char kBackendTracking[] = "tracking";

bool environment_selects_tracking() {
    const char *backend = getenv(kBackendEnv);
    return backend && strcmp(backend, kBackendTracking) == 0;
}
// ---------------------------------------------------------------------------

struct Options {
    bool tracking = true;
    bool follow_exec = true;       // programs the program starts keep the library
    bool children_listing = false; // processes other than the first report at exit
    bool report = true;
    bool summary = false;
    bool live = true;
    bool allow_untracked = false;
    bool alloc_abort = false;
    std::optional<std::string> output, dump, socket_dir, timeline, interval;
};

std::string error_text(int err = errno) { return strerror(err); }

// Finds PROGRAM as execvp would: a name with a slash is used as it is,
// any other is searched in PATH.  Returns 0, or an errno value.
int find_program(const std::string &name, std::string &out) {
    if (name.empty()) return ENOENT;
    if (name.find('/') != std::string::npos) {
        if (name.size() >= PATH_MAX) return ENAMETOOLONG;
        out = name;
        return access(out.c_str(), F_OK) == 0 ? 0 : errno;
    }
    const char *path = getenv("PATH");
    std::string_view dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    bool found_unusable = false;
    while (!dirs.empty()) {
        size_t colon = dirs.find(':');
        std::string_view dir = dirs.substr(0, colon);
        std::string candidate = dir.empty() ? name : fmt::format("{}/{}", dir, name);
        struct stat st;
        if (candidate.size() < PATH_MAX && stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            out = candidate;
            if (access(out.c_str(), X_OK) == 0) return 0;
            found_unusable = true;
        }
        dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    }
    return found_unusable ? EACCES : ENOENT;
}

// A descriptor closed when it goes out of scope.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

// Checks that `path` is an ELF program for 32-bit x86 with a program
// interpreter (so that the dynamic loader runs and preloading works).
// Returns nothing, or the reason why not.
std::optional<std::string> check_program(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return error_text();
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    if (access(path.c_str(), X_OK) != 0) return "not executable: " + error_text();
    Fd file{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return "cannot read it: " + error_text();
    Elf32_Ehdr eh;
    ssize_t got = pread(file.fd, &eh, sizeof eh, 0);
    if (got >= 2 && memcmp(&eh, "#!", 2) == 0)
        return "a script, not a program; run its interpreter instead, e.g. grebe run -- lua5.4 script.lua";
    if (got < EI_NIDENT || memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0) return "not an ELF program";
    if (eh.e_ident[EI_CLASS] == ELFCLASS64) return "a 64-bit program; libgrebe.so is 32-bit x86 only";
    if (eh.e_ident[EI_CLASS] != ELFCLASS32 || eh.e_ident[EI_DATA] != ELFDATA2LSB ||
        got < static_cast<ssize_t>(sizeof eh))
        return "not a 32-bit little-endian ELF file";
    if (eh.e_machine != EM_386)
        return fmt::format("a 32-bit program for another machine (ELF machine {}), not x86",
                           static_cast<unsigned>(eh.e_machine));
    if (eh.e_type != ET_EXEC && eh.e_type != ET_DYN) return "an ELF file that is not a program";
    if (eh.e_phentsize != sizeof(Elf32_Phdr) || eh.e_phnum == 0 || eh.e_phnum > 512)
        return "an ELF program without a usable program header table";
    for (unsigned i = 0; i < eh.e_phnum; i++) {
        Elf32_Phdr ph;
        off_t off = static_cast<off_t>(eh.e_phoff) + static_cast<off_t>(i) * static_cast<off_t>(sizeof ph);
        if (pread(file.fd, &ph, sizeof ph, off) != static_cast<ssize_t>(sizeof ph)) break;
        if (ph.p_type == PT_INTERP) return std::nullopt;
    }
    return "statically linked (or a shared library); only dynamically linked programs can have "
           "libgrebe.so preloaded";
}

// Whether the kernel runs the program with privileges of its own: set-user-ID
// or set-group-ID bits that change the identity (not on a nosuid file system)
// or file capabilities.  The dynamic loader then ignores LD_PRELOAD and the
// program would run untracked.  Returns nothing, or what makes it privileged.
std::optional<std::string> privileged_program(const std::string &path) {
    struct stat st;
    struct statvfs fs;
    if (stat(path.c_str(), &st) != 0) return std::nullopt;
    if (statvfs(path.c_str(), &fs) == 0 && (fs.f_flag & ST_NOSUID)) return std::nullopt;
    // A process that may not gain privileges (no_new_privs, inherited by
    // every program it starts) runs such a program as itself: the bits and
    // capabilities take no effect, and the loader preloads as usual.
    if (prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 1) return std::nullopt;
    if ((st.st_mode & S_ISUID) && st.st_uid != getuid())
        return fmt::format("a set-user-ID program (it runs as user {})", static_cast<unsigned>(st.st_uid));
    if ((st.st_mode & S_ISGID) && (st.st_mode & S_IXGRP) && st.st_gid != getgid())
        return fmt::format("a set-group-ID program (it runs as group {})", static_cast<unsigned>(st.st_gid));
    // (root already holds every capability: nothing is gained)
    if (getuid() != 0 && getxattr(path.c_str(), "security.capability", nullptr, 0) > 0)
        return "a program with file capabilities";
    return std::nullopt;
}

int set_env(const char *name, const std::string &value) {
    if (setenv(name, value.c_str(), 1) == 0) return 0;
    return fail(kExitOwnFailure, fmt::format("cannot set {}: {}", name, error_text()));
}

// The helper writes at exit, possibly after the program changed its
// directory: the files are opened (and emptied) now, where problems are
// found, and handed to it by absolute name.  Returns 0, or the exit status.
int open_output(const std::string &file, const char *what, std::string &absolute) {
    const char *why = nullptr;
    int fd = outfile_open(file.c_str(), OUTFILE_TRUNCATE, &why);
    if (fd < 0) return fail(kExitOwnFailure, fmt::format("cannot write {}{}: {}", what, file, why));
    close(fd);
    char path[PATH_MAX];
    if (outfile_absolute(file.c_str(), path) != 0)
        return fail(kExitOwnFailure, fmt::format("{}: {}", file, error_text()));
    absolute = path;
    return 0;
}

// --timeline and --interval, for the helper's sampler (tools/preload/
// timeline.c): the file is emptied now, so that each run's timeline starts
// with its own header line.
int prepare_timeline(const Options &opt) {
    std::string path;
    if (int rc = open_output(*opt.timeline, "the timeline ", path)) return rc;
    if (setenv(GREBE_RUN_ENV_TIMELINE, path.c_str(), 1) != 0 ||
        setenv(GREBE_RUN_ENV_INTERVAL, opt.interval ? opt.interval->c_str() : "100", 1) != 0)
        return fail(kExitOwnFailure, fmt::format("cannot set the environment: {}", error_text()));
    return 0;
}

// --dump DIR: made (for its owner only) when missing; a link is not
// followed (not even with a slash after its name), and a folder of another
// user is used only when it is root's or sticky (as /tmp).
int prepare_dump_dir(const std::string &dir, std::string &absolute) {
    auto refuse = [&dir](std::string_view why) {
        return fail(kExitOwnFailure, fmt::format("dump directory {}: {}", dir, why));
    };
    size_t len = dir.size();
    while (len > 1 && dir[len - 1] == '/') len--;
    if (len >= PATH_MAX) return refuse("name too long");
    const std::string bare = dir.substr(0, len);
    struct stat st;
    if (mkdir(bare.c_str(), 0700) != 0 && errno != EEXIST) return refuse(error_text());
    if (lstat(bare.c_str(), &st) != 0) return refuse(error_text());
    if (S_ISLNK(st.st_mode)) return refuse("a symbolic link (not followed)");
    if (!S_ISDIR(st.st_mode)) return refuse("not a directory");
    if (st.st_uid != geteuid() && st.st_uid != 0 && !(st.st_mode & S_ISVTX)) return refuse("owned by another user");
    if (access(dir.c_str(), W_OK | X_OK) != 0) return refuse(error_text());
    char *real = realpath(dir.c_str(), nullptr);
    if (!real) return fail(kExitOwnFailure, fmt::format("{}: {}", dir, error_text()));
    absolute = real;
    free(real);
    return 0;
}

// ---- The live statistics socket folder ------------------------------------
// The folder the helper puts the program's socket in: --socket-dir, else
// $GREBE_SOCKET_DIR, else /tmp/grebe-<euid>; made when missing and used only
// when it is a private folder of this user.  Nothing (and a line saying
// why) when it is not usable: the program then runs without live
// statistics.  The same rule as grebe stats and export, which find the
// socket there.
std::optional<std::string> live_socket_dir(const Options &opt) {
    char dir[GREBE_SOCKET_DIR_SIZE];
    const char *problem = nullptr;
    if (opt.socket_dir) {
        if (opt.socket_dir->size() > GREBE_SOCKET_DIR_MAX)
            problem = "name too long";
        else
            snprintf(dir, sizeof dir, "%s", opt.socket_dir->c_str());
    } else if (grebe_socket_dir_default(dir, sizeof dir) != 0) {
        problem = "name too long";
    }
    if (!problem && grebe_socket_dir_private(dir, 1, &problem) == 0) return std::string(dir);
    grebe::error("live statistics are off: {}: {}", opt.socket_dir ? opt.socket_dir->c_str() : dir, problem);
    return std::nullopt;
}
// ---------------------------------------------------------------------------

int prepare_environment(const Options &opt, const Libraries &libs, const std::string *output,
                        const std::string *dump, const std::string *sockdir) {
    std::string ours;
    if (int rc = preload_entries(libs, ours)) return rc;
    const char *old = getenv("LD_PRELOAD");
    const bool keep_old = old && *old;
    if (int rc = set_env("LD_PRELOAD", keep_old ? ours + ":" + old : ours)) return rc;
    const std::string skip = std::to_string(keep_old ? ours.size() + 1 : ours.size());

    // Variables of ours that the user may have left over.
    if (!opt.timeline) unsetenv(GREBE_RUN_ENV_TIMELINE), unsetenv(GREBE_RUN_ENV_INTERVAL);
    for (const char *name : {GREBE_RUN_ENV_OUTPUT, GREBE_RUN_ENV_DUMP, GREBE_RUN_ENV_SOCKDIR,
                             GREBE_RUN_ENV_UNSET_PCMON, GREBE_RUN_ENV_UNSET_BACKEND,
                             GREBE_RUN_ENV_APP, // the program's own name is the name
                             GREBE_RUN_ENV_ALLOC_ABORT})
        unsetenv(name);

    if (opt.alloc_abort)
        if (int rc = set_env(GREBE_RUN_ENV_ALLOC_ABORT, "1")) return rc;

    const std::string first = std::to_string(static_cast<long>(getpid())); // this process becomes the program
    const std::pair<const char *, std::string> always[] = {
        {GREBE_RUN_ENV_PRELOAD_SKIP, skip},
        {GREBE_RUN_ENV_REPORT, opt.report ? "exit" : "none"},
        {GREBE_RUN_ENV_SUMMARY, opt.summary ? "1" : "0"},
        {GREBE_RUN_ENV_FIRST, first},
        {GREBE_RUN_ENV_FOLLOW, opt.follow_exec ? "1" : "0"},
        {GREBE_RUN_ENV_CHILDREN, opt.children_listing ? "listing" : "none"},
    };
    for (const auto &[name, value] : always)
        if (int rc = set_env(name, value)) return rc;
    const std::pair<const char *, const std::string *> given[] = {
        {GREBE_RUN_ENV_OUTPUT, output}, {GREBE_RUN_ENV_DUMP, dump}, {GREBE_RUN_ENV_SOCKDIR, sockdir}};
    for (const auto &[name, value] : given)
        if (value)
            if (int rc = set_env(name, *value)) return rc;

    // The library's own choice: PCMON_ENABLE, present with any value,
    // selects the traceback backend and outranks the name.
    if (opt.tracking) {
        unsetenv("PCMON_ENABLE");
        if (!environment_selects_tracking()) {
            if (int rc = set_env(kBackendEnv, kBackendTracking)) return rc;
            if (int rc = set_env(GREBE_RUN_ENV_UNSET_BACKEND, "1")) return rc;
        }
    } else if (!getenv("PCMON_ENABLE")) {
        if (int rc = set_env("PCMON_ENABLE", "1")) return rc;
        if (int rc = set_env(GREBE_RUN_ENV_UNSET_PCMON, "1")) return rc;
    }
    return 0;
}

// Reads the options, which end at the program's name (or at "--"): what
// follows is the program's own command line.  Returns nothing with the
// program's command line in `program`, or the exit status.
std::optional<int> parse_options(int argc, char **argv, Options &opt, std::vector<std::string> &program) {
    // Without options (`grebe run -- PROGRAM`, `grebe run PROGRAM`) there is
    // nothing to read: the option reader's set-up alone costs a quarter of
    // a millisecond, on the start-up path of every program run this way.
    if (argc > 1 && (strcmp(argv[1], "--") == 0 || argv[1][0] != '-' || argv[1][1] == '\0')) {
        program.assign(argv + 1 + (strcmp(argv[1], "--") == 0), argv + argc);
        return std::nullopt;
    }
    grebe::Options opts("run", grebe_run_usage, {.end_at_operand = true});
    CLI::App &app = opts.app();
    std::string backend, report, children, output, dump, socket_dir, timeline, interval;
    bool no_live = false, no_follow_exec = false;
    auto choice = [&](const char *name, const char *yes, const char *no, std::string &into) {
        opts.check(app.add_option(name, into), [=](const std::string &v) {
            return v == yes || v == no ? std::string() : fmt::format("{} must be {} or {}, not '{}'", name, yes, no, v);
        });
    };
    choice("--backend", "tracking", "traceback", backend);
    choice("--report", "exit", "none", report);
    choice("--children", "listing", "none", children);
    const std::pair<CLI::Option *, std::optional<std::string> *> values[] = {
        {app.add_option("-o,--output", output), &opt.output},
        {app.add_option("--dump", dump), &opt.dump},
        {app.add_option("--socket-dir", socket_dir), &opt.socket_dir},
        {app.add_option("--timeline", timeline), &opt.timeline},
        {app.add_option("--interval", interval), &opt.interval},
    };
    app.add_flag("--summary", opt.summary);
    app.add_flag("--no-live", no_live);
    app.add_flag("--no-follow-exec", no_follow_exec);
    app.add_flag("--allow-untracked", opt.allow_untracked);
    app.add_flag("--abort-on-alloc-failure", opt.alloc_abort);
    if (std::optional<int> status = opts.parse(argc, argv)) return status;

    if (!backend.empty()) opt.tracking = backend == "tracking";
    if (!report.empty()) opt.report = report == "exit";
    if (!children.empty()) opt.children_listing = children == "listing";
    for (const auto &[option, into] : values)
        if (option->count()) *into = option->as<std::string>();
    opt.live = !no_live;
    opt.follow_exec = !no_follow_exec;
    program = opts.operands();
    return std::nullopt;
}

} // namespace

int fail(int status, std::string_view text) {
    grebe::error(std::string(text)); // one line, whatever the names hold
    return status;
}

} // namespace grebe::run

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

int grebe_run_main(int argc, char **argv) {
    using namespace grebe::run;
    Options opt;
    std::vector<std::string> program;
    if (std::optional<int> status = parse_options(argc, argv, opt, program)) return *status;
    if (program.empty()) return grebe::usage_error("no program given");
    if (opt.output && !opt.report) return grebe::usage_error("--output needs --report exit");
    if (opt.interval && !opt.timeline) return grebe::usage_error("--interval needs --timeline");
    if (opt.interval && !grebe::read_number(*opt.interval, 1, 3600000))
        return grebe::usage_error("--interval needs milliseconds from 1 to 3600000, not '{}'", *opt.interval);

    std::vector<char *> prog_argv;
    for (std::string &word : program) prog_argv.push_back(word.data());
    prog_argv.push_back(nullptr);
    std::string path;
    if (int err = find_program(program[0], path)) {
        if (err == ENOENT) return fail(kExitNotFound, fmt::format("{}: not found", program[0]));
        return fail(kExitCannotRun, fmt::format("{}: {}", program[0], error_text(err)));
    }
    if (std::optional<std::string> why = check_program(path))
        return fail(kExitCannotRun, fmt::format("{}: {}", path, *why));
    auto exec_program = [&]() {
        fflush(nullptr);
        execv(path.c_str(), prog_argv.data());
        int err = errno;
        return fail(err == ENOENT ? kExitNotFound : kExitCannotRun,
                    fmt::format("cannot run {}: {}", path, error_text(err)));
    };
    if (std::optional<std::string> why = privileged_program(path)) {
        if (!opt.allow_untracked)
            return fail(kExitCannotRun,
                        fmt::format("{}: {}; the dynamic loader would not preload libgrebe.so, so it would "
                                    "run untracked: not started (--allow-untracked starts it anyway)",
                                    path, *why));
        // As it is: no environment of ours, which its children would
        // otherwise inherit.
        // stdio, not fmt::print: a notice that cannot be written (standard
        // error full or closed) must not keep the program from starting.
        fputs(fmt::format("grebe run: {}: {}; it runs untracked\n", path, *why).c_str(), stderr);
        return exec_program();
    }

    Libraries libs;
    if (int rc = find_libraries(libs)) return rc;
    std::string output, dump;
    if (opt.output)
        if (int rc = open_output(*opt.output, "", output)) return rc;
    if (opt.dump)
        if (int rc = prepare_dump_dir(*opt.dump, dump)) return rc;
    if (opt.timeline)
        if (int rc = prepare_timeline(opt)) return rc;
    std::optional<std::string> sockdir;
    if (opt.live) sockdir = live_socket_dir(opt);

    if (int rc = prepare_environment(opt, libs, opt.output ? &output : nullptr, opt.dump ? &dump : nullptr,
                                     sockdir ? &*sockdir : nullptr))
        return rc;
    // The program runs under the name it was given.
    return exec_program();
}
