// The conventions of the grebe tool's command line, for the tool and each
// of its commands: --version, usage errors of one line and a pointer to
// the help (status 2), messages that name the command, and the bash
// completion of commands, options, their values, files and the PIDs of
// programs that can be reached.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support.h"

using namespace live;

namespace {

const char kTool[] = GREBE_TOOL_PATH;
const char kVersion[] = GREBE_BUILD_VERSION;
const char kCompletion[] = COMPLETION_SCRIPT;
const char kTarget[] = NAMES_TARGET_PATH;
const char kLib[] = NAMES_LIB_PATH;

const std::vector<std::string> kCommands = {"read", "demo", "run", "stats", "plot", "export", "diff"};

TEST(Conventions, VersionOnTheToolAndEveryCommand) {
    Result top = run({kTool, "--version"});
    EXPECT_TRUE(top.exited(0)) << top.err;
    EXPECT_EQ(top.err, "");
    EXPECT_TRUE(top.out == "grebe " + std::string(kVersion) + " (libgrebe backend: traceback)\n" ||
                top.out == "grebe " + std::string(kVersion) + " (libgrebe backend: tracking)\n")
        << top.out;
    for (const std::string &cmd : kCommands) {
        Result r = run({kTool, cmd, "--version"});
        EXPECT_TRUE(r.exited(0)) << cmd << ": " << r.err;
        EXPECT_EQ(r.err, "") << cmd;
        std::string head = "grebe " + cmd + " " + kVersion + " (libgrebe backend: ";
        EXPECT_EQ(r.out.rfind(head, 0), 0u) << r.out;
        std::string backend = r.out.substr(std::min(head.size(), r.out.size()));
        // read prints through the library's tables: it runs on the
        // tracking backend, and says so.
        if (cmd == "read")
            EXPECT_EQ(backend, "tracking)\n") << cmd;
        else
            EXPECT_TRUE(backend == "tracking)\n" || backend == "traceback)\n") << cmd << ": " << r.out;
        // --help names it.
        Result help = run({kTool, cmd, "--help"});
        EXPECT_NE(help.out.find("--version"), std::string::npos) << cmd;
    }
    // grebe run's own options end at the program: its --version is the
    // program's.
    Result prog = run({kTool, "run", "--report", "none", "--no-live", "--", kTarget, "--version"});
    EXPECT_EQ(prog.out, "cannot load --version: --version: cannot open shared object file: No such file or directory\n");
}

TEST(Conventions, UsageErrorsAreOneLineAndWhereTheHelpIs) {
    TempDir dir;
    struct Case {
        std::vector<std::string> args;
        const char *says;
    } cases[] = {
        {{}, "no command given"},
        {{"frobnicate"}, "unknown command 'frobnicate'"},
        {{"--frobnicate"}, "unknown option '--frobnicate'"},
        {{"--version", "x"}, "unexpected argument 'x'"},
        {{"help", "frobnicate"}, "unknown command 'frobnicate'"},
        {{"read", "--bogus", "f"}, "unknown option '--bogus'"},
        {{"read"}, "no dump file given"},
        {{"demo", "--bogus"}, "unknown argument '--bogus'"},
        {{"run"}, "no program given"},
        {{"run", "--backend", "fast", "/bin/true"}, "--backend must be tracking or traceback"},
        {{"stats", "12x"}, "'12x' is not a process ID"},
        {{"stats", "--format", "xml", "1"}, "--format must be"},
        {{"plot"}, "no timeline file given"},
        {{"plot", "--top", "0", "t", "-o", "p"}, "--top needs a number"},
        {{"export", "--listen", "nowhere"}, "--listen needs ADDR:PORT"},
        {{"export", "extra"}, "unexpected argument 'extra'"},
        {{"diff", "a"}, "needs OLD and NEW"},
        {{"diff", "--format", "xml", "a", "b"}, "unknown format 'xml'"},
        // A refused short option inside a group is named, not the word
        // before it; a long option given a value it does not take is named
        // as written.
        {{"stats", "-xy", "1"}, ": -x"},
        {{"stats", "--raw", "-rx", "1"}, ": -r"},
        {{"stats", "--summary=1", "-s", "1"}, ": --summary=1"},
        {{"diff", "-xq", "a", "b"}, ": -x"},
        {{"export", "-xz"}, ": -x"},
        {{"plot", "-xz", "t", "-o", "p"}, ": -x"},
        {{"run", "--summary=1", "/bin/true"}, ": --summary=1"},
        {{"run", "--help=x"}, ": --help=x"},
        // An option that ends the command line without its value is named
        // as written and said to need one, by every command.
        {{"stats", "--uuid"}, "--uuid needs a value"},
        {{"stats", "1", "--format"}, "--format needs a value"},
        {{"diff", "a", "--live"}, "--live needs a value"},
        {{"diff", "a", "b", "--format"}, "--format needs a value"},
        {{"plot", "t", "-o"}, "-o needs a value"},
        {{"plot", "t", "--output"}, "--output needs a value"},
        {{"export", "--listen"}, "--listen needs a value"},
        // A line break in what the user typed stays inside the one line.
        {{"stats", "1\n2"}, "'1\\n2' is not a process ID"},
        {{"read", "--format", "a\rb\x1b", "f"}, "unknown format 'a\\rb\\x1b'"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {kTool};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Result r = run(args);
        std::string what = c.args.empty() ? "(none)" : c.args[0];
        bool sub = !c.args.empty() && std::find(kCommands.begin(), kCommands.end(), c.args[0]) != kCommands.end();
        std::string prefix = sub ? "grebe " + c.args[0] + ": " : "grebe: ";
        std::string help = sub ? "grebe " + c.args[0] + " --help" : "grebe --help";
        EXPECT_TRUE(r.exited(2)) << what << ": " << r.status;
        EXPECT_EQ(r.out, "") << what;
        std::vector<std::string> lines = lines_of(r.err);
        ASSERT_EQ(lines.size(), 2u) << what << ": " << r.err;
        EXPECT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find(c.says), std::string::npos) << lines[0];
        EXPECT_EQ(lines[1], "Try '" + help + "' for more information.") << what;
    }
}

// Failures other than usage: every line on standard error names the
// command.
TEST(Conventions, MessagesNameTheirCommand) {
    TempDir dir;
    std::string sockdir = dir.sub("sock");
    ASSERT_EQ(mkdir(sockdir.c_str(), 0700), 0);
    // A dump to compare with a program that cannot be reached.
    ASSERT_EQ(mkdir(dir.sub("dumps").c_str(), 0700), 0);
    Result dumped = run({kTool, "run", "--report", "none", "--no-live", "--dump", dir.sub("dumps"), "--", kTarget, kLib});
    ASSERT_TRUE(dumped.exited(0)) << dumped.err;
    // A timeline, under a name with a line break, with a line that is not
    // a sample.
    std::string timeline = dir.sub("time\nline");
    Result sampled = run({kTool, "run", "--report", "none", "--no-live", "--timeline", timeline, "--", kTarget, kLib});
    ASSERT_TRUE(sampled.exited(0)) << sampled.err;
    {
        FILE *f = fopen(timeline.c_str(), "a");
        ASSERT_NE(f, nullptr);
        fputs("not a sample\n", f);
        fclose(f);
    }
    struct Case {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"read", dir.sub("missing")}, 1},
        {{"run", "--report", "none", "--timeline", dir.sub("no\nsuch/t"), "--", kTarget, kLib}, 125},
        {{"plot", timeline, "-o", dir.sub("p.html")}, 0},
        {{"run", "--report", "none", "--socket-dir", dir.sub("no\nsuch/s"), "--", kTarget, kLib}, 0},
        {{"stats", "--socket-dir", sockdir, "999999"}, 1},
        {{"stats", "--socket-dir", sockdir, "999999", "--format", "json"}, 1},
        {{"diff", dir.sub("old"), dir.sub("new")}, 1},
        {{"diff", dir.sub("old"), "--live", "999999", "--socket-dir", sockdir}, 1},
        {{"diff", dir.sub("dumps"), "--live", "999999", "--socket-dir", sockdir}, 1},
        {{"plot", dir.sub("missing"), "-o", dir.sub("p.html")}, 1},
        {{"run", "--", dir.sub("no such program")}, 127},
        // Names with line breaks stay inside their one line.
        {{"run", "--", dir.sub("no such\nprogram")}, 127},
        {{"read", dir.sub("miss\ning")}, 1},
        {{"run", "--dump", dir.sub("dumps"), "--report", "none", "--", "/bin/sh", "-c", "exit 0"}, 126},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {kTool};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Result r = run(args);
        EXPECT_TRUE(r.exited(c.status)) << c.args[0] << ": " << r.status << " " << r.err;
        std::vector<std::string> lines = lines_of(r.err);
        EXPECT_FALSE(lines.empty()) << c.args[0];
        for (const std::string &l : lines)
            EXPECT_EQ(l.rfind("grebe " + c.args[0] + ": ", 0), 0u) << l;
        // Named once, and not after another command whose code it shares.
        for (const std::string &l : lines)
            for (const std::string &other : kCommands)
                EXPECT_NE(l.rfind("grebe " + c.args[0] + ": " + other + ": ", 0), 0u) << l;
    }
}

