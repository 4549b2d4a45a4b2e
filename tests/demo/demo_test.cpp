// Whole-process tests of `grebe demo`: the tool runs the supervisor, which
// runs the service; the tests look only at what a user sees (output, exit
// status, files left behind).
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "../common/harness.h"

namespace {

struct Result {
    int status = -1;  // exit status, or 128 + signal
    std::string out;  // standard output and standard error, merged
};

harness::EnvChanges env_of(const std::vector<std::string> &env) {
    harness::EnvChanges out;
    for (const auto &e : env) {
        auto eq = e.find('=');
        if (eq == std::string::npos) out.emplace_back(e, std::nullopt);
        else out.emplace_back(e.substr(0, eq), e.substr(eq + 1));
    }
    return out;
}

// Runs argv with the environment changed by `env` ("NAME=value" sets,
// "NAME" unsets), feeding `input` to its standard input.
Result run(const std::vector<std::string> &argv, const std::vector<std::string> &env,
           const std::string &input = "") {
    harness::Options o;
    o.args = argv;
    o.env = env_of(env);
    o.merge_stderr = true;
    harness::Result h = harness::run(o, input);
    Result r;
    r.out = std::move(h.out);
    r.status = WIFEXITED(h.status) ? WEXITSTATUS(h.status) : 128 + WTERMSIG(h.status);
    return r;
}

// A temporary directory of the test, removed with everything in it when
// the test ends, also when it fails.
class TempDir : public harness::ScratchDir {
  public:
    TempDir() : ScratchDir("grebe-demo-test") {}
};

// A state directory of the test (GREBE_STATE_DIR), so that the demo's
// restart runs for any user and concurrent runs keep apart.
class StateDir : public harness::ScratchDir {
  public:
    StateDir() : ScratchDir("grebe-demo-state") {}
    std::string env() const { return "GREBE_STATE_DIR=" + path(); }
    std::string file(const std::string &uuid, const std::string &realm = "1") const {
        return realm == "1" ? path() + "/grebe_info.uuid" + uuid + ".realm1"
                            : path() + "/realm_" + realm + "/grebe_info.uuid" + uuid + ".realm" + realm;
    }
};

std::vector<std::string> list_dir(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// A service identifier of this test process, so that concurrent runs keep
// separate state files.
std::string test_uuid(int salt) { return std::to_string(20000 + (getpid() % 20000) * 4 + salt); }

// Checks that the texts occur in `out` in this order; returns the offset
// after the last one, or npos.
size_t expect_in_order(const std::string &out, const std::vector<std::string> &texts) {
    size_t at = 0;
    for (const auto &t : texts) {
        size_t found = out.find(t, at);
        EXPECT_NE(found, std::string::npos) << "missing, or out of order: \"" << t << "\"";
        if (found == std::string::npos) return std::string::npos;
        at = found + t.size();
    }
    return at;
}

// The part of the session's output from the line of step `n` to the next
// step's line.
std::string step_text(const std::string &out, int n) {
    size_t from = out.find("== Step " + std::to_string(n) + " of ");
    if (from == std::string::npos) return "";
    size_t to = out.find("== Step " + std::to_string(n + 1) + " of ", from);
    return out.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

// The current-blocks column (CURR under ALLOCS) of the first table row
// whose name column (characters 6 to 44, names cut at 39) contains
// `name`; -1 if there is none.
long row_cur_allocs(const std::string &text, const std::string &name) {
    size_t line = 0;
    while (line < text.size()) {
        size_t end = text.find('\n', line);
        if (end == std::string::npos) end = text.size();
        std::string row = text.substr(line, end - line);
        bool is_row = row.size() >= 80 && row[4] == ' ' && isdigit(static_cast<unsigned char>(row[3])) &&
                      row.substr(0, 4).find_first_not_of(" 0123456789") == std::string::npos;
        if (is_row && row.substr(5, 39).find(name) != std::string::npos)
            return strtol(row.substr(44, 7).c_str(), nullptr, 10);
        line = end + 1;
    }
    return -1;
}

const std::string kTool = GREBE_TOOL_PATH;

// ---- The scripted session ----

TEST(DemoScripted, RunsEveryStepAndRestartsWithCountersIntact) {
    TempDir tmpdir;
    const std::string &tmp = tmpdir.path();
    ASSERT_FALSE(tmp.empty());
    // As a user on a fresh machine runs it: no supervisor variables (the
    // state directory is the test's own).
    StateDir state;
    ASSERT_FALSE(state.path().empty());
    Result r = run({kTool, "demo"}, {"TMPDIR=" + tmp, state.env(), "SUPVR_SERVICE_UUID",
                                     "SUPVR_REALM_ID", "PCMON_ENABLE", "SHHEAP_DIR"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find('\0'), std::string::npos) << "NUL bytes reached the session's output";

    expect_in_order(r.out, {
        "SUPVR_SERVICE_UUID is not set", "using 4711",
        "SUPVR_REALM_ID is not set", "using 1",
        "libgrebe runs the tracking backend",
        "== Step 1 of 7: the work", "round 3: 40 records",
        "== Step 2 of 7: the private registry",
        "Private Mem stats for UUID : Grebe Library(103)",
        "Private Mem stats for UUID : Non grebe users(0)",
        "Private Mem stats for UUID : Demo Catalog(701)",
        "Private Mem stats for UUID : Demo Session(702)",
        "Grand total bytes:",
        "== Step 3 of 7: the shared registry",
        "Shared Mem stats for UUID : Demo Queue(703)",
        "== Step 4 of 7: one library by identifier",
        "Private Mem stats for UUID : Demo Catalog(701)",
        "== Step 5 of 7: the diagnostic section",
        "Final libname tree:", "Addr tree:", "mmap_scan_count", "Types in use",
        "== Step 6 of 7: a dump",
        "$ grebe read ", "Architecture: Little Endian",
        "Private Mem stats for UUID : Demo Catalog(701)",
        "== Step 7 of 7: a restart",
    });

    // zlib and SQLite never registered: their live blocks are in
    // "Non grebe users" under their shared objects.
    std::string step2 = step_text(r.out, 2);
    EXPECT_GT(row_cur_allocs(step2, "/libz.so"), 0) << step2;
    EXPECT_GT(row_cur_allocs(step2, "/libsqlite"), 0) << step2;
    // The demo's own libraries under their named types.
    EXPECT_EQ(row_cur_allocs(step2, "DEMO_MEM_catalog_entry"), 120);
    EXPECT_GT(row_cur_allocs(step2, "DEMO_MEM_session_buffer"), 0);
    std::string step3 = step_text(r.out, 3);
    EXPECT_GT(row_cur_allocs(step3, "DEMO_SM_message"), 0) << step3;
    EXPECT_EQ(row_cur_allocs(step3, "DEMO_SM_queue_head"), 1);
    // Step 4 shows one library only.
    std::string one = step_text(r.out, 4);
    EXPECT_EQ(row_cur_allocs(one, "DEMO_MEM_catalog_entry"), 120);
    EXPECT_EQ(one.find("Demo Session"), std::string::npos);
    EXPECT_EQ(one.find("Grand total"), std::string::npos);

    expect_in_order(r.out, {
        "the service keeps its shared-memory accounting in " + state.file("4711"),
        "restartable 1, state status 0 (no earlier state)",
        "== Step 7 of 7",
        "the service exits now",
        "starting it again",
        "restartable 1, state status 1 (earlier state restored)",
        "shared-memory counters intact: yes",
        "messages readable",
        "Shared Mem stats for UUID : Demo Queue(703)",
        "Demo Queue now counts 0 live blocks",
        "demo: session complete",
    });
    // The restored table shows the same live messages as before.
    std::string step7 = step_text(r.out, 7);
    EXPECT_EQ(row_cur_allocs(step3, "DEMO_SM_message"), row_cur_allocs(step7, "DEMO_SM_message"));
    // The library's own complaints about a state file never show.
    EXPECT_EQ(r.out.find("open failed"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("skipped"), std::string::npos) << r.out;

    // Nothing is left behind: the session directory (with the heap and the
    // dump) and the state file are gone.
    EXPECT_TRUE(list_dir(tmp).empty());
    EXPECT_TRUE(list_dir(state.path()).empty());
}

// A state directory that cannot be used (here the realm's folder is taken
// by a plain file, or the directory itself is one) is replaced by one in
// the session directory: the restart still runs, and nothing of the
// library's own messages about the state file shows.
TEST(DemoScripted, UnusableStateDirectoryFallsBackToTheSession) {
    StateDir state;
    ASSERT_FALSE(state.path().empty());
    std::string realm = std::to_string(30000 + getpid() % 30000);
    struct Case {
        std::string state_dir, realm, blocker;
    } cases[] = {
        {state.path(), realm, state.path() + "/realm_" + realm},
        {state.path() + "/plain-file", "1", state.path() + "/plain-file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.blocker);
        TempDir tmpdir;
        const std::string &tmp = tmpdir.path();
        ASSERT_FALSE(tmp.empty());
        int fd = open(c.blocker.c_str(), O_CREAT | O_WRONLY | O_EXCL, 0644);
        ASSERT_GE(fd, 0) << c.blocker;
        close(fd);
        Result r = run({kTool, "demo"}, {"TMPDIR=" + tmp, "GREBE_STATE_DIR=" + c.state_dir,
                                         "SUPVR_SERVICE_UUID=0", "SUPVR_REALM_ID=" + c.realm,
                                         "SHHEAP_DIR"});
        unlink(c.blocker.c_str());
        ASSERT_EQ(r.status, 0) << r.out;
        expect_in_order(r.out, {
            "SUPVR_SERVICE_UUID=\"0\" is not a number of at least 1; using 4711 instead",
            "the state directory " + c.blocker +
                " cannot be used (Not a directory); the service keeps its state file in the "
                "session directory instead",
            "the service keeps its shared-memory accounting in " + tmp + "/grebe-demo.",
            "restartable 1, state status 0 (no earlier state)",
            "== Step 1 of 7", "== Step 2 of 7", "== Step 3 of 7",
            "Shared Mem stats for UUID : Demo Queue(703)",
            "== Step 4 of 7", "== Step 5 of 7", "== Step 6 of 7", "Architecture: Little Endian",
            "== Step 7 of 7", "starting it again",
            "restartable 1, state status 1 (earlier state restored)",
            "shared-memory counters intact: yes",
            "demo: session complete",
        });
        for (const char *never : {"open failed", "shared memory is not available", "skipped",
                                  "Grand total bytes: 0 (0k)"})
            EXPECT_EQ(r.out.find(never), std::string::npos) << never << "\n" << r.out;
        EXPECT_TRUE(list_dir(tmp).empty());
        EXPECT_TRUE(list_dir(state.path()).empty());
    }
}

// A state directory that the demo may write but the library refuses for
// its state file (others may write the folder, sticky or not; a link on
// the way): the demo says so and falls back to the session directory, as
// for one it cannot write, instead of running with the shared-memory
// steps skipped.
TEST(DemoScripted, StateDirectoryTheLibraryRefusesFallsBackToTheSession) {
    StateDir state;
    ASSERT_FALSE(state.path().empty());
    struct Case {
        std::string dir;
        mode_t mode;
        std::string why;
    } cases[] = {
        {state.path() + "/shared", 01777, "others may write it"},
        {state.path() + "/group", 0770, "others may write it"},
        {state.path() + "/link", 0, "a link on the way"},
    };
    ASSERT_EQ(mkdir((state.path() + "/real").c_str(), 0700), 0);
    ASSERT_EQ(symlink("real", (state.path() + "/link").c_str()), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dir);
        if (c.mode) {
            ASSERT_EQ(mkdir(c.dir.c_str(), 0700), 0);
            ASSERT_EQ(chmod(c.dir.c_str(), c.mode), 0);
        }
        TempDir tmpdir;
        ASSERT_FALSE(tmpdir.path().empty());
        Result r = run({kTool, "demo"}, {"TMPDIR=" + tmpdir.path(), "GREBE_STATE_DIR=" + c.dir,
                                         "SUPVR_SERVICE_UUID", "SUPVR_REALM_ID", "SHHEAP_DIR"});
        ASSERT_EQ(r.status, 0) << r.out;
        expect_in_order(r.out, {"the state directory " + c.dir + " cannot be used (" + c.why +
                                    "); the service keeps its state file in the session directory instead",
                                "restartable 1, state status 0 (no earlier state)",
                                "restartable 1, state status 1 (earlier state restored)",
                                "shared-memory counters intact: yes", "demo: session complete"});
        for (const char *never : {"refused", "shared memory is not available", "skipped"})
            EXPECT_EQ(r.out.find(never), std::string::npos) << never << "\n" << r.out;
    }
}

// Two sessions at once with the default identifier and the same state
// directory (root's /var/supvr, or one GREBE_STATE_DIR): the first keeps
// the identifier's state file there, the other keeps its own in its
// session directory; neither takes the other's file over, and both
// restarts find their counters intact.
TEST(DemoSession, TwoSessionsAtOnceKeepTheirStateApart) {
    StateDir state;
    ASSERT_FALSE(state.path().empty());
    TempDir tmp1, tmp2;
    ASSERT_FALSE(tmp1.path().empty());
    ASSERT_FALSE(tmp2.path().empty());
    Result r1, r2;
    std::thread t1([&] {
        r1 = run({kTool, "demo"}, {"TMPDIR=" + tmp1.path(), state.env(), "SUPVR_SERVICE_UUID",
                                   "SUPVR_REALM_ID", "SHHEAP_DIR"});
    });
    std::thread t2([&] {
        r2 = run({kTool, "demo"}, {"TMPDIR=" + tmp2.path(), state.env(), "SUPVR_SERVICE_UUID",
                                   "SUPVR_REALM_ID", "SHHEAP_DIR"});
    });
    t1.join();
    t2.join();
    int own_file = 0;
    for (const Result *r : {&r1, &r2}) {
        EXPECT_EQ(r->status, 0) << r->out;
        expect_in_order(r->out, {"restartable 1, state status 0 (no earlier state)",
                                 "restartable 1, state status 1 (earlier state restored)",
                                 "shared-memory counters intact: yes", "demo: session complete"});
        EXPECT_EQ(r->out.find("in use by"), std::string::npos) << r->out;
        if (r->out.find("accounting in " + state.file("4711")) != std::string::npos) ++own_file;
    }
    // Unless one session ended before the other began, one of them used
    // the session directory.
    bool overlapped = r1.out.find("another demo session") != std::string::npos ||
                      r2.out.find("another demo session") != std::string::npos;
    EXPECT_EQ(own_file, overlapped ? 1 : 2) << r1.out << r2.out;
}

TEST(DemoSession, LeavesAnotherServicesStateFileAlone) {
    TempDir tmpdir;
    const std::string &tmp = tmpdir.path();
    ASSERT_FALSE(tmp.empty());
    StateDir state;
    ASSERT_FALSE(state.path().empty());
    // A state file of the chosen identifier exists already: it is some
    // service's, and the demo must neither use nor remove it.
    std::string uuid = test_uuid(3);
    std::string path = state.file(uuid);
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_EXCL, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, "keep", 4), 4);
    close(fd);
    Result r = run({kTool, "demo"}, {"TMPDIR=" + tmp, state.env(), "SUPVR_SERVICE_UUID=" + uuid,
                                     "SUPVR_REALM_ID=1", "SHHEAP_DIR"});
    struct stat st;
    bool kept = stat(path.c_str(), &st) == 0 && st.st_size == 4;
    unlink(path.c_str());
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("the state file " + path + " already exists and may belong to another service"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("== Step 1 of 7"), std::string::npos);
    EXPECT_TRUE(kept);
    EXPECT_TRUE(list_dir(tmp).empty());
}

// Without a chosen identifier the demo runs under its default one, and a
// state file of that identifier is a leftover of an earlier demo session:
// it is removed and the session runs (in a realm of this test, so that
// concurrent demos keep apart).
TEST(DemoSession, RemovesItsOwnLeftoverStateFile) {
    TempDir tmpdir;
    const std::string &tmp = tmpdir.path();
    ASSERT_FALSE(tmp.empty());
    StateDir state;
    ASSERT_FALSE(state.path().empty());
    for (const char *given : {"", "0"}) {
        SCOPED_TRACE(*given ? "SUPVR_SERVICE_UUID=0" : "SUPVR_SERVICE_UUID unset");
        // Realms above 65535 are not the service's (it falls back to 1).
        std::string realm = std::to_string(60000 + (getpid() % 2700) * 2 + (*given ? 1 : 0));
        std::string dir = state.path() + "/realm_" + realm;
        std::string path = dir + "/grebe_info.uuid4711.realm" + realm;
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0) << dir;
        int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_EXCL, 0644);
        ASSERT_GE(fd, 0) << path;
        ASSERT_EQ(write(fd, "old!", 4), 4);
        close(fd);
        std::string uuid_env = *given ? std::string("SUPVR_SERVICE_UUID=") + given : "SUPVR_SERVICE_UUID";
        Result r = run({kTool, "demo"},
                       {"TMPDIR=" + tmp, state.env(), uuid_env, "SUPVR_REALM_ID=" + realm, "SHHEAP_DIR"});
        bool left = exists(path);
        unlink(path.c_str());
        rmdir(dir.c_str());
        EXPECT_EQ(r.status, 0) << r.out;
        expect_in_order(r.out, {"using 4711", "removed the state file of an earlier session, " + path,
                                "== Step 7 of 7", "state status 1 (earlier state restored)",
                                "demo: session complete"});
        if (HasFailure()) ADD_FAILURE() << r.out;
        EXPECT_FALSE(left) << "the session's state file is removed when it ends";
        EXPECT_TRUE(list_dir(tmp).empty());
    }
}

// A realm the service would not take (it is a 16-bit number) is not
// prepared by the supervisor either: both fall back to realm 1.
TEST(DemoSession, RealmPastTheServicesRangeFallsBackToOne) {
    TempDir tmpdir;
    const std::string &tmp = tmpdir.path();
    ASSERT_FALSE(tmp.empty());
    std::string uuid = test_uuid(1);
    StateDir state;
    ASSERT_FALSE(state.path().empty());
    Result r = run({kTool, "demo"}, {"TMPDIR=" + tmp, state.env(), "SUPVR_SERVICE_UUID=" + uuid,
                                     "SUPVR_REALM_ID=70000", "SHHEAP_DIR"});
    EXPECT_EQ(r.status, 0) << r.out;
    expect_in_order(r.out, {"SUPVR_REALM_ID=\"70000\" is not a number from 1 to 65535; using 1 instead",
                            "service UUID " + uuid + ", realm 1", "demo: session complete"});
    EXPECT_EQ(r.out.find("realm_70000"), std::string::npos) << r.out;
}

TEST(DemoTool, UsageAndWrongArguments) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *text;
    } cases[] = {
        {{"demo", "--help"}, 0, "Usage: grebe demo [--interactive]"},
        {{"demo", "--frobnicate"}, 2,
         "grebe demo: unknown argument '--frobnicate'\nTry 'grebe demo --help' for more information.\n"},
        {{"help", "demo"}, 0, "Usage: grebe demo [--interactive]"},
        {{"--help"}, 0, "demo"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv{kTool};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Result r = run(argv, {});
        EXPECT_EQ(r.status, c.status) << c.args.back() << ": " << r.out;
        if (c.status == 2)
            EXPECT_EQ(r.out, c.text) << "one line and where the help is";
        else
            EXPECT_NE(r.out.find(c.text), std::string::npos) << c.args.back() << ": " << r.out;
    }
}

