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

namespace {

using nlohmann::json;

constexpr int kDefaultTop = 6;
constexpr int kMaxTop = 20;
constexpr size_t kMaxPoints = 1500; /* points per band drawn; the table uses every sample */
/* Samples kept per run: beyond it the kept ones are thinned to every
 * second one (the later of each pair) and later samples are kept at that
 * spacing, so that a file of any length is drawn in bounded memory.  The
 * table's figures of each library are taken from every sample read. */
constexpr size_t kMaxKept = 4096;
/* The longest line read; a longer one is skipped and counted. */
constexpr size_t kMaxLine = 4u << 20;
/* A line that nests deeper is not read. */
constexpr int kMaxDepth = 32;
/* Names longer than this are shortened in the page, whole in a tooltip. */
constexpr size_t kShortName = 64;

/* Chart geometry, in SVG units. */
constexpr int kChartW = 960;
constexpr int kChartH = 420;
constexpr int kPadL = 86;
constexpr int kPadR = 20;
constexpr int kPadT = 16;
constexpr int kPadB = 48;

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

/* printf's formatting, whose figures the page has always had. */
std::string printf_text(const char *format, ...) __attribute__((format(printf, 1, 2)));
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

/* ---- reading ---- */

/* A member of an object line, or nullptr. */
const json *member(const json &obj, const char *key) {
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

/* A string value; its text ends at a NUL it may hold ("\u0000"). */
const char *str_of(const json *n) { return n && n->is_string() ? n->get_ref<const std::string &>().c_str() : nullptr; }

/* A number of the file. */
bool num_of(const json *n, double *out) {
    if (!n || !n->is_number()) return false;
    *out = n->get<double>();
    return isfinite(*out);
}

/* A name of at most kShortName bytes: a longer one keeps its beginning and
 * its end (where a path has its file name) around an ellipsis, cut between
 * UTF-8 characters. */
std::string shorten(const std::string &name) {
    size_t n = name.size();
    if (n <= kShortName) return name;
    size_t head = kShortName / 3, tail = n - (kShortName - head - 3);
    while (head > 0 && ((unsigned char)name[head] & 0xC0) == 0x80) head--;
    while (tail < n && ((unsigned char)name[tail] & 0xC0) == 0x80) tail++;
    return name.substr(0, head) + "\xe2\x80\xa6" + name.substr(tail);
}

void add_series(Plot &p, const json &line) {
    double id, libid;
    const char *registry = str_of(member(line, "registry"));
    const char *handle = str_of(member(line, "handle"));
    const char *type = str_of(member(line, "type"));
    if (!num_of(member(line, "series"), &id) || !num_of(member(line, "libid"), &libid) || !registry ||
        !handle || !type || id < 0 || id > 1e7 || floor(id) != id) {
        p.bad_lines++;
        return;
    }
    bool shared = strcmp(registry, "shared") == 0;
    const char *name = handle;
    if (libid == 0) {
        name = type; /* one library per mapping: "[perm]path" shown as the path */
        if (name[0] == '[' && strchr(name, ']')) name = strchr(name, ']') + 1;
    }
    std::string key = printf_text("%s/%.0f/%s", registry, libid, name);
    auto [at, added] = p.lib_by_key.try_emplace(std::move(key), p.libs.size());
    if (added) {
        Library l;
        l.key = at->first;
        l.label = std::string(shared ? "shared: " : "") + name;
        l.short_label = shorten(l.label);
        p.libs.push_back(std::move(l));
    }
    p.series_lib[(uint32_t)id] = at->second;
}

/* A counter as the helper writes it: a whole number of 32 bits. */
bool counter_of(const json &n, double *out) {
    return num_of(&n, out) && *out >= 0 && *out <= 4294967295.0 && floor(*out) == *out;
}

constexpr long kUndefined = -1, kNoEntry = -2;

/* One series value of a sample line: its library, kUndefined for a series
 * that was never defined, kNoEntry when the entry is not [series, blocks,
 * bytes] with counters. */
long entry_library(const Plot &p, const json &e, double *blocks, double *bytes) {
    double id;
    if (!e.is_array() || e.size() != 3 || !num_of(&e[0], &id) || !counter_of(e[1], blocks) ||
        !counter_of(e[2], bytes) || id < 0 || floor(id) != id)
        return kNoEntry;
    /* A series the file never defined has no library to count for. */
    if (id > 1e7) return kUndefined;
    auto at = p.series_lib.find((uint32_t)id);
    return at == p.series_lib.end() ? kUndefined : (long)at->second;
}

/* Sets a library's value at kept sample k, with zeros for the kept
 * samples since its last one. */
void store_value(Library &l, size_t k, double bytes, double blocks) {
    if (l.first == SIZE_MAX) l.first = k;
    size_t at = k - l.first;
    if (at >= l.bytes.size()) {
        l.bytes.resize(at + 1, 0);
        l.blocks.resize(at + 1, 0);
    }
    l.bytes[at] = bytes;
    l.blocks[at] = blocks;
}

/* Halves the kept samples: kept sample i becomes the later of 2i and
 * 2i+1, and from now on one sample is kept of twice as many read. */
void thin_out(Plot &p) {
    size_t half = p.t.size() / 2;
    for (size_t i = 0; i < half; i++) p.t[i] = p.t[2 * i + 1];
    p.t.resize(half);
    for (Library &l : p.libs) {
        if (l.first == SIZE_MAX || l.bytes.empty()) continue;
        size_t first = l.first, end = l.first + l.bytes.size();
        size_t nfirst = first / 2, nend = (end - 1) / 2 + 1;
        if (nend > half) nend = half;
        /* Read ahead of the write: in place. */
        for (size_t i = nfirst; i < nend; i++) {
            size_t c = 2 * i + 1;
            bool in = c >= first && c < end;
            l.bytes[i - nfirst] = in ? l.bytes[c - first] : 0;
            l.blocks[i - nfirst] = in ? l.blocks[c - first] : 0;
        }
        size_t filled = nend > nfirst ? nend - nfirst : 0;
        l.bytes.resize(filled);
        l.blocks.resize(filled);
        l.first = filled ? nfirst : SIZE_MAX;
    }
    p.stride *= 2;
    p.slot_libs.clear();
}

void add_sample(Plot &p, const json &line) {
    double t;
    const json *v = member(line, "v");
    /* Milliseconds since the start, in the range a double counts exactly. */
    if (!num_of(member(line, "t"), &t) || t < 0 || t > 9007199254740992.0 || !v || !v->is_array()) {
        p.bad_lines++;
        return;
    }
    /* Time that goes back (a damaged or spliced file) would draw outside
     * the axes: such a sample is skipped. */
    if (p.raw_samples && t < p.last_t) {
        p.backwards++;
        p.bad_lines++;
        return;
    }
    /* A value that is no counter (negative, too large, not whole) spoils
     * the whole sample. */
    for (const json &e : *v) {
        double blocks, bytes;
        if (entry_library(p, e, &blocks, &bytes) == kNoEntry) {
            p.bad_values++;
            p.bad_lines++;
            return;
        }
    }
    size_t raw = p.raw_samples++;
    p.last_t = t;
    /* The sample's value of each library (several series may be one). */
    p.touched.clear();
    for (const json &e : *v) {
        double blocks, bytes;
        long lib = entry_library(p, e, &blocks, &bytes);
        if (lib < 0) continue;
        Library &l = p.libs[(size_t)lib];
        if (l.cur_mark != raw + 1) {
            l.cur_mark = raw + 1;
            l.cur_bytes = l.cur_blocks = 0;
            p.touched.push_back((size_t)lib);
        }
        l.cur_bytes += bytes;
        l.cur_blocks += blocks;
    }
    for (size_t lib : p.touched) {
        Library &l = p.libs[lib];
        l.peak_bytes = std::max(l.peak_bytes, l.cur_bytes);
        l.peak_blocks = std::max(l.peak_blocks, l.cur_blocks);
        l.final_bytes = l.cur_bytes;
        l.final_blocks = l.cur_blocks;
        l.last_raw = raw + 1;
    }
    if (line.contains("final")) p.final_seen = true;

    /* Kept: sample `raw` belongs to kept sample raw / stride, whose value
     * is the latest sample read of its group. */
    size_t k = raw / p.stride;
    if (k >= kMaxKept) {
        thin_out(p);
        k = raw / p.stride;
    }
    if (k < p.t.size()) {
        for (size_t lib : p.slot_libs) store_value(p.libs[lib], k, 0, 0);
    } else {
        p.t.resize(k + 1);
    }
    p.t[k] = t;
    for (size_t lib : p.touched) {
        Library &l = p.libs[lib];
        store_value(l, k, l.cur_bytes, l.cur_blocks);
    }
    std::swap(p.slot_libs, p.touched);
    p.touched.clear();
}

/* Forgets the runs read so far: only the last run of a file is drawn. */
void forget_runs(Plot &p) {
    Plot fresh;
    fresh.program = std::move(p.program);
    fresh.bad_lines = p.bad_lines;
    fresh.long_lines = p.long_lines;
    fresh.backwards = p.backwards;
    fresh.bad_values = p.bad_values;
    fresh.runs = p.runs;
    p = std::move(fresh);
}

/* Reads one line into `line` (kMaxLine + 1 bytes).  Returns its length
 * (with its '\n' unless it is the last and has none), 0 at the end of the
 * file, or -1 for a line longer than kMaxLine, which is read to its end
 * but not kept. */
ssize_t read_line(FILE *f, char *line) {
    size_t len = 0;
    int c;
    bool too_long = false;
    while ((c = getc_unlocked(f)) != EOF) {
        if (len < kMaxLine)
            line[len++] = (char)c;
        else
            too_long = true;
        if (c == '\n') break;
    }
    if (too_long) return -1;
    return (ssize_t)len;
}

struct TooDeep {};

/* Where a number too large for a double ends, for parse_line(): the JSON
 * reader refuses such a number, where the timeline's reading takes it as
 * a value that is no number (a line with "pid":1e999 is still a header). */
struct FindOverflow : nlohmann::json_sax<json> {
    size_t end = 0;
    std::string token;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t &) override { return true; }
    bool string(string_t &) override { return true; }
    bool binary(binary_t &) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t &) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t position, const std::string &last, const nlohmann::detail::exception &e) override {
        if (e.id == 406) end = position, token = last; /* number overflow */
        return false;
    }
};

