// Whole-process tests of the restart state: a service program is run, ends
// (exit, abort, SIGKILL, killed inside the lock), and a second run of it
// finds the state file again.  Each test has its own service identifier,
// realm and heap directory, and its own state file directory (through
// GREBE_STATE_DIR, so that no test needs root or meets another run's
// files); the test's files are removed afterwards.
// The commands the service takes, and its answers: restart_commands.h.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../common/harness.h"
#include "restart_commands.h"

#include <grebe/types.h>

extern char **environ;

namespace {

using namespace restart_cmd;

using Fields = std::map<std::string, std::string>;

struct Line {
    std::string tag;
    Fields f;
};

struct Outcome {
    int wait_status = 0;
    std::string out;
    std::vector<Line> lines;

    bool exited(int code) const { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == code; }
    bool signalled(int sig) const { return WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == sig; }

    // The first line with `tag` whose fields include every pair of `match`.
    const Fields *find(const std::string &tag, const Fields &match = {}) const {
        for (const Line &l : lines) {
            if (l.tag != tag) continue;
            bool ok = true;
            for (auto &[k, v] : match) {
                auto it = l.f.find(k);
                if (it == l.f.end() || it->second != v) ok = false;
            }
            if (ok) return &l.f;
        }
        return nullptr;
    }
    std::vector<const Fields *> all(const std::string &tag, const Fields &match = {}) const {
        std::vector<const Fields *> r;
        for (const Line &l : lines) {
            if (l.tag != tag) continue;
            bool ok = true;
            for (auto &[k, v] : match) {
                auto it = l.f.find(k);
                if (it == l.f.end() || it->second != v) ok = false;
            }
            if (ok) r.push_back(&l.f);
        }
        return r;
    }
    std::string get(const std::string &tag, const Fields &match, const std::string &key) const {
        const Fields *f = find(tag, match);
        if (!f || !f->count(key)) return "<none>";
        return f->at(key);
    }
};

void parse(Outcome &r) {
    size_t pos = 0;
    while (pos < r.out.size()) {
        size_t nl = r.out.find('\n', pos);
        std::string line = r.out.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? r.out.size() : nl + 1;
        Line l;
        size_t p = 0;
        bool first = true;
        while (p < line.size()) {
            size_t sp = line.find(' ', p);
            std::string w = line.substr(p, sp == std::string::npos ? std::string::npos : sp - p);
            p = sp == std::string::npos ? line.size() : sp + 1;
            if (w.empty()) continue;
            size_t eq = w.find('=');
            if (first && eq == std::string::npos) {
                l.tag = w;
            } else if (eq != std::string::npos) {
                l.f[w.substr(0, eq)] = w.substr(eq + 1);
            }
            first = false;
        }
        r.lines.push_back(l);
    }
}

bool copy_file(const std::string &from, const std::string &to) {
    FILE *in = fopen(from.c_str(), "rb");
    FILE *out = fopen(to.c_str(), "wb");
    bool ok = in && out;
    char buf[65536];
    size_t n;
    while (ok && (n = fread(buf, 1, sizeof buf, in)) > 0) ok = fwrite(buf, 1, n, out) == n;
    if (in) fclose(in);
    if (out) fclose(out);
    return ok && chmod(to.c_str(), 0755) == 0;
}

std::vector<char> read_file(const std::string &path) {
    std::vector<char> data;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return data;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
    fclose(f);
    return data;
}

const grebe_hdl *record(const std::vector<char> &file, uint32_t k) {
    return reinterpret_cast<const grebe_hdl *>(file.data() + 4 + k * GREBE_STATE_RECORD_SIZE);
}

bool record_zero(const std::vector<char> &file, uint32_t k) {
    const char *p = file.data() + 4 + k * GREBE_STATE_RECORD_SIZE;
    for (uint32_t i = 0; i < GREBE_STATE_RECORD_SIZE; ++i)
        if (p[i]) return false;
    return true;
}

// The state file: the marker word and the 64 handle records (4722180
// bytes, the layout every reader knows), then, from the next page on, the
// pages of the undo journal, then the area of whole library names: a head
// of 16 bytes, 1024 slots of 16 bytes and a pool of two halves.
constexpr size_t kRecordsBytes = 4722180;
constexpr size_t kJournalAt = (kRecordsBytes + 4095) & ~size_t{4095};
constexpr size_t kNamesAt = kJournalAt + ((4 * GREBE_STATE_RECORD_SIZE + 16384 + 4095) & ~size_t{4095});
constexpr size_t kNameHalf = 256 * 1024;
constexpr size_t kFileBytes = kNamesAt + ((16 + 16 * 1024 + 2 * kNameHalf + 4095) & ~size_t{4095});

bool write_file(const std::string &path, const std::vector<char> &data);

// A service left running by spawn(): killed when the test leaves the scope,
// also through a failed assertion.
struct Running {
    pid_t pid = -1;
    ~Running() { end(); }
    int end() {
        int ws = 0;
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &ws, 0);
        }
        pid = -1;
        return ws;
    }
};

enum class Backend { Tracking, Traceback };

class Restart : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(scratch_.ok());
        dir_ = scratch_.path();
        state_dir_ = dir_ + "/st";
        ASSERT_EQ(mkdir(state_dir_.c_str(), 0755), 0);
        // The services inherit it (service_env starts from this environment).
        ASSERT_EQ(setenv("GREBE_STATE_DIR", state_dir_.c_str(), 1), 0);
        // Short paths: the shared objects' names must fit a type name (52
        // characters) to be found again after a restart.
        service_ = dir_ + "/svc";
        plain_ = dir_ + "/pln";
        user_ = dir_ + "/u.so";
        ASSERT_TRUE(copy_file(SHM_SERVICE, service_));
        ASSERT_TRUE(copy_file(SHM_PLAIN, plain_));
        ASSERT_TRUE(copy_file(SHM_USER_LIB, user_));
        heap_dir_ = dir_ + "/heap";
        ASSERT_EQ(mkdir(heap_dir_.c_str(), 0700), 0);
        static int serial;
        uuid_ = static_cast<int>(getpid()) * 10 + serial++;
        realm_ = 1;
    }

    void TearDown() override {
        for (const std::string &f : cleanup_files_) unlink(f.c_str());
        for (auto it = cleanup_dirs_.rbegin(); it != cleanup_dirs_.rend(); ++it) rmdir(it->c_str());
        if (!scratch_.remove()) ADD_FAILURE() << "could not remove " << dir_;
    }

    std::string state_path(int uuid, int realm) {
        char buf[128];
        if (realm == 1)
            snprintf(buf, sizeof buf, "/grebe_info.uuid%d.realm%d", uuid, realm);
        else
            snprintf(buf, sizeof buf, "/realm_%d/grebe_info.uuid%d.realm%d", realm, uuid, realm);
        return state_dir_ + buf;
    }
    std::string state_path() { return state_path(uuid_, realm_); }

    // The environment of a service run with the given supervisor
    // variables (nullptr: left out).
    std::vector<std::string> service_env(const char *uuid, const char *realm) {
        std::vector<std::string> env;
        for (char **e = environ; *e; ++e) {
            std::string s = *e;
            if (s.rfind("SUPVR_", 0) == 0 || s.rfind("SHHEAP_DIR=", 0) == 0 || s.rfind("PCMON_ENABLE=", 0) == 0)
                continue;
            env.push_back(s);
        }
        if (uuid) env.push_back(std::string("SUPVR_SERVICE_UUID=") + uuid);
        if (realm) env.push_back(std::string("SUPVR_REALM_ID=") + realm);
        env.push_back("SHHEAP_DIR=" + heap_dir_);
        return env;
    }
    std::vector<std::string> service_env() {
        std::string u = std::to_string(uuid_), r = std::to_string(realm_);
        return service_env(u.c_str(), r.c_str());
    }
    static const char *argv0(Backend backend) { return backend == Backend::Tracking ? "pyxsvc" : "svc"; }

    // Runs `program` with argv[0] chosen by the backend and the given
    // supervisor variables (nullptr: left out).
    Outcome run(const std::string &program, Backend backend, std::vector<std::string> args,
            const char *uuid, const char *realm) {
        args.insert(args.begin(), argv0(backend));
        return spawn(program, args, service_env(uuid, realm), nullptr);
    }
    Outcome run(Backend backend, std::vector<std::string> args, const std::string &program = "") {
        std::string u = std::to_string(uuid_), r = std::to_string(realm_);
        return run(program.empty() ? service_ : program, backend, std::move(args), u.c_str(), r.c_str());
    }

    // Starts the program; with `pid_out` it returns as soon as the program
    // printed "ready" (or ended), leaving it running.
    Outcome spawn(const std::string &program, const std::vector<std::string> &args,
              const std::vector<std::string> &env, pid_t *pid_out) {
        harness::Options o;
        o.program = program;
        o.args = args;
        o.clear_env = true;
        for (const std::string &e : env) {
            size_t eq = e.find('=');
            o.env.emplace_back(e.substr(0, eq), eq == std::string::npos ? "" : e.substr(eq + 1));
        }
        o.merge_stderr = true;
        harness::Child c = harness::spawn(o);
        Outcome r;
        const std::string ready = std::string("\n") + kReady + "\n";
        if (pid_out) {
            *pid_out = -1;
            char buf[4096];
            ssize_t n;
            while (r.out.find(ready) == std::string::npos && (n = read(c.out, buf, sizeof buf)) > 0)
                r.out.append(buf, static_cast<size_t>(n));
            if (r.out.find(ready) != std::string::npos) {
                // Left running, its output no longer read.
                *pid_out = c.pid;
                close(c.in);
                close(c.out);
                close(c.err);
                parse(r);
                return r;
            }
        }
        harness::Result h = harness::collect(c);
        r.out += h.out;
        r.wait_status = h.status;
        parse(r);
        return r;
    }

    void expect_file_gone_later(const std::string &path) { cleanup_files_.push_back(path); }
    void expect_dir_gone_later(const std::string &path) { cleanup_dirs_.push_back(path); }

    harness::ScratchDir scratch_{"gshm"};  // short: as "/tmp/gshm.XXXXXX"
    std::string dir_, state_dir_, service_, plain_, user_, heap_dir_;
    int uuid_ = 0, realm_ = 1;
    std::vector<std::string> cleanup_files_, cleanup_dirs_;
};