// Every word the supervisor refuses, given through `grebe demo` (which
// passes on all but its own exact --help and --version) or to grebe-demo
// itself: the word as given in one line, where the help is, status 2,
// and no session started.
TEST(DemoTool, SupervisorRefusesEachWordByName) {
    struct Case {
        std::vector<std::string> args;
        const char *word;
    } cases[] = {
        {{"--"}, "--"},
        {{"extra"}, "extra"},
        {{"-"}, "-"},
        {{"-x"}, "-x"},
        {{"-xi"}, "-xi"},
        {{"-ix"}, "-ix"},
        {{"--interactive=1"}, "--interactive=1"},
        {{"--interactive", "--bogus"}, "--bogus"},
        {{"-i", "--", "--interactive"}, "--"},
        {{"--interactive", "later"}, "later"},
        {{"--help=yes"}, "--help=yes"},
    };
    const std::string demo = GREBE_DEMO_PATH;
    for (const auto &c : cases)
        for (const std::vector<std::string> &start :
             {std::vector<std::string>{kTool, "demo"}, std::vector<std::string>{demo}}) {
            std::vector<std::string> argv = start;
            argv.insert(argv.end(), c.args.begin(), c.args.end());
            Result r = run(argv, {});
            EXPECT_EQ(r.status, 2) << argv.size() << " words, " << c.word << ": " << r.out;
            EXPECT_EQ(r.out, std::string("grebe demo: unknown argument '") + c.word +
                                 "'\nTry 'grebe demo --help' for more information.\n")
                << start[0];
        }
}