/* Numbers too large for a double replaced in one line, at most: */
constexpr int kMaxOverflows = 64;

/* A line with every byte that is not valid UTF-8 (only a string of valid
 * JSON can hold such bytes) as U+FFFD, or nothing when it has none: a name
 * written by hand in another encoding is still a name. */
bool valid_utf8(const char *text, size_t len, std::string &patched) {
    const unsigned char *u = (const unsigned char *)text;
    size_t i = 0, len8;
    while (i < len && (u[i] < 0x80 || (len8 = textesc_utf8_len(u + i, len - i)) != 0)) i += u[i] < 0x80 ? 1 : len8;
    if (i == len) return true;
    patched.assign(text, i);
    while (i < len) {
        if (u[i] < 0x80) {
            patched += text[i++];
        } else if ((len8 = textesc_utf8_len(u + i, len - i)) != 0) {
            patched.append(text + i, len8);
            i += len8;
        } else {
            patched += "\xEF\xBF\xBD";
            i++;
        }
    }
    return false;
}

/* One line as JSON, or a discarded value when it is not valid JSON or
 * nests deeper than kMaxDepth levels.  A number too large for a double
 * reads as null (blanks keep the line's length). */
json parse_line(const char *text, size_t len) {
    static const json::parser_callback_t depth_check = [](int depth, json::parse_event_t event, json &) {
        if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
            depth >= kMaxDepth)
            throw TooDeep{};
        return true;
    };
    std::string patched;
    if (!valid_utf8(text, len, patched)) {
        text = patched.data();
        len = patched.size();
    }
    for (int tries = 0; tries <= kMaxOverflows; tries++) {
        try {
            return json::parse(text, text + len, depth_check);
        } catch (const json::out_of_range &e) {
            if (e.id != 406) break;
        } catch (const json::exception &) {
            break;
        } catch (const TooDeep &) {
            break;
        }
        FindOverflow find;
        json::sax_parse(text, text + len, &find);
        size_t n = find.token.size();
        if (n < 4 || find.end < n || find.end > len || std::string_view(text + find.end - n, n) != find.token) break;
        if (text != patched.data()) patched.assign(text, len);
        patched.replace(find.end - n, n, "null" + std::string(n - 4, ' '));
        text = patched.data();
    }
    return json(json::value_t::discarded);
}

