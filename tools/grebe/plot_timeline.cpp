/* grebe plot: reading the timeline of `grebe run --timeline` into the
 * Plot the page is drawn from. */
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
namespace {

using nlohmann::json;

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

}  // namespace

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

}  // namespace grebe::plot