// The supervisor's own words: -h and --help print its usage and end with
// status 0 wherever they stand among words it takes; -i and --interactive
// start the prompt (an empty input ends it at once).
TEST(DemoTool, SupervisorTakesItsWords) {
    const std::string demo = GREBE_DEMO_PATH;
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"-h"}, {"--help"}, {"-i", "--help"}, {"--interactive", "-h"}, {"-ih"}}) {
        std::vector<std::string> argv{demo};
        argv.insert(argv.end(), args.begin(), args.end());
        Result r = run(argv, {});
        EXPECT_EQ(r.status, 0) << args.back() << ": " << r.out;
        EXPECT_EQ(r.out.rfind("Usage: grebe demo [--interactive]\n", 0), 0u) << r.out;
        EXPECT_EQ(r.out.find("demo:"), std::string::npos) << "no session: " << r.out;
    }
    StateDir state;
    for (const char *word : {"-i", "--interactive"}) {
        Result r = run({demo, word}, {state.env(), "SUPVR_SERVICE_UUID=" + test_uuid(3)}, "");
        EXPECT_EQ(r.status, 0) << word << ": " << r.out;
        EXPECT_NE(r.out.find("Interactive demo service."), std::string::npos) << word << ": " << r.out;
    }
}

// The service, started other than by its supervisor's words: one line
// that says where the demo starts, status 2, before any work.
TEST(DemoTool, ServiceRefusesOtherStarts) {
    const std::string service = GREBE_DEMO_SERVICE_PATH;
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--scripted"},
        {"--restarted"},
        {"--scripted", "--session"},
        {"--session", "/nonexistent"},
        {"--no-state", "--session", "/nonexistent"},
        {"--scripted", "--restarted", "--session", "/nonexistent"},
        {"--interactive", "--interactive"},
        {"--interactive", "extra"},
        {"--interactive", "--"},
        {"--interactive", "-i"},
        {"-i"},
        {"--scripted", "--session", "/nonexistent", "--frobnicate"},
        {"--interactive=1"},
        {"--scripted", "--session", "/nonexistent", "--no-state=1"},
    };
    for (const auto &args : cases) {
        std::vector<std::string> argv{service};
        argv.insert(argv.end(), args.begin(), args.end());
        Result r = run(argv, {});
        std::string shown = args.empty() ? "(none)" : args.back();
        EXPECT_EQ(r.status, 2) << args.size() << " words, " << shown << ": " << r.out;
        EXPECT_EQ(r.out,
                  "This is the service of the grebe demo; start it with: grebe demo [--interactive]\n")
            << shown;
    }
}

