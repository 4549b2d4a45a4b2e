// `grebe stats PID --format csv|json|openmetrics` of a known program: every
// field of the rows, names with quotes, commas, line breaks, UTF-8 and
// bytes that are not UTF-8, and the whole name of a mapping whose path is
// longer than a type entry holds.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "../../tools/shared/protocol.h"
#include "support.h"

using namespace live;

namespace {

// The paths come from the build as string literals. The tool is run as its own process throughout,
// so the tests see only its output, its messages and its exit status.
const char kTool[] = GREBE_TOOL_PATH;
const char kTarget[] = NAMES_TARGET_PATH;
const char kLib[] = NAMES_LIB_PATH;
const char kJsonRows[] = JSON_ROWS_SCRIPT;

// The names of names_target.c, and how each format shows them.
const std::string kHandle = "Q\"u,o\nt\xff caf\xc3\xa9";
// The blank after \xff ends the hex escape: without it the c, a and f of the next word would be
// read as further hex digits.
const std::string kOdd = "com,ma \"quote\"\nline\xfe\xff caf\xc3\xa9";
// Constants in one file are initialised from top to bottom, so this must stay above the expected
// names that are built from it.
const std::string kBad = "\xef\xbf\xbd"; // U+FFFD in UTF-8
const std::string kHandleUtf8 = "Q\"u,o\nt" + kBad + " caf\xc3\xa9";
// Each bad byte is replaced by itself: \xfe\xff becomes two U+FFFD, not one for the run.
const std::string kOddUtf8 = "com,ma \"quote\"\nline" + kBad + kBad + " caf\xc3\xa9";
// CSV has no escapes: the line breaks are U+FFFD too, every record one line.
const std::string kHandleCsv = "Q\"u,o" + kBad + "t" + kBad + " caf\xc3\xa9";
// Three U+FFFD in all here: one for the line break before "line", and two for the bad bytes after
// it.
const std::string kOddCsv = "com,ma \"quote\"" + kBad + "line" + kBad + kBad + " caf\xc3\xa9";

// One row of any of the three formats, names as decoded.
struct Row {
    std::string registry, libid, handle, type_index, type;
    // The zeros let a row be made from its five names alone. The OpenMetrics test needs that,
    // since a sample there carries just one of the four numbers.
    unsigned long live_blocks = 0, peak_blocks = 0, live_bytes = 0, peak_bytes = 0;
};

// EXPECT_EQ on vectors of rows uses this, so a field added to Row must be added here too, or a
// difference in it goes unnoticed.
bool operator==(const Row &a, const Row &b) {
    return a.registry == b.registry && a.libid == b.libid && a.handle == b.handle &&
           a.type_index == b.type_index && a.type == b.type && a.live_blocks == b.live_blocks &&
           a.peak_blocks == b.peak_blocks && a.live_bytes == b.live_bytes &&
           a.peak_bytes == b.peak_bytes;
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in Row's namespace. The
// names are printed in hex because they hold line breaks and bytes that are not UTF-8, which would
// garble a failure message.
void PrintTo(const Row &r, std::ostream *os) {
    *os << r.registry << "|" << r.libid << "|" << hex(r.handle) << "|" << r.type_index << "|"
        << hex(r.type) << "|" << r.live_blocks << "," << r.peak_blocks << "," << r.live_bytes
        << "," << r.peak_bytes;
}

// The program runs under grebe run with a private socket directory, its
// library copied into a directory whose path holds a comma and quotes and
// makes the mapping's name longer than a type entry's 52 bytes.
class KnownProgram : public ::testing::Test {
  protected:
    // The order matters: the socket directory and the library's copy must exist before the program
    // is spawned with their paths, and the wait for "ready" keeps a test from asking for stats
    // before the program has said it is set up.
    void SetUp() override {
        sockdir_ = dir_.sub("sock");
        ASSERT_EQ(mkdir(sockdir_.c_str(), 0700), 0);
        // This name has 34 bytes. With "/libnames.so" (12) and "[r-xp]" (6) that makes 52 even
        // before the temporary directory's own path is counted, so the mapping's name is longer
        // than an entry wherever that directory lies.
        libdir_ = dir_.sub("lib,\"quoted\",long_enough_for_a_cut");
        ASSERT_EQ(mkdir(libdir_.c_str(), 0755), 0);
        lib_ = libdir_ + "/libnames.so";
        write_file(lib_, read_file(kLib));
        child_ = spawn({kTool, "run", "--report", "none", "--socket-dir", sockdir_, "--", kTarget, lib_});
        ASSERT_EQ(read_line(child_.out), "ready\n");
    }
    // GoogleTest calls this even when an assertion in SetUp failed, hence the test on the pid. The
    // exit status is checked here, so each test also shows that being asked for stats did not make
    // the program fail.
    void TearDown() override {
        if (child_.pid > 0) {
            Result r = finish(child_);
            EXPECT_TRUE(r.exited(0)) << r.err;
        }
    }
    Result stats(const std::string &format) {
        return run({kTool, "stats", "--socket-dir", sockdir_, std::to_string(child_.pid),
                    "--format", format});
    }
    // The rows the program must show, in the helper's order.
    std::vector<Row> expected(bool utf8) const {
        // In the second row live and peak differ (1 of 2 blocks, 50 of 100 bytes), so a format
        // that swaps the two is caught. The vectors are compared whole, so the order of the rows
        // counts as well.
        return {{"private", "901", utf8 ? kHandleUtf8 : kHandle, "0", "plain", 3, 3, 300, 300},
                {"private", "901", utf8 ? kHandleUtf8 : kHandle, "1", utf8 ? kOddUtf8 : kOdd, 1, 2, 50, 100}};
    }
    std::vector<Row> expected_csv() const {
        return {{"private", "901", kHandleCsv, "0", "plain", 3, 3, 300, 300},
                {"private", "901", kHandleCsv, "1", kOddCsv, 1, 2, 50, 100}};
    }
    // Rows are compared with this whole path for equality, so a name cut to what an entry holds
    // would not match.
    std::string lib_row_name() const { return "[r-xp]" + lib_; }

    TempDir dir_;
    std::string sockdir_, libdir_, lib_;
    Child child_;
};

// A CSV reader for RFC 4180 fields.
std::vector<std::vector<std::string>> parse_csv(const std::string &text) {
    // Starting with one empty row keeps rows.back() valid from the first character on.
    std::vector<std::vector<std::string>> rows(1);
    std::string field;
    // in_quotes is true between the quotes; quoted stays true until the field ends, so that a
    // quote after a closed empty field is not taken for a new opening one. Example: "a""b",c gives
    // the fields a"b and c.
    bool quoted = false, in_quotes = false;
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        if (in_quotes) {
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') field += '"', i++;
            else if (c == '"') in_quotes = false;
            else field += c;
        } else if (c == '"' && field.empty() && !quoted) {
            in_quotes = quoted = true;
        } else if (c == ',') {
            rows.back().push_back(field), field.clear(), quoted = false;
        } else if (c == '\n') {
            // A field is stored only at a comma or a line break, so the last record needs its line
            // break too. Without it the record would come out one field short and fail the check
            // for nine.
            rows.back().push_back(field), field.clear(), quoted = false;
            rows.emplace_back();
        } else {
            field += c;
        }
    }
    // The line break of the last record has already opened another row, which is still empty and
    // is not a record.
    if (rows.back().empty()) rows.pop_back();
    return rows;
}

// The samples of one metric family: labels (unescaped) and value.
struct Sample {
    std::map<std::string, std::string> labels;
    std::string value;
};

// Takes the lines that begin with the family's name and a brace, which leaves out the # HELP and #
// TYPE lines and any family whose name merely starts the same. Commas inside a value do no harm,
// as a value is read up to its closing quote.
std::vector<Sample> parse_family(const std::string &text, const std::string &family) {
    std::vector<Sample> out;
    for (const std::string &line : lines_of(text)) {
        if (line.compare(0, family.size() + 1, family + "{") != 0) continue;
        Sample s;
        size_t i = family.size() + 1;
        while (i < line.size() && line[i] != '}') {
            size_t eq = line.find('=', i);
            std::string name = line.substr(i, eq - i), value;
            i = eq + 2; // past ="
            while (line[i] != '"') {
                if (line[i] == '\\') {
                    char e = line[++i];
                    // Only \n stands for another character; a backslash before a quote or a
                    // backslash gives that character itself. So Q\"u,o\nt is read as Q"u,o, a line
                    // break and t.
                    value += e == 'n' ? '\n' : e;
                } else {
                    value += line[i];
                }
                i++;
            }
            s.labels[name] = value;
            i++;
            if (line[i] == ',') i++;
        }
        // i is at the closing brace, and 2 more skips the brace and the blank: "} 7000" leaves
        // "7000".
        s.value = line.substr(i + 2);
        out.push_back(s);
    }
    return out;
}

TEST_F(KnownProgram, CsvHasEveryFieldWithNamesQuoted) {
    Result r = stats("csv");
    ASSERT_TRUE(r.exited(0)) << r.err;
    auto rows = parse_csv(r.out);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0], (std::vector<std::string>{"registry", "libid", "handle", "type_index", "type",
                                                 "live_blocks", "peak_blocks", "live_bytes",
                                                 "peak_bytes"}));
    std::vector<Row> mine;
    bool lib_seen = false;
    for (size_t i = 1; i < rows.size(); i++) {
        // Fatal on purpose: the fields are indexed up to f[8] just below.
        ASSERT_EQ(rows[i].size(), 9u) << i;
        const auto &f = rows[i];
        Row row{f[0], f[1], f[2], f[3], f[4], std::stoul(f[5]), std::stoul(f[6]), std::stoul(f[7]),
                std::stoul(f[8])};
        // Only library 901 is compared row by row. The other rows belong to the rest of the
        // process, and of those only the copied library's is looked for.
        if (row.libid == "901") mine.push_back(row);
        if (row.libid == "0" && row.type == lib_row_name()) {
            lib_seen = true;
            EXPECT_EQ(row.handle, "Non grebe users");
            EXPECT_EQ(row.live_blocks, 7u);
            EXPECT_EQ(row.live_bytes, 7000u);
        }
    }
    EXPECT_EQ(mine, expected_csv()); // bad bytes and line breaks as U+FFFD
    EXPECT_TRUE(lib_seen) << "no row named " << lib_row_name() << " in\n" << r.out;
    // The names are quoted where they must be, and only there.
    EXPECT_NE(r.out.find("\"Q\"\"u,o" + kBad + "t" + kBad + " caf\xc3\xa9\""), std::string::npos);
    // Every record is one line of valid UTF-8: the header and a line per row.
    EXPECT_EQ(lines_of(r.out).size(), rows.size());
    EXPECT_EQ(r.out.find('\xff'), std::string::npos);
    // A name without special characters stands bare between its commas, which shows that quoting
    // is not applied to every field.
    EXPECT_NE(r.out.find(",plain,"), std::string::npos);
}

