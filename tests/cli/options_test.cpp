// The option reader every command of the grebe tool declares its options
// on (tools/grebe/options.hpp): command lines and what they give, the
// values and operands or the one usage error, as getopt_long() read them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "options.hpp"

namespace {

void usage(FILE *out) { fputs("Usage: grebe try [OPTIONS] WORD...\n", out); }

struct Outcome {
    int status = -1;  // -1: the command goes on
    std::string out, err;
    bool summary = false, raw = false;
    std::string format, output;
    std::vector<std::string> operands;
};

// A command with flags (--summary, --raw, -s), valued options (--format
// checked, -o/--output, --socket-dir) and two long names for one option.
Outcome parse(std::vector<std::string> args, grebe::OptionRules rules = {}) {
    grebe::Options opts("try", usage, rules);
    CLI::App &app = opts.app();
    Outcome o;
    app.add_flag("-s,--summary", o.summary);
    app.add_flag("--raw", o.raw);
    app.add_flag("--sum-only");
    opts.check(app.add_option("--format", o.format), [](const std::string &v) {
        return v == "text" || v == "csv" ? std::string() : "--format must be text or csv, not '" + v + "'";
    });
    app.add_option("-o,--output,--report-file", o.output);
    app.add_option("--socket-dir");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    std::optional<int> status = opts.parse(args);
    o.err = testing::internal::GetCapturedStderr();
    o.out = testing::internal::GetCapturedStdout();
    if (status) o.status = *status;
    o.operands = opts.operands();
    return o;
}

const std::string kTry = "\nTry 'grebe try --help' for more information.\n";

TEST(Options, UsageErrorsNameTheWordAsGetoptDid) {
    struct Case {
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {{"--bogus"}, "unknown option: --bogus"},
        {{"--bogus=3", "x"}, "unknown option: --bogus=3"},
        {{"x", "--bogus"}, "unknown option: --bogus"},
        // A short option refused inside a group is named alone.
        {{"-xy"}, "unknown option: -x"},
        {{"-sx"}, "unknown option: -x"},
        {{"--raw", "-sx", "1"}, "unknown option: -x"},
        // A flag given a value, as written (also abbreviated).
        {{"--summary=1"}, "unknown option: --summary=1"},
        {{"--ra=", "f"}, "unknown option: --ra="},
        {{"--help=x"}, "unknown option: --help=x"},
        // Ambiguous: --sum is --summary or --sum-only.
        {{"--sum"}, "unknown option: --sum"},
        // A value missing at the end, the option as written.
        {{"--format"}, "--format needs a value"},
        {{"x", "--out"}, "--out needs a value"},
        {{"-o"}, "-o needs a value"},
        {{"-so"}, "-o needs a value"},
        // A check refuses when its option is reached: before a later fault.
        {{"--format", "xml", "--bogus"}, "--format must be text or csv, not 'xml'"},
        {{"--bogus", "--format", "xml"}, "unknown option: --bogus"},
        {{"--form=a\nb"}, "--format must be text or csv, not 'a\\nb'"},
        // Fault before help: help is an option like the others.
        {{"-x", "--help"}, "unknown option: -x"},
    };
    for (const Case &c : cases) {
        Outcome o = parse(c.args);
        std::string what = c.args[0];
        EXPECT_EQ(o.status, 2) << what;
        EXPECT_EQ(o.out, "") << what;
        EXPECT_EQ(o.err, "grebe try: " + c.says + kTry) << what;
    }
    // The text of a refused word is the command's.
    Outcome read = parse({"--bogus=1"}, {.unknown = "unknown option '{}'"});
    EXPECT_EQ(read.err, "grebe try: unknown option '--bogus=1'" + kTry);
}

TEST(Options, ValuesOperandsAndTheirOrder) {
    // Permutation: options after operands; "--" ends the options; "-" is
    // an operand; a value is the next word whatever it looks like.
    Outcome o = parse({"a", "--format=csv", "-", "-sofile", "b", "--", "--raw", "-s"});
    EXPECT_EQ(o.status, -1) << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.format, "csv");
    EXPECT_EQ(o.output, "file");
    EXPECT_TRUE(o.summary);
    EXPECT_FALSE(o.raw);
    EXPECT_EQ(o.operands, (std::vector<std::string>{"a", "-", "b", "--raw", "-s"}));

    struct Case {
        std::vector<std::string> args;
        std::string output;
    } values[] = {
        {{"-o", "--raw"}, "--raw"},
        {{"--output", "--"}, "--"},
        {{"--output="}, ""},
        {{"--output", ""}, ""},
        {{"--out=a=b"}, "a=b"},
        {{"--report-file", "r"}, "r"},
        {{"-o", "first", "-o", "last"}, "last"},  // the last one counts
        {{"-s", "-o-x"}, "-x"},
    };
    for (const Case &c : values) {
        Outcome v = parse(c.args);
        EXPECT_EQ(v.status, -1) << c.args[0] << ": " << v.err;
        EXPECT_EQ(v.output, c.output) << c.args[0];
        EXPECT_TRUE(v.operands.empty()) << c.args[0];
    }

    // Options end at the first operand (grebe run's program).
    Outcome run = parse({"--raw", "prog", "--summary", "--", "x"}, {.end_at_operand = true});
    EXPECT_EQ(run.status, -1) << run.err;
    EXPECT_TRUE(run.raw);
    EXPECT_FALSE(run.summary);
    EXPECT_EQ(run.operands, (std::vector<std::string>{"prog", "--summary", "--", "x"}));
    Outcome dashdash = parse({"--", "--raw"}, {.end_at_operand = true});
    EXPECT_FALSE(dashdash.raw);
    EXPECT_EQ(dashdash.operands, (std::vector<std::string>{"--raw"}));

    // Passed on: only the exact words of options are the command's.
    Outcome demo = parse({"--interactive", "--", "-sx", "--raw", "--ra"}, {.pass_unknown = true});
    EXPECT_EQ(demo.status, -1) << demo.err;
    EXPECT_TRUE(demo.raw);
    EXPECT_EQ(demo.operands, (std::vector<std::string>{"--interactive", "--", "-sx", "--ra"}));
}

TEST(Options, HelpAndVersion) {
    for (std::vector<std::string> args : {std::vector<std::string>{"--help"}, {"x", "-h"}, {"-sh"}, {"--he", "--bogus"}}) {
        Outcome o = parse(args);
        EXPECT_EQ(o.status, 0) << args[0];
        EXPECT_EQ(o.out, "Usage: grebe try [OPTIONS] WORD...\n") << args[0];
        EXPECT_EQ(o.err, "") << args[0];
    }
    Outcome v = parse({"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out.rfind("grebe ", 0), 0u) << v.out;
    EXPECT_EQ(v.err, "");
    Outcome passed = parse({"--interactive", "--help"}, {.pass_unknown = true});
    EXPECT_EQ(passed.status, 0);
    EXPECT_EQ(passed.out, "Usage: grebe try [OPTIONS] WORD...\n");
}

}  // namespace