// ---- The state file itself ----

TEST_F(Restart, NewStateFileLayoutNamesAndPermissions) {
    struct Case {
        int realm;
        bool make_dir;
    } cases[] = {{1, false}, {7000 + getpid() % 1000, true}, {9000 + getpid() % 1000, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.realm);
        realm_ = c.realm;
        std::string path = state_path();
        std::string realm_dir = state_dir_ + "/realm_" + std::to_string(c.realm);
        expect_file_gone_later(path);
        if (c.make_dir) {
            ASSERT_EQ(mkdir(realm_dir.c_str(), 0755), 0);
            expect_dir_gone_later(realm_dir);
        }
        Outcome r = run(Backend::Tracking, {kReport});
        ASSERT_TRUE(r.exited(0)) << r.out;
        if (c.realm != 1 && !c.make_dir) {
            // The directory is not created; the step fails with errno ENOENT
            // and nothing is registered.
            EXPECT_NE(r.out.find("open failed. rc: 2\n"), std::string::npos) << r.out;
            EXPECT_EQ(r.get("state", {{"phase", "now"}}, "init_done"), "0");
            EXPECT_EQ(r.get("state", {{"phase", "now"}}, "fns"), "0");
            EXPECT_EQ(r.get("reg", {}, "svc"), "0");
            struct stat st;
            EXPECT_NE(stat(realm_dir.c_str(), &st), 0);
            continue;
        }
        EXPECT_EQ(r.get("state", {{"phase", "now"}}, "status"), "0");
        EXPECT_EQ(r.get("state", {{"phase", "now"}}, "mapped"), "1");
        EXPECT_EQ(r.get("state", {{"phase", "now"}}, "nhdls"), "1");
        EXPECT_EQ(r.get("hdl", {{"phase", "now"}, {"libid", "103"}}, "record"), "0");
        EXPECT_EQ(r.get("reg", {}, "svc_infile"), "1");
        // With a state file a second registration takes another record.
        EXPECT_EQ(r.get("again", {}, "null"), "0");

        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(static_cast<size_t>(st.st_size), kFileBytes);
        EXPECT_EQ(st.st_mode & 022, 0u) << std::oct << st.st_mode;
        std::vector<char> file = read_file(path);
        ASSERT_EQ(file.size(), kFileBytes);
        uint32_t marker;
        memcpy(&marker, file.data(), 4);
        EXPECT_EQ(marker, 0xFACEu);
        const grebe_hdl *builtin = record(file, 0);
        EXPECT_EQ(builtin->libid, 103u);
        EXPECT_EQ(builtin->slot & 63u, 0u);
        EXPECT_EQ(builtin->ntypes, 5u);
        EXPECT_EQ(builtin->magic, 0xFACEu);
        EXPECT_STREQ(builtin->name, "Grebe Library");
        EXPECT_STREQ(builtin->types[2].name, "GR_MEM_grebe_hdl");
        // Every record in use names its own slot; the rest are zero.
        for (uint32_t k = 1; k < GREBE_MAX_HDLS; ++k) {
            if (record(file, k)->ntypes)
                EXPECT_EQ(record(file, k)->slot & 63u, k);
            else
                EXPECT_TRUE(record_zero(file, k)) << k;
        }
    }
}

