// `grebe run --timeline` and `grebe plot`: the timeline of a Lua run that
// grows and then frees, a program killed in the middle of its timeline,
// the usage of both commands, and the chart page in headless Chromium.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../common/preload_links.h"
#include "support.h"

using namespace live;

namespace {

const char kTool[] = GREBE_TOOL_PATH;
const char kTarget[] = NAMES_TARGET_PATH;
const char kLib[] = NAMES_LIB_PATH;
const char kPngCheck[] = PNG_CHECK_SCRIPT;
const char kLua[] = "/usr/bin/lua5.4";
const std::string kLuaRow = "[r-xp]/usr/bin/lua5.4";

// Waits, without any clock, until the timeline ($TIMELINE) has `k` more
// sample lines than when it was called; gives up after many rounds.
const char kLuaWaitForSamples[] =
    "local file = os.getenv('TIMELINE') "
    "local function samples() local h = io.open(file) if not h then return 0 end "
    "  local n = 0 for l in h:lines() do if l:sub(1, 5) == '{\"t\":' then n = n + 1 end end "
    "  h:close() return n end "
    "local function wait_more(k) local start = samples() "
    "  for i = 1, 1000000 do if samples() >= start + k then return end end "
    "  error('the timeline did not grow') end ";

// Waits for a sample of the state before it grows (the timeline's thread
// may start late on a busy machine), grows to 200000 small tables, waits
// for two samples, lets them go, waits for two more, then ends normally
// (closing the Lua state).
const std::string kLuaGrowThenFree = std::string(kLuaWaitForSamples) +
    "wait_more(1) big = {} for i = 1, 200000 do big[i] = {i} end wait_more(2) "
    "big = nil collectgarbage() collectgarbage() wait_more(2)";

// The values of one series over the samples of a timeline, and what else
// the test looks at.
struct Timeline {
    std::vector<std::string> lines;
    std::vector<long long> values; // live bytes of the series, per sample
    bool header = false, final_last = false;
};

long long number_after(const std::string &line, const std::string &key) {
    size_t at = line.find("\"" + key + "\":");
    return at == std::string::npos ? -1 : std::stoll(line.substr(at + key.size() + 3));
}

Timeline read_timeline(const std::string &path, const std::string &type) {
    Timeline tl;
    tl.lines = lines_of(read_file(path));
    long long id = -1;
    for (const std::string &l : tl.lines) {
        if (l.compare(0, 17, "{\"grebe_timeline\"") == 0) tl.header = true;
        if (l.compare(0, 10, "{\"series\":") == 0 && l.find("\"type\":\"" + type + "\"") != std::string::npos)
            id = number_after(l, "series");
        if (l.compare(0, 5, "{\"t\":") != 0) continue;
        long long v = 0;
        std::string key = "[" + std::to_string(id) + ",";
        size_t at = id < 0 ? std::string::npos : l.find(key, l.find("\"v\":["));
        // "[N,blocks,bytes]" right after "[" or ","
        while (at != std::string::npos && l[at - 1] != '[' && l[at - 1] != ',') at = l.find(key, at + 1);
        if (at != std::string::npos) {
            size_t comma = l.find(',', at + key.size());
            v = std::stoll(l.substr(comma + 1));
        }
        tl.values.push_back(v);
    }
    tl.final_last = !tl.lines.empty() && tl.lines.back().find("\"final\":true") != std::string::npos;
    return tl;
}

// Every line of the file parses as JSON (Python's parser), and the file
// ends with a line end.
void expect_json_lines(const std::string &path) {
    Result r = run({"python3", "-c",
                    "import json,sys\n"
                    "d=open(sys.argv[1],'rb').read()\n"
                    "assert d.endswith(b'\\n'), 'no line end at the end'\n"
                    "[json.loads(l) for l in d.decode('utf-8').splitlines()]\n",
                    path});
    EXPECT_TRUE(r.exited(0)) << r.err;
}

// The libraries a timeline's series belong to: the handle's name, or for
// "Non grebe users" the mapping the type stands for.
std::set<std::string> libraries_in(const std::string &path) {
    std::set<std::string> libs;
    std::istringstream in(read_file(path));
    auto field = [](const std::string &l, const std::string &key) {
        size_t at = l.find("\"" + key + "\":\"");
        if (at == std::string::npos) return std::string();
        at += key.size() + 4;
        return l.substr(at, l.find('"', at) - at);
    };
    for (std::string l; std::getline(in, l);) {
        if (l.rfind("{\"series\":", 0) != 0) continue;
        std::string handle = field(l, "handle");
        libs.insert(handle == "Non grebe users" ? field(l, "type") : handle);
    }
    return libs;
}

// The same for the lines that follow a cut one (which the first line
// ends).
void expect_json_lines_after_the_first(const std::string &path) {
    Result r = run({"python3", "-c",
                    "import json,sys\n"
                    "d=open(sys.argv[1],'rb').read()\n"
                    "assert d.endswith(b'\\n'), 'no line end at the end'\n"
                    "[json.loads(l) for l in d.decode('utf-8').splitlines()[2:]]\n",
                    path});
    EXPECT_TRUE(r.exited(0)) << r.err;
}

class LuaTimeline : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir("grebe-timeline-test");
        path_ = dir_->sub("lua timeline.jsonl"); // a blank in the name, too
        result_ = new Result(run({kTool, "run", "--report", "none", "--no-live", "--timeline", path_,
                                  "--interval", "5", "--", kLua, "-e", kLuaGrowThenFree},
                                 {{"TIMELINE", path_}}));
    }
    static void TearDownTestSuite() {
        delete result_;
        delete dir_;
    }
    static TempDir *dir_;
    static std::string path_;
    static Result *result_;
};
TempDir *LuaTimeline::dir_;
std::string LuaTimeline::path_;
Result *LuaTimeline::result_;