bool read_timeline(const std::string &path, Plot &p) {
    FILE *f = fopen(path.c_str(), "re");
    if (!f) {
        grebe::error("{}: {}", path, strerror(errno));
        return false;
    }
    std::vector<char> buffer(kMaxLine + 1);
    char *line = buffer.data();
    ssize_t len;
    bool header = false;
    while ((len = read_line(f, line)) != 0) {
        if (len == -1) { /* longer than any line of a timeline */
            p.long_lines++;
            p.bad_lines++;
            continue;
        }
        if (line[len - 1] != '\n') { /* a last line without its end */
            p.bad_lines++;
            break;
        }
        json n = parse_line(line, (size_t)len);
        if (!n.is_object()) {
            p.bad_lines++;
            continue;
        }
        if (n.contains("grebe_timeline")) {
            /* Another run begins: its series numbers and times start
             * again, so only the last run is drawn. */
            double pid, interval;
            const char *program = str_of(member(n, "program"));
            forget_runs(p);
            p.runs++;
            p.program = program ? program : "?";
            /* A PID the system can have, else none (0). */
            p.pid = num_of(member(n, "pid"), &pid) && pid >= 1 && pid <= INT32_MAX && floor(pid) == pid ? (long)pid : 0;
            p.interval_ms = num_of(member(n, "interval_ms"), &interval) ? interval : 0;
            header = true;
        } else if (n.contains("series")) {
            add_series(p, n);
        } else if (n.contains("t")) {
            add_sample(p, n);
        } else {
            p.bad_lines++;
        }
    }
    bool err = ferror(f) != 0;
    fclose(f);
    if (err) {
        grebe::error("{}: cannot read", path);
        return false;
    }
    if (!header) {
        grebe::error("{}: not a timeline of grebe run (no header line)", path);
        return false;
    }
    if (p.t.empty()) {
        grebe::error("{}: the timeline holds no sample", path);
        return false;
    }
    for (Library &l : p.libs) {
        /* Its final figures are those of the last sample, 0 when it was
         * not in it. */
        if (l.last_raw != p.raw_samples) l.final_bytes = l.final_blocks = 0;
    }
    return true;
}

