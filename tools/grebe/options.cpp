// The command line of a grebe command (options.hpp): the words are read in
// order as getopt_long() reads them, faults become the tool's usage
// errors, and the words that pass go to CLI11, which stores the values.
#include "options.hpp"

#include <algorithm>

#include "cli.h"
#include "commands.h"

namespace grebe {

struct Options::Found {
    CLI::Option *option = nullptr;
    bool ambiguous = false;
};

Options::Options(std::string command, void (*usage)(FILE *), OptionRules rules)
    : command_(std::move(command)), usage_(usage), rules_(rules), app_("", command_) {
    app_.set_help_flag();  // help is the wrapper's, printed by `usage`
    // As with getopt: an option given twice keeps its last value.
    app_.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    help_ = app_.add_flag("-h,--help");
    version_ = app_.add_flag("--version");
}

CLI::Option *Options::check(CLI::Option *option, std::function<std::string(const std::string &)> check) {
    checks_[option] = std::move(check);
    return option;
}

int Options::usage_error(const std::string &text) const {
    return grebe::usage_error_of(command_.c_str(), text);
}

// An exact long name, or else the one option whose long names `name`
// begins (several names of one option are not ambiguous).
Options::Found Options::find_long(std::string_view name) const {
    Found found;
    for (CLI::Option *o : const_cast<CLI::App &>(app_).get_options()) {
        for (const std::string &l : o->get_lnames()) {
            if (l == name) return Found{o, false};
            if (!name.empty() && l.compare(0, name.size(), name) == 0) {
                if (found.option && found.option != o) found.ambiguous = true;
                found.option = o;
            }
        }
    }
    if (found.ambiguous) found.option = nullptr;
    return found;
}

CLI::Option *Options::find_short(char name) const {
    for (CLI::Option *o : const_cast<CLI::App &>(app_).get_options())
        for (const std::string &s : o->get_snames())
            if (s.size() == 1 && s[0] == name) return o;
    return nullptr;
}

static bool takes_value(const CLI::Option *o) { return o->get_items_expected_max() > 0; }

// The word CLI11 is given for `option`: its first long name, else its short one.
static std::string word_of(const CLI::Option *o) {
    if (!o->get_lnames().empty()) return "--" + o->get_lnames().front();
    return "-" + o->get_snames().front();
}

// An option reached on the command line: help and version end the parse
// there; a value is checked; the option goes to CLI11's words.
std::optional<int> Options::take(CLI::Option *option, const std::string &value, std::vector<std::string> &out) {
    if (option == help_) {
        usage_(stdout);
        return GREBE_EXIT_OK;
    }
    if (option == version_) return grebe_cli_version();
    out.push_back(word_of(option));
    if (takes_value(option)) {
        auto c = checks_.find(option);
        if (c != checks_.end()) {
            std::string refused = c->second(value);
            if (!refused.empty()) return usage_error(refused);
        }
        out.push_back(value);
    }
    return std::nullopt;
}

std::optional<int> Options::parse(int argc, char **argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return parse(args);
}

std::optional<int> Options::parse(const std::vector<std::string> &args) {
    operands_.clear();
    std::vector<std::string> words;  // for CLI11
    auto refused = [this](const std::string &word) {
        return usage_error(fmt::format(fmt::runtime(rules_.unknown), word));
    };
    size_t i = 0;
    for (; i < args.size(); ++i) {
        const std::string &word = args[i];
        if (rules_.pass_unknown) {
            CLI::Option *o = nullptr;
            if (word.rfind("--", 0) == 0 && word.size() > 2) {
                for (CLI::Option *c : app_.get_options())
                    for (const std::string &l : c->get_lnames())
                        if (word.compare(2, std::string::npos, l) == 0) o = c;
            } else if (word.size() == 2 && word[0] == '-' && word[1] != '-') {
                o = find_short(word[1]);
            }
            if (!o || takes_value(o)) {
                operands_.push_back(word);
                continue;
            }
            if (std::optional<int> status = take(o, std::string(), words)) return status;
            continue;
        }
        if (word == "--") {
            ++i;
            break;
        }
        if (word.size() < 2 || word[0] != '-') {
            if (rules_.end_at_operand) break;
            operands_.push_back(word);
            continue;
        }
        if (word[1] == '-') {
            // --name, --name=value, --na (an abbreviation)
            size_t eq = word.find('=');
            std::string_view name = std::string_view(word).substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
            CLI::Option *o = find_long(name).option;
            if (!o) return refused(word);
            std::string value;
            if (eq != std::string::npos) {
                if (!takes_value(o)) return refused(word);
                value = word.substr(eq + 1);
            } else if (takes_value(o)) {
                if (i + 1 >= args.size()) return usage_error(fmt::format("{} needs a value", word));
                value = args[++i];
            }
            if (std::optional<int> status = take(o, value, words)) return status;
            continue;
        }
        // -a, -ab (a group of flags), -oVALUE, -o VALUE
        for (size_t k = 1; k < word.size(); ++k) {
            CLI::Option *o = find_short(word[k]);
            if (!o) return refused(std::string{'-', word[k]});
            std::string value;
            if (takes_value(o)) {
                if (k + 1 < word.size())
                    value = word.substr(k + 1);
                else if (i + 1 < args.size())
                    value = args[++i];
                else
                    return usage_error(fmt::format("-{} needs a value", word[k]));
                k = word.size();
            }
            if (std::optional<int> status = take(o, value, words)) return status;
        }
    }
    for (; i < args.size(); ++i) operands_.push_back(args[i]);

    std::reverse(words.begin(), words.end());  // CLI11 reads from the back
    try {
        app_.parse(std::move(words));
    } catch (const CLI::ParseError &e) {
        return usage_error(e.what());
    }
    return std::nullopt;
}

}  // namespace grebe