TEST_F(KnownProgram, JsonParsesAndCarriesUtf8AndReplacesBadBytes) {
    Result r = stats("json");
    ASSERT_TRUE(r.exited(0)) << r.err;
    TempDir tmp;
    write_file(tmp.sub("stats.json"), r.out);
    Result tool = run({"/bin/sh", "-c", "python3 -m json.tool < \"$0\" > /dev/null", tmp.sub("stats.json")});
    EXPECT_TRUE(tool.exited(0)) << tool.err;
    // The script turns the JSON into one line per item, with names in hex, so that blanks and line
    // breaks in them cannot upset sscanf. Both paths are passed as shell parameters, not pasted
    // into the command, so the shell does not parse them.
    Result py = run({"/bin/sh", "-c", "python3 \"$0\" < \"$1\"", kJsonRows, tmp.sub("stats.json")});
    ASSERT_TRUE(py.exited(0)) << py.err << r.out;
    // Valid UTF-8 passes through unescaped.
    EXPECT_NE(r.out.find("caf\xc3\xa9"), std::string::npos);
    std::vector<Row> mine;
    bool lib_seen = false, head_seen = false;
    for (const std::string &line : lines_of(py.out)) {
        // Each width given to sscanf is one less than its buffer, to leave room for the closing
        // zero: 511 hex digits in handle[512] hold a name of up to 255 bytes.
        char kind[4], reg[16], handle[512], type[8192];
        unsigned long pid, libid, idx, lb, pb, lby, pby;
        if (sscanf(line.c_str(), "P %lu %511s %15s %lu %lu", &pid, handle, reg, &lb, &pb) == 5) {
            head_seen = true;
            EXPECT_EQ(pid, (unsigned long)child_.pid);
            EXPECT_EQ(std::string(handle), hex("names_target"));
            EXPECT_STREQ(reg, "tracking");
            // On this line lb and pb hold bytes of the whole process, not blocks as in the rows
            // below. The total is at least the known 300 + 50 + 7000 = 7350; other allocations may
            // add to it, so no exact value is expected.
            EXPECT_GE(lb, 300u + 50u + 7000u);
            EXPECT_GE(pb, lb);
            continue;
        }
        ASSERT_EQ(sscanf(line.c_str(), "%3s %15s %lu %511s %lu %8191s %lu %lu %lu %lu", kind, reg, &libid,
                         handle, &idx, type, &lb, &pb, &lby, &pby), 10)
            << line;
        auto unhex = [](const std::string &h) {
            std::string s;
            // Two hex digits make one byte: "c3a9" becomes the bytes C3 and A9.
            for (size_t i = 0; i + 1 < h.size(); i += 2) s += (char)std::stoi(h.substr(i, 2), nullptr, 16);
            return s;
        };
        Row row{reg, std::to_string(libid), unhex(handle), std::to_string(idx), unhex(type), lb, pb, lby, pby};
        if (libid == 901) mine.push_back(row);
        if (libid == 0 && row.type == lib_row_name()) {
            lib_seen = true;
            EXPECT_EQ(row.live_bytes, 7000u);
        }
    }
    EXPECT_TRUE(head_seen);
    EXPECT_EQ(mine, expected(true));
    EXPECT_TRUE(lib_seen) << py.out;
}