/* Adds a library's values (m 0: bytes, 1: blocks) to a band's, sample by
 * sample. */
void add_library(std::vector<double> &band, const Library &l, int m) {
    const std::vector<double> &v = m ? l.blocks : l.bytes;
    for (size_t k = 0; k < v.size(); k++) band[l.first + k] += v[k];
}

/* ---- writing ---- */

/* Text for HTML: markup characters as entities, every byte that is not
 * valid UTF-8 as U+FFFD.  The text ends at a NUL. */
void put_html(FILE *out, const char *s) {
    const unsigned char *u = (const unsigned char *)s;
    size_t n = strlen(s);
    for (size_t i = 0; i < n;) {
        unsigned char c = u[i];
        if (c == '&') fputs("&amp;", out);
        else if (c == '<') fputs("&lt;", out);
        else if (c == '>') fputs("&gt;", out);
        else if (c == '"') fputs("&quot;", out);
        else if (c == '\'') fputs("&#39;", out);
        else if (c < 0x20 || c == 0x7F) fputs("&#xFFFD;", out);
        else if (c < 0x80) putc(c, out);
        else {
            size_t len = textesc_utf8_len(u + i, n - i);
            if (!len) fputs("&#xFFFD;", out), len = 1;
            else fwrite(u + i, 1, len, out);
            i += len;
            continue;
        }
        i++;
    }
}
void put_html(FILE *out, const std::string &s) { put_html(out, s.c_str()); }

/* A JSON string inside a <script> element: "<" written as \u003c so that
 * no name can end the element. */
void put_script_string(FILE *out, const std::string &text) {
    size_t n = strlen(text.c_str());
    std::string buf(TEXTESC_JSON_MAX(n), '\0');
    size_t len = textesc_json(buf.data(), text.c_str(), n);
    for (size_t i = 0; i < len; i++) {
        if (buf[i] == '<') fputs("\\u003c", out);
        else putc(buf[i], out);
    }
}

std::string human_bytes(double v) {
    static const char *const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int u = 0;
    while (v >= 1024 && u < 4) v /= 1024, u++;
    if (u == 0) return printf_text("%.0f B", v);
    return printf_text(v < 10 ? "%.2f %s" : v < 100 ? "%.1f %s" : "%.0f %s", v, units[u]);
}

std::string human_count(double v) {
    if (v >= 1e9) return printf_text("%.3gG", v / 1e9);
    if (v >= 1e6) return printf_text("%.3gM", v / 1e6);
    if (v >= 1e4) return printf_text("%.3gk", v / 1e3);
    return printf_text("%.0f", v);
}

std::string human_time(double ms, double span) {
    if (span >= 600000) return printf_text("%.1f min", ms / 60000);
    if (span >= 10000) return printf_text("%.0f s", ms / 1000);
    if (span >= 2000) return printf_text("%.1f s", ms / 1000);
    return printf_text("%.2f s", ms / 1000);
}

