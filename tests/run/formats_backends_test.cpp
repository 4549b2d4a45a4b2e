// The live statistics of a program on either backend, in every format of
// `grebe stats`: the traceback backend fills the machine-readable formats
// from the traceback library's report as the text does, the text answer is
// the listing alone, and the objects are named by their files, also when
// the program gives itself a title in argv[0].
#include "run_util.h"

#include <map>

using namespace runtest;

namespace {

// The first CSV row whose "type" column is `type` (simple fields only).
std::map<std::string, std::string> csv_row(const std::string &csv, const std::string &type) {
    std::vector<std::string> lines;
    size_t at = 0;
    // The loop ends once `at` reaches the size, so a newline at the very end adds no empty last
    // line; a last line without a newline is still taken.
    while (at < csv.size()) {
        size_t end = csv.find('\n', at);
        if (end == std::string::npos) end = csv.size();
        lines.push_back(csv.substr(at, end - at));
        at = end + 1;
    }
    // Cuts at every comma and knows no quoting. Empty fields are kept: "a,,b" gives three fields
    // and "a," gives two, so positions stay in step with the header.
    auto split = [](const std::string &l) {
        std::vector<std::string> f;
        size_t a = 0;
        for (;;) {
            size_t c = l.find(',', a);
            f.push_back(l.substr(a, c == std::string::npos ? std::string::npos : c - a));
            if (c == std::string::npos) return f;
            a = c + 1;
        }
    };
    std::map<std::string, std::string> row;
    if (lines.empty()) return row;
    std::vector<std::string> head = split(lines[0]);
    for (size_t i = 1; i < lines.size(); i++) {
        std::vector<std::string> f = split(lines[i]);
        // A line with another number of fields than the header, such as one with a comma inside a
        // quoted value, cannot be matched to the columns by position and is passed over.
        if (f.size() != head.size()) continue;
        for (size_t k = 0; k < f.size(); k++) row[head[k]] = f[k];
        if (row["type"] == type) return row;
        // Emptied after each miss, so that a search without a match returns an empty map, which
        // the caller tests with empty().
        row.clear();
    }
    return row;
}

// Each test gets a program of its own, started under the backend named by the parameter and asked
// through a socket directory of its own. SetUp starts it, stats() queries it by PID while it
// waits, and TearDown ends it.
class LiveFormats : public ::testing::TestWithParam<const char *> {
  protected:
    void SetUp() override {
        sockdir_ = tmp_.sub("s");
        child_ = spawn({kTool, "run", "--backend", GetParam(), "--report", "none", "--socket-dir", sockdir_,
                        "--", kTarget, "wait-retitled", "2000"});
        // The tests may query only after this line has come; before it the program may not have
        // made its blocks yet.
        ASSERT_EQ(read_line(child_.out), "ready\n");
    }
    void TearDown() override {
        // GoogleTest calls TearDown also after a fatal failure in SetUp, when there may be no
        // child to finish.
        if (child_.pid > 0) {
            Result r = finish(child_);
            EXPECT_TRUE(r.exited(0)) << r.err;
        }
    }
    Result stats(const std::vector<std::string> &more) {
        std::vector<std::string> args = {kTool, "stats", "--socket-dir", sockdir_, std::to_string(child_.pid)};
        args.insert(args.end(), more.begin(), more.end());
        return run(args);
    }
    // Compared as std::string, because == on two const char pointers would compare addresses.
    bool traceback() const { return std::string(GetParam()) == "traceback"; }
    // The program's own row: on the tracking backend the mapping of
    // "Non grebe users", on the traceback backend the object.
    std::string program_row() const { return traceback() ? std::string(kTarget) : "[r-xp]" + std::string(kTarget); }

