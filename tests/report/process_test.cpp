// Whole-process tests: host programs linked against libgrebe.so, started on
// the tracking backend (their names contain "pyx") or with PCMON_ENABLE for
// the traceback backend.  The full host echoes what its output functions
// receive, tagged with the context, in the order received (see host.c).
#include <regex.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../common/harness.h"

namespace {

// Runs a host program as a child process, one scenario at a time, and checks its wait status and
// the tagged text it printed. A test cuts the output into sections with between, collects what one
// context received with pieces, and compares exactly or, where addresses and counts vary, through
// matches. Scenario names, marks and tags must agree with what the host prints, and marks must be
// named in the order they are printed. The tests on OnBothBackends repeat the same scenario with
// tracking and with traceback.
struct HostRun {
    int status;
    std::string out;
};

// The path goes in front as the program's own name. PCMON_ENABLE is listed as a change in both
// cases, so a value inherited from the environment of the test run cannot choose the backend. The
// status returned is the raw wait status: 0 means a normal exit with code 0, and other values need
// the W macros.
HostRun run(const char *path, std::vector<std::string> args, bool traceback) {
    args.insert(args.begin(), path);
    harness::EnvChanges env = {{"PCMON_ENABLE", std::nullopt}};
    if (traceback) env = {{"PCMON_ENABLE", ""}};
    harness::Result r = harness::run(args, env);
    // What the host writes on standard error is not checked, only shown.
    if (!r.err.empty()) fprintf(stderr, "%s", r.err.c_str());
    return {r.status, r.out};
}

// The output between two marks of the host.
std::string between(const std::string &out, const std::string &from, const std::string &to) {
    size_t a = out.find("{mark:" + from + "}");
    size_t b = out.find("{mark:" + to + "}");
    // Missing or reversed marks give a readable text instead of an empty one, so a check for an
    // empty section cannot pass because the host stopped early.
    if (a == std::string::npos || b == std::string::npos || b < a) return "<missing marks " + from + "/" + to + ">";
    // Steps over "{mark:" and "}", 7 characters around the name; for "cmd1" the section starts 11
    // characters after the brace.
    a += from.size() + 7;
    return out.substr(a, b - a);
}

// Searches with a POSIX extended expression. Without REG_NEWLINE, ^ and $ stand for the ends of
// the whole text and not of a line, which lets patterns demand that nothing follows. A pattern
// that does not compile counts as no match.
bool matches(const std::string &text, const char *pattern) {
    regex_t re;
    if (regcomp(&re, pattern, REG_EXTENDED | REG_NOSUB) != 0) return false;
    bool ok = regexec(&re, text.c_str(), 0, nullptr, 0) == 0;
    regfree(&re);
    return ok;
}

// The texts of the pieces tagged `tag` ("cmd:11", "cli:21:%s"), and whether
// every piece in `section` carries that tag.
std::string pieces(const std::string &section, const std::string &tag, bool *only_tag) {
    // Walks pieces of the form {head}text{/}. For the tag "cmd:11", the section
    // "{cmd:11}ab{/}{cmd:12}c{/}" gives "ab" and clears only_tag. An empty section gives an empty
    // text with only_tag still true, so that flag needs a check of the text beside it.
    std::string out;
    *only_tag = true;
    size_t at = 0;
    while ((at = section.find('{', at)) != std::string::npos) {
        size_t close = section.find('}', at);
        std::string head = section.substr(at + 1, close - at - 1);
        if (head == "/") {
            at = close + 1;
            continue;
        }
        size_t end = section.find("{/}", close);
        // A head with no end mark after it, such as a final {ret:0}, ends the walk without
        // touching only_tag.
        if (end == std::string::npos) break;
        if (head == tag) out += section.substr(close + 1, end - close - 1);
        else *only_tag = false;
        at = end + 3;
    }
    return out;
}

// Anchored at the start only, so it accepts a report of any length behind the opening line. The
// numbers depend on what the host and its libraries allocated.
constexpr const char *kOpening = "^pcmon: [0-9]+ call sites, [0-9]+ live blocks, [0-9]+ live bytes\n";

TEST(Process, TracebackBackendForwardsReports) {
    HostRun r = run(REPORT_HOST, {"traceback-reports"}, true);
    ASSERT_EQ(r.status, 0) << r.out;
    bool only;
    std::string cmd1 = pieces(between(r.out, "cmd1", "cmd0"), "cmd:11", &only);
    EXPECT_TRUE(only);
    EXPECT_TRUE(matches(cmd1, kOpening)) << cmd1;
    EXPECT_NE(cmd1.find("\n  calls malloc "), std::string::npos) << "detail 1 asks for mode 1";

    std::string cmd0 = pieces(between(r.out, "cmd0", "cmd-int"), "cmd:12", &only);
    EXPECT_TRUE(only);
    EXPECT_TRUE(matches(cmd0, kOpening));
    EXPECT_EQ(cmd0.find("calls malloc"), std::string::npos) << "detail 0 asks for mode 2";
    EXPECT_NE(cmd0.find("\n  site 0x"), std::string::npos);

    // The listing itself ignores the backend; the one-library form does not.
    EXPECT_EQ(between(r.out, "cmd-int", "cmd-uuid"), "{cmd:13}Grand total bytes: 0 (0k)\n{/}{ret:7}");
    // On this backend the one-library form delivers nothing, not even a title.
    EXPECT_EQ(between(r.out, "cmd-uuid", "fd1"), "");

    std::string fd1 = between(r.out, "fd1", "fd-after");
    // The report to a descriptor goes through a stream made from it. The address in the notice
    // varies, so it is matched by pattern, and the report must follow straight after the notice.
    EXPECT_TRUE(matches(fd1, "^Converted file stream fd 0x[0-9a-f]+ from socket fd : 1\npcmon: ")) << fd1;
    EXPECT_NE(fd1.find("\n  calls malloc "), std::string::npos);
    EXPECT_NE(r.out.find("{mark:fd-after}still-open"), std::string::npos) << "descriptor 1 stays open";

    // The notice appears on the host's standard output, and only the report itself reaches the
    // socket, which the host echoes behind "{sock:".
    std::string sock = between(r.out, "sock0", "cli-private");
    EXPECT_TRUE(matches(sock, "^Converted file stream fd 0x[0-9a-f]+ from socket fd : [0-9]+\n\\{sock:pcmon: "))
        << sock;
    EXPECT_EQ(sock.find("calls malloc"), std::string::npos);

    // CLI tags include the format string. "%s" shows that the finished text was passed as an
    // argument, so a percent sign in it is not taken as a conversion.
    std::string cli = pieces(between(r.out, "cli-private", "cli-shared"), "cli:21:%s", &only);
    EXPECT_TRUE(only);
    EXPECT_TRUE(matches(cli, kOpening));
    EXPECT_NE(cli.find("\n  calls malloc "), std::string::npos);

    // The shared-memory heap is tracked on both backends.
    EXPECT_EQ(between(r.out, "cli-shared", "end"),
              "Nothing to print for Grebe as it doesnt use shared memory\n"
              "{more:22}{cli:22:Grand total bytes: %u (%uk)\n}Grand total bytes: 0 (0k)\n{/}");
}

TEST(Process, TracebackRequestCodes) {
    HostRun r = run(REPORT_HOST, {"traceback-requests"}, true);
    ASSERT_EQ(r.status, 0) << r.out;
    const char *conv = "^Converted file stream fd 0x[0-9a-f]+ from socket fd : 1\n";
    // The line of a call site that allocated one 77-byte block and released it. Modes limited to
    // live sites leave it out, which makes it the mark of mode 0.
    std::string freed = "live 0 blocks 0 bytes, total 1 allocs 77 bytes\n";
    struct Case {
        const char *from, *to;
        bool calls, freed_site, sites;
    } cases[] = {
        {"code1", "code2", false, true, true},     // mode 0: every site that allocated
        {"code2", "code4", false, false, true},    // mode 4: the sites with most live bytes
        {"code5", "code0", true, false, false},    // mode 1 with detail 1
        {"detail0", "count19", false, false, true},  // mode 2: live sites only
    };
    // Each flag is checked in both directions: a line that belongs to another mode fails the case
    // just as a missing one does.
    for (const Case &c : cases) {
        std::string s = between(r.out, c.from, c.to);
        SCOPED_TRACE(c.from);
        EXPECT_TRUE(matches(s, conv)) << s;
        EXPECT_EQ(s.find("  calls malloc ") != std::string::npos, c.calls);
        EXPECT_EQ(s.find(freed) != std::string::npos, c.freed_site);
        EXPECT_EQ(s.find("  site 0x") != std::string::npos, c.sites);
    }
    // Mode 4 lists the requested count (10 by default), most bytes first.
    std::string top = between(r.out, "code2", "code4");
    size_t lines = 0, at = 0;
    // Starts at the largest value so that the first site passes; after that, no site may have more
    // live bytes than the one before.
    unsigned long long last = ~0ull;
    while ((at = top.find("  site 0x", at)) != std::string::npos) {
        // Reads the byte figure behind "blocks ", 7 characters: "live 3 blocks 120 bytes" gives
        // 120.
        unsigned long long bytes = strtoull(top.c_str() + top.find("blocks ", at) + 7, nullptr, 10);
        EXPECT_LE(bytes, last);
        last = bytes;
        ++lines;
        // Moves past the start of this match, or the search would find the same site for ever.
        ++at;
    }
    EXPECT_LE(lines, 10u);
    EXPECT_TRUE(matches(between(r.out, "code4", "code5"),
                        "from socket fd : 1\npcmon: [^\n]*\n  traceback init 1, requested count 10\n$"));
    // Codes 0 and 6 ask nothing; the stream is still made and closed.
    EXPECT_TRUE(matches(between(r.out, "code0", "code6"), "^Converted file stream fd 0x[0-9a-f]+ from socket fd : 1\n$"));
    // The $ right after the notice is what proves that no report was written.
    EXPECT_TRUE(matches(between(r.out, "code6", "detail0"), "^Converted file stream fd 0x[0-9a-f]+ from socket fd : 1\n$"));
    // Code 3 passes counts below 20 only.
    EXPECT_NE(between(r.out, "count19", "count20").find("requested count 19\n"), std::string::npos);
    // A count of 20 is refused, and the 19 set just before stays in force, so the two requests
    // must run in this order.
    EXPECT_NE(between(r.out, "count20", "null").find("requested count 19\n"), std::string::npos);
    EXPECT_EQ(between(r.out, "null", "end"), "{ret:0}");
}

// The parameter says whether the traceback backend is enabled. No state is needed here, since a
// run starts its own process.
class OnBothBackends : public testing::TestWithParam<bool> {};

TEST_P(OnBothBackends, TracebackCommands) {
    bool traceback = GetParam();
    HostRun r = run(REPORT_HOST, {"traceback-commands"}, traceback);
    ASSERT_EQ(r.status, 0) << r.out;
    bool only;
    // A count of 0 returns 0 and prints nothing on the command sink; the CLI form further down
    // also names the value it was given.
    EXPECT_EQ(between(r.out, "cmd-count0", "cmd-count1"), "{ret:0}");
    std::string count = pieces(between(r.out, "cmd-count1", "cmd-stats0"), "cmd:31", &only);
    // The same command works on both backends, and only the init figure tells them apart: 1 with
    // traceback, 0 with tracking.
    EXPECT_TRUE(matches(count, traceback ? "\n  traceback init 1, requested count 10\n$"
                                         : "\n  traceback init 0, requested count 10\n$"))
        << count;
    EXPECT_EQ(between(r.out, "cmd-stats0", "cmd-stats1"), "") << "flag 0: nothing anywhere";
    std::string stats = pieces(between(r.out, "cmd-stats1", "cmd-detail1"), "cmd:32", &only);
    EXPECT_TRUE(only);
    EXPECT_TRUE(matches(stats, kOpening)) << stats;
    std::string detail = pieces(between(r.out, "cmd-detail1", "cli-count0"), "cmd:33", &only);
    EXPECT_TRUE(only);
    EXPECT_TRUE(matches(detail, kOpening));
    // The released 77-byte site is looked for on the traceback backend only.
    if (traceback)
        EXPECT_NE(detail.find("live 0 blocks 0 bytes, total 1 allocs 77 bytes"), std::string::npos) << "mode 0";

    EXPECT_EQ(between(r.out, "cli-count0", "cli-count1"), "\n the value of traceback is 0{ret:0}");
    std::string cli_count = pieces(between(r.out, "cli-count1", "cli-stats3"), "cli:41:%s", &only);
    EXPECT_TRUE(only);
    EXPECT_NE(cli_count.find("requested count 10\n"), std::string::npos);
    // The value 3 is echoed on standard output and no report follows; flag 2 below behaves the
    // same way.
    EXPECT_EQ(between(r.out, "cli-stats3", "cli-stats1"), "\n the value of traceback is 3");
    EXPECT_TRUE(matches(pieces(between(r.out, "cli-stats1", "cli-detail2"), "cli:42:%s", &only), kOpening));
    EXPECT_TRUE(only);
    EXPECT_EQ(between(r.out, "cli-detail2", "cli-detail1"), "\n the value of flag is 2");
    EXPECT_TRUE(matches(pieces(between(r.out, "cli-detail1", "en50"), "cli:43:%s", &only), kOpening));
    EXPECT_TRUE(only);
    // The count commands pass the count on unchanged, with no bound.
    EXPECT_NE(pieces(between(r.out, "en50", "en7"), "cmd:51", &only).find("requested count 50\n"), std::string::npos);
    std::string en7 = between(r.out, "en7", "end");
    // The count reaches the report through the CLI context, and the slot is looked at after the
    // call, when it must no longer hold that context.
    EXPECT_NE(pieces(en7, "cli:52:%s", &only).find("requested count 7\n"), std::string::npos);
    EXPECT_NE(en7.find("{slot:(nil)}"), std::string::npos) << "the thread's context slot is empty again";
}

TEST_P(OnBothBackends, ThreadsReachTheirOwnContexts) {
    HostRun r = run(REPORT_HOST, {"threads"}, GetParam());
    ASSERT_EQ(r.status, 0) << r.out;
    // The host prints a word for the number of pieces, which varies, so the whole output can be
    // compared exactly. Zero mismatches means that no thread's text arrived at another thread's
    // context.
    EXPECT_EQ(r.out, "{threads:pieces=some mismatches=0}");
}

TEST_P(OnBothBackends, HostWithoutOutputFunctions) {
    HostRun r = run(REPORT_BARE_HOST, {}, GetParam());
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "{bare:0 0 0 0 0 0 fns=0}") << "nothing printed, nothing found";
}