// ---- bash completion ----

// The words bash would offer for the command line `words` (the last one
// is the word being completed), with the completion script loaded.
std::set<std::string> complete(const std::vector<std::string> &words, const Env &env = {}) {
    std::string script = "source \"$1\"; shift; COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); "
                         "_grebe; printf '%s\\n' \"${COMPREPLY[@]}\"";
    std::vector<std::string> args = {"bash", "--norc", "-c", script, "complete", kCompletion};
    args.insert(args.end(), words.begin(), words.end());
    Result r = run(args, env);
    EXPECT_TRUE(r.exited(0)) << r.err;
    std::set<std::string> out;
    for (const std::string &l : lines_of(r.out))
        if (!l.empty()) out.insert(l);
    return out;
}

using Words = std::set<std::string>;

TEST(Completion, CommandsOptionsAndValues) {
    if (run({"bash", "-c", "true"}).status != 0) GTEST_SKIP() << "no bash";
    struct Case {
        std::vector<std::string> words;
        Words want;      // exactly these
    } cases[] = {
        {{kTool, ""}, {"read", "demo", "run", "stats", "plot", "export", "diff", "help"}},
        {{kTool, "st"}, {"stats"}},
        {{kTool, "--"}, {"--help", "--version"}},
        {{kTool, "help", "d"}, {"demo", "diff"}},
        {{kTool, "stats", "--format", ""}, {"text", "csv", "json", "openmetrics"}},
        {{kTool, "read", "--format", ""}, {"text", "csv", "json"}},
        {{kTool, "diff", "--format", "c"}, {"csv"}},
        {{kTool, "run", "--backend", ""}, {"tracking", "traceback"}},
        {{kTool, "run", "--report", ""}, {"exit", "none"}},
        {{kTool, "demo", "--"}, {"--help", "--interactive", "--version"}},
        {{kTool, "export", "--"}, {"--cache", "--help", "--listen", "--socket-dir", "--socket-mode", "--timeout",
                                     "--version"}},
        {{kTool, "diff", "--l"}, {"--live"}},
    };
    for (const Case &c : cases) {
        std::string line;
        for (const std::string &w : c.words) line += (line.empty() ? "" : " ") + w;
        EXPECT_EQ(complete(c.words), c.want) << line;
    }
    // Every option a command's help lists is offered.
    for (const char *opt : {"--uuid", "--summary", "--debug", "--format", "--raw", "--timeout", "--socket-dir"})
        EXPECT_EQ(complete({kTool, "stats", "--"}).count(opt), 1u) << opt;
    for (const char *opt : {"--backend", "--report", "--output", "--summary", "--dump", "--no-live",
                            "--timeline", "--interval"})
        EXPECT_EQ(complete({kTool, "run", "--"}).count(opt), 1u) << opt;
}