TEST_F(KnownProgram, OpenMetricsFamiliesLabelsAndEof) {
    Result r = stats("openmetrics");
    ASSERT_TRUE(r.exited(0)) << r.err;
    auto lines = lines_of(r.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "# EOF");
    for (const char *family : {"grebe_live_bytes", "grebe_live_blocks", "grebe_peak_bytes",
                               "grebe_peak_blocks", "grebe_process_live_bytes", "grebe_process_hwm_bytes"}) {
        EXPECT_NE(r.out.find(std::string("# TYPE ") + family + " gauge\n"), std::string::npos) << family;
        EXPECT_NE(r.out.find(std::string("# HELP ") + family + " "), std::string::npos) << family;
    }
    // Each value of the CSV rows, by family.
    const char *families[] = {"grebe_live_blocks", "grebe_peak_blocks", "grebe_live_bytes", "grebe_peak_bytes"};
    // f picks both the family and the field of Row it fills, so the order of families[] and of the
    // conditional chains below must stay the same.
    for (int f = 0; f < 4; f++) {
        std::vector<Row> mine;
        for (const Sample &s : parse_family(r.out, families[f])) {
            EXPECT_EQ(s.labels.at("pid"), std::to_string(child_.pid));
            EXPECT_EQ(s.labels.at("program"), "names_target");
            if (s.labels.at("libid") != "901") continue;
            Row row{s.labels.at("registry"), s.labels.at("libid"), s.labels.at("handle"),
                    s.labels.at("type_index"), s.labels.at("type")};
            unsigned long v = std::stoul(s.value);
            (f == 0 ? row.live_blocks : f == 1 ? row.peak_blocks : f == 2 ? row.live_bytes : row.peak_bytes) = v;
            mine.push_back(row);
        }
        auto want = expected(true);
        for (Row &w : want) {
            unsigned long keep = f == 0 ? w.live_blocks : f == 1 ? w.peak_blocks : f == 2 ? w.live_bytes : w.peak_bytes;
            // All but the family's own number are cleared, since the parsed rows hold zero there.
            // For grebe_live_bytes the two rows keep 300 and 50 and have 0 in the other three.
            w.live_blocks = w.peak_blocks = w.live_bytes = w.peak_bytes = 0;
            (f == 0 ? w.live_blocks : f == 1 ? w.peak_blocks : f == 2 ? w.live_bytes : w.peak_bytes) = keep;
        }
        EXPECT_EQ(mine, want) << families[f];
    }
    bool lib_seen = false;
    for (const Sample &s : parse_family(r.out, "grebe_live_bytes"))
        if (s.labels.at("type") == lib_row_name()) lib_seen = s.value == "7000";
    EXPECT_TRUE(lib_seen);
    // A label value with a quote and a line break, escaped.
    EXPECT_NE(r.out.find("handle=\"Q\\\"u,o\\nt\xef\xbf\xbd caf\xc3\xa9\""), std::string::npos);

    TempDir tmp;
    write_file(tmp.sub("metrics.txt"), r.out);
    Result check = run({"/bin/sh", "-c", "promtool check metrics < \"$0\"", tmp.sub("metrics.txt")});
    EXPECT_TRUE(check.exited(0)) << check.out << check.err;
}