// A report to a non-blocking socket that is full now and then arrives
// whole and once, on either backend.
TEST_P(OnBothBackends, NonBlockingSocketGetsTheWholeReport) {
    HostRun r = run(REPORT_HOST, {"nonblocking-socket"}, GetParam());
    // WEXITSTATUS has a meaning only after a normal exit, hence the check with WIFEXITED first.
    ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << "status " << r.status << "\n" << r.out;
    // Only the beginning of the result is searched for, up to the host's verdict that the received
    // report is the same.
    EXPECT_NE(r.out.find("{nonblock:same "), std::string::npos) << r.out;
}

// A report to a socket whose peer has gone raises no signal on either
// backend, and the program's own SIGPIPE disposition stays as it was.
TEST_P(OnBothBackends, ClosedPeerRaisesNoSignal) {
    // With the default disposition SIGPIPE would kill the host, so a normal exit is already half
    // the proof. With its own handler the host would survive, and there the count of 0 signals is
    // what matters.
    for (const char *scenario : {"closed-peer", "closed-peer-own-handler"}) {
        SCOPED_TRACE(scenario);
        HostRun r = run(REPORT_HOST, {scenario}, GetParam());
        ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0)
            << "status " << r.status << (WIFSIGNALED(r.status) ? " (signal " + std::to_string(WTERMSIG(r.status)) + ")" : "")
            << "\n" << r.out;
        bool own = strcmp(scenario, "closed-peer") != 0;
        EXPECT_NE(r.out.find(own ? "{pipe:own signals=0}" : "{pipe:default signals=0}"), std::string::npos) << r.out;
    }
}

