// The command line of a grebe command: its options are declared on a
// CLI11 App, and parse() reads them the way the tool always has, with the
// tool's own one-line usage errors.
//
//     grebe::Options opts("stats", grebe_stats_usage);
//     CLI::App &app = opts.app();
//     bool summary = false;
//     std::string format;
//     app.add_flag("--summary", summary);
//     opts.check(app.add_option("--format", format), [](const std::string &v) {
//         return known(v) ? std::string() : fmt::format("--format must be text or csv, not '{}'", v);
//     });
//     if (std::optional<int> status = opts.parse(argc, argv)) return *status;
//     for (const std::string &word : opts.operands()) ...
//
// Every command has -h/--help (prints its usage on standard output, status
// 0) and --version (grebe_cli_version()); the wrapper declares both.  An
// option is a flag (add_flag) or takes exactly one value (add_option with
// one value); options given twice keep the last value.
//
// The words are read as getopt_long() reads them, in order, and the first
// fault ends the parse with "grebe COMMAND: TEXT" and
// "Try 'grebe COMMAND --help' for more information." on standard error,
// status 2:
//   --name=VALUE, --name VALUE, -oVALUE, -o VALUE   a value (the next word
//                               is taken whatever it looks like)
//   -ab                         a group of short flags
//   --na                        an unambiguous abbreviation of --name
//   --                          ends the options; "-" alone is an operand
//   unknown or ambiguous long option    "unknown option: --bogus=3" (as written)
//   unknown short option, also in a group   "unknown option: -x" (alone)
//   flag given a value          "unknown option: --summary=1" (as written)
//   value missing at the end    "--uuid needs a value", "-o needs a value"
//                               (the option as written)
//   a check() that refuses      its own text, when the option is reached
// Options may follow operands (getopt's permutation) unless the rules end
// them at the first operand (grebe run's program, grebe read's files).
// CLI11 then stores the values, from the words in their checked form; it
// never sees a word that could fault, so its own messages (which name a
// group "-xy", accept "--flag=1", and list every unknown word at once)
// never reach the user.  The exceptions are CLI11's own rules: a value
// that CLI11 cannot convert to its variable's type (declare the variable
// as a string, or check() the value first; CLI11 reads "010" as octal
// into an integer) and ->required(); their messages are CLI11's.
// Operands never go to CLI11: declare no positional options, read
// operands() and say what is missing or too much in the command's words.
#ifndef GREBE_TOOL_OPTIONS_HPP
#define GREBE_TOOL_OPTIONS_HPP

#include <stdio.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "cli.h"

namespace grebe {

struct OptionRules {
    // Options end at the first operand (getopt's "+"); otherwise they may
    // stand anywhere before "--".
    bool end_at_operand = false;
    // The text of a refused option word, "{}" standing for the word.
    const char *unknown = "unknown option: {}";
    // Only the exact words of the declared options (--help, --version, ...)
    // are the command's; every other word, wherever it stands, "--"
    // included, is an operand, passed on in order (grebe demo, whose
    // program reads its own arguments).
    bool pass_unknown = false;
};

class Options {
public:
    Options(std::string command, void (*usage)(FILE *), OptionRules rules = {});
    Options(const Options &) = delete;
    Options &operator=(const Options &) = delete;

    // Where the command declares its options.
    CLI::App &app() { return app_; }

    // A check of an option's value, run when the option is reached on the
    // command line (before later words are looked at, as getopt's loop
    // did): returns the text of the usage error, or "" for a good value.
    // Returns `option`.
    CLI::Option *check(CLI::Option *option, std::function<std::string(const std::string &)> check);

    // Reads argv (argv[0] is the command's name).  Returns nothing when the
    // command goes on; otherwise the status to exit with: 0 after --help or
    // --version, GREBE_EXIT_USAGE after a usage error it printed.
    std::optional<int> parse(int argc, char **argv);
    std::optional<int> parse(const std::vector<std::string> &args);

    // The words that are not options, in order (after parse()).
    const std::vector<std::string> &operands() const { return operands_; }

    // A usage error of the command: its line, the pointer to --help;
    // returns GREBE_EXIT_USAGE.
    int usage_error(const std::string &text) const;
    template <typename... Args>
    int usage_error(fmt::format_string<Args...> format, Args &&...args) const {
        return usage_error(fmt::format(format, std::forward<Args>(args)...));
    }

private:
    struct Found;
    Found find_long(std::string_view name) const;
    CLI::Option *find_short(char name) const;
    std::optional<int> take(CLI::Option *option, const std::string &value, std::vector<std::string> &out);

    std::string command_;
    void (*usage_)(FILE *);
    OptionRules rules_;
    CLI::App app_;
    CLI::Option *help_ = nullptr;
    CLI::Option *version_ = nullptr;
    std::map<const CLI::Option *, std::function<std::string(const std::string &)>> checks_;
    std::vector<std::string> operands_;
};

}  // namespace grebe

#endif