TEST_F(LuaTimeline, RisesAndFalls) {
    ASSERT_TRUE(result_->exited(0)) << result_->err;
    expect_json_lines(path_);
    Timeline tl = read_timeline(path_, kLuaRow);
    ASSERT_TRUE(tl.header);
    ASSERT_GE(tl.values.size(), 5u);
    EXPECT_TRUE(tl.final_last);
    long long peak = 0;
    size_t at = 0;
    for (size_t i = 0; i < tl.values.size(); i++)
        if (tl.values[i] > peak) peak = tl.values[i], at = i;
    // 200000 tables of one element each: several megabytes.
    EXPECT_GT(peak, 4LL << 20);
    EXPECT_LT(tl.values.front(), peak / 10) << "the first sample is taken before the growth";
    EXPECT_LT(tl.values.back(), peak / 10) << "the state is closed at the end";
    // Samples after the peak and before the end show the freed state.
    bool fell = false;
    for (size_t i = at + 1; i + 1 < tl.values.size(); i++) fell |= tl.values[i] < peak / 10;
    EXPECT_TRUE(fell);
    // Time goes forward.
    long long last_t = -1;
    for (const std::string &l : tl.lines)
        if (l.compare(0, 5, "{\"t\":") == 0) {
            long long t = number_after(l, "t");
            EXPECT_GE(t, last_t);
            last_t = t;
        }
}