// false comes first and is named Tracking, true is named Traceback; the names become the suffix of
// each test.
INSTANTIATE_TEST_SUITE_P(Backends, OnBothBackends, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &i) { return i.param ? "Traceback" : "Tracking"; });

TEST(Process, TracebackRegistryCalls) {
    HostRun r = run(REPORT_HOST, {"traceback-registry"}, true);
    ASSERT_EQ(r.status, 0) << r.out;
    // With traceback, naming a type reports success, both validations answer 1 and registration
    // gives a null handle, so callers on this backend cannot rely on getting one.
    EXPECT_EQ(r.out, "{add:0}{validate:1,1}{init:(nil)}{mark:end}");
}

TEST(Process, TrackingCommandListingWithDiagnostics) {
    HostRun r = run(REPORT_HOST, {"tracking-listing"}, false);
    ASSERT_EQ(r.status, 0) << r.out;
    bool only;
    std::string cmd1 = pieces(between(r.out, "cmd1", "cmd-uuid"), "cmd:61", &only);
    EXPECT_TRUE(only);
    size_t a = cmd1.find("\n Mem stats for UUID : Grebe Library(103) Max types: 5\n");
    size_t b = cmd1.find("\n Mem stats for UUID : Non grebe users(0) Max types: ");
    size_t c = cmd1.find("\n Mem stats for UUID : Host Library(77) Max types: 3\n");
    // A title that is not found has the largest position. A missing first or second one therefore
    // breaks a comparison, but a missing third would pass both and needs its own check.
    EXPECT_TRUE(a < b && b < c && c != std::string::npos) << "slot order";
    EXPECT_TRUE(matches(cmd1, "\nGrand total bytes: [0-9]+ \\([0-9]+k\\)\n$"));
    EXPECT_EQ(cmd1.find("Final libname tree"), std::string::npos);

    std::string uuid = pieces(between(r.out, "cmd-uuid", "debug"), "cmd:62", &only);
    EXPECT_TRUE(only);
    EXPECT_EQ(uuid.rfind("\n Mem stats for UUID : Host Library(77) Max types: 3\n", 0), 0u);
    // The full row is compared, spacing included: one live block of 100 bytes in type 1.
    EXPECT_NE(uuid.find("\n   1 HostT1                                       1      1        100        100\n"),
              std::string::npos);

    std::string dbg = pieces(between(r.out, "debug", "end"), "cmd:63", &only);
    EXPECT_TRUE(only);
    // The diagnostics must follow the closing line in this order and end the text. The + after
    // each group of tree rows demands at least one entry in both trees.
    EXPECT_TRUE(matches(dbg,
                        "\nCurr alloc: [0-9]+ Curr alloc bytes: [0-9]+ \\([0-9]+k\\)\n"
                        "Final libname tree: [0-9]+\n(T:[0-9]+ [^\n]* \\(0x[0-9a-f]+ - 0x[0-9a-f]+\\) \n)+"
                        "Addr tree: [0-9]+\n(T:[0-9]+ [^\n]* \\(0x[0-9a-f]+ - 0x[0-9a-f]+\\) \n)+"
                        "mmap_scan_count [0-9]+\n"
                        "Type failure count [0-9]+, latest failed ip [^\n]+\n"
                        "Types in use \n[0-9][0-9,-]*$"))
        << dbg;
    // That line must stay out of the report even with the diagnostics switched on.
    EXPECT_EQ(dbg.find("Last allocated type"), std::string::npos);
}

TEST(Process, NamingATypeOfAnUnregisteredLibraryAborts) {
    HostRun r = run(REPORT_HOST, {"name-unregistered"}, false);
    ASSERT_TRUE(WIFSIGNALED(r.status));
    EXPECT_EQ(WTERMSIG(r.status), SIGABRT);
    // 0x9c4 is identifier 2500. The text has to be complete even though the process dies by a
    // signal, so the message must have left it before the abort.
    EXPECT_EQ(r.out, "{before}UUID 0x9c4 is trying to add mem_type_name beforememory init. Lib id -1\n");
}

}  // namespace
