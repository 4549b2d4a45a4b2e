/* grebe plot: what its files share.  plot_timeline.cpp reads a timeline
 * into a Plot, plot_page.cpp draws it as the HTML page, plot.cpp holds the
 * command's options. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <string>
#include <unordered_map>
#include <vector>

namespace grebe::plot {

struct Library {
    std::string key;         /* registry, libid and name: what makes it one library */
    std::string label;       /* shown */
    std::string short_label; /* label, or its beginning and end when it is long */
    /* Of every sample read (not only those kept). */
    double peak_bytes = 0, peak_blocks = 0, final_bytes = 0, final_blocks = 0;
    size_t last_raw = 0;                  /* the last sample read that holds it, plus 1 */
    double cur_bytes = 0, cur_blocks = 0; /* its values in the sample being read */
    size_t cur_mark = 0;                  /* that sample's number plus 1 when set */
    /* Per kept sample from the first that holds a value of it (`first`;
     * 0 before and after): a library costs memory for the samples it
     * appears in, not for every sample of the file. */
    size_t first = SIZE_MAX;
    std::vector<double> bytes, blocks;
};

struct Plot {
    std::string program;
    long pid = 0;
    double interval_ms = 0;
    std::vector<double> t; /* of each kept sample, milliseconds */
    std::vector<Library> libs;
    std::unordered_map<std::string, size_t> lib_by_key;
    /* Series number -> library; a file may define a series for every line. */
    std::unordered_map<uint32_t, size_t> series_lib;
    size_t bad_lines = 0; /* every line skipped, of any of the reasons below */
    size_t long_lines = 0, backwards = 0, bad_values = 0;
    size_t raw_samples = 0; /* samples read of the last run */
    size_t stride = 1;      /* samples read per sample kept */
    double last_t = 0;
    std::vector<size_t> touched;   /* libraries of the sample being read */
    std::vector<size_t> slot_libs; /* libraries stored at the last kept sample */
    bool final_seen = false;
    size_t runs = 0; /* header lines: a file a service appends to at each start */
};

const char *const kColors[] = {"#4e79a7", "#f28e2b", "#59a14f", "#e15759", "#76b7b2", "#edc948", "#b07aa1",
                               "#ff9da7", "#9c755f", "#86bcb6", "#8cd17d", "#d4a6c8", "#fabfd2", "#79706e",
                               "#d37295", "#a0cbe8", "#ffbe7d", "#f1ce63", "#499894", "#b6992d"};
const char kOtherColor[] = "#bab0ac";

struct Band {
    std::string label; /* shortened */
    std::string whole;
    std::array<std::vector<double>, 2> values; /* [bytes, blocks][sample] */
    std::array<double, 2> peak{}, final{};
};

struct Bands {
    std::vector<Band> bands; /* "other" last when present */
    bool has_other = false;
    const char *color(size_t k) const { return has_other && k == bands.size() - 1 ? kOtherColor : kColors[k % 20]; }
};

/* printf's formatting, whose figures the page has always had (plot.cpp). */
std::string printf_text(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* Reads the timeline at `path` into `p`; false, said on standard error,
 * when it cannot be read or holds no sample (plot_timeline.cpp). */
bool read_timeline(const std::string &path, Plot &p);

/* The bands of the chart: the `top` largest libraries and "other"
 * (plot_page.cpp). */
Bands make_bands(const Plot &p, int top);

/* Writes the page to `output`, whole or not at all (plot_page.cpp). */
bool write_output(const std::string &output, const Plot &p, const Bands &b, const std::string &title);

}  // namespace grebe::plot