TEST(Completion, FilesAndFolders) {
    if (run({"bash", "-c", "true"}).status != 0) GTEST_SKIP() << "no bash";
    TempDir dir;
    write_file(dir.sub("dump one"), "x");
    ASSERT_EQ(mkdir(dir.sub("folder").c_str(), 0700), 0);
    Words both = {dir.sub("dump one"), dir.sub("folder")};
    EXPECT_EQ(complete({kTool, "read", dir.path() + "/"}), both);
    EXPECT_EQ(complete({kTool, "diff", dir.sub("d")}), Words{dir.sub("dump one")});
    EXPECT_EQ(complete({kTool, "run", "--dump", dir.path() + "/"}), Words{dir.sub("folder")});
    EXPECT_EQ(complete({kTool, "run", "--output", dir.sub("d")}), Words{dir.sub("dump one")});
    // Names that hold pattern characters are offered as they are, not
    // matched against the folder again.
    write_file(dir.sub("[ab]"), "x");
    write_file(dir.sub("a"), "x");
    write_file(dir.sub("x*1"), "x");
    write_file(dir.sub("x11"), "x");
    EXPECT_EQ(complete({kTool, "read", dir.path() + "/["}), Words{dir.sub("[ab]")});
    EXPECT_EQ(complete({kTool, "read", dir.path() + "/x*"}), Words{dir.sub("x*1")});
    // A blank typed with a backslash, or after an opening quote.
    EXPECT_EQ(complete({kTool, "read", dir.path() + "/dump\\ o"}), Words{dir.sub("dump one")});
    EXPECT_EQ(complete({kTool, "diff", "'" + dir.path() + "/dump o"}), Words{dir.sub("dump one")});
    // "--dump=DIR": bash makes "=" a word of its own.
    EXPECT_EQ(complete({kTool, "run", "--dump", "=", dir.path() + "/"}), Words{dir.sub("folder")});
    EXPECT_EQ(complete({kTool, "read", "--format", "=", "c"}), Words{"csv"});
    EXPECT_EQ(complete({kTool, "run", "--report", "=", "none", "/bin/cat", dir.sub("d")}), Words{dir.sub("dump one")});
    // After the program, the words are the program's: files.
    EXPECT_EQ(complete({kTool, "run", "--report", "none", "/bin/cat", dir.sub("d")}), Words{dir.sub("dump one")});
    EXPECT_EQ(complete({kTool, "run", "--", "/bin/cat", "--", dir.sub("d")}), Words{dir.sub("dump one")});
}