/* A tick step of 1, 2 or 5 times a power of `base` (10, or 1024 for
 * bytes), with about `want` steps up to `max`. */
double nice_step(double max, int want, bool bytes) {
    if (max <= 0) return 1;
    double raw = max / want;
    double base = 1;
    if (bytes) {
        while (base * 1024 <= raw) base *= 1024;
        raw /= base;
    }
    double mag = pow(10, floor(log10(raw)));
    double f = raw / mag;
    double step = (f <= 1 ? 1 : f <= 2 ? 2 : f <= 5 ? 5 : 10) * mag * base;
    /* A span too small for the logarithm (a sub-normal one): one step. */
    return step > 0 && isfinite(step) ? step : max;
}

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

Bands make_bands(const Plot &p, int top) {
    Bands b;
    std::vector<size_t> idx;
    for (size_t i = 0; i < p.libs.size(); i++)
        if (p.libs[i].peak_blocks > 0 || p.libs[i].peak_bytes > 0) idx.push_back(i);
    /* The largest peaks first; equal ones in the order of the file. */
    std::stable_sort(idx.begin(), idx.end(),
                     [&](size_t a, size_t c) { return p.libs[a].peak_bytes > p.libs[c].peak_bytes; });
    size_t used = idx.size();
    size_t own = used <= (size_t)top ? used : (size_t)top - 1;
    b.has_other = used > (size_t)top;
    b.bands.resize(own + (b.has_other ? 1 : 0));
    for (Band &band : b.bands)
        for (int m = 0; m < 2; m++) band.values[m].assign(p.t.size(), 0);
    for (size_t k = 0; k < own; k++) {
        const Library &l = p.libs[idx[k]];
        Band &band = b.bands[k];
        band.label = l.short_label;
        band.whole = l.label;
        for (int m = 0; m < 2; m++) add_library(band.values[m], l, m);
        /* A library's own band has its figures of every sample read. */
        band.peak = {l.peak_bytes, l.peak_blocks};
        band.final = {l.final_bytes, l.final_blocks};
    }
    if (b.has_other) {
        /* "other": the peak of the samples kept and the sum of its
         * libraries' finals. */
        Band &other = b.bands[own];
        other.label = other.whole = "other";
        for (size_t i = own; i < used; i++) {
            const Library &l = p.libs[idx[i]];
            for (int m = 0; m < 2; m++) add_library(other.values[m], l, m);
            other.final[0] += l.final_bytes;
            other.final[1] += l.final_blocks;
        }
        for (int m = 0; m < 2; m++)
            for (double v : other.values[m]) other.peak[m] = std::max(other.peak[m], v);
    }
    return b;
}

/* The samples drawn: all of them, or evenly spaced ones and the last. */
size_t point_at(const Plot &p, size_t i, size_t npoints) {
    size_t n = p.t.size();
    if (npoints == n) return i;
    return i == npoints - 1 ? n - 1 : (size_t)((double)i * (double)(n - 1) / (double)(npoints - 1));
}

size_t points_of(const Plot &p) { return std::min(p.t.size(), kMaxPoints); }

