// The option reader every command of the grebe tool declares its options
// on (tools/grebe/options.hpp): command lines and what they give, the
// values and operands or the one usage error, as getopt_long() read them.
#include <gtest/gtest.h>

#include <getopt.h>
#include <string.h>

#include <algorithm>
#include <random>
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

// The commands read their options with getopt_long() before: on command
// lines drawn from words that hit every rule (abbreviations, ambiguous
// ones, groups, values given as the next word or after "=", "--", "-"),
// the reader gives what getopt gave: the same values, operands and
// refused word, with and without the end at the first operand.
struct Read {
    int status = -1;
    std::string said;                 // the usage error's text
    std::vector<std::string> values;  // "u=3", "s", ... of each option, in order
    std::vector<std::string> operands;
    bool operator==(const Read &) const = default;
};

Read with_getopt(std::vector<std::string> args, bool end_at_operand) {
    static const struct option longopts[] = {
        {"uuid", required_argument, nullptr, 'u'}, {"summary", no_argument, nullptr, 's'},
        {"sum-only", no_argument, nullptr, 'S'},   {"raw", no_argument, nullptr, 'r'},
        {"output", required_argument, nullptr, 'o'}, {"out-dir", required_argument, nullptr, 'O'},
        {"help", no_argument, nullptr, 'h'},       {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0}};
    args.insert(args.begin(), "try");
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int argc = (int)args.size();
    Read r;
    opterr = 0;
    optind = 0;  // from scratch: the permutation's state too
    // The word getopt refused, as the commands named it.
    auto refused = [&]() -> std::string {
        std::string word = optind > 0 && optind <= argc ? argv[optind - 1] : "";
        if (optopt == 0) return word;
        if (word.rfind("--", 0) == 0 && (word.find('=') != std::string::npos || optind == argc)) {
            size_t len = strcspn(word.c_str() + 2, "=");
            for (const struct option *o = longopts; o->name; o++)
                if (o->val == optopt && strncmp(o->name, word.c_str() + 2, len) == 0) return word;
        }
        return std::string{'-', (char)optopt};
    };
    int c;
    while ((c = getopt_long(argc, argv.data(), end_at_operand ? "+:hso:" : ":hso:", longopts, nullptr)) != -1) {
        switch (c) {
        case 'h':
        case 'V': return Read{0};
        case ':': return Read{2, refused() + " needs a value"};
        case '?': return Read{2, "unknown option: " + refused()};
        default: r.values.push_back(optarg ? std::string{(char)c, '='} + optarg : std::string{(char)c}); break;
        }
    }
    for (int i = optind; i < argc; i++) r.operands.push_back(argv[i]);
    std::stable_sort(r.values.begin(), r.values.end(), [](auto &a, auto &b) { return a[0] < b[0]; });
    return r;
}

Read with_options(const std::vector<std::string> &args, bool end_at_operand) {
    grebe::Options opts("try", usage, {.end_at_operand = end_at_operand});
    CLI::App &app = opts.app();
    Read r;
    auto keep = [&](char c) { return [&r, c](const std::string &v) { r.values.push_back(std::string{c, '='} + v); }; };
    auto flag = [&](char c) { return [&r, c](const std::string &) { r.values.push_back(std::string{c}); }; };
    app.add_option("--uuid")->each(keep('u'));
    app.add_flag("-s,--summary")->each(flag('s'));
    app.add_flag("--sum-only")->each(flag('S'));
    app.add_flag("--raw")->each(flag('r'));
    app.add_option("-o,--output")->each(keep('o'));
    app.add_option("--out-dir")->each(keep('O'));
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    std::optional<int> status = opts.parse(args);
    std::string err = testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    if (status) {
        Read done;
        done.status = *status;
        if (*status == 2 && err.rfind("grebe try: ", 0) == 0) done.said = err.substr(11, err.find('\n') - 11);
        return done;
    }
    // CLI11 calls back option by option: the values of each option are in
    // the order given.
    std::stable_sort(r.values.begin(), r.values.end(), [](auto &a, auto &b) { return a[0] < b[0]; });
    r.operands = opts.operands();
    return r;
}

TEST(Options, ReadsCommandLinesAsGetoptLongDid) {
    const std::vector<std::string> words = {
        "--uuid", "--uuid=3", "--uu", "--u", "--summary", "--summary=1", "--sum", "--sum-only", "--summ",
        "--raw", "--raw=", "--r", "-s", "-sr", "-ss", "-so", "-sox", "-o", "-ofile", "-x", "-sx", "-xs",
        "--output", "--out", "--out=", "--out-dir", "--out-", "--o", "--", "-", "a", "b", "", "-h", "--help",
        "--he", "--version", "--vers", "--bogus", "--bogus=1", "-hs", "-sh", "---x", "--=", "--=x", "a\nb"};
    std::mt19937 pick(22);
    for (int i = 0; i < 10000; i++) {
        std::vector<std::string> args;
        for (int n = (int)(pick() % 6); n > 0; n--) args.push_back(words[pick() % words.size()]);
        bool end_at_operand = pick() % 3 == 0;
        Read want = with_getopt(args, end_at_operand), got = with_options(args, end_at_operand);
        std::string line = end_at_operand ? "(ending at an operand)" : "";
        for (const std::string &a : args) line += " [" + a + "]";
        ASSERT_EQ(got.status, want.status) << line << ": " << got.said;
        ASSERT_EQ(got.said, want.said) << line;
        ASSERT_EQ(got.values, want.values) << line;
        ASSERT_EQ(got.operands, want.operands) << line;
    }
}

}  // namespace

namespace {

// The number reader the commands check their numeric options and PIDs with.
TEST(Options, NumbersAreDigitsAloneWithinTheirLimits) {
    struct Case {
        const char *text;
        unsigned long lo, hi;
        int base;
        long want;  // -1: refused
    } cases[] = {
        {"1", 1, 3600, 10, 1},          {"3600", 1, 3600, 10, 3600},   {"0", 1, 3600, 10, -1},
        {"3601", 1, 3600, 10, -1},      {"0", 0, 2596, 10, 0},         {"007", 0, 2596, 10, 7},
        {"", 0, 60000, 10, -1},         {" 5", 1, 60, 10, -1},         {"5 ", 1, 60, 10, -1},
        {"+5", 1, 60, 10, -1},          {"-0", 0, 60000, 10, -1},      {"-1", 0, 4294967295ul, 10, -1},
        {"0x10", 0, 100, 10, -1},       {"12a", 0, 100, 10, -1},       {"0600", 0, 0777, 8, 0600},
        {"0800", 0, 0777, 8, -1},       {"1000", 0, 0777, 8, -1},      {"2147483647", 1, 2147483647, 10, 2147483647},
        {"2147483648", 1, 2147483647, 10, -1}, {"99999999999999999999999", 0, 4294967295ul, 10, -1},
    };
    for (const Case &c : cases) {
        std::optional<unsigned long> got = grebe::read_number(c.text, c.lo, c.hi, c.base);
        if (c.want < 0)
            EXPECT_FALSE(got) << "'" << c.text << "' read as " << *got;
        else
            EXPECT_EQ(got, std::optional<unsigned long>(static_cast<unsigned long>(c.want))) << "'" << c.text << "'";
    }
}

}  // namespace