// The PIDs offered are those of programs started with grebe run whose
// socket is there and whose process still runs, in the socket folder of
// the command line or of the environment.
TEST(Completion, PidsOfReachablePrograms) {
    if (run({"bash", "-c", "true"}).status != 0) GTEST_SKIP() << "no bash";
    TempDir dir;
    std::string sockdir = dir.sub("sock");
    ASSERT_EQ(mkdir(sockdir.c_str(), 0700), 0);
    Child child = spawn({kTool, "run", "--report", "none", "--socket-dir", sockdir, "--", kTarget, kLib});
    ASSERT_EQ(read_line(child.out), "ready\n");
    std::string pid = std::to_string(child.pid);

    // A socket left behind by a process that has ended, and a file that
    // is no socket.
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    ASSERT_GT(gone, 0);
    waitpid(gone, nullptr, 0);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::string stale = sockdir + "/" + std::to_string(gone) + ".sock";
    ASSERT_LT(stale.size(), sizeof addr.sun_path);
    memcpy(addr.sun_path, stale.c_str(), stale.size() + 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr), 0);
    close(fd);
    write_file(sockdir + "/" + std::to_string(getpid()) + ".sock", "not a socket");
    // A socket left behind under the PID of a process that still runs
    // but is no program of grebe run (its PID reused): the socket is older
    // than the process.
    pid_t other = fork();
    if (other == 0) {
        for (int i = 3; i < 1024; ++i) close(i);  // not the program's pipes
        pause();
        _exit(0);
    }
    ASSERT_GT(other, 0);
    struct Reap {
        pid_t pid;
        ~Reap() {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } reap{other};
    std::string reused = sockdir + "/" + std::to_string(other) + ".sock";
    ASSERT_LT(reused.size(), sizeof addr.sun_path);
    fd = socket(AF_UNIX, SOCK_STREAM, 0);
    memcpy(addr.sun_path, reused.c_str(), reused.size() + 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr), 0);
    close(fd);
    struct timespec hour_ago[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, reused.c_str(), hour_ago, 0), 0);

    EXPECT_EQ(complete({kTool, "stats", "--socket-dir", sockdir, ""}), Words{pid});
    EXPECT_EQ(complete({kTool, "stats", ""}, {{"GREBE_SOCKET_DIR", sockdir}}), Words{pid});
    EXPECT_EQ(complete({kTool, "diff", "old", "--socket-dir", sockdir, "--live", ""}), Words{pid});
    EXPECT_EQ(complete({kTool, "stats", "--socket-dir", dir.sub("none"), ""}), Words{});
    // "--socket-dir=DIR", which bash splits at "=".
    EXPECT_EQ(complete({kTool, "stats", "--socket-dir", "=", sockdir, ""}), Words{pid});

    Result r = finish(child);
    EXPECT_TRUE(r.exited(0)) << r.err;
}

}  // namespace
