/* grebe plot FILE -o REPORT.html: the timeline of `grebe run --timeline`
 * as one self-contained HTML page: a stacked area chart of live bytes (or
 * blocks) over time by library, drawn here as inline SVG, with a legend,
 * the values under the pointer and a table of each library's peak and
 * final figures.  The page loads nothing: no network, no files.
 *
 * A library is a registered handle, or for "Non grebe users" each mapped
 * object (program or shared object).  The largest libraries by peak bytes
 * get their own band, the rest are added up as "other". */
#include <errno.h>
#include <math.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "outfile.h"
#include "textesc.h"
#include "cli.h"
#include "commands.h"
#include "options.hpp"
#include "plot.hpp"

namespace grebe::plot {

/* printf's formatting, whose figures the page has always had. */
std::string printf_text(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    char small[256];
    int n = vsnprintf(small, sizeof small, format, ap);
    va_end(ap);
    if (n < 0) return std::string();
    if ((size_t)n < sizeof small) return std::string(small, (size_t)n);
    std::string text((size_t)n + 1, '\0');
    va_start(ap, format);
    vsnprintf(text.data(), text.size(), format, ap);
    va_end(ap);
    text.resize((size_t)n);
    return text;
}

namespace {

constexpr int kDefaultTop = 6;
constexpr int kMaxTop = 20;

/* What was left out, after the page was written. */
void report_skipped(const std::string &file, const Plot &p) {
    if (p.runs > 1) grebe::error("{} holds {} runs; the last one is drawn", file, p.runs);
    if (!p.bad_lines) return;
    std::string why;
    const std::pair<size_t, const char *> reasons[] = {{p.long_lines, "longer than 4 MiB"},
                                                       {p.backwards, "going back in time"},
                                                       {p.bad_values, "with values that are no counters"}};
    for (const auto &[n, what] : reasons)
        if (n) why += fmt::format("{}{} {}", why.empty() ? " (" : ", ", n, what);
    if (!why.empty()) why += ")";
    grebe::error("{} line{} of {} could not be read and {} skipped{}", p.bad_lines, p.bad_lines == 1 ? "" : "s",
                 file, p.bad_lines == 1 ? "was" : "were", why);
}

}  // namespace

}  // namespace grebe::plot

using namespace grebe::plot;

void grebe_plot_usage(FILE *out) {
    fputs("Usage: grebe plot [options] FILE -o REPORT.html\n"
          "\n"
          "Draws the timeline that 'grebe run --timeline FILE' wrote as one HTML page:\n"
          "a stacked area chart of the live bytes over time by library (a registered\n"
          "handle, or each program and shared object of \"Non grebe users\"), the\n"
          "largest few with a band of their own and the rest as \"other\", switchable\n"
          "to live blocks, with the values under the pointer, and a table of each\n"
          "library's peak and final figures.  The page is self-contained: it loads\n"
          "nothing from the network or other files.\n"
          "\n"
          "Options:\n"
          "  -o, --output FILE  the HTML page to write (required; replaced whole)\n"
          "  --top N            libraries with a band of their own (1 to 20, default 6)\n"
          "  --title TEXT       the page's title (default: the program's name and PID)\n"
          "  -h, --help         this text\n"
          "  --version          the version, and the backend of this process\n"
          "\n"
          "Timeline format (JSON Lines, one object per line): a first line\n"
          "{\"grebe_timeline\":1,\"pid\":..,\"program\":..,\"backend\":..,\"interval_ms\":..,\n"
          "\"start_unix_ms\":..}; a line {\"series\":N,\"registry\":..,\"libid\":..,\n"
          "\"handle\":..,\"type_index\":..,\"type\":..} for each memory type before its\n"
          "first sample; one line per sample {\"t\":MS,\"total_bytes\":..,\"hwm_bytes\":..,\n"
          "\"v\":[[N,live_blocks,live_bytes],...]}, the last one at exit with\n"
          "\"final\":true.  Lines that cannot be read (a program killed while a line\n"
          "was written cannot leave one, but a file cut short can) are skipped and\n"
          "counted.  A file that holds several runs (a service that preloads the\n"
          "helper appends one at each start) is drawn from its last run.\n"
          "\n"
          "Exit status: 0 written, 1 the timeline could not be read or holds no\n"
          "sample, or the page could not be written, 2 wrong usage.\n",
          out);
}

int grebe_plot_main(int argc, char **argv) {
    grebe::Options opts("plot", grebe_plot_usage);
    CLI::App &app = opts.app();
    std::string output, title;
    int top = kDefaultTop;
    CLI::Option *output_opt = app.add_option("-o,--output", output);
    CLI::Option *title_opt = app.add_option("--title", title);
    opts.check(app.add_option("--top"), [&](const std::string &v) {
        std::optional<unsigned long> n = grebe::read_number(v, 1, kMaxTop);
        if (!n) return fmt::format("--top needs a number from 1 to 20, not '{}'", v);
        top = static_cast<int>(*n);
        return std::string();
    });
    if (std::optional<int> status = opts.parse(argc, argv)) return *status;
    const std::vector<std::string> &files = opts.operands();
    if (files.size() != 1) return opts.usage_error(files.empty() ? "no timeline file given" : "one timeline file, please");
    if (!output_opt->count()) return opts.usage_error("no output file given (-o REPORT.html)");

    try {
        Plot p;
        if (!read_timeline(files[0], p)) return GREBE_EXIT_FAILURE;
        Bands b = make_bands(p, top);
        if (!title_opt->count()) {
            /* At most 511 bytes, as the page has always had it. */
            title = printf_text("Heap of %s (PID %ld)", p.program.c_str(), p.pid);
            if (title.size() > 511) title.resize(511);
        }
        if (!write_output(output, p, b, title)) return GREBE_EXIT_FAILURE;
        report_skipped(files[0], p);
    } catch (const std::bad_alloc &) {
        grebe::error("out of memory");
        return GREBE_EXIT_FAILURE;
    }
    return GREBE_EXIT_OK;
}