// ---- The interactive prompt over a pipe (no terminal: no pager) ----

TEST(DemoInteractive, CommandsOverAPipe) {
    TempDir tmpdir;
    const std::string &tmp = tmpdir.path();
    ASSERT_FALSE(tmp.empty());
    std::string dumpdir = tmp + "/dumps";
    mkdir(dumpdir.c_str(), 0700);
    std::string olddir = tmp + "/old";
    mkdir(olddir.c_str(), 0700);
    std::string blankdir = tmp + "/my  dumps";  // two blanks, kept as typed
    mkdir(blankdir.c_str(), 0700);
    std::string old_dump = olddir + "/module-1_realm-1_demo_binary_grebe_libid_9_01_01_2020_00:00:00";
    int old_fd = open(old_dump.c_str(), O_CREAT | O_WRONLY | O_EXCL, 0600);
    ASSERT_GE(old_fd, 0) << old_dump;
    close(old_fd);
    struct timespec long_ago[2] = {{1577836800, 0}, {1577836800, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, old_dump.c_str(), long_ago, 0), 0);
    struct Case {
        std::string command;
        std::vector<std::string> expect;  // in this order in the command's output
        std::string absent;               // must not appear in it
    } cases[] = {
        {"help", {"show memory [private|shared] [uuid N] [summary]", "debug on|off", "dump DIR",
                  "traceback count|stats|detail", "work N", "quit"}, ""},
        {"show memory", {"Private Mem stats for UUID : Grebe Library(103)",
                         "Private Mem stats for UUID : Demo Session(702)", "Grand total bytes:"},
         "--More--"},
        {"show memory shared", {"Shared Mem stats for UUID : Demo Queue(703)", "DEMO_SM_message",
                                "Grand total bytes:"}, "Private Mem"},
        {"show memory summary", {"Curr alloc:", "Curr alloc: "}, "TYPE NAME"},
        {"show memory uuid 702", {"Private Mem stats for UUID : Demo Session(702)",
                                  "DEMO_MEM_session_buffer"}, "Grand total"},
        {"show memory shared uuid 703 summary", {"Shared Mem stats for UUID : Demo Queue(703)",
                                                 "Curr alloc:"}, "TYPE NAME"},
        {"show memory uuid 9999", {"uuid: a library identifier from 1 to 2596"}, "Mem stats"},
        {"show memory sideways", {"show memory [private|shared] [uuid N] [summary]"}, "Mem stats"},
        {"debug on", {"debug on"}, ""},
        {"show memory uuid 701 summary", {"Demo Catalog(701)", "Final libname tree:", "Types in use"},
         ""},
        {"debug off", {"debug off"}, ""},
        {"show memory uuid 701 summary", {"Demo Catalog(701)"}, "Final libname tree"},
        {"work 2", {"round 2: 40 records", "round 3: 40 records"}, ""},
        {"work 0", {"work N: N from 1 to 1000"}, "round"},
        {"work many", {"work N: N from 1 to 1000"}, "round"},
        {"dump " + dumpdir, {"4 files in " + dumpdir, "_binary_grebe_libid_0_"}, ""},
        // A folder that holds the file of an earlier dump: this dump's
        // files are listed, not the earlier one too.
        {"dump " + olddir, {"4 files in " + olddir, "_binary_grebe_libid_0_"}, "2020"},
        // A folder that cannot take the files: one line in the demo's words.
        {"dump " + tmp + "/missing", {"dump: cannot write into " + tmp + "/missing: No such file or directory"},
         "grebe_dump"},
        {"dump " + dumpdir + "/" + "x", {"dump: cannot write into " + dumpdir + "/x: No such file"}, "Error"},
        // The folder is the rest of the line, blanks and all; without one,
        // the command's own usage line.
        {"dump " + blankdir + " ", {"4 files in " + blankdir + ":\n"}, "cannot"},
        {"dump", {"dump DIR: the folder to write the dump files into"}, "unknown command"},
        {"dump  \t", {"dump DIR: the folder to write the dump files into"}, "unknown command"},
        {"traceback count", {"pcmon:"}, ""},
        {"traceback sideways", {"unknown command"}, ""},
        {"frobnicate", {"unknown command \"frobnicate\""}, ""},
        // A known command with the wrong arguments is named as known.
        {"work 2 3", {"work N: N from 1 to 1000"}, "unknown command"},
        {"dump", {"dump DIR"}, "unknown command"},
        {"debug maybe", {"debug on|off"}, "unknown command"},
        {"traceback", {"traceback count|stats|detail"}, "unknown command"},
        // Control characters of a line are not sent to the terminal.
        {"\x1b[31mred", {"unknown command \"\\x1b[31mred\""}, "\x1b"},
        // A line too long for the prompt is one refused line: no piece of it
        // runs as a command of its own (here the "quit" at its end).
        {std::string(511, 'a') + " quit", {"line too long"}, "unknown command"},
        {"work 1", {"round"}, ""},
    };
    std::string input;
    for (const auto &c : cases) input += c.command + "\n";
    input += "quit\n";
    StateDir state;
    ASSERT_FALSE(state.path().empty());
    Result r = run({kTool, "demo", "--interactive"},
                   {"TMPDIR=" + tmp, state.env(), "SUPVR_SERVICE_UUID=" + test_uuid(1),
                    "SUPVR_REALM_ID=1", "SHHEAP_DIR"},
                   input);
    ASSERT_EQ(r.status, 0) << r.out;
    // The output of command i lies between prompt i+1 and prompt i+2.
    std::vector<std::string> chunks;
    const std::string prompt = "grebe-demo> ";
    size_t at = r.out.find(prompt);
    ASSERT_NE(at, std::string::npos) << r.out;
    while (at != std::string::npos) {
        size_t next = r.out.find(prompt, at + prompt.size());
        chunks.push_back(r.out.substr(at + prompt.size(),
                                      next == std::string::npos ? std::string::npos
                                                                : next - at - prompt.size()));
        at = next;
    }
    ASSERT_EQ(chunks.size(), std::size(cases) + 1) << r.out;
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].command);
        expect_in_order(chunks[i], cases[i].expect);
        if (!cases[i].absent.empty()) EXPECT_EQ(chunks[i].find(cases[i].absent), std::string::npos);
    }
    EXPECT_EQ(list_dir(dumpdir).size(), 4u);
    EXPECT_EQ(list_dir(olddir).size(), 5u);
    // Only the dump directories the user asked for are left.
    std::vector<std::string> left = list_dir(tmp);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"dumps", "my  dumps", "old"}));
    EXPECT_EQ(list_dir(blankdir).size(), 4u);
}