TEST_F(Restart, SupervisorVariablesRefusedSilently) {
    std::string good = std::to_string(uuid_);
    std::string blank = " " + good;
    struct Case {
        const char *uuid, *realm;
    } cases[] = {
        {good.c_str(), nullptr}, {nullptr, "1"}, {"0", "1"},   {good.c_str(), "0"},
        {"-4", "1"},             {good.c_str(), "-1"}, {"abc", "1"}, {good.c_str(), "x1"},
        // Whole numbers only: nothing after the digits, nothing before.
        {"86007x", "1"},         {good.c_str(), "1x"}, {blank.c_str(), "1"}, {"+7", "1"},
        {"4294967338", "1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.uuid ? c.uuid : "(none)") + " " + (c.realm ? c.realm : "(none)"));
        Outcome r = run(service_, Backend::Tracking, {kReport}, c.uuid, c.realm);
        ASSERT_TRUE(r.exited(0)) << r.out;
        EXPECT_EQ(r.out.find("failed"), std::string::npos) << r.out;
        EXPECT_EQ(r.get("state", {{"phase", "now"}}, "init_done"), "0");
        EXPECT_EQ(r.get("state", {{"phase", "now"}}, "fns"), "0");
        EXPECT_EQ(r.get("state", {{"phase", "now"}}, "restartable"), "1");
        // Every registration repeats the failing step.
        EXPECT_EQ(r.get("reg", {}, "svc"), "0");
    }
    struct stat st;
    EXPECT_NE(stat(state_path().c_str(), &st), 0);
}

TEST_F(Restart, ProcessWithoutOptInUsesNoFile) {
    for (Backend b : {Backend::Tracking, Backend::Traceback}) {
        Outcome r = run(b, {kReport}, plain_);
        ASSERT_TRUE(r.exited(0)) << r.out;
        EXPECT_EQ(r.get("state", {{"phase", "now"}}, "status"), "0");
        EXPECT_EQ(r.get("state", {{"phase", "now"}}, "restartable"), "0");
        EXPECT_EQ(r.get("state", {{"phase", "now"}}, "mapped"), "0");
        EXPECT_EQ(r.get("state", {{"phase", "now"}}, "init_done"), "1");
        EXPECT_EQ(r.get("state", {{"phase", "now"}}, "fns"), "1");
        EXPECT_EQ(r.get("reg", {}, "svc_infile"), "0");
        EXPECT_EQ(r.get("again", {}, "null"), "1");
        struct stat st;
        EXPECT_NE(stat(state_path().c_str(), &st), 0);
    }
}

// ---- Restart survival ----

// The type lines of one phase, keyed by library and type.
std::map<std::string, std::string> types_of(const Outcome &r, const char *phase) {
    std::map<std::string, std::string> m;
    for (const Fields *f : r.all("type", {{"phase", phase}}))
        m[f->at("libid") + "/" + f->at("t")] =
            f->at("cur") + " " + f->at("max") + " " + f->at("bytes") + " " + f->at("maxbytes");
    return m;
}

// Each taken type number of a phase belongs to exactly one record of the
// shared name tree, each with a name of its own.
void expect_one_record_per_type(const Outcome &r, const char *phase) {
    auto libs = r.all("lib", {{"phase", phase}});
    EXPECT_EQ(r.get("state", {{"phase", phase}}, "taken"), std::to_string(libs.size()));
    std::map<std::string, int> types, names;
    for (const Fields *l : libs) {
        EXPECT_EQ(++types[l->at("type")], 1) << l->at("type");
        EXPECT_EQ(++names[l->at("name")], 1) << l->at("name");
        EXPECT_FALSE(l->at("name").empty());
    }
}

std::string counters(const Outcome &r, const char *phase, const std::string &libid, const std::string &t) {
    const Fields *f = r.find("type", {{"phase", phase}, {"libid", libid}, {"t", t}});
    if (!f) return "<none>";
    return f->at("cur") + " " + f->at("max") + " " + f->at("bytes") + " " + f->at("maxbytes");
}

std::string listing_of(const Outcome &r, const char *phase) {
    std::string begin = std::string("listing-begin phase=") + phase + "\n";
    std::string end = std::string("listing-end phase=") + phase + "\n";
    size_t b = r.out.find(begin), e = r.out.find(end);
    if (b == std::string::npos || e == std::string::npos) return "";
    return r.out.substr(b + begin.size(), e - b - begin.size());
}

// The row of one type in a listing: its line, blanks squeezed.
std::string row(const std::string &listing, const std::string &name) {
    size_t p = listing.find(name);
    if (p == std::string::npos) return "<none>";
    size_t b = listing.rfind('\n', p);
    size_t e = listing.find('\n', p);
    std::string line = listing.substr(b == std::string::npos ? 0 : b + 1, e - (b == std::string::npos ? 0 : b + 1));
    std::string out;
    for (char ch : line) {
        if (ch == ' ' || ch == '\t') {
            if (!out.empty() && out.back() != ' ') out += ' ';
        } else {
            out += ch;
        }
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

struct EndCase {
    Backend backend;
    const char *end;
    bool reload_user;
};

void PrintTo(const EndCase &c, std::ostream *os) {
    *os << (c.backend == Backend::Tracking ? "tracking " : "traceback ") << c.end
        << (c.reload_user ? " reload" : "");
}

class RestartEnds : public Restart, public ::testing::WithParamInterface<EndCase> {};

TEST_P(RestartEnds, SecondRunFindsCountersAndReleasesSurvivors) {
    const EndCase &c = GetParam();
    expect_file_gone_later(state_path());
    std::string blocks = dir_ + "/blocks";
    Outcome first = run(c.backend, {kService, blocks, c.end, user_});
    if (strcmp(c.end, kEndExit) == 0) EXPECT_TRUE(first.exited(0)) << first.out;
    if (strcmp(c.end, kEndAbort) == 0) EXPECT_TRUE(first.signalled(SIGABRT)) << first.out;
    if (strcmp(c.end, kEndKill) == 0) EXPECT_TRUE(first.signalled(SIGKILL)) << first.out;
    ASSERT_NE(first.find("state", {{"phase", "before"}}), nullptr) << first.out;
    EXPECT_EQ(first.get("state", {{"phase", "before"}}, "status"), "0");

    // The blocks as the first run left them.
    EXPECT_EQ(counters(first, "before", "1200", "0"), "1 2 40 80");
    EXPECT_EQ(counters(first, "before", "1200", "1"), "0 0 0 0");
    EXPECT_EQ(counters(first, "before", "1200", "2"), "1 1 100 100");
    EXPECT_EQ(counters(first, "before", "1201", "1"), "1 1 7 7");
    EXPECT_EQ(first.get("hdl", {{"phase", "before"}, {"libid", "1200"}}, "nallocs"), "2");
    std::string own = first.get("own", {}, "type");
    std::string user = first.get("user", {}, "type");
    EXPECT_EQ(counters(first, "before", "0", own), "1 1 200 200");
    EXPECT_EQ(counters(first, "before", "0", user), "1 1 24 24");
    // The user library came after the first shared-memory setup: its type
    // lies past the max_types of the "Non grebe users" record, which is
    // never grown, and is counted all the same.
    EXPECT_GE(std::stoi(user), std::stoi(first.get("own", {}, "ngu_max")));

    std::vector<std::string> args = {kRelease, blocks};
    if (c.reload_user) args.push_back(user_);
    Outcome second = run(c.backend, args);
    ASSERT_TRUE(second.exited(0)) << second.out;
    EXPECT_EQ(second.get("state", {{"phase", "restored"}}, "status"), "1");
    EXPECT_EQ(second.get("state", {{"phase", "restored"}}, "loaded"), "1");
    EXPECT_EQ(second.get("state", {{"phase", "restored"}}, "nhdls"),
              first.get("state", {{"phase", "before"}}, "nhdls"));
    for (const char *libid : {"0", "103", "1200", "1201"}) {
        SCOPED_TRACE(libid);
        EXPECT_EQ(second.get("hdl", {{"phase", "restored"}, {"libid", libid}}, "slot"),
                  first.get("hdl", {{"phase", "before"}, {"libid", libid}}, "slot"));
        EXPECT_EQ(second.get("hdl", {{"phase", "restored"}, {"libid", libid}}, "nallocs"),
                  first.get("hdl", {{"phase", "before"}, {"libid", libid}}, "nallocs"));
    }
    EXPECT_EQ(types_of(second, "restored"), types_of(first, "before"));
    EXPECT_EQ(second.get("again", {}, "same"), "1");
    EXPECT_EQ(second.get("again", {}, "nhdls_same"), "1");

    // Released against the restored handles: the counters fall, the
    // maxima stay.
    EXPECT_EQ(counters(second, "released", "1200", "0"), "0 2 0 80");
    EXPECT_EQ(counters(second, "released", "1200", "2"), "0 1 0 100");
    EXPECT_EQ(counters(second, "released", "1201", "1"), "0 1 0 7");
    EXPECT_EQ(counters(second, "released", "0", own), "0 1 0 200");
    EXPECT_EQ(counters(second, "released", "0", user), "0 1 0 24");
    for (const char *libid : {"0", "1200", "1201"})
        EXPECT_EQ(second.get("hdl", {{"phase", "released"}, {"libid", libid}}, "nallocs"), "0") << libid;
    EXPECT_EQ(second.get("heap", {}, "blocks"), "0");

    // The user library keeps its type after the restart; when it is not
    // loaded again, its record has the range 0xFFFFFFFF to 0xFFFFFFFF and
    // its type number stays taken.
    std::string user_name = "[r-xp]" + user_;
    const Fields *lib = second.find("lib", {{"phase", "restored"}, {"name", user_name}});
    ASSERT_NE(lib, nullptr) << second.out;
    EXPECT_EQ(lib->at("type"), user);
    EXPECT_EQ(lib->at("start"), "ffffffff");
    EXPECT_EQ(lib->at("end"), "ffffffff");
    const Fields *own_lib = second.find("lib", {{"phase", "restored"}, {"name", "[r-xp]" + service_}});
    ASSERT_NE(own_lib, nullptr) << second.out;
    EXPECT_EQ(own_lib->at("type"), own);
    EXPECT_NE(own_lib->at("start"), "ffffffff");
    EXPECT_EQ(second.get("state", {{"phase", "restored"}}, "taken"),
              std::to_string(second.all("lib", {{"phase", "restored"}}).size()));
    if (c.reload_user) {
        const Fields *again = second.find("lib", {{"phase", "released"}, {"name", user_name}});
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(again->at("type"), user);
        EXPECT_NE(again->at("start"), "ffffffff");
    }

    // The command-line listing of the shared registry, before and after.
    for (const Outcome *r : {&first, &second}) {
        std::string text = listing_of(*r, r == &first ? "before" : "restored");
        EXPECT_NE(text.find("Shared"), std::string::npos) << text;
        EXPECT_NE(text.find("Service"), std::string::npos) << text;
        EXPECT_EQ(row(text, "SVC_small"), row(listing_of(first, "before"), "SVC_small"));
        EXPECT_NE(row(text, "SVC_small").find(" 40"), std::string::npos) << text;
    }
    std::string after = listing_of(second, "released");
    EXPECT_NE(row(after, "SVC_small"), row(listing_of(first, "before"), "SVC_small")) << after;
}

INSTANTIATE_TEST_SUITE_P(
    Ends, RestartEnds,
    ::testing::Values(EndCase{Backend::Tracking, kEndExit, true}, EndCase{Backend::Tracking, kEndAbort, false},
                      EndCase{Backend::Tracking, kEndKill, true}, EndCase{Backend::Traceback, kEndExit, false},
                      EndCase{Backend::Traceback, kEndAbort, true}, EndCase{Backend::Traceback, kEndKill, false}),
    [](const ::testing::TestParamInfo<EndCase> &i) {
        return std::string(i.param.backend == Backend::Tracking ? "Tracking" : "Traceback") + "_" +
               i.param.end;
    });

// Killed while the program holds grebe_lock around whole operations: the
// next process restores the state that the last block operation left (the
// heap has made it, so it is kept) and rolls back every update after it.
// A file that a writer without a journal left inside an update (the
// records alone, marker 0), and a journal that cannot be read, leave
// nothing to trust: reset.
const char *const kOpsInLock[] = {kOpAlloc,  kOpFree,       kOpResize, kOpRegister, kOpRegisterAlloc,
                                  kOpRemove, kOpReregister, kOpReset,  kOpSetup,    kOpSetupAlloc};

// The counters of every handle and type line of a phase, and the handles.
std::string state_of(const Outcome &r, const char *phase) {
    std::string s = "nhdls=" + r.get("state", {{"phase", phase}}, "nhdls") + " taken=" +
                    r.get("state", {{"phase", phase}}, "taken") + "\n";
    for (const Fields *h : r.all("hdl", {{"phase", phase}}))
        s += "hdl " + h->at("slot") + " " + h->at("libid") + " " + h->at("ntypes") + " " + h->at("nallocs") + "\n";
    for (auto &[k, v] : types_of(r, phase)) s += k + " " + v + "\n";
    // (A restored library record has the name its type entry holds: at
    // most 52 characters.)
    for (const Fields *l : r.all("lib", {{"phase", phase}}))
        s += "lib " + l->at("type") + " " + l->at("name").substr(0, GREBE_TYPE_NAME_LEN) + "\n";
    return s;
}

TEST_F(Restart, KilledInsideTheLockRollsTheOperationBack) {
    expect_file_gone_later(state_path());
    for (Backend b : {Backend::Tracking, Backend::Traceback}) {
        for (const char *op : kOpsInLock) {
            SCOPED_TRACE(std::string(b == Backend::Tracking ? "tracking " : "traceback ") + op);
            unlink(state_path().c_str());
            Outcome dead = run(b, {kDieInLock, op, user_});
            ASSERT_TRUE(dead.signalled(SIGKILL)) << dead.out;
            EXPECT_NE(state_of(dead, "locked"), state_of(dead, "before"));
            std::string kept = state_of(dead, "committed");
            std::vector<char> left = read_file(state_path());
            ASSERT_EQ(left.size(), kFileBytes);
            uint32_t marker;
            memcpy(&marker, left.data(), 4);
            EXPECT_EQ(marker, 0u);

            Outcome next = run(b, {kReport, kNoReg});
            ASSERT_TRUE(next.exited(0)) << next.out;
            EXPECT_EQ(next.out.find("corrupt"), std::string::npos) << next.out;
            EXPECT_EQ(next.get("state", {{"phase", "now"}}, "status"), "1");
            EXPECT_EQ(state_of(next, "now"), kept);
            std::vector<char> file = read_file(state_path());
            memcpy(&marker, file.data(), 4);
            EXPECT_EQ(marker, 0xFACEu);
            uint32_t journal_state;
            memcpy(&journal_state, file.data() + kJournalAt, 4);
            EXPECT_EQ(journal_state, 0u);
        }
    }
}

// An open journal under a marker of 0xFACE is stale (a writer that knows
// nothing of the journal may have reset the records since): the records
// are restored as they are.
TEST_F(Restart, AnOpenJournalUnderACompleteMarkerIsNotApplied) {
    expect_file_gone_later(state_path());
    Outcome dead = run(Backend::Tracking, {kDieInLock, kOpReset});
    ASSERT_TRUE(dead.signalled(SIGKILL)) << dead.out;
    std::vector<char> left = read_file(state_path());
    ASSERT_EQ(left.size(), kFileBytes);
    const uint32_t complete = 0xFACE;
    memcpy(left.data(), &complete, 4);
    ASSERT_TRUE(write_file(state_path(), left));
    Outcome next = run(Backend::Tracking, {kReport, kNoReg});
    ASSERT_TRUE(next.exited(0)) << next.out;
    EXPECT_EQ(next.get("state", {{"phase", "now"}}, "status"), "1");
    EXPECT_EQ(state_of(next, "now"), state_of(dead, "locked"));
    EXPECT_NE(state_of(next, "now"), state_of(dead, "committed"));
    std::vector<char> file = read_file(state_path());
    uint32_t journal_state;
    memcpy(&journal_state, file.data() + kJournalAt, 4);
    EXPECT_EQ(journal_state, 0u);
}

struct LeftInLock {
    const char *name;
    void (*edit)(std::vector<char> &file);
};
const LeftInLock kUntrusted[] = {
    {"records_only", [](std::vector<char> &f) { f.resize(kRecordsBytes); }},
    {"journal_unreadable",
     [](std::vector<char> &f) {
         const uint32_t junk = 0x12345678;
         memcpy(f.data() + kJournalAt, &junk, 4);
     }},
    {"journal_past_its_pages",
     [](std::vector<char> &f) {
         const uint32_t used = 0x7FFFFFF0;
         memcpy(f.data() + kJournalAt + 4, &used, 4);
     }},
};

TEST_F(Restart, LeftInsideAnUpdateWithoutAUsableJournalIsReset) {
    expect_file_gone_later(state_path());
    for (const LeftInLock &c : kUntrusted) {
        SCOPED_TRACE(c.name);
        unlink(state_path().c_str());
        Outcome dead = run(Backend::Tracking, {kDieInLock, kOpAlloc});
        ASSERT_TRUE(dead.signalled(SIGKILL)) << dead.out;
        std::vector<char> left = read_file(state_path());
        ASSERT_EQ(left.size(), kFileBytes);
        c.edit(left);
        ASSERT_TRUE(write_file(state_path(), left));

        Outcome next = run(Backend::Tracking, {kReport, kNoReg});
        ASSERT_TRUE(next.exited(0)) << next.out;
        EXPECT_NE(next.out.find("Grebe restore header corrupt. status 2"), std::string::npos) << next.out;
        EXPECT_EQ(next.get("state", {{"phase", "now"}}, "status"), "2");
        EXPECT_EQ(next.get("state", {{"phase", "now"}}, "nhdls"), "1");
        std::vector<char> file = read_file(state_path());
        ASSERT_EQ(file.size(), kFileBytes);
        uint32_t marker, journal_state;
        memcpy(&marker, file.data(), 4);
        EXPECT_EQ(marker, 0xFACEu);
        memcpy(&journal_state, file.data() + kJournalAt, 4);
        EXPECT_EQ(journal_state, 0u);
        EXPECT_EQ(record(file, 0)->libid, 103u);
        EXPECT_EQ(record(file, 0)->nallocs, 0u);
        for (uint32_t k = 1; k < GREBE_MAX_HDLS; ++k) EXPECT_TRUE(record_zero(file, k)) << k;
    }
}

// ---- Libraries whose names agree in the characters a type entry holds ----

// The area of whole names after the journal: which half of the pool is in
// use and how much of it, then one slot per type number.
struct NamesHeadView {
    uint32_t half, used, reserved[2];
};
struct NameSlotView {
    uint32_t offset, len, hash, type;
};
NamesHeadView *names_head(std::vector<char> &f) { return reinterpret_cast<NamesHeadView *>(f.data() + kNamesAt); }
NameSlotView *name_slot(std::vector<char> &f, uint32_t t) {
    return reinterpret_cast<NameSlotView *>(f.data() + kNamesAt + 16 + 16 * t);
}

struct NamesEdit {
    const char *name;
    void (*edit)(std::vector<char> &file);  // null: the file as it was left
};
const NamesEdit kNamesEdits[] = {
    {"intact", nullptr},
    // A file of a writer that knows nothing of the area: extended by an
    // empty one.
    {"area_missing", [](std::vector<char> &f) { f.resize(kNamesAt); }},
    {"offsets_out_of_bounds",
     [](std::vector<char> &f) {
         for (uint32_t t = 0; t < 1024; ++t) name_slot(f, t)->offset = 0xFFFFFF00u - t;
     }},
    {"lengths_past_the_names",
     [](std::vector<char> &f) {
         for (uint32_t t = 0; t < 1024; ++t) {
             NameSlotView *s = name_slot(f, t);
             if (s->len) s->len = t % 2 ? s->len + 1 : 0x7FFFFFF0u;
         }
     }},
    {"head_unreadable",
     [](std::vector<char> &f) {
         names_head(f)->half = 7;
         names_head(f)->used = 0xFFFFFFFFu;
     }},
    {"names_changed",
     [](std::vector<char> &f) {
         for (size_t i = kNamesAt + 16 + 16 * 1024; i < kFileBytes; ++i)
             if (f[i] == 'l') f[i] = 'L';
     }},
    {"slots_of_other_types",
     [](std::vector<char> &f) {
         for (uint32_t t = 0; t < 1024; ++t) name_slot(f, t)->type ^= 1u;
     }},
};

void PrintTo(const NamesEdit &e, std::ostream *os) { *os << e.name; }

class RestartLongNames : public Restart, public ::testing::WithParamInterface<NamesEdit> {};

// Two copies of a library in a directory deeper than 100 characters: their
// names agree in their first 52 characters, all that a type entry holds.
// The state file keeps the whole names, so that after a restart each copy
// finds its own type and counters again and its new blocks land there.
// With the whole names damaged the restore falls back to the entries' 52
// characters: every type keeps its number and counters until its blocks
// are released, the copies get new types of their own, nothing ends the
// process, and the next life finds the copies' new types again.
TEST_P(RestartLongNames, EachLibraryKeepsItsOwnType) {
    const NamesEdit &c = GetParam();
    expect_file_gone_later(state_path());
    std::string deep = dir_ + "/deep dir " + std::string(100, 'd');
    ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
    std::string a = deep + "/libfirst.so", b = deep + "/libsecond.so";
    ASSERT_TRUE(copy_file(SHM_USER_LIB, a));
    ASSERT_TRUE(copy_file(SHM_USER_LIB, b));
    std::string blocks = dir_ + "/blocks";

    Outcome first = run(Backend::Tracking, {kTwo, kPhaseFirst, blocks, a, b});
    ASSERT_TRUE(first.exited(0)) << first.out;
    std::string ta = first.get("libs", {{"phase", "before"}}, "a");
    std::string tb = first.get("libs", {{"phase", "before"}}, "b");
    ASSERT_GE(std::stoi(ta), 0) << first.out;
    ASSERT_GE(std::stoi(tb), 0) << first.out;
    ASSERT_NE(ta, tb);
    EXPECT_EQ(counters(first, "before", "0", ta), "2 2 48 48");
    EXPECT_EQ(counters(first, "before", "0", tb), "3 3 96 96");
    if (c.edit) {
        std::vector<char> file = read_file(state_path());
        ASSERT_EQ(file.size(), kFileBytes);
        c.edit(file);
        ASSERT_TRUE(write_file(state_path(), file));
    }

    Outcome second = run(Backend::Tracking, {kTwo, kPhaseAgain, blocks, a, b});
    ASSERT_TRUE(second.exited(0)) << second.out;
    EXPECT_EQ(second.out.find("corrupt"), std::string::npos) << second.out;
    EXPECT_EQ(second.get("state", {{"phase", "restored"}}, "status"), "1");
    EXPECT_EQ(read_file(state_path()).size(), kFileBytes);
    EXPECT_EQ(types_of(second, "restored"), types_of(first, "before"));
    expect_one_record_per_type(second, "restored");
    auto as_word = [](std::string s) {
        for (char &ch : s)
            if (ch == ' ') ch = '_';
        return s;
    };
    std::string ma = second.get("libs", {{"phase", "more"}}, "a");
    std::string mb = second.get("libs", {{"phase", "more"}}, "b");
    ASSERT_GE(std::stoi(ma), 0) << second.out;
    ASSERT_GE(std::stoi(mb), 0) << second.out;
    EXPECT_NE(ma, mb);
    if (!c.edit) {
        EXPECT_EQ(second.get("lib", {{"phase", "restored"}, {"name", as_word("[r-xp]" + a)}}, "type"), ta);
        EXPECT_EQ(second.get("lib", {{"phase", "restored"}, {"name", as_word("[r-xp]" + b)}}, "type"), tb);
        EXPECT_EQ(ma, ta);
        EXPECT_EQ(mb, tb);
        EXPECT_EQ(counters(second, "more", "0", ta), "3 3 56 56");
        EXPECT_EQ(counters(second, "more", "0", tb), "4 4 112 112");
    } else {
        for (const std::string &old : {ta, tb}) {
            EXPECT_NE(ma, old);
            EXPECT_NE(mb, old);
        }
        EXPECT_EQ(counters(second, "more", "0", ta), "2 2 48 48");
        EXPECT_EQ(counters(second, "more", "0", tb), "3 3 96 96");
        EXPECT_EQ(counters(second, "more", "0", ma), "1 1 8 8");
        EXPECT_EQ(counters(second, "more", "0", mb), "1 1 16 16");
    }
    // Released against the types they were counted to.
    EXPECT_EQ(counters(second, "released", "0", ta), c.edit ? "0 2 0 48" : "0 3 0 56");
    EXPECT_EQ(counters(second, "released", "0", tb), c.edit ? "0 3 0 96" : "0 4 0 112");
    EXPECT_EQ(second.get("hdl", {{"phase", "released"}, {"libid", "0"}}, "nallocs"), "0");
    EXPECT_EQ(second.get("heap", {}, "blocks"), "0");

    // The next life (no blocks left over) finds the types of the last one.
    ASSERT_TRUE(write_file(blocks, {}));
    Outcome third = run(Backend::Tracking, {kTwo, kPhaseAgain, blocks, a, b});
    ASSERT_TRUE(third.exited(0)) << third.out;
    EXPECT_EQ(third.get("state", {{"phase", "restored"}}, "status"), "1");
    EXPECT_EQ(third.get("libs", {{"phase", "more"}}, "a"), ma);
    EXPECT_EQ(third.get("libs", {{"phase", "more"}}, "b"), mb);
}

INSTANTIATE_TEST_SUITE_P(Names, RestartLongNames, ::testing::ValuesIn(kNamesEdits),
                         [](const ::testing::TestParamInfo<NamesEdit> &i) { return std::string(i.param.name); });

// A library whose text is split into two executable mappings before the
// restore runs: the restored address tree holds both pieces with the
// library's type, so that callers in either piece find it without a scan.
TEST_F(Restart, RestoreCoversEveryExecutablePieceOfALibrary) {
    expect_file_gone_later(state_path());
    Outcome first = run(SHM_SPLIT_SERVICE, Backend::Tracking, {kSplit}, std::to_string(uuid_).c_str(), "1");
    ASSERT_TRUE(first.exited(0)) << first.out;
    std::string t = first.get("split", {{"phase", "after"}}, "t1");
    ASSERT_GE(std::stoi(t), 0) << first.out;
    EXPECT_EQ(first.get("split", {{"phase", "after"}}, "t2"), t);
    EXPECT_EQ(first.get("split", {{"phase", "after"}}, "ranges"), "2");

    Outcome second = run(SHM_SPLIT_SERVICE, Backend::Tracking, {kSplit}, std::to_string(uuid_).c_str(), "1");
    ASSERT_TRUE(second.exited(0)) << second.out;
    EXPECT_EQ(second.get("state", {{"phase", "after"}}, "status"), "1");
    // The split came before the restore's scan, and the tree it built is
    // the one the lookups use.
    EXPECT_EQ(second.get("split", {{"phase", "start"}}, "before_scan"), "1");
    EXPECT_EQ(second.get("split", {{"phase", "start"}}, "t1"), t) << second.out;
    EXPECT_EQ(second.get("split", {{"phase", "start"}}, "t2"), t);
    EXPECT_EQ(second.get("split", {{"phase", "start"}}, "ranges"), "2");
    EXPECT_EQ(second.get("split", {{"phase", "after"}}, "scans"), second.get("split", {{"phase", "start"}}, "scans"));
    EXPECT_EQ(counters(second, "after", "0", t), "4 4 48 48");
}

// ---- One owner ----

// Every descriptor the library keeps of its state file is closed on exec:
// a program the service starts (posix_spawn, system) would otherwise keep
// the owner lock after the service is gone, and its next life would find
// an owner that is not there.
TEST_F(Restart, StateFileDescriptorsAreClosedOnExec) {
    expect_file_gone_later(state_path());
    for (Backend b : {Backend::Tracking, Backend::Traceback}) {
        SCOPED_TRACE(b == Backend::Tracking ? "tracking" : "traceback");
        unlink(state_path().c_str());
        Running owner;
        Outcome first = spawn(service_, {argv0(b), kHold, "1"}, service_env(), &owner.pid);
        ASSERT_GT(owner.pid, 0) << first.out;
        std::string fds = "/proc/" + std::to_string(owner.pid) + "/fd";
        unsigned seen = 0;
        for (int fd = 0; fd < 1024; ++fd) {
            char target[512];
            std::string link = fds + "/" + std::to_string(fd);
            ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            target[n] = '\0';
            if (state_path() != target) continue;
            seen++;
            std::vector<char> info = read_file("/proc/" + std::to_string(owner.pid) + "/fdinfo/" + std::to_string(fd));
            std::string text(info.begin(), info.end());
            size_t at = text.find("flags:");
            ASSERT_NE(at, std::string::npos) << text;
            unsigned long flags = strtoul(text.c_str() + at + 6, nullptr, 8);
            EXPECT_NE(flags & O_CLOEXEC, 0u) << "descriptor " << fd << ": " << text;
        }
        EXPECT_GT(seen, 0u) << "the service keeps its state file open";
    }
}

// Also when the owner has opened and closed its state file once more (a
// program reading its own files), or closed every descriptor it did not
// open itself: neither ends its ownership.
TEST_F(Restart, SecondProcessWithTheSameIdentifierRunsWithoutTheFile) {
    expect_file_gone_later(state_path());
    for (Backend b : {Backend::Tracking, Backend::Traceback})
    for (const char *closing : {"", "peek", kCloseAll}) {
        SCOPED_TRACE(std::string(b == Backend::Tracking ? "tracking " : "traceback ") + closing);
        unlink(state_path().c_str());
        Running owner;
        std::vector<std::string> args = {argv0(b), kHold, "7"};
        if (strcmp(closing, "peek") == 0) args.push_back(state_path());
        if (strcmp(closing, kCloseAll) == 0) args.push_back(closing);
        Outcome first = spawn(service_, args, service_env(), &owner.pid);
        ASSERT_GT(owner.pid, 0) << first.out;
        EXPECT_EQ(counters(first, "holding", "1200", "0"), "7 7 280 280");
        std::vector<char> before = read_file(state_path());

        Outcome second = run(b, {kChurn, "50"});
        ASSERT_TRUE(second.exited(0)) << second.out;
        // (The owner's pid is told while the owner has not closed a
        // descriptor of the file.)
        std::string who = *closing ? "another process" : "process " + std::to_string(owner.pid);
        EXPECT_NE(second.out.find("Grebe state file in use by " + who + ". Restart state not kept\n"),
                  std::string::npos)
            << second.out;
        EXPECT_EQ(second.get("busy_msg", {}, "mapped"), "0");
        EXPECT_EQ(second.get("state", {{"phase", "churned"}}, "status"), "0");
        EXPECT_EQ(second.get("reg", {}, "svc_infile"), "0");
        EXPECT_EQ(counters(second, "churned", "1200", "0"), "3 3 24 24");
        EXPECT_EQ(counters(second, "churned", "1200", "1"), "0 1 0 24");
        // The owner's file was neither reset nor written.
        EXPECT_TRUE(read_file(state_path()) == before);

        owner.end();
        // With the owner gone the next process takes the file over.
        Outcome next = run(b, {kReport, kNoReg});
        ASSERT_TRUE(next.exited(0)) << next.out;
        EXPECT_EQ(next.get("state", {{"phase", "now"}}, "status"), "1");
        EXPECT_EQ(counters(next, "now", "1200", "0"), "7 7 280 280");
        EXPECT_EQ(counters(next, "now", "1200", "1"), "0 0 0 0");
    }
}

// A forked child continues on a private copy: what it allocates and
// releases never reaches the parent's records or the file, also when it is
// forked while another thread of the parent allocates.
TEST_F(Restart, ForkedChildAllocatesOnAPrivateCopy) {
    expect_file_gone_later(state_path());
    for (Backend b : {Backend::Tracking, Backend::Traceback}) {
        SCOPED_TRACE(b == Backend::Tracking ? "tracking" : "traceback");
        unlink(state_path().c_str());
        Outcome f = run(b, {kFork, "3000"});
        ASSERT_TRUE(f.exited(0)) << f.out;
        const Fields *child = f.find("type", {{"phase", "child"}, {"libid", "1200"}, {"t", "1"}});
        ASSERT_NE(child, nullptr) << f.out;
        EXPECT_EQ(child->at("cur"), "0");
        EXPECT_NE(child->at("max"), "0");
        // The child's live blocks are those the parent's other thread held
        // at the fork (type 2), whose releases the child never sees.
        const Fields *held = f.find("type", {{"phase", "child"}, {"libid", "1200"}, {"t", "2"}});
        ASSERT_NE(held, nullptr) << f.out;
        EXPECT_EQ(f.get("hdl", {{"phase", "child"}, {"libid", "1200"}}, "nallocs"), held->at("cur"));
        EXPECT_EQ(counters(f, "parent", "1200", "1"), "0 0 0 0");
        const Fields *thread = f.find("type", {{"phase", "parent"}, {"libid", "1200"}, {"t", "2"}});
        ASSERT_NE(thread, nullptr) << f.out;
        EXPECT_EQ(thread->at("cur"), "0");
        const Fields *parent = f.find("type", {{"phase", "parent"}, {"libid", "1200"}, {"t", "0"}});
        ASSERT_NE(parent, nullptr) << f.out;
        EXPECT_EQ(parent->at("cur"), "5");
        EXPECT_EQ(f.get("hdl", {{"phase", "parent"}, {"libid", "1200"}}, "nallocs"), "5");

        Outcome next = run(b, {kReport, kNoReg});
        ASSERT_TRUE(next.exited(0)) << next.out;
        EXPECT_EQ(next.get("state", {{"phase", "now"}}, "status"), "1");
        EXPECT_EQ(counters(next, "now", "1200", "0"), counters(f, "parent", "1200", "0"));
        EXPECT_EQ(counters(next, "now", "1200", "1"), "0 0 0 0");
        EXPECT_EQ(next.get("hdl", {{"phase", "now"}, {"libid", "1200"}}, "nallocs"), "5");
    }
}

// A child forked without room for a private copy of the state holds on to
// nothing of the parent's file: once the parent is gone, the next process
// owns the file while the child still runs.
TEST_F(Restart, ChildWithoutRoomForACopyLeavesTheFileToTheNextOwner) {
    expect_file_gone_later(state_path());
    Running parent, child;
    Outcome f = spawn(service_, {argv0(Backend::Tracking), kForkTight}, service_env(), &parent.pid);
    ASSERT_GT(parent.pid, 0) << f.out;
    ASSERT_NE(f.find("forked"), nullptr) << f.out;
    child.pid = std::stoi(f.get("forked", {}, "child"));
    // Until the child has first run, its copy of the parent's descriptors
    // still holds the file (a loaded machine may keep it waiting): wait
    // until it has let go of it, then end the parent.
    std::string fds = "/proc/" + std::to_string(child.pid) + "/fd";
    bool let_go = false;
    for (int i = 0; i < 60000 && !let_go; ++i) {
        let_go = true;
        for (int fd = 0; fd < 1024 && let_go; ++fd) {
            char target[512];
            ssize_t n = readlink((fds + "/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            target[n] = '\0';
            if (state_path() == target) let_go = false;
        }
        if (!let_go) usleep(1000);
    }
    ASSERT_TRUE(let_go) << "the child still holds the state file a minute after the fork";
    parent.end();
    Outcome next = run(Backend::Tracking, {kReport, kNoReg});
    ASSERT_TRUE(next.exited(0)) << next.out;
    EXPECT_EQ(next.out.find("in use"), std::string::npos) << next.out;
    EXPECT_EQ(next.get("state", {{"phase", "now"}}, "status"), "1") << next.out;
    EXPECT_EQ(next.get("state", {{"phase", "now"}}, "mapped"), "1");
}

// ---- What is at the state file's name ----

struct Planted {
    const char *name;
    // Puts something at `path`, with `aside` a path of the test's own.
    bool (*plant)(const std::string &path, const std::string &aside);
    bool needs_root;
};

bool plant_bytes(const std::string &path) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = fputs("keep these bytes", f) >= 0;
    return fclose(f) == 0 && ok;
}

const Planted kPlanted[] = {
    {"link_to_nothing", [](const std::string &p, const std::string &a) { return symlink(a.c_str(), p.c_str()) == 0; },
     false},
    {"link_to_a_file",
     [](const std::string &p, const std::string &a) { return plant_bytes(a) && symlink(a.c_str(), p.c_str()) == 0; },
     false},
    {"second_hard_link",
     [](const std::string &p, const std::string &a) { return plant_bytes(p) && link(p.c_str(), a.c_str()) == 0; },
     false},
    {"foreign_owner",
     [](const std::string &p, const std::string &) { return plant_bytes(p) && chown(p.c_str(), 4242, 4242) == 0; },
     true},
    {"directory", [](const std::string &p, const std::string &) { return mkdir(p.c_str(), 0700) == 0; }, false},
    {"fifo", [](const std::string &p, const std::string &) { return mkfifo(p.c_str(), 0600) == 0; }, false},
};

void PrintTo(const Planted &p, std::ostream *os) { *os << p.name; }

class RestartPlanted : public Restart, public ::testing::WithParamInterface<Planted> {};

// Anything but a regular file of this user with one name is refused: the
// step fails and nothing is created, extended or written.
TEST_P(RestartPlanted, RefusedWithNothingWritten) {
    const Planted &c = GetParam();
    if (c.needs_root && geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
    std::string path = state_path(), aside = dir_ + "/aside";
    ASSERT_TRUE(c.plant(path, aside));
    struct stat at_name_before, aside_before;
    ASSERT_EQ(lstat(path.c_str(), &at_name_before), 0);
    bool had_aside = lstat(aside.c_str(), &aside_before) == 0;
    std::vector<char> bytes_before = read_file(aside);
    std::vector<char> at_name = S_ISREG(at_name_before.st_mode) ? read_file(path) : std::vector<char>();

    Outcome r = run(Backend::Tracking, {kReport, kNoReg});
    struct stat at_name_after;
    ASSERT_EQ(lstat(path.c_str(), &at_name_after), 0);
    EXPECT_EQ(at_name_after.st_mode, at_name_before.st_mode);
    EXPECT_EQ(at_name_after.st_size, at_name_before.st_size);
    if (S_ISREG(at_name_before.st_mode)) EXPECT_TRUE(read_file(path) == at_name);
    struct stat st;
    bool is_dir = stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (is_dir)
        rmdir(path.c_str());
    else
        unlink(path.c_str());
    ASSERT_TRUE(r.exited(0)) << r.out;
    EXPECT_TRUE(r.out.find("open failed. rc: ") != std::string::npos ||
                r.out.find("Grebe state file refused.") != std::string::npos)
        << r.out;
    EXPECT_EQ(r.get("state", {{"phase", "now"}}, "init_done"), "0");
    EXPECT_EQ(r.get("state", {{"phase", "now"}}, "mapped"), "0");
    struct stat aside_after;
    EXPECT_EQ(lstat(aside.c_str(), &aside_after) == 0, had_aside);
    if (had_aside) {
        EXPECT_EQ(aside_after.st_size, aside_before.st_size);
        EXPECT_TRUE(read_file(aside) == bytes_before);
    }
}

INSTANTIATE_TEST_SUITE_P(Names, RestartPlanted, ::testing::ValuesIn(kPlanted),
                         [](const ::testing::TestParamInfo<Planted> &i) { return std::string(i.param.name); });

// ---- Damaged state ----

// The record of a library in a state file image, or -1.
int record_of(const std::vector<char> &file, uint32_t libid) {
    for (uint32_t k = 0; k < GREBE_MAX_HDLS; ++k)
        if (record(file, k)->ntypes && record(file, k)->libid == libid) return static_cast<int>(k);
    return -1;
}

grebe_hdl *mut_record(std::vector<char> &file, uint32_t k) {
    return reinterpret_cast<grebe_hdl *>(file.data() + 4 + k * GREBE_STATE_RECORD_SIZE);
}

bool write_file(const std::string &path, const std::vector<char> &data) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
    return fclose(f) == 0 && ok;
}

struct Damage {
    const char *name;
    void (*apply)(std::vector<char> &file);
    bool reset;          // the file is treated as left inside an update
    int lost_handles;    // handles of the earlier state left out
    bool libs_restored;  // the shared-memory trees come back
};

void free_slot_byte(grebe_hdl *h, uint32_t slot) { h->slot = static_cast<uint8_t>((h->slot & 0xC0u) | slot); }

const Damage kDamages[] = {
    {"short", [](std::vector<char> &f) { f.resize(1000); }, true, 0, false},
    // The records alone, consistent (a writer that keeps no journal):
    // restored, and given a closed journal.
    {"records_only", [](std::vector<char> &f) { f.resize(kRecordsBytes); }, false, 0, true},
    {"libid_past_table", [](std::vector<char> &f) { mut_record(f, record_of(f, 1201))->libid = 5000; },
     false, 1, true},
    {"slot_of_another_record",
     [](std::vector<char> &f) { free_slot_byte(mut_record(f, record_of(f, 1201)), 40); }, false, 1, true},
    {"slot_claimed_twice",
     [](std::vector<char> &f) {
         int k = record_of(f, 1201);
         memcpy(mut_record(f, 50), mut_record(f, k), GREBE_STATE_RECORD_SIZE);
         mut_record(f, 50)->libid = 1500;
     },
     false, 0, true},
    {"ntypes_past_record", [](std::vector<char> &f) { mut_record(f, record_of(f, 1201))->ntypes = 5000; },
     false, 1, true},
    {"magic_damaged", [](std::vector<char> &f) { mut_record(f, record_of(f, 1201))->magic = 0xFACF; },
     false, 1, true},
    {"no_non_grebe_users", [](std::vector<char> &f) { mut_record(f, record_of(f, 0))->ntypes = 0; }, false,
     1, false},
    {"pruned_entries",
     [](std::vector<char> &f) {
         grebe_hdl *h = mut_record(f, record_of(f, 0));
         for (uint32_t i = 0; i < h->ntypes; ++i)
             if (!h->types[i].cur_allocs) memset(&h->types[i], 0, sizeof h->types[i]);
     },
     false, 0, true},
    {"entries_claiming_one_type_and_name",
     [](std::vector<char> &f) {
         grebe_hdl *h = mut_record(f, record_of(f, 0));
         // Entry 1 takes entry 0's type number, entry 2 its name.
         h->types[1].bits = (h->types[1].bits & ~0x3FFu) | (h->types[0].bits & 0x3FFu);
         memcpy(h->types[2].name, h->types[0].name, sizeof h->types[2].name);
     },
     false, 0, true},
    {"record_at_the_end_full_of_types",
     [](std::vector<char> &f) {
         // The "Non grebe users" record moves to the last record and claims
         // all 1024 entries: its last entry ends where the file ends.
         int k = record_of(f, 0);
         memcpy(mut_record(f, 63), mut_record(f, k), GREBE_STATE_RECORD_SIZE);
         free_slot_byte(mut_record(f, 63), 63);
         mut_record(f, 63)->ntypes = 1024;
         memset(mut_record(f, k), 0, GREBE_STATE_RECORD_SIZE);
     },
     false, 0, true},
};

void PrintTo(const Damage &d, std::ostream *os) { *os << d.name; }

class RestartDamaged : public Restart, public ::testing::WithParamInterface<Damage> {};

TEST_P(RestartDamaged, NothingOutsideTheTablesAndAConsistentStart) {
    const Damage &d = GetParam();
    expect_file_gone_later(state_path());
    std::string blocks = dir_ + "/blocks";
    Outcome first = run(Backend::Tracking, {kService, blocks, kEndExit, user_});
    ASSERT_TRUE(first.exited(0)) << first.out;
    std::vector<char> file = read_file(state_path());
    ASSERT_EQ(file.size(), kFileBytes);
    d.apply(file);
    ASSERT_TRUE(write_file(state_path(), file));

    Outcome next = run(Backend::Tracking, {kReport});
    ASSERT_TRUE(next.exited(0)) << next.out;
    std::vector<char> after = read_file(state_path());
    EXPECT_EQ(after.size(), kFileBytes);
    if (d.reset) {
        EXPECT_NE(next.out.find("Grebe restore header corrupt. status 2"), std::string::npos) << next.out;
        EXPECT_EQ(next.get("state", {{"phase", "now"}}, "status"), "2");
        EXPECT_EQ(next.get("state", {{"phase", "now"}}, "nhdls"), "1");
        return;
    }
    EXPECT_EQ(next.get("state", {{"phase", "now"}}, "status"), "1");
    int before = std::stoi(first.get("state", {{"phase", "before"}}, "nhdls"));
    EXPECT_EQ(next.get("state", {{"phase", "now"}}, "nhdls"), std::to_string(before - d.lost_handles));
    EXPECT_EQ(next.get("state", {{"phase", "now"}}, "loaded"), d.libs_restored ? "1" : "0");
    // Every registered handle is a record under its own slot, with an
    // identifier inside the table.
    for (const Fields *h : next.all("hdl", {{"phase", "now"}})) {
        EXPECT_EQ(h->at("record"), h->at("slot"));
        EXPECT_LT(std::stoul(h->at("libid")), 2597u);
        EXPECT_LE(std::stoul(h->at("ntypes")), 1024u);
    }
    expect_one_record_per_type(next, "now");
    // Registration afterwards works, also when the "Non grebe users"
    // handle has to be made again by a setup.
    EXPECT_EQ(next.get("reg", {}, "svc"), "1");
    EXPECT_EQ(next.get("state", {{"phase", "registered"}}, "loaded"), "1");
    EXPECT_EQ(next.get("hdl", {{"phase", "registered"}, {"libid", "0"}}, "infile"), "1");
}

INSTANTIATE_TEST_SUITE_P(Files, RestartDamaged, ::testing::ValuesIn(kDamages),
                         [](const ::testing::TestParamInfo<Damage> &i) { return std::string(i.param.name); });

// An empty file at the name is what a process leaves that created the
// file and was killed, or lost the lock to another one started beside it,
// before extending it: there is no earlier state, and nothing is damaged.
TEST_F(Restart, AnEmptyFileIsSetUpAsANewOne) {
    expect_file_gone_later(state_path());
    ASSERT_TRUE(write_file(state_path(), {}));
    Outcome r = run(Backend::Tracking, {kReport, kNoReg});
    ASSERT_TRUE(r.exited(0)) << r.out;
    EXPECT_EQ(r.out.find("corrupt"), std::string::npos) << r.out;
    EXPECT_EQ(r.get("state", {{"phase", "now"}}, "status"), "0");
    EXPECT_EQ(r.get("state", {{"phase", "now"}}, "mapped"), "1");
    std::vector<char> file = read_file(state_path());
    ASSERT_EQ(file.size(), kFileBytes);
    uint32_t marker;
    memcpy(&marker, file.data(), 4);
    EXPECT_EQ(marker, 0xFACEu);
    EXPECT_EQ(record(file, 0)->libid, 103u);
}

// A file of the records alone (an earlier version's, without the journal)
// is extended when it is taken; when it cannot be (the file size limit of
// the service is below the whole file's size), the step fails, the status
// stays 0 (it said "restored" before the file was extended and mapped) and
// the file keeps its records.
TEST_F(Restart, AFileThatCannotBeExtendedLeavesStatusZero) {
    expect_file_gone_later(state_path());
    Outcome first = run(Backend::Tracking, {kReport});
    ASSERT_TRUE(first.exited(0)) << first.out;
    ASSERT_EQ(truncate(state_path().c_str(), GREBE_STATE_FILE_SIZE), 0);
    std::vector<char> before = read_file(state_path());
    unsigned blocks = GREBE_STATE_FILE_SIZE / 1024 + 1;
    ASSERT_LT(blocks * 1024u, kFileBytes);
    Outcome r = spawn("/bin/bash",
                      {"bash", "-c", "trap '' XFSZ; ulimit -f " + std::to_string(blocks) +
                                         "; exec -a " + argv0(Backend::Tracking) + " \"$0\" " + kReport + " " + kNoReg,
                       service_},
                      service_env(), nullptr);
    ASSERT_TRUE(r.exited(0)) << r.out;
    EXPECT_NE(r.out.find("ftruncate failed"), std::string::npos) << r.out;
    EXPECT_EQ(r.get("state", {{"phase", "now"}}, "status"), "0") << r.out;
    EXPECT_EQ(r.get("state", {{"phase", "now"}}, "mapped"), "0") << r.out;
    EXPECT_TRUE(read_file(state_path()) == before) << "the file was changed";
}

// ---- Kills at random moments ----

class RestartKillLoop : public Restart, public ::testing::WithParamInterface<Backend> {};

// Kills a busy service at random moments, again and again.  Every next
// life must find the earlier state restored (status 1) with every counter
// equal to what the surviving blocks in the heap need, the one operation
// that was cut short counted wholly or not at all.  GREBE_KILL_ROUNDS sets
// the number of kills (the long run: GREBE_KILL_ROUNDS=500).
TEST_P(RestartKillLoop, EveryNextLifeRestoresExactCounters) {
    expect_file_gone_later(state_path());
    std::string intent = dir_ + "/intent";
    std::random_device rd;
    unsigned seed = rd();
    std::mt19937 rng(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::vector<std::string> env = service_env();
    const char *want = getenv("GREBE_KILL_ROUNDS");
    const int rounds = want && atoi(want) > 0 ? atoi(want) : 40;
    int stray = 0, old_size = 0;
    for (int i = 0; i <= rounds; ++i) {
        SCOPED_TRACE("round " + std::to_string(i));
        Running busy;
        Outcome r = spawn(service_, {argv0(GetParam()), kBusy, intent, user_, std::to_string(rng())}, env, &busy.pid);
        ASSERT_GT(busy.pid, 0) << r.out;
        const Fields *check = r.find("check");
        ASSERT_NE(check, nullptr) << r.out;
        ASSERT_EQ(check->at("result"), "ok") << r.out;
        ASSERT_EQ(r.out.find("corrupt"), std::string::npos) << r.out;
        ASSERT_EQ(check->at("status"), i == 0 ? "0" : "1") << r.out;
        stray += check->at("stray") == "1";
        old_size += check->at("old_size") == "1";
        usleep(static_cast<useconds_t>(rng() % 20000));
        int ws = busy.end();
        // Anything but our SIGKILL means the service failed on its own.
        ASSERT_TRUE(WIFSIGNALED(ws) && WTERMSIG(ws) == SIGKILL) << ws;
    }
    printf("%d lives restored; cut short: %d blocks the heap had and the counters not, %d resized blocks "
           "counted at their old size\n",
           rounds, stray, old_size);
}

// A kill inside the heap's own resize, after it took the new block and
// before it copied the old one there, leaves both blocks in the heap: the
// old one, which the restored counters describe, and the new one showing
// whatever header lay there before (here the stale header of a block the
// heap moved away from, of a size neither old nor new).  The next life
// must find the counters exact with that new block left out.
TEST_P(RestartKillLoop, AResizeCutShortInsideTheHeapLeavesOutItsNewBlock) {
    expect_file_gone_later(state_path());
    std::string intent = dir_ + "/intent";
    std::vector<std::string> cut_env = service_env();
    cut_env.push_back("SHM_BUSY_CUT_REALLOC=1");
    for (unsigned seed = 1; seed <= 3; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        // Runs until its resize dies at the cut.
        Outcome cut = spawn(service_, {argv0(GetParam()), kBusy, intent, user_, std::to_string(seed)}, cut_env,
                            nullptr);
        ASSERT_TRUE(cut.signalled(SIGKILL)) << cut.out;
        ASSERT_NE(cut.find("cut"), nullptr) << cut.out;
        Running next;
        Outcome r = spawn(service_, {argv0(GetParam()), kBusy, intent, user_, "7"}, service_env(), &next.pid);
        ASSERT_GT(next.pid, 0) << cut.out << r.out;
        const Fields *check = r.find("check");
        ASSERT_NE(check, nullptr) << r.out;
        EXPECT_EQ(check->at("result"), "ok") << r.out;
        EXPECT_EQ(check->at("status"), "1") << r.out;
        EXPECT_EQ(check->at("stray"), "1") << cut.out << r.out;
        EXPECT_EQ(check->at("old_size"), "0") << r.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, RestartKillLoop, ::testing::Values(Backend::Tracking, Backend::Traceback),
                         [](const ::testing::TestParamInfo<Backend> &i) {
                             return std::string(i.param == Backend::Tracking ? "Tracking" : "Traceback");
                         });

// ---- state files and folders that are refused ----

std::string slurp(const std::string &path) {
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return "(missing)";
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
}

// What stands at the state file's name is not a regular file of this user
// with one name: the step refuses it, the status stays 0 ("restored" was
// said before the file was even opened), nothing is mapped, and what the
// name led to is unchanged.  A FIFO does not block the start.
TEST_F(Restart, RefusedStateFilesLeaveStatusZeroAndTouchNothing) {
    const std::string target = dir_ + "/precious";
    struct Case {
        const char *what;
        bool root_only;
    } cases[] = {{"link to a file", false}, {"hard link", false}, {"fifo", false},
                 {"directory", false}, {"another user's file", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.root_only && geteuid() != 0) continue;
        uuid_ += 1000;
        std::string path = state_path();
        unlink(target.c_str());
        FILE *f = fopen(target.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs("precious\n", f);
        fclose(f);
        chmod(target.c_str(), 0600);
        std::string what = c.what;
        if (what == "link to a file") {
            ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
        } else if (what == "hard link") {
            if (link(target.c_str(), path.c_str()) != 0) continue;  // another file system
        } else if (what == "fifo") {
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        } else if (what == "directory") {
            ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
            expect_dir_gone_later(path);
        } else {
            ASSERT_EQ(link(target.c_str(), path.c_str()) == 0 || true, true);
            unlink(path.c_str());
            f = fopen(path.c_str(), "w");
            ASSERT_NE(f, nullptr);
            fputs("precious\n", f);
            fclose(f);
            ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
        }
        if (what != "directory") expect_file_gone_later(path);
        Outcome r = run(Backend::Tracking, {kReport});
        ASSERT_TRUE(r.exited(0)) << r.out;
        EXPECT_EQ(r.get("state", {{"phase", "now"}}, "status"), "0") << r.out;
        EXPECT_EQ(r.get("state", {{"phase", "now"}}, "mapped"), "0") << r.out;
        EXPECT_EQ(slurp(target), "precious\n");
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        if (S_ISREG(st.st_mode)) EXPECT_EQ(st.st_size, 9) << "the refused file was changed";
    }
}

// The folder of the state file is reached without following a link, and
// every folder on the way is the owner's or root's and written by no one
// else: a realm folder that is a link to a folder elsewhere, one that
// anybody may write, and one of another user are refused, and nothing is
// created in them.  A folder of the owner's gets a file only its owner
// may read or write.
TEST_F(Restart, StateFoldersAreCheckedOnTheWay) {
    const std::string elsewhere = dir_ + "/elsewhere";
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
    struct Case {
        const char *what;
        bool refused, root_only;
    } cases[] = {{"a link to a folder", true, false},
                 {"writable by anybody", true, false},
                 {"another user's", true, true},
                 {"the owner's", false, false}};
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.root_only && geteuid() != 0) continue;
        realm_ = 6000 + static_cast<int>(getpid() % 1000) * 4 + n++;
        std::string realm_dir = state_dir_ + "/realm_" + std::to_string(realm_);
        std::string what = c.what;
        if (what == "a link to a folder") {
            ASSERT_EQ(symlink(elsewhere.c_str(), realm_dir.c_str()), 0);
            expect_file_gone_later(realm_dir);
        } else {
            ASSERT_EQ(mkdir(realm_dir.c_str(), 0755), 0);
            expect_dir_gone_later(realm_dir);
            if (what == "writable by anybody") ASSERT_EQ(chmod(realm_dir.c_str(), 0777), 0);
            if (what == "another user's") ASSERT_EQ(chown(realm_dir.c_str(), 65534, 65534), 0);
        }
        std::string path = state_path();
        expect_file_gone_later(path);
        Outcome r = run(Backend::Tracking, {kReport});
        ASSERT_TRUE(r.exited(0)) << r.out;
        struct stat st;
        if (c.refused) {
            EXPECT_NE(r.out.find("Grebe state folder refused: " + realm_dir), std::string::npos) << r.out;
            EXPECT_EQ(r.get("state", {{"phase", "now"}}, "status"), "0");
            EXPECT_EQ(r.get("state", {{"phase", "now"}}, "mapped"), "0");
            EXPECT_NE(lstat(path.c_str(), &st), 0) << "a file was made in " << realm_dir;
            EXPECT_NE(lstat((elsewhere + "/" + path.substr(path.rfind('/') + 1)).c_str(), &st), 0);
        } else {
            EXPECT_EQ(r.get("state", {{"phase", "now"}}, "mapped"), "1") << r.out;
            ASSERT_EQ(stat(path.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u) << std::oct << st.st_mode;
        }
    }
}

// A setuid program started by another user, who chose the supervisor's
// variables: the library takes none of them (secure_getenv), so the state
// file of root's service with that identifier is neither opened nor
// changed.  Needs root (to make the setuid copy) and setpriv.
TEST_F(Restart, ASetuidProgramTakesNoIdentifierFromItsCaller) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a setuid-root program";
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv";
    std::string path = state_path();
    expect_file_gone_later(path);
    Outcome first = run(Backend::Tracking, {kReport});
    ASSERT_TRUE(first.exited(0)) << first.out;
    ASSERT_EQ(first.get("state", {{"phase", "now"}}, "mapped"), "1") << first.out;
    std::string before = slurp(path);
    struct stat st0;
    ASSERT_EQ(stat(path.c_str(), &st0), 0);

    std::string suid = dir_ + "/suidsvc";
    ASSERT_TRUE(copy_file(SHM_SERVICE, suid));
    ASSERT_EQ(chmod(suid.c_str(), 04755), 0);
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    ASSERT_EQ(chmod(heap_dir_.c_str(), 0777), 0);
    std::string u = std::to_string(uuid_), rl = std::to_string(realm_);
    std::vector<std::string> env = service_env(u.c_str(), rl.c_str());
    env.push_back("GREBE_STATE_DIR=" + dir_);
    Outcome r = spawn("/usr/bin/setpriv",
                      {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", suid, kReport}, env, nullptr);
    ASSERT_TRUE(r.exited(0)) << r.out;
    EXPECT_EQ(r.get("state", {{"phase", "now"}}, "mapped"), "0") << r.out;
    EXPECT_EQ(slurp(path), before) << "root's state file was changed";
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, st0.st_mtim.tv_sec);
    EXPECT_EQ(st.st_mtim.tv_nsec, st0.st_mtim.tv_nsec);
}

// The state file is open close-on-exec: a child started with posix_spawn
// keeps neither the file nor its owner lock, so the next start of the
// service is the owner and restores, while the child still runs.
TEST_F(Restart, APosixSpawnChildKeepsNoOwnerLock) {
    std::string path = state_path();
    expect_file_gone_later(path);
    Outcome first = run(Backend::Tracking, {kSpawnChild});
    ASSERT_TRUE(first.exited(0)) << first.out;
    const Fields *spawned = first.find("spawned");
    ASSERT_NE(spawned, nullptr) << first.out;
    ASSERT_EQ(spawned->at("rc"), "0");
    Running child;
    child.pid = atoi(spawned->at("child").c_str());
    ASSERT_GT(child.pid, 0);
    ASSERT_EQ(kill(child.pid, 0), 0) << "the child ended early";
    Outcome again = run(Backend::Tracking, {kReport});
    ASSERT_TRUE(again.exited(0)) << again.out;
    EXPECT_EQ(again.out.find("in use by"), std::string::npos) << again.out;
    EXPECT_EQ(again.get("state", {{"phase", "now"}}, "status"), "1") << again.out;
    EXPECT_EQ(again.get("state", {{"phase", "now"}}, "mapped"), "1") << again.out;
}

}  // namespace