TEST_F(LuaTimeline, PlotPageRendersInChromium) {
    ASSERT_TRUE(result_->exited(0)) << result_->err;
    std::string page = dir_->sub("report page.html");
    Result plot = run({kTool, "plot", path_, "-o", page});
    ASSERT_TRUE(plot.exited(0)) << plot.err;
    std::string html = read_file(page);
    // Self-contained: nothing is fetched.
    for (const char *ref : {"src=", "href=", "http://", "https://", "@import", "url("})
        EXPECT_EQ(html.find(ref), std::string::npos) << ref;

    TempDir profile("grebe-chromium");
    std::vector<std::string> base = {"chromium", "--headless", "--no-sandbox", "--disable-gpu",
                                     "--user-data-dir=" + profile.path(), "--enable-logging=stderr",
                                     "--v=0", "--window-size=1100,900"};
    std::vector<std::string> dom = base;
    dom.push_back("--dump-dom");
    dom.push_back("file://" + page);
    Result r = run(dom);
    ASSERT_TRUE(r.exited(0)) << r.err;
    EXPECT_EQ(r.err.find(":CONSOLE"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("<body data-ready=\"1\">"), std::string::npos) << "the page's script did not run to its end";
    // One band per library in each chart, one legend entry each, one table row each.
    size_t bytes_start = r.out.find("id=\"chart-bytes\""), blocks_start = r.out.find("id=\"chart-blocks\"");
    ASSERT_NE(bytes_start, std::string::npos);
    ASSERT_NE(blocks_start, std::string::npos);
    auto count = [&](const std::string &what, size_t from, size_t to) {
        size_t n = 0;
        for (size_t at = r.out.find(what, from); at != std::string::npos && at < to; at = r.out.find(what, at + 1)) n++;
        return n;
    };
    size_t bands = count("<path class=\"series\"", bytes_start, blocks_start);
    EXPECT_EQ(bands, libraries_in(path_).size()) << "one band per library of the timeline";
    EXPECT_EQ(count("<path class=\"series\"", blocks_start, std::string::npos), bands);
    EXPECT_EQ(count("<li data-band=", 0, std::string::npos), bands);
    EXPECT_NE(r.out.find("data-library=\"/usr/bin/lua5.4\""), std::string::npos);
    size_t table = r.out.find("<table id=\"peaks\"");
    ASSERT_NE(table, std::string::npos);
    EXPECT_EQ(count("<tr><td>", table, std::string::npos), bands);

    // The pointer over the middle of the chart shows the values there, and
    // the switch shows the blocks (a copy of the page with a script that
    // acts as the user).
    std::string acted = dir_->sub("acted.html");
    std::string copy = html;
    copy.insert(copy.rfind("</body>"),
                "<script>var r=document.querySelector('#chart-bytes rect.hover'),b=r.getBoundingClientRect();"
                "r.dispatchEvent(new MouseEvent('mousemove',{clientX:b.left+b.width/2,clientY:b.top+b.height/2,"
                "bubbles:true}));document.body.setAttribute('data-tip',document.getElementById('tip').textContent);"
                "document.getElementById('mode-blocks').click();</script>");
    write_file(acted, copy);
    std::vector<std::string> act = base;
    act.push_back("--dump-dom");
    act.push_back("file://" + acted);
    Result a = run(act);
    ASSERT_TRUE(a.exited(0)) << a.err;
    EXPECT_EQ(a.err.find(":CONSOLE"), std::string::npos) << a.err;
    EXPECT_NE(a.out.find("data-tip=\""), std::string::npos);
    EXPECT_NE(a.out.find(", total "), std::string::npos) << "no values under the pointer";
    EXPECT_NE(a.out.find("/usr/bin/lua5.4: "), std::string::npos);
    auto tag = [&](const std::string &id) {
        size_t at = a.out.find("<svg id=\"" + id + "\"");
        return at == std::string::npos ? std::string() : a.out.substr(at, a.out.find('>', at) - at);
    };
    EXPECT_NE(tag("chart-bytes").find("display: none"), std::string::npos) << "the switch did not hide the bytes";
    EXPECT_EQ(tag("chart-blocks").find("display: none"), std::string::npos) << "the switch did not show the blocks";
    EXPECT_FALSE(tag("chart-blocks").empty());

    std::string png = dir_->sub("shot.png");
    std::vector<std::string> shot = base;
    shot.push_back("--screenshot=" + png);
    shot.push_back("file://" + page);
    Result s = run(shot);
    ASSERT_TRUE(s.exited(0)) << s.err;
    Result colours = run({"python3", kPngCheck, png});
    ASSERT_TRUE(colours.exited(0)) << colours.err;
    unsigned w = 0, h = 0, n = 0;
    ASSERT_EQ(sscanf(colours.out.c_str(), "%u %u %u", &w, &h, &n), 3);
    EXPECT_EQ(w, 1100u);
    EXPECT_GT(n, 8u) << "a blank screenshot";
}

TEST(Timeline, KilledProgramLeavesOnlyCompleteLines) {
    TempDir dir;
    std::string path = dir.sub("t.jsonl");
    Child c = spawn({kTool, "run", "--report", "none", "--no-live", "--timeline", path, "--interval", "1",
                     "--", kTarget, kLib});
    ASSERT_EQ(read_line(c.out), "ready\n");
    // Bounded wait for a few samples (the program waits for its input).
    for (int i = 0; i < 100000 && read_timeline(path, "plain").values.size() < 5; i++) usleep(1000);
    kill(c.pid, SIGKILL);
    Result r = finish(c);
    EXPECT_TRUE(WIFSIGNALED(r.status));
    Timeline tl = read_timeline(path, "plain");
    ASSERT_GE(tl.values.size(), 5u);
    EXPECT_FALSE(tl.final_last);
    EXPECT_EQ(tl.values.back(), 300);
    expect_json_lines(path);
    // The page is still made from what is there.
    Result plot = run({kTool, "plot", path, "-o", dir.sub("p.html")});
    EXPECT_TRUE(plot.exited(0)) << plot.err;
}

TEST(Timeline, SigtermWithoutReportOrDumpEndsWithAFinalSample) {
    // Only a timeline: SIGTERM still takes the last sample, and the program
    // ends by SIGTERM as it would without the helper.  Its input ends right
    // after the signal, so the program's exit runs while the signal's
    // report does: whichever of the two takes the last sample, it is in
    // the file before the process ends.
    for (int round = 0; round < 10; round++) {
        TempDir dir;
        std::string path = dir.sub("t.jsonl");
        Child c = spawn({kTool, "run", "--report", "none", "--no-live", "--timeline", path, "--", kTarget, kLib});
        ASSERT_EQ(read_line(c.out), "ready\n");
        kill(c.pid, SIGTERM);
        Result r = finish(c);
        ASSERT_TRUE(WIFSIGNALED(r.status)) << r.status << r.err;
        EXPECT_EQ(WTERMSIG(r.status), SIGTERM);
        EXPECT_EQ(r.err, "");
        Timeline tl = read_timeline(path, "plain");
        EXPECT_TRUE(tl.final_last) << "round " << round;
        expect_json_lines(path);
    }
}

TEST(Timeline, AProgramThatClosesItsDescriptorsKeepsItsFilesAndItsTimeline) {
    TempDir dir;
    std::string path = dir.sub("t.jsonl"), own = dir.sub("own.txt");
    Child c = spawn({kTool, "run", "--report", "none", "--no-live", "--timeline", path, "--interval", "1",
                     "--", kTarget, kLib, "closefds", own});
    ASSERT_EQ(read_line(c.out), "ready\n");
    size_t before = read_timeline(path, "plain").values.size();
    for (int i = 0; i < 100000 && read_timeline(path, "plain").values.size() < before + 5; i++) usleep(1000);
    Result r = finish(c);
    ASSERT_TRUE(r.exited(0)) << r.err;
    EXPECT_EQ(read_file(own), "end\nend\nend\nend\nend\nend\n");
    Timeline tl = read_timeline(path, "plain");
    EXPECT_GE(tl.values.size(), before + 5);
    EXPECT_TRUE(tl.final_last);
    expect_json_lines(path);
}

TEST(Timeline, ForkedChildrenAndExecLeaveTheFileAlone) {
    TempDir dir;
    std::string path = dir.sub("t.jsonl");
    // Lua forks and runs other programs (system() and popen()); only its own
    // samples and one final line are written.
    Result r = run({kTool, "run", "--report", "none", "--no-live", "--timeline", path, "--", kLua, "-e",
                    "for i = 1, 3 do os.execute('true') io.popen('echo x'):read('a') end"});
    ASSERT_TRUE(r.exited(0)) << r.err;
    expect_json_lines(path);
    std::string text = read_file(path);
    size_t finals = 0, headers = 0;
    for (const std::string &l : lines_of(text)) {
        finals += l.find("\"final\":true") != std::string::npos;
        headers += l.compare(0, 17, "{\"grebe_timeline\"") == 0;
    }
    EXPECT_EQ(finals, 1u);
    EXPECT_EQ(headers, 1u);
}

TEST(Timeline, UsageOfRunAndPlot) {
    TempDir dir;
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *says;
    } cases[] = {
        {{"run", "--interval", "10", "--", kTarget, "exit", "0"}, 2, "--interval needs --timeline"},
        {{"run", "--timeline", dir.sub("t"), "--interval", "0", "--", kTarget, "exit", "0"}, 2, "--interval"},
        {{"run", "--timeline", dir.sub("t"), "--interval", "10x", "--", kTarget, "exit", "0"}, 2, "--interval"},
        {{"run", "--timeline", dir.sub("no/such/dir"), "--", kTarget, "exit", "0"}, 125, "cannot write the timeline"},
        {{"run", "--timeline", dir.path(), "--", kTarget, "exit", "0"}, 125, "cannot write the timeline"},
        {{"plot"}, 2, "no timeline file given"},
        {{"plot", dir.sub("x")}, 2, "no output file given"},
        {{"plot", dir.sub("missing"), "-o", dir.sub("p.html")}, 1, "missing"},
        {{"plot", dir.sub("x"), "--top", "0", "-o", dir.sub("p.html")}, 2, "--top"},
        {{"plot", "--bogus", dir.sub("x"), "-o", dir.sub("p.html")}, 2, "unknown option"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {kTool};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Result r = run(args);
        EXPECT_TRUE(r.exited(c.status)) << c.args[0] << " " << c.args[1] << ": " << r.status << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    // A valid interval without --timeline is not blamed on its value, and a
    // bad value with --timeline is not blamed on a missing --timeline.
    Result alone = run({kTool, "run", "--interval", "10", "--", kTarget, "exit", "0"});
    EXPECT_EQ(alone.err.find("not '10'"), std::string::npos) << alone.err;
    Result bad = run({kTool, "run", "--timeline", dir.sub("t"), "--interval", "0", "--", kTarget, "exit", "0"});
    EXPECT_EQ(bad.err.find("needs --timeline"), std::string::npos) << bad.err;
    EXPECT_NE(bad.err.find("not '0'"), std::string::npos) << bad.err;
    // Not a timeline, no samples, and a cut last line.
    write_file(dir.sub("junk"), "hello\n");
    Result junk = run({kTool, "plot", dir.sub("junk"), "-o", dir.sub("p.html")});
    EXPECT_TRUE(junk.exited(1));
    EXPECT_NE(junk.err.find("not a timeline"), std::string::npos);
    write_file(dir.sub("empty"), "{\"grebe_timeline\":1,\"pid\":1,\"program\":\"x\",\"interval_ms\":100}\n");
    Result empty = run({kTool, "plot", dir.sub("empty"), "-o", dir.sub("p.html")});
    EXPECT_TRUE(empty.exited(1));
    EXPECT_NE(empty.err.find("no sample"), std::string::npos);
    write_file(dir.sub("cut"),
               "{\"grebe_timeline\":1,\"pid\":1,\"program\":\"x<\\/script>\",\"interval_ms\":100}\n"
               "{\"series\":0,\"registry\":\"private\",\"libid\":5,\"handle\":\"a<b>&\\\"c\\u00ff\",\"type_index\":0,\"type\":\"t\"}\n"
               "{\"t\":0,\"total_bytes\":0,\"hwm_bytes\":0,\"v\":[[0,1,10]]}\n"
               "{\"t\":100,\"total_bytes\":0,\"hwm_bytes\":0,\"v\":[[0,2,20]]}\n"
               "{\"t\":200,\"total_by");
    Result cut = run({kTool, "plot", dir.sub("cut"), "-o", dir.sub("p.html")});
    EXPECT_TRUE(cut.exited(0)) << cut.err;
    EXPECT_NE(cut.err.find("1 line of"), std::string::npos) << cut.err;
    std::string html = read_file(dir.sub("p.html"));
    EXPECT_NE(html.find("a&lt;b&gt;&amp;&quot;c\xc3\xbf"), std::string::npos); // names are text, not markup
    EXPECT_EQ(html.find("x</script>"), std::string::npos);
    for (const char *cmd : {"run", "plot"}) {
        Result help = run({kTool, cmd, "--help"});
        EXPECT_TRUE(help.exited(0));
        for (const char *opt : {"--timeline", "--interval"})
            if (!strcmp(cmd, "run")) EXPECT_NE(help.out.find(opt), std::string::npos) << opt;
        for (const char *opt : {"--output", "--top", "--title", "--help"})
            if (!strcmp(cmd, "plot")) EXPECT_NE(help.out.find(opt), std::string::npos) << opt;
    }
}

// Numbers a damaged file may hold where counters and times belong: each is
// skipped, and the page is drawn from the rest (before, "1e999" and a time
// span below the smallest normal double made the axis loops run for ever).
TEST(Timeline, PlotSkipsNumbersThatAreNoCountersOrTimes) {
    TempDir dir;
    const std::string head =
        "{\"grebe_timeline\":1,\"pid\":1,\"program\":\"x\",\"interval_ms\":100}\n"
        "{\"series\":0,\"registry\":\"private\",\"libid\":5,\"handle\":\"h\",\"type_index\":0,\"type\":\"t\"}\n"
        "{\"t\":0,\"total_bytes\":0,\"hwm_bytes\":0,\"v\":[[0,1,10]]}\n";
    const std::string last = "{\"t\":200,\"v\":[[0,2,20]]}\n";
    const std::string bodies[] = {
        "{\"t\":100,\"v\":[[0,1,1e999]]}\n" + last,             // bytes past a double
        "{\"t\":100,\"v\":[[0,1e999,10]]}\n" + last,            // blocks past a double
        "{\"t\":1e999,\"v\":[[0,1,10]]}\n" + last,              // a time past a double
        "{\"t\":100,\"v\":[[0,1,1e300],[0,1,1e300]]}\n" + last, // bytes no counter holds
        "{\"t\":5e-324,\"v\":[[0,2,20]]}\n",                    // a sub-normal time span
    };
    for (const std::string &body : bodies) {
        std::string file = dir.sub("t.jsonl"), page = dir.sub("p.html");
        write_file(file, head + body);
        unlink(page.c_str());
        // The limit only stops a tool that would not end by itself.
        Result r = run({"timeout", "120", kTool, "plot", file, "-o", page});
        EXPECT_TRUE(r.exited(0)) << body << r.status << r.err;
        std::string html = read_file(page);
        for (const char *word : {"inf", "nan", "e+300"})
            EXPECT_EQ(html.find(word), std::string::npos) << body << word;
        EXPECT_NE(html.find("20 B"), std::string::npos) << body;
    }
}

// A service that preloads the helper appends a run to its file at each
// start: series numbers and times begin again, so the page shows the last
// run only (before, both were drawn into one chart, the times going back).
TEST(Timeline, PlotDrawsTheLastRunOfAFileThatHoldsSeveral) {
    TempDir dir;
    auto run_text = [](const std::string &lib, int pid) {
        return "{\"grebe_timeline\":1,\"pid\":" + std::to_string(pid) +
               ",\"program\":\"svc\",\"interval_ms\":100}\n"
               "{\"series\":0,\"registry\":\"private\",\"libid\":5,\"handle\":\"" + lib +
               "\",\"type_index\":0,\"type\":\"t\"}\n"
               "{\"t\":0,\"total_bytes\":0,\"hwm_bytes\":0,\"v\":[[0,1,10]]}\n"
               "{\"t\":300,\"total_bytes\":0,\"hwm_bytes\":0,\"v\":[[0,3,30]]}\n";
    };
    std::string file = dir.sub("svc.jsonl"), page = dir.sub("p.html");
    write_file(file, run_text("first-run", 10) + run_text("second-run", 20));
    Result r = run({kTool, "plot", file, "-o", page});
    ASSERT_TRUE(r.exited(0)) << r.err;
    EXPECT_NE(r.err.find("holds 2 runs; the last one is drawn"), std::string::npos) << r.err;
    std::string html = read_file(page);
    EXPECT_EQ(html.find("first-run"), std::string::npos);
    EXPECT_NE(html.find("data-library=\"second-run\""), std::string::npos);
    EXPECT_NE(html.find("(PID 20)"), std::string::npos);
    EXPECT_NE(html.find("{\"t\":[0,300],"), std::string::npos) << "the times of one run";
}

// A line with many short strings is read like any other (before, each
// string took a buffer as long as the rest of the line, and a line of
// 400 KB ran out of memory and was skipped).
TEST(Timeline, PlotReadsALineOfManyStrings) {
    TempDir dir;
    std::string many;
    for (int i = 0; i < 100000; i++) many += i ? ",\"a\"" : "\"a\"";
    std::string file = dir.sub("t.jsonl"), page = dir.sub("p.html");
    write_file(file, "{\"grebe_timeline\":1,\"pid\":1,\"program\":\"x\",\"interval_ms\":100}\n"
                     "{\"series\":0,\"registry\":\"private\",\"libid\":5,\"handle\":\"wordy\",\"type_index\":0,"
                     "\"type\":\"t\",\"notes\":[" + many + "]}\n"
                     "{\"t\":0,\"total_bytes\":0,\"hwm_bytes\":0,\"v\":[[0,1,10]]}\n");
    Result r = run({kTool, "plot", file, "-o", page});
    ASSERT_TRUE(r.exited(0)) << r.err;
    EXPECT_EQ(r.err.find("could not be read"), std::string::npos) << r.err;
    EXPECT_NE(read_file(page).find("data-library=\"wordy\""), std::string::npos);
}

// A timeline written by hand in another encoding: its names are read,
// each byte that is not UTF-8 shown as U+FFFD, and a number past a double
// in the header leaves it a header (the JSON reader refuses both).
TEST(Timeline, PlotReadsNamesThatAreNotUtf8AndHugeHeaderNumbers) {
    TempDir dir;
    std::string file = dir.sub("t.jsonl"), page = dir.sub("p.html");
    write_file(file, "{\"grebe_timeline\":1,\"pid\":1e999,\"program\":\"caf\xe9\",\"interval_ms\":100}\n"
                     "{\"series\":0,\"registry\":\"private\",\"libid\":5,\"handle\":\"lib\xe9\xff<x>\",\"type_index\":0,"
                     "\"type\":\"t\"}\n"
                     "{\"t\":0,\"v\":[[0,1,10]]}\n{\"t\":100,\"v\":[[0,2,20]],\"x\":[1e999,2e999]}\n");
    Result r = run({kTool, "plot", file, "-o", page});
    ASSERT_TRUE(r.exited(0)) << r.err;
    EXPECT_EQ(r.err, "");
    std::string html = read_file(page);
    EXPECT_NE(html.find("<title>Heap of caf\xef\xbf\xbd (PID 0)</title>"), std::string::npos) << html.substr(0, 400);
    EXPECT_NE(html.find("data-library=\"lib\xef\xbf\xbd\xef\xbf\xbd&lt;x&gt;\""), std::string::npos);
    EXPECT_NE(html.find("{\"t\":[0,100],"), std::string::npos) << "both samples";
}

// A program that has used up its descriptors for a moment: the samples
// that find none are left out and the timeline goes on once there are
// descriptors again (before, the first such sample ended the timeline),
// with the memory types those samples would have defined.
TEST(Timeline, GoesOnAfterTheProgramRanOutOfDescriptors) {
    TempDir dir;
    std::string path = dir.sub("t.jsonl");
    Child c = spawn({kTool, "run", "--report", "none", "--no-live", "--timeline", path, "--interval", "1",
                     "--", kTarget, kLib, "fillfds", path});
    ASSERT_EQ(read_line(c.out), "ready\n");
    EXPECT_EQ(read_line(c.out), "grew\n");
    Result r = finish(c);
    EXPECT_TRUE(r.exited(0)) << r.err;
    EXPECT_TRUE(read_timeline(path, "plain").final_last);
    expect_json_lines(path);
    // The type that first held a block in a sample that was left out is
    // defined by a later one.
    Timeline late = read_timeline(path, "late type");
    ASSERT_FALSE(late.values.empty());
    EXPECT_EQ(late.values.back(), 77);
}

// A long run: the page's data for the pointer holds the points the chart
// draws, not every sample (before, a day of samples every 100 ms made a
// page of some hundred megabytes).
TEST(Timeline, PlotPageOfALongRunHoldsTheDrawnPointsOnly) {
    TempDir dir;
    std::string text = "{\"grebe_timeline\":1,\"pid\":1,\"program\":\"x\",\"interval_ms\":100}\n"
                       "{\"series\":0,\"registry\":\"private\",\"libid\":5,\"handle\":\"h\",\"type_index\":0,\"type\":\"t\"}\n";
    for (int i = 0; i < 30000; i++)
        text += "{\"t\":" + std::to_string(i * 100) + ",\"v\":[[0,1," + std::to_string(i % 1000) + "]]}\n";
    std::string file = dir.sub("t.jsonl"), page = dir.sub("p.html");
    write_file(file, text);
    Result r = run({kTool, "plot", file, "-o", page});
    ASSERT_TRUE(r.exited(0)) << r.err;
    std::string html = read_file(page);
    size_t at = html.find("{\"t\":[");
    ASSERT_NE(at, std::string::npos);
    std::string times = html.substr(at + 6, html.find(']', at) - at - 6);
    size_t points = std::count(times.begin(), times.end(), ',') + 1;
    EXPECT_LE(points, 1500u);
    EXPECT_EQ(times.substr(times.rfind(',') + 1), "2999900") << "the last sample is among them";
    // The table still has the peak of every sample.
    EXPECT_NE(html.find("title=\"999\""), std::string::npos);
}

// A service that preloads the helper itself appends to its timeline; when
// the last run was killed in the middle of a line, the new run still
// begins on a line of its own (before, its first line was glued to the
// cut one and lost, and the page showed the old run's header).
TEST(Timeline, ARunAppendedAfterACutLineBeginsALineOfItsOwn) {
    TempDir dir;
    std::string file = dir.sub("service.jsonl"), page = dir.sub("p.html");
    write_file(file, "{\"grebe_timeline\":1,\"pid\":1,\"program\":\"old\",\"interval_ms\":100}\n"
                     "{\"t\":0,\"total_bytes\":0,\"hwm_bytes\":0,\"v\":[[0,1,");
    PreloadLinks preload({HELPER_PATH});  // the build may lie under a path with blanks
    std::string preload_value = preload.env().substr(strlen("LD_PRELOAD="));
    Result r = run({kLua, "-e", "x = 1"}, {{"LD_PRELOAD", preload_value}, {"GREBE_RUN_REPORT", "none"},
                                          {"GREBE_RUN_TIMELINE", file}});
    ASSERT_TRUE(r.exited(0)) << r.err;
    expect_json_lines_after_the_first(file);
    Result plot = run({kTool, "plot", file, "-o", page});
    ASSERT_TRUE(plot.exited(0)) << plot.err;
    EXPECT_NE(plot.err.find("holds 2 runs"), std::string::npos) << plot.err;
    EXPECT_NE(read_file(page).find("Heap of lua5.4 (PID "), std::string::npos);
}

// Many libraries that appear in few samples: each costs memory for the
// samples it is in (before, every library had a value for every sample, and
// this file of 2 MB ran the tool out of memory).
TEST(Timeline, PlotOfManyLibrariesAndManySamplesFitsInMemory) {
    TempDir dir;
    std::string text = "{\"grebe_timeline\":1,\"pid\":1,\"program\":\"x\",\"interval_ms\":100}\n";
    for (int i = 0; i < 3000; i++)
        text += "{\"series\":" + std::to_string(i) + ",\"registry\":\"private\",\"libid\":5,\"handle\":\"h" +
                std::to_string(i) + "\",\"type_index\":0,\"type\":\"t\"}\n";
    for (int t = 0; t < 100000; t++)
        text += "{\"t\":" + std::to_string(t) + ",\"v\":[" + (t % 1000 ? "" : "[7,1,70],[8,1,80]") + "]}\n";
    std::string file = dir.sub("wide.jsonl"), page = dir.sub("p.html");
    write_file(file, text);
    Result r = run({kTool, "plot", file, "-o", page});
    ASSERT_TRUE(r.exited(0)) << r.err;
    std::string html = read_file(page);
    EXPECT_NE(html.find("data-library=\"h8\""), std::string::npos);
    EXPECT_NE(html.find("<tr><td>h7</td><td class=\"n\" title=\"70\">70 B</td><td class=\"n\" title=\"0\">0 B</td>"),
              std::string::npos) << "peak 70, and 0 at the last sample";
}

}  // namespace