// An output that cannot be written (a full disk, a closed standard
// output) is one line on standard error and status 1 in every format,
// whatever its length: never a crash half-way.
TEST_F(KnownProgram, AnOutputThatCannotBeWrittenIsToldAndFails) {
    // Every write to /dev/full fails with "no space left", which stands in for a full disk without
    // filling one.
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    struct {
        const char *redirect, *why;
    } outputs[] = {{">/dev/full", "No space left on device"}, {">&-", "Bad file descriptor"}};
    for (const auto &o : outputs) {
        for (const char *format : {"csv", "json", "openmetrics", "text", "--raw"}) {
            // The tool becomes $0 and its arguments "$@"; only the redirection is part of the
            // script's text. exec puts the tool in the shell's place, so the status and signal
            // seen are the tool's own.
            std::vector<std::string> args = {"/bin/sh", "-c", std::string("exec \"$0\" \"$@\" ") + o.redirect,
                                             kTool, "stats", "--socket-dir", sockdir_, std::to_string(child_.pid)};
            if (format[0] == '-')
                args.push_back(format);
            else
                args.insert(args.end(), {"--format", format});
            Result r = run(args);
            std::string what = std::string(format) + " " + o.redirect;
            EXPECT_EQ(r.signal(), 0) << what << ": " << r.err;
            EXPECT_TRUE(r.exited(1)) << what << ": " << r.status << " " << r.err;
            EXPECT_EQ(r.err, std::string("grebe stats: cannot write the output: ") + o.why + "\n") << what;
        }
    }
}