void write_chart(FILE *out, const Plot &p, const Bands &b, int m) {
    const char *id = m ? "chart-blocks" : "chart-bytes";
    size_t npoints = points_of(p);
    double t0 = p.t.front(), span = p.t.back() - t0;
    if (span <= 0) span = 1;
    double max = 0;
    for (size_t s = 0; s < p.t.size(); s++) {
        double sum = 0;
        for (const Band &band : b.bands) sum += band.values[m][s];
        max = std::max(max, sum);
    }
    double step = nice_step(max, 5, !m);
    double top = max > 0 ? ceil(max / step) * step : step;
    const double w = kChartW - kPadL - kPadR, h = kChartH - kPadT - kPadB;

    fprintf(out, "<svg id=\"%s\" class=\"chart\" viewBox=\"0 0 %d %d\" width=\"%d\" height=\"%d\" "
                 "role=\"img\" aria-label=\"live %s over time\"%s data-top=\"%.17g\" data-t0=\"%.17g\" "
                 "data-span=\"%.17g\">\n",
            id, kChartW, kChartH, kChartW, kChartH, m ? "blocks" : "bytes", m ? " style=\"display:none\"" : "",
            top, t0, span);
    /* grid and y axis */
    for (double v = 0; v <= top + step / 2; v += step) {
        double y = kPadT + h - v / top * h;
        std::string label = m ? human_count(v) : human_bytes(v);
        fprintf(out, "<line class=\"grid\" x1=\"%d\" x2=\"%d\" y1=\"%.1f\" y2=\"%.1f\"/>"
                     "<text class=\"tick\" x=\"%d\" y=\"%.1f\" text-anchor=\"end\">%s</text>\n",
                kPadL, kChartW - kPadR, y, y, kPadL - 6, y + 4, label.c_str());
    }
    /* x axis */
    double tstep = nice_step(span, 8, false);
    for (double v = 0; v <= span + tstep / 1000; v += tstep) {
        double x = kPadL + v / span * w;
        std::string label = human_time(v, span);
        fprintf(out, "<line class=\"axis\" x1=\"%.1f\" x2=\"%.1f\" y1=\"%d\" y2=\"%d\"/>"
                     "<text class=\"tick\" x=\"%.1f\" y=\"%d\" text-anchor=\"middle\">%s</text>\n",
                x, x, kChartH - kPadB, kChartH - kPadB + 5, x, kChartH - kPadB + 19, label.c_str());
    }
    fprintf(out, "<text class=\"axis-title\" x=\"%.1f\" y=\"%d\" text-anchor=\"middle\">time since "
                 "start</text>\n<text class=\"axis-title\" transform=\"translate(16 %.1f) rotate(-90)\" "
                 "text-anchor=\"middle\">live %s</text>\n",
            kPadL + w / 2, kChartH - 8, kPadT + h / 2, m ? "blocks" : "bytes");
    /* bands, bottom first */
    std::vector<double> base(npoints, 0), upper(npoints, 0);
    for (size_t k = 0; k < b.bands.size(); k++) {
        const Band &band = b.bands[k];
        const char *color = b.color(k);
        fprintf(out, "<path class=\"series\" data-band=\"%zu\" data-library=\"", k);
        put_html(out, band.whole);
        fprintf(out, "\" fill=\"%s\" stroke=\"%s\" d=\"", color, color);
        for (size_t i = 0; i < npoints; i++) {
            size_t s = point_at(p, i, npoints);
            upper[i] = base[i] + band.values[m][s];
            fprintf(out, "%s%.1f %.1f", i ? " L" : "M", kPadL + (p.t[s] - t0) / span * w, kPadT + h - upper[i] / top * h);
        }
        for (size_t i = npoints; i-- > 0;) {
            size_t s = point_at(p, i, npoints);
            fprintf(out, " L%.1f %.1f", kPadL + (p.t[s] - t0) / span * w, kPadT + h - base[i] / top * h);
        }
        fputs(" Z\"><title>", out);
        put_html(out, band.whole);
        fputs("</title></path>\n", out);
        base = upper;
    }
    fprintf(out, "<line class=\"cursor\" x1=\"0\" x2=\"0\" y1=\"%d\" y2=\"%d\" style=\"display:none\"/>\n"
                 "<rect class=\"hover\" x=\"%d\" y=\"%d\" width=\"%.1f\" height=\"%.1f\" fill=\"transparent\"/>\n"
                 "</svg>\n",
            kPadT, kChartH - kPadB, kPadL, kPadT, w, h);
}

const char kStyle[] =
    "body{font:14px/1.4 system-ui,sans-serif;margin:24px;color:#222;background:#fff}"
    "h1{font-size:20px;margin:0 0 4px;overflow-wrap:anywhere}p.sub{margin:0 0 12px;color:#555}"
    ".controls{margin:8px 0}.controls label{margin-right:16px}"
    ".wrap{position:relative;display:inline-block}"
    ".chart .grid{stroke:#e4e4e4}.chart .axis{stroke:#888}.chart .tick{font-size:11px;fill:#555}"
    ".chart .axis-title{font-size:12px;fill:#333}.chart path.series{fill-opacity:.85;stroke-width:.5}"
    ".chart .cursor{stroke:#333;stroke-dasharray:3 3}"
    "#tip{position:absolute;pointer-events:none;background:rgba(255,255,255,.95);border:1px solid #aaa;"
    "padding:6px 8px;font-size:12px;display:none;white-space:nowrap}"
    "#tip .sw,.legend .sw{display:inline-block;width:10px;height:10px;margin-right:6px}"
    ".legend{list-style:none;padding:0;margin:8px 0;display:flex;flex-wrap:wrap;gap:6px 18px}"
    "table{border-collapse:collapse;margin-top:16px}th,td{padding:4px 10px;border-bottom:1px solid #ddd}"
    "td.n,th.n{text-align:right;font-variant-numeric:tabular-nums}";