// ---- The interactive prompt in a real terminal ----

class Tmux {
  public:
    explicit Tmux(std::string socket) : socket_(std::move(socket)) {}
    ~Tmux() { cmd("kill-server"); }
    int cmd(const std::string &args) {
        std::string c = "tmux -L " + socket_ + " " + args + " >/dev/null 2>&1";
        return system(c.c_str());
    }
    std::string capture() {
        std::string c = "tmux -L " + socket_ + " capture-pane -p -S -2000 2>/dev/null";
        std::string text;
        if (FILE *p = popen(c.c_str(), "r")) {
            char buf[4096];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
            pclose(p);
        }
        return text;
    }
    std::string query(const std::string &format) {
        std::string c = "tmux -L " + socket_ + " display-message -p '" + format + "' 2>/dev/null";
        std::string text;
        if (FILE *p = popen(c.c_str(), "r")) {
            char buf[256];
            while (fgets(buf, sizeof buf, p)) text += buf;
            pclose(p);
        }
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        return text;
    }
    // Waits until the pane shows `text` `count` times (the pane drops
    // trailing blanks, so texts should not end in one); false after a
    // generous while (the check is for readiness, not for speed).
    bool wait_for(const std::string &text, int count = 1) {
        for (int i = 0; i < 600; ++i) {
            std::string screen = capture();
            int seen = 0;
            for (size_t at = screen.find(text); at != std::string::npos; at = screen.find(text, at + 1))
                ++seen;
            if (seen >= count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

  private:
    std::string socket_;
};

int count_of(const std::string &s, const std::string &t) {
    int n = 0;
    for (size_t at = s.find(t); at != std::string::npos; at = s.find(t, at + 1)) ++n;
    return n;
}

TEST(DemoInteractive, PagerInARealTerminal) {
    if (system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
    TempDir tmpdir;
    const std::string &tmp = tmpdir.path();
    ASSERT_FALSE(tmp.empty());
    StateDir state;
    ASSERT_FALSE(state.path().empty());
    Tmux t("grebe-demo-test-" + std::to_string(getpid()));
    std::string start = "new-session -d -x 120 -y 50 \"env TMPDIR=" + tmp + " " + state.env() +
                        " SUPVR_SERVICE_UUID=" + test_uuid(2) + " SUPVR_REALM_ID=1 '" + kTool + "'" +
                        " demo --interactive; echo demo ended with status \\$?.\"";
    ASSERT_EQ(t.cmd(start), 0);
    t.cmd("set-option -g remain-on-exit on");
    t.cmd("set-option -g history-limit 5000");
    ASSERT_TRUE(t.wait_for("grebe-demo>")) << t.capture();

    // A full listing stops after each table with the prompt.
    t.cmd("send-keys 'show memory' Enter");
    ASSERT_TRUE(t.wait_for("--More--")) << t.capture();
    std::string screen = t.capture();
    EXPECT_NE(screen.find("Grebe Library(103)"), std::string::npos);
    EXPECT_EQ(screen.find("Non grebe users(0)"), std::string::npos) << "the pager did not wait";

    // Space shows the next table.
    t.cmd("send-keys ' '");
    ASSERT_TRUE(t.wait_for("Non grebe users(0)")) << t.capture();
    ASSERT_TRUE(t.wait_for("--More--", 1));
    screen = t.capture();
    EXPECT_EQ(screen.find("Demo Catalog(701)"), std::string::npos) << "the pager did not wait";

    // q ends the listing at once: no further table, no grand total, and the
    // prompt comes back.
    t.cmd("send-keys q");
    ASSERT_TRUE(t.wait_for("grebe-demo>", 2)) << t.capture();
    screen = t.capture();
    EXPECT_EQ(screen.find("Demo Catalog(701)"), std::string::npos);
    EXPECT_EQ(screen.find("Grand total bytes"), std::string::npos);

    // Enter pages too; a listing read to its end closes with the total.
    t.cmd("send-keys 'show memory shared' Enter");
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(t.wait_for("--More--", 1)) << t.capture();
        t.cmd("send-keys Enter");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(t.wait_for("Grand total bytes")) << t.capture();
    EXPECT_NE(t.capture().find("Shared Mem stats for UUID : Demo Queue(703)"), std::string::npos);
    ASSERT_TRUE(t.wait_for("grebe-demo>", 3)) << t.capture();

    // One library by identifier is not paged.
    t.cmd("send-keys 'show memory uuid 701' Enter");
    ASSERT_TRUE(t.wait_for("grebe-demo>", 4)) << t.capture();
    screen = t.capture();
    EXPECT_EQ(count_of(screen, "Private Mem stats for UUID : Demo Catalog(701)"), 1);

    // Summaries of every handle are paged as the full tables are: the
    // pager is asked after each handle, whatever the form.
    t.cmd("send-keys 'show memory summary' Enter");
    ASSERT_TRUE(t.wait_for("--More--")) << t.capture();
    screen = t.capture();
    size_t asked = screen.rfind("show memory summary");
    ASSERT_NE(asked, std::string::npos) << screen;
    EXPECT_NE(screen.find("Grebe Library(103)", asked), std::string::npos) << screen;
    EXPECT_EQ(screen.find("Non grebe users(0)", asked), std::string::npos) << "the pager did not wait";
    t.cmd("send-keys q");
    ASSERT_TRUE(t.wait_for("grebe-demo>", 5)) << t.capture();
    screen = t.capture();
    EXPECT_EQ(count_of(screen.substr(screen.rfind("show memory summary")), "Curr alloc: "), 1)
        << "the first handle's summary, and no closing line after q: " << screen;

    t.cmd("send-keys quit Enter");
    // The shell around the demo reports how it ended.
    ASSERT_TRUE(t.wait_for("demo ended with status")) << t.capture();
    EXPECT_NE(t.capture().find("demo ended with status 0."), std::string::npos) << t.capture();
    EXPECT_TRUE(list_dir(tmp).empty());
}

}  // namespace

namespace {

// A terminal that goes away (the session is killed) ends the service; the
// supervisor still removes the session directory and the state file.
TEST(DemoInteractive, HangUpStillCleansUp) {
    if (system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
    TempDir tmpdir;
    const std::string &tmp = tmpdir.path();
    ASSERT_FALSE(tmp.empty());
    const std::string uuid = test_uuid(3);
    StateDir state;
    ASSERT_FALSE(state.path().empty());
    const std::string state_file = state.file(uuid);
    {
        Tmux t("grebe-demo-hup-" + std::to_string(getpid()));
        ASSERT_EQ(t.cmd("new-session -d -x 100 -y 30 \"env TMPDIR=" + tmp + " " + state.env() +
                        " SUPVR_SERVICE_UUID=" +
                        uuid + " SUPVR_REALM_ID=1 '" + kTool + "' demo --interactive\""),
                  0);
        ASSERT_TRUE(t.wait_for("grebe-demo>")) << t.capture();
        EXPECT_TRUE(exists(state_file));
        EXPECT_EQ(list_dir(tmp).size(), 1u);
    }  // kill-server hangs up the terminal
    bool clean = false;
    for (int i = 0; i < 600 && !clean; ++i) {
        clean = list_dir(tmp).empty() && !exists(state_file);
        if (!clean) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(clean) << "left behind: " << list_dir(tmp).size() << " entries, state file "
                       << (exists(state_file) ? "present" : "gone");
}


// The state and parent of a process from /proc/PID/stat ("pid (comm) S
// PPID ...", where the name may hold blanks and parentheses); false when
// the process is not there.
bool proc_stat(const std::string &pid, char *state, int *ppid) {
    FILE *f = fopen(("/proc/" + pid + "/stat").c_str(), "r");
    if (!f) return false;
    char buf[512];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    const char *close_paren = strrchr(buf, ')');
    return close_paren && sscanf(close_paren + 1, " %c %d", state, ppid) == 2;
}

// The process whose parent is `parent` (its first such child), or -1.
pid_t child_of(pid_t parent) {
    DIR *d = opendir("/proc");
    if (!d) return -1;
    pid_t found = -1;
    while (struct dirent *e = readdir(d)) {
        if (!isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
        char state = 0;
        int ppid = 0;
        if (proc_stat(e->d_name, &state, &ppid) && ppid == parent) {
            found = atoi(e->d_name);
            break;
        }
    }
    closedir(d);
    return found;
}

// Whether the process is gone (or a zombie nobody reaps yet).
bool gone(pid_t pid) {
    char state = 0;
    int ppid = 0;
    return !proc_stat(std::to_string(pid), &state, &ppid) || state == 'Z' || state == 'X';
}

// The supervisor killed outright (SIGKILL: nothing is passed on): its
// service does not live on without it, reading the pipe or terminal the
// session had.
TEST(DemoInteractive, ServiceEndsWhenTheSupervisorIsKilled) {
    TempDir tmpdir;
    ASSERT_FALSE(tmpdir.path().empty());
    StateDir state;
    ASSERT_FALSE(state.path().empty());
    harness::Options o;
    o.args = {kTool, "demo", "--interactive"};
    o.env = {{"TMPDIR", tmpdir.path()}, {"GREBE_STATE_DIR", state.path()},
             {"SUPVR_SERVICE_UUID", std::nullopt}, {"SHHEAP_DIR", std::nullopt}};
    o.merge_stderr = true;
    harness::Child c = harness::spawn(o);
    pid_t sup = c.pid;
    ASSERT_GT(sup, 0);
    std::string seen;
    char buf[4096];
    ssize_t n;
    while (seen.find("grebe-demo> ") == std::string::npos && (n = read(c.out, buf, sizeof buf)) > 0)
        seen.append(buf, static_cast<size_t>(n));
    ASSERT_NE(seen.find("grebe-demo> "), std::string::npos) << seen;
    pid_t service = child_of(sup);
    ASSERT_GT(service, 0);
    ASSERT_EQ(kill(sup, SIGKILL), 0);
    int st = 0;
    waitpid(sup, &st, 0);
    c.pid = -1;
    // Its input stays open: only the supervisor's end may end it.
    bool ended = false;
    for (int i = 0; i < 600 && !ended; ++i) {
        ended = gone(service);
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!ended) kill(service, SIGKILL);
    EXPECT_TRUE(ended) << "the service (pid " << service << ") still runs 30 s after its supervisor was killed";
    close(c.in);
    close(c.out);
    close(c.err);
}

}  // namespace