TEST_F(KnownProgram, OneLibraryAndWrongUsage) {
    Result r = run({kTool, "stats", "--socket-dir", sockdir_, std::to_string(child_.pid), "--format",
                    "csv", "--uuid", "901"});
    ASSERT_TRUE(r.exited(0)) << r.err;
    EXPECT_EQ(parse_csv(r.out).size(), 3u); // header and the two rows
    struct {
        std::vector<std::string> args;
    } cases[] = {
        {{"--format", "xml"}},
        {{"--format", "csv", "--summary"}},
        {{"--format", "json", "--raw"}},
        {{"--format", "openmetrics", "--debug"}},
    };
    for (auto &c : cases) {
        std::vector<std::string> args = {kTool, "stats", "--socket-dir", sockdir_, std::to_string(child_.pid)};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Result u = run(args);
        EXPECT_TRUE(u.exited(2)) << c.args[1];
        EXPECT_EQ(u.err.rfind("grebe stats: ", 0), 0u) << u.err;
        // If there is no line break, find gives npos and adding 1 wraps to 0, so the whole text is
        // compared and the check fails. Passing means exactly two lines: the reason, then this
        // hint.
        EXPECT_EQ(u.err.substr(u.err.find('\n') + 1), "Try 'grebe stats --help' for more information.\n") << u.err;
    }
    Result help = run({kTool, "stats", "--help"});
    EXPECT_TRUE(help.exited(0));
    for (const char *opt : {"--format text", "--format csv", "--format json", "--format openmetrics", "--uuid",
                            "--summary", "--debug", "--raw", "--timeout", "--socket-dir", "--help", "Exit status"})
        EXPECT_NE(help.out.find(opt), std::string::npos) << opt;
    Result none = run({kTool, "stats", "--format", "csv"});
    EXPECT_TRUE(none.exited(2));
    // Well formed but above the highest PID Linux gives out, so this is a failure at run time
    // (status 1), not wrong usage (status 2).
    Result gone = run({kTool, "stats", "--socket-dir", sockdir_, "999999999", "--format", "json"});
    EXPECT_TRUE(gone.exited(1));
    EXPECT_NE(gone.err.find("PID 999999999"), std::string::npos);
}

}  // namespace