const char kScript[] =
    "(function(){'use strict';\n"
    "var D=JSON.parse(document.getElementById('grebe-data').textContent);\n"
    "var mode=0,tip=document.getElementById('tip');\n"
    "function hb(v){var u=['B','KiB','MiB','GiB','TiB'],i=0;while(v>=1024&&i<4){v/=1024;i++;}"
    "return i?v.toFixed(v<10?2:v<100?1:0)+' '+u[i]:Math.round(v)+' B';}\n"
    "function hc(v){return Math.round(v).toLocaleString('en-US');}\n"
    "function show(m){mode=m;['chart-bytes','chart-blocks'].forEach(function(id,i){"
    "document.getElementById(id).style.display=i===m?'':'none';});tip.style.display='none';}\n"
    "document.getElementById('mode-bytes').addEventListener('change',function(){show(0);});\n"
    "document.getElementById('mode-blocks').addEventListener('change',function(){show(1);});\n"
    "['chart-bytes','chart-blocks'].forEach(function(id,m){\n"
    " var svg=document.getElementById(id),r=svg.querySelector('rect.hover'),c=svg.querySelector('line.cursor');\n"
    " var t0=+svg.dataset.t0,span=+svg.dataset.span,x0=+r.getAttribute('x'),w=+r.getAttribute('width');\n"
    " r.addEventListener('mousemove',function(ev){\n"
    "  var b=svg.getBoundingClientRect(),x=(ev.clientX-b.left)*svg.viewBox.baseVal.width/b.width;\n"
    "  var t=t0+(x-x0)/w*span,lo=0,hi=D.t.length-1;\n"
    "  while(lo<hi){var mid=(lo+hi)>>1;if(D.t[mid]<t)lo=mid+1;else hi=mid;}\n"
    "  if(lo>0&&Math.abs(D.t[lo-1]-t)<Math.abs(D.t[lo]-t))lo--;\n"
    "  var cx=x0+(D.t[lo]-t0)/span*w;c.setAttribute('x1',cx);c.setAttribute('x2',cx);c.style.display='';\n"
    "  var f=m?hc:hb,sum=0,rows='';\n"
    "  for(var k=D.bands.length-1;k>=0;k--){var v=D.bands[k].v[m][lo];sum+=v;\n"
    "   var row=document.createElement('div'),sw=document.createElement('span');sw.className='sw';"
    "sw.style.background=D.bands[k].color;row.appendChild(sw);"
    "row.appendChild(document.createTextNode(D.bands[k].name+': '+f(v)));rows+=row.outerHTML;}\n"
    "  tip.innerHTML='';var head=document.createElement('b');head.textContent=(D.t[lo]/1000).toFixed(2)+' s, total '+f(sum);\n"
    "  tip.appendChild(head);tip.insertAdjacentHTML('beforeend',rows);\n"
    "  var wb=svg.parentNode.getBoundingClientRect();tip.style.display='block';\n"
    "  tip.style.left=(ev.clientX-wb.left+14)+'px';tip.style.top=(ev.clientY-wb.top+10)+'px';});\n"
    " r.addEventListener('mouseleave',function(){tip.style.display='none';c.style.display='none';});\n"
    "});\n"
    "document.body.setAttribute('data-ready','1');\n"
    "})();\n";

/* The values at the samples drawn: the page's data for the pointer holds
 * no more points than the chart, however long the run. */
void write_numbers(FILE *out, const Plot &p, const std::vector<double> &v) {
    size_t npoints = points_of(p);
    putc('[', out);
    for (size_t i = 0; i < npoints; i++) fprintf(out, "%s%.17g", i ? "," : "", v[point_at(p, i, npoints)]);
    putc(']', out);
}