    // TearDown finishes the child before the members are destroyed, so the socket directory
    // outlives the program that uses it.
    TempDir tmp_;
    std::string sockdir_;
    Child child_;
};

TEST_P(LiveFormats, TextIsTheListingAlone) {
    Result r = stats({});
    ASSERT_TRUE(r.exited(0)) << r.err;
    EXPECT_EQ(r.out.find("grebe run: "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("retitled"), std::string::npos) << "the object is the program's file: " << r.out;
    if (traceback()) {
        ObjectRow row = find_object(r.out, kTarget);
        ASSERT_TRUE(row.found) << r.out;
        // The 2000 passed to the target in SetUp; a lower bound, since the program may hold other
        // blocks too.
        EXPECT_GE(row.live, 2000u);
    } else {
        size_t last = r.out.rfind("Grand total bytes: ");
        ASSERT_NE(last, std::string::npos) << r.out;
        // The first newline after the last total must be the final character: in an answer of 50
        // bytes, at index 49. Further text, or no newline at all, fails.
        EXPECT_EQ(r.out.find('\n', last), r.out.size() - 1) << "the grand total closes the answer";
    }
}

TEST_P(LiveFormats, CsvJsonAndMetricsCarryTheProgramsBlocks) {
    Result csv = stats({"--format", "csv"});
    ASSERT_TRUE(csv.exited(0)) << csv.err;
    std::map<std::string, std::string> row = csv_row(csv.out, program_row());
    ASSERT_FALSE(row.empty()) << csv.out;
    EXPECT_EQ(row["registry"], "private");
    EXPECT_EQ(row["libid"], "0");
    EXPECT_EQ(row["handle"], "Non grebe users");
    EXPECT_GE(std::stoul(row["live_blocks"]), 2000u);
    // 2000 blocks of at least 100 bytes each on average.
    EXPECT_GE(std::stoul(row["live_bytes"]), 200000u);
    if (traceback()) {
        // The traceback library keeps no type numbers and no peaks.
        EXPECT_EQ(row["type_index"], "");
        EXPECT_EQ(row["peak_blocks"], "");
        EXPECT_EQ(row["peak_bytes"], "");
    } else {
        EXPECT_GE(std::stoul(row["peak_blocks"]), std::stoul(row["live_blocks"]));
    }
    EXPECT_EQ(csv.out.find("retitled"), std::string::npos) << csv.out;

    Result json = stats({"--format", "json"});
    ASSERT_TRUE(json.exited(0)) << json.err;
    EXPECT_EQ(json.out.find("\"total_bytes\":0,"), std::string::npos) << json.out;
    EXPECT_NE(json.out.find("\"type\":\"" + program_row() + "\""), std::string::npos) << json.out;
    EXPECT_NE(json.out.find(std::string("\"backend\":\"") + GetParam() + "\""), std::string::npos);
    if (traceback()) {
        EXPECT_NE(json.out.find("\"hwm_bytes\":null"), std::string::npos) << json.out;
        EXPECT_NE(json.out.find("\"type_index\":null"), std::string::npos) << json.out;
        EXPECT_NE(json.out.find("\"peak_blocks\":null,"), std::string::npos) << json.out;
    }
    // The searches above see only fragments; a real parser checks that the whole answer is
    // well-formed, as Python exits with a non-zero status when loads() raises.
    Result check = run({"/usr/bin/python3", "-c", "import json,sys; json.loads(sys.stdin.read())"}, json.out);
    EXPECT_TRUE(check.exited(0)) << check.status << check.err;

    Result om = stats({"--format", "openmetrics"});
    ASSERT_TRUE(om.exited(0)) << om.err;
    size_t at = om.out.find("grebe_live_blocks{");
    bool seen = false;
    for (; at != std::string::npos; at = om.out.find("grebe_live_blocks{", at + 1)) {
        size_t end = om.out.find('\n', at);
        std::string line = om.out.substr(at, end - at);
        if (line.find("type=\"" + program_row() + "\"") == std::string::npos) continue;
        // The value follows the last space of the line. Searching from the front could stop inside
        // a label, since a handle such as "Non grebe users" has spaces itself.
        seen = std::stoul(line.substr(line.rfind(' ') + 1)) >= 2000;
    }
    EXPECT_TRUE(seen) << om.out;
    EXPECT_NE(om.out.find("grebe_process_live_bytes{"), std::string::npos);
}

// These strings go unchanged to --backend and are expected back in the JSON "backend" field, so
// they must be names the tool accepts.
INSTANTIATE_TEST_SUITE_P(Backends, LiveFormats, ::testing::Values("tracking", "traceback"));

}  // namespace