namespace {

// A stand-in for a program's helper that answers the info request and then
// the snapshot request with the bytes it is given.
class FakeHelper {
  public:
    // The socket is listening before the constructor returns, so the tool can connect at once,
    // even if the thread has not reached accept yet. The thread is started last because it uses
    // fd_ and snapshot_.
    FakeHelper(const std::string &path, std::string snapshot) : snapshot_(std::move(snapshot)) {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        if (bind(fd_, (struct sockaddr *)&a, sizeof a) != 0 || listen(fd_, 4) != 0) abort();
        thread_ = std::thread([this] { serve(); });
    }
    // The join ends once serve has handled two connections, so a run against this helper has to
    // make both: info, then snapshot. The descriptor is closed afterwards, as the thread accepts
    // on it until then.
    ~FakeHelper() {
        thread_.join();
        close(fd_);
    }

  private:
    void serve() {
        for (int i = 0; i < 2; i++) {
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            grebe_run_req q;
            // MSG_WAITALL gathers a request that arrives in pieces. One that ends early gets no
            // answer, just a closed connection.
            if (recv(c, &q, sizeof q, MSG_WAITALL) == (ssize_t)sizeof q) {
                grebe_run_ans a = {GREBE_RUN_ANS_MAGIC, GREBE_RUN_OK};
                std::string out(reinterpret_cast<const char *>(&a), sizeof a);
                out += q.op == GREBE_RUN_OP_INFO ? std::string("1\ttracking\tfake\n") : snapshot_;
                // The tool may hang up before it has taken everything, as with the 40 MiB answer;
                // without MSG_NOSIGNAL the resulting SIGPIPE would end the whole test program.
                send(c, out.data(), out.size(), MSG_NOSIGNAL);
            }
            close(c);
        }
    }
    std::string snapshot_;
    int fd_;
    std::thread thread_;
};

// The length is given explicitly because the structures contain zero bytes, at which a plain C
// string would stop.
std::string bytes_of(const void *p, size_t n) { return std::string(static_cast<const char *>(p), n); }

TEST(DamagedSnapshot, IsRefusedWithOneLine) {
    grebe_run_snap_head head = {GREBE_RUN_SNAP_MAGIC, 1, 10, 20, 1, 0};
    // The last two numbers are the lengths of the names that follow the row: 3 and 4 split
    // "abcdefg" into the handle "abc" and the type "defg".
    grebe_run_snap_row row = {0, 5, 0, 1, 1, 10, 10, 3, 4};
    grebe_run_snap_head wrong = head, many = head;
    wrong.magic = 0x12345678;
    many.nrows = 0xFFFFFFFFu;
    grebe_run_snap_row long_name = row, bad_registry = row, past_end = row;
    // The case below sends all 31 + 4 bytes this promises, so the length itself is the only thing
    // wrong. past_end is the reverse: it promises 4000 bytes for the type and 4 are there.
    long_name.handle_len = 31;
    bad_registry.registry = 7;
    past_end.type_len = 4000;
    struct {
        const char *what;
        std::string answer;
    } cases[] = {
        {"wrong magic", bytes_of(&wrong, sizeof wrong)},
        {"too many rows", bytes_of(&many, sizeof many)},
        {"short head", bytes_of(&head, 10)},
        {"no row", bytes_of(&head, sizeof head)},
        {"half a row", bytes_of(&head, sizeof head) + bytes_of(&row, 20)},
        {"handle name too long", bytes_of(&head, sizeof head) + bytes_of(&long_name, sizeof row) + std::string(31 + 4, 'x')},
        {"unknown registry", bytes_of(&head, sizeof head) + bytes_of(&bad_registry, sizeof row) + "abcdefg"},
        {"names past the end", bytes_of(&head, sizeof head) + bytes_of(&past_end, sizeof row) + "abcdefg"},
        {"bytes after the last row", bytes_of(&head, sizeof head) + bytes_of(&row, sizeof row) + "abcdefgh"},
        // More than any helper can send (every row with the longest names):
        // refused before it is all held in memory.
        {"too large", bytes_of(&head, sizeof head) + bytes_of(&row, sizeof row) + "abcdefg" +
                          std::string(40u << 20, '\0')},
    };
    for (const auto &c : cases) {
        TempDir dir;
        std::string sockdir = dir.sub("sock");
        ASSERT_EQ(mkdir(sockdir.c_str(), 0700), 0);
        Result r;
        {
            // The socket is named after the PID given to the tool. The inner block makes the
            // helper's destructor join its thread before the result is checked and the directory
            // goes away.
            FakeHelper fake(sockdir + "/4242.sock", c.answer);
            r = run({kTool, "stats", "--socket-dir", sockdir, "4242", "--format", "json"});
        }
        EXPECT_TRUE(r.exited(1)) << c.what << ": " << r.out;
        // Nothing at all on standard output: a damaged snapshot must not leave the beginning of a
        // JSON document behind.
        EXPECT_EQ(r.out, "") << c.what;
        EXPECT_EQ(lines_of(r.err).size(), 1u) << c.what << ": " << r.err;
        if (!strcmp(c.what, "too large")) EXPECT_NE(r.err.find("too large"), std::string::npos) << r.err;
    }
    // And a good one, to show the stand-in is right.
    TempDir dir;
    std::string sockdir = dir.sub("sock");
    ASSERT_EQ(mkdir(sockdir.c_str(), 0700), 0);
    Result r;
    {
        FakeHelper fake(sockdir + "/4242.sock", bytes_of(&head, sizeof head) + bytes_of(&row, sizeof row) + "abcdefg");
        r = run({kTool, "stats", "--socket-dir", sockdir, "4242", "--format", "csv"});
    }
    EXPECT_TRUE(r.exited(0)) << r.err;
    EXPECT_NE(r.out.find("private,5,abc,0,defg,1,1,10,10\n"), std::string::npos) << r.out;
}

}  // namespace