void write_page(FILE *out, const Plot &p, const Bands &b, const std::string &title) {
    fputs("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
          "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
          "style-src 'unsafe-inline'; script-src 'unsafe-inline'\">\n<title>",
          out);
    put_html(out, title);
    fprintf(out, "</title>\n<style>%s</style></head>\n<body>\n<h1>", kStyle);
    put_html(out, title);
    double span = p.t.back() - p.t.front();
    std::string kept = p.stride > 1 ? printf_text(" (one in %zu drawn)", p.stride) : std::string();
    fprintf(out, "</h1>\n<p class=\"sub\">%zu samples%s over %s, every %.0f ms%s; %zu libraries%s.</p>\n",
            p.raw_samples, kept.c_str(), human_time(span, span).c_str(), p.interval_ms,
            p.final_seen ? ", the last at exit" : "", p.libs.size(),
            b.has_other ? ", the smaller ones added up as \"other\"" : "");
    fputs("<div class=\"controls\"><label><input type=\"radio\" name=\"mode\" id=\"mode-bytes\" checked> "
          "live bytes</label><label><input type=\"radio\" name=\"mode\" id=\"mode-blocks\"> live "
          "blocks</label></div>\n<div class=\"wrap\">\n",
          out);
    write_chart(out, p, b, 0);
    write_chart(out, p, b, 1);
    fputs("<div id=\"tip\"></div>\n</div>\n<ul class=\"legend\">\n", out);
    for (size_t k = b.bands.size(); k-- > 0;) {
        fprintf(out, "<li data-band=\"%zu\" title=\"", k);
        put_html(out, b.bands[k].whole);
        fprintf(out, "\"><span class=\"sw\" style=\"background:%s\"></span>", b.color(k));
        put_html(out, b.bands[k].label);
        fputs("</li>\n", out);
    }
    fputs("</ul>\n<table id=\"peaks\"><thead><tr><th>library</th><th class=\"n\">peak bytes</th>"
          "<th class=\"n\">final bytes</th><th class=\"n\">peak blocks</th><th class=\"n\">final "
          "blocks</th></tr></thead><tbody>\n",
          out);
    for (const Band &band : b.bands) {
        if (strcmp(band.label.c_str(), band.whole.c_str()) != 0) {
            fputs("<tr><td title=\"", out);
            put_html(out, band.whole);
            fputs("\">", out);
        } else {
            fputs("<tr><td>", out);
        }
        put_html(out, band.label);
        fprintf(out, "</td><td class=\"n\" title=\"%.0f\">%s</td><td class=\"n\" title=\"%.0f\">%s</td>"
                     "<td class=\"n\">%.0f</td><td class=\"n\">%.0f</td></tr>\n",
                band.peak[0], human_bytes(band.peak[0]).c_str(), band.final[0], human_bytes(band.final[0]).c_str(),
                band.peak[1], band.final[1]);
    }
    fputs("</tbody></table>\n<script type=\"application/json\" id=\"grebe-data\">{\"t\":", out);
    write_numbers(out, p, p.t);
    fputs(",\"bands\":[", out);
    for (size_t k = 0; k < b.bands.size(); k++) {
        fputs(k ? ",{\"name\":" : "{\"name\":", out);
        put_script_string(out, b.bands[k].label);
        fprintf(out, ",\"color\":\"%s\",\"v\":[", b.color(k));
        write_numbers(out, p, b.bands[k].values[0]);
        putc(',', out);
        write_numbers(out, p, b.bands[k].values[1]);
        fputs("]}", out);
    }
    fprintf(out, "]}</script>\n<script>%s</script>\n</body></html>\n", kScript);
}

/* Writes the page beside `output` and renames it over it: a reader never
 * sees half a page. */
bool write_output(const std::string &output, const Plot &p, const Bands &b, const std::string &title) {
    std::string tmp = output + ".tmp." + std::to_string(getpid());
    /* What the page replaces must be a regular file of this user too: the
     * rename would put the page in place of a link, a FIFO, or another
     * user's file in a shared folder. */
    const char *why = nullptr;
    struct stat was;
    if (lstat(output.c_str(), &was) == 0) {
        if (S_ISLNK(was.st_mode)) why = "a symbolic link (not followed)";
        else if (!S_ISREG(was.st_mode)) why = "not a regular file";
        else if (was.st_uid != geteuid()) why = "owned by another user";
        else if (was.st_nlink != 1) why = "has more than one name (hard link)";
    }
    int fd = why ? -1 : outfile_open(tmp.c_str(), OUTFILE_TRUNCATE, &why);
    FILE *out = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (fd >= 0 && !out) close(fd);
    if (!out) {
        grebe::error("cannot write {}: {}", output, why ? why : strerror(errno));
        if (fd >= 0) unlink(tmp.c_str());
        return false;
    }
    write_page(out, p, b, title);
    bool bad = ferror(out) != 0;
    bad |= fclose(out) != 0;
    if (bad || rename(tmp.c_str(), output.c_str()) != 0) {
        grebe::error("cannot write {}: {}", output, strerror(errno));
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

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
