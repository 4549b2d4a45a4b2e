// grebe diff OLD NEW: what changed between two snapshots of a program's
// heap statistics.
//
// A snapshot is one dump file (one handle), a directory of the dump files
// that one `grebe run --dump` wrote (every handle at one moment), or, as
// NEW, the live statistics of a running program (`--live PID`, the
// snapshot the helper's socket answers with, as `grebe export` reads it).
// Types are matched by registry, library identifier and handle name, then
// by type index and name; the change of each counter is NEW minus OLD, and
// a type or handle found on one side only counts as zero on the other.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <vector>

#include <sys/stat.h>

#include <fmt/format.h>

#include <grebe/dumpfile.h>
#include <grebe/types.h>

#include "cli.h"
#include "commands.h"
#include "dumpread.hpp"
#include "live.h"
#include "options.hpp"
#include "protocol.h"
#include "socket_dir.h"

namespace fs = std::filesystem;
using dumpread::load32;
using dumpread::Record;

namespace {

enum class Format { text, csv, json };

// The four counters of a type, in the order they are shown.
enum { CUR_ALLOCS, CUR_BYTES, MAX_ALLOCS, MAX_BYTES, NCOUNTERS };
// The names of `grebe stats --format` and `grebe read --format`.
constexpr std::array<const char *, NCOUNTERS> kCounterNames = {"live_blocks", "live_bytes", "peak_blocks",
                                                               "peak_bytes"};

using Counters = std::array<uint32_t, NCOUNTERS>;
using Totals = std::array<unsigned long long, NCOUNTERS>;
using Changes = std::array<long long, NCOUNTERS>;

// One memory type of one handle that has held a block.
struct Entry {
    bool shared = false;
    uint32_t libid = 0;
    std::string handle;
    bool has_index = false;  // not from big-endian writers
    uint32_t index = 0;
    std::string name;
    std::string key;  // the name as both sides can compare it
    Counters v{};
};

struct Snapshot {
    std::string label;
    std::string app;
    bool have_app = false;
    int big = -1;  // the writer's byte order: 1 big-endian, 0 little, -1 not known yet
    bool live = false;
    unsigned handles = 0;
    std::vector<Entry> e;
};

struct DiffOptions {
    Format format = Format::text;
    bool all = false;
    long live_pid = 0;
    int timeout = 10;
    std::string dir;
};


bool host_is_big_endian() {
    const uint32_t one = 1;
    unsigned char first;
    memcpy(&first, &one, 1);
    return first == 0;
}

// Control characters of a name taken from a file or a program, shown as '?'.
std::string clean(std::string s) {
    for (char &c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return s;
}

// ---- Dump files and directories ----

// The application part of a dump file's name, by the library's parser (on
// the base name, so that a directory named "module-..." stays out).
void app_of(const char *path, Snapshot &s) {
    dumpread::NameParts parts = dumpread::parse_name(path);
    if (parts.valid && parts.app.size() < 256) {
        s.app = clean(parts.app);
        s.have_app = true;
    }
}

// Adds the handle of one dump file, given as its bytes: its last record.
bool add_records(Snapshot &s, const char *path, const unsigned char *data, size_t len) {
    Record rec, next;
    for (size_t off = 0, index = 1; off < len; off += next.len, index++) {
        if (!dumpread::check_record(path, data, len, off, static_cast<unsigned>(index), next)) return false;
        rec = next;
    }
    if (!rec.data) {
        grebe::error("{}: empty file", path);
        return false;
    }
    if (s.big >= 0 && s.big != rec.swap) {
        grebe::error("{}: the dump files mix byte orders", s.label.c_str());
        return false;
    }
    s.big = rec.swap;
    s.handles++;
    const unsigned char *p = rec.data;
    uint32_t libid = load32(p + GREBE_DUMP_LIBID_OFFSET, rec.swap);
    for (uint32_t i = 0; i < rec.ntypes; i++) {
        const unsigned char *t = p + GREBE_DUMP_TYPES_OFFSET + static_cast<size_t>(i) * sizeof(grebe_type_entry);
        Counters v = {
            load32(t + offsetof(grebe_type_entry, cur_allocs), rec.swap),
            load32(t + offsetof(grebe_type_entry, cur_bytes), rec.swap),
            load32(t + offsetof(grebe_type_entry, max_allocs), rec.swap),
            load32(t + offsetof(grebe_type_entry, max_bytes), rec.swap),
        };
        if (v[MAX_ALLOCS] == 0 && v[CUR_ALLOCS] == 0) continue;  // never held a block
        Entry &e = s.e.emplace_back();
        e.libid = libid;
        e.handle = dumpread::field(p + GREBE_DUMP_NAME_OFFSET, GREBE_HDL_NAME_LEN);
        e.name = dumpread::field(t + offsetof(grebe_type_entry, name), GREBE_TYPE_NAME_LEN);
        // The index is a bit-field whose place depends on the writer's
        // compiler: known for little-endian writers only.
        e.has_index = !rec.swap;
        e.index = load32(t + offsetof(grebe_type_entry, bits), false) & 0x3FFu;
        e.v = v;
    }
    return true;
}

// Adds the handle of one dump file: its last record.
bool add_file(Snapshot &s, const char *path) {
    auto data = dumpread::load_file(path);
    return data && add_records(s, path, data->data(), data->size());
}

// A dump file's name without its slot: the same for every file of one dump
// (module, realm, application and time stamp).  Nothing for a name that is
// not a dump file's.
std::optional<std::string> dump_key(std::string_view name) {
    static constexpr std::string_view kLibid = "_binary_grebe_libid_";
    size_t at = name.find(kLibid);
    if (at == std::string_view::npos || !name.starts_with("module-")) return std::nullopt;
    size_t slot = at + kLibid.size(), end = slot;
    while (end < name.size() && name[end] >= '0' && name[end] <= '9') end++;
    if (end == slot || (end < name.size() && name[end] != '_')) return std::nullopt;
    return std::string(name.substr(0, slot)).append(name.substr(end));
}

// Entries of a dump folder that are skipped, told one line each up to
// this many.
constexpr size_t kMaxSkipLines = 10;

const char *kind_of(fs::file_type type) {
    switch (type) {
    case fs::file_type::symlink: return "a symbolic link";
    case fs::file_type::fifo: return "a FIFO";
    case fs::file_type::directory: return "a directory";
    case fs::file_type::socket: return "a socket";
    default: return "a device";
    }
}

bool add_dir(Snapshot &s, const std::string &dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
        grebe::error("{}: {}", dir.c_str(), ec.message().c_str());
        return false;
    }
    std::vector<std::string> paths;
    std::optional<std::string> first_key;
    size_t other_dumps = 0, not_regular = 0;
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string name = it->path().filename().string();
        std::optional<std::string> key = dump_key(name);
        if (!key) continue;
        std::string path = dir + "/" + name;
        std::error_code lec;
        fs::file_status st = fs::symlink_status(path, lec);
        if (lec || st.type() == fs::file_type::not_found || st.type() == fs::file_type::none) continue;
        if (st.type() != fs::file_type::regular) {
            // Only regular files: a link is not followed, a FIFO or a
            // device is not opened.  It is not silently left out either.
            if (++not_regular > kMaxSkipLines) continue;  // counted below
            grebe::error("{}: not a regular file ({}); skipped", clean(path).c_str(), kind_of(st.type()));
            continue;
        }
        if (!first_key) {
            first_key = key;
        } else if (*first_key != *key) {
            other_dumps++;
            continue;
        }
        paths.push_back(std::move(path));
    }
    if (not_regular > kMaxSkipLines)
        grebe::error("{}: {} more entries named like dump files that are not regular files; skipped",
                         dir.c_str(), not_regular - kMaxSkipLines);
    if (paths.empty()) {
        grebe::error("{}: no dump files", dir.c_str());
        return false;
    }
    if (other_dumps) {
        grebe::error("{}: holds the files of more than one dump; give one directory per dump, or one file of "
                         "each",
                         dir.c_str());
        return false;
    }
    std::sort(paths.begin(), paths.end());
    app_of(paths[0].c_str(), s);
    for (const std::string &path : paths)
        if (!add_file(s, path.c_str())) return false;
    return true;
}

bool load_path(Snapshot &s, const char *path) {
    struct stat st;
    s.label = path;
    if (stat(path, &st) == 0 && S_ISDIR(st.st_mode)) return add_dir(s, path);
    app_of(path, s);
    return add_file(s, path);
}

// ---- The socket folder ----

// Where the sockets of the programs started by `grebe run` are: the folder
// given, else $GREBE_SOCKET_DIR, else /tmp/grebe-UID, with room in a socket
// address for "<dir>/<pid>.sock"; and, when it exists, it must be one that
// `grebe run` would use: ours, not a link, closed to others, since anybody
// else could have put a socket there that answers in the name of any PID.
// Returns the folder, or nothing with `status` set after the message.
// (`grebe stats` and `grebe export` check their folder by the same rule.)
std::optional<std::string> socket_folder(const char *given, int &status) {
    char dir[GREBE_SOCKET_DIR_SIZE], msg[512];
    switch (grebe_socket_dir_choose(given, dir, sizeof dir, msg, sizeof msg)) {
    case GREBE_SOCKET_DIR_GIVEN_TOO_LONG: status = grebe::usage_error(std::string_view(msg)); return std::nullopt;
    case GREBE_SOCKET_DIR_DEFAULT_TOO_LONG:
        grebe::error("{}", msg);
        status = GREBE_EXIT_FAILURE;
        return std::nullopt;
    }
    // A folder that is missing holds no program (told as such by the
    // fetch); one that exists must be private.
    struct stat st;
    if (lstat(dir, &st) == 0 && grebe_socket_dir_usable(dir, msg, sizeof msg) != 0) {
        grebe::error("{}", msg);
        status = GREBE_EXIT_FAILURE;
        return std::nullopt;
    }
    return std::string(dir);
}

// ---- A running program ----

// At most `max` bytes of a name of `n` bytes, up to its first NUL.
std::string name_of(const char *src, size_t n, size_t max) {
    std::string_view s(src, std::min(n, max));
    return std::string(s.substr(0, s.find('\0')));
}

// The rows of a snapshot answer.  Type names are cut to the length a dump
// file keeps of them, so that both sides compare alike.
bool add_live_rows(Snapshot &s, const live_snapshot &snap) {
    if (!snap.tracking) {
        grebe::error("PID {} runs the traceback backend: it keeps no statistics per library to compare",
                         snap.pid);
        return false;
    }
    std::string_view program(snap.program, strnlen(snap.program, sizeof snap.program));
    if (!program.empty() && program != "?" && program.size() < 256) {
        s.app = clean(std::string(program));
        s.have_app = true;
    }
    const live_row *prev = nullptr;
    for (size_t i = 0; i < snap.nrows; i++) {
        const live_row &r = snap.rows[i];
        if (!prev || prev->registry != r.registry || prev->libid != r.libid || prev->handle_len != r.handle_len ||
            memcmp(prev->handle, r.handle, r.handle_len) != 0)
            s.handles++;
        prev = &r;
        if (r.max_allocs == 0 && r.cur_allocs == 0) continue;
        Entry &e = s.e.emplace_back();
        e.shared = r.registry != 0;
        e.libid = r.libid;
        e.handle = name_of(r.handle, r.handle_len, GREBE_HDL_NAME_LEN);
        e.name = name_of(r.type, r.type_len, GREBE_TYPE_NAME_LEN);
        e.has_index = true;
        e.index = r.type_index;
        e.v[CUR_ALLOCS] = r.cur_allocs;
        e.v[MAX_ALLOCS] = r.max_allocs;
        e.v[CUR_BYTES] = r.cur_bytes;
        e.v[MAX_BYTES] = r.max_bytes;
    }
    if (s.handles == 0) {
        grebe::error("PID {}: the answer holds no statistics table", snap.pid);
        return false;
    }
    return true;
}

void live_label(Snapshot &s, long pid) {
    s.label = fmt::format("PID {} (now)", pid);
    s.live = true;
    s.big = host_is_big_endian();
}

// Both requests (who the program is, its snapshot) within one deadline,
// and an answer of bounded size (live_fetch).
bool load_live(Snapshot &s, const DiffOptions &opt) {
    live_label(s, opt.live_pid);
    live_snapshot snap;
    char why[256];
    if (live_fetch(opt.dir.c_str(), opt.live_pid, opt.timeout * 1000, &snap, why, sizeof why) != 0) {
        if (strstr(why, "no such socket"))
            grebe::error("no program with PID {} is reachable: {}", opt.live_pid, why);
        else
            grebe::error("PID {}: {}", opt.live_pid, why);
        return false;
    }
    bool ok = add_live_rows(s, snap);
    live_free(&snap);
    return ok;
}

// ---- Matching and the change ----

struct Pair {
    const Entry *old = nullptr, *now = nullptr;
    Changes d{};
};

// The order of the entries: registry, library identifier, handle, then the
// type by index (where both sides have one) and name.
struct KeyOrder {
    bool use_index;
    int operator()(const Entry &a, const Entry &b) const {
        if (a.shared != b.shared) return a.shared < b.shared ? -1 : 1;
        if (a.libid != b.libid) return a.libid < b.libid ? -1 : 1;
        if (int c = a.handle.compare(b.handle)) return c < 0 ? -1 : 1;
        if (use_index && a.index != b.index) return a.index < b.index ? -1 : 1;
        int c = a.key.compare(b.key);
        return c < 0 ? -1 : c > 0;
    }
};

const Entry &either(const Pair &p) { return p.old ? *p.old : *p.now; }

// The name as both sides can compare it: at most `cut` characters,
// without trailing blanks.
void make_keys(Snapshot &s, size_t cut) {
    for (Entry &e : s.e) {
        size_t n = std::min(e.name.size(), cut);
        while (n && e.name[n - 1] == ' ') n--;
        e.key = e.name.substr(0, n);
    }
}

bool check_unique(const Snapshot &s, const KeyOrder &order) {
    for (size_t i = 1; i < s.e.size(); i++) {
        if (order(s.e[i - 1], s.e[i]) == 0) {
            grebe::error("{}: holds the type '{}' of {}({}) twice", s.label.c_str(), s.e[i].key.c_str(),
                             s.e[i].handle.c_str(), s.e[i].libid);
            return false;
        }
    }
    return true;
}

Changes change_of(const Pair &p) {
    Changes d;
    for (int k = 0; k < NCOUNTERS; k++)
        d[k] = static_cast<long long>(p.now ? p.now->v[k] : 0) - static_cast<long long>(p.old ? p.old->v[k] : 0);
    return d;
}

// Pairs the entries of both sides; nothing after the message when a side
// holds a type twice.
std::optional<std::vector<Pair>> match(Snapshot &old, Snapshot &now, const KeyOrder &order) {
    auto less = [&order](const Entry &a, const Entry &b) { return order(a, b) < 0; };
    std::sort(old.e.begin(), old.e.end(), less);
    std::sort(now.e.begin(), now.e.end(), less);
    if (!check_unique(old, order) || !check_unique(now, order)) return std::nullopt;
    std::vector<Pair> p;
    p.reserve(old.e.size() + now.e.size());
    size_t i = 0, j = 0;
    while (i < old.e.size() || j < now.e.size()) {
        int c = i == old.e.size() ? 1 : j == now.e.size() ? -1 : order(old.e[i], now.e[j]);
        Pair &q = p.emplace_back();
        q.old = c <= 0 ? &old.e[i++] : nullptr;
        q.now = c >= 0 ? &now.e[j++] : nullptr;
        q.d = change_of(q);
    }
    // A type whose index differs between the two (the "Non grebe users"
    // handle numbers the mappings in the order a run found them) is the
    // same type when its name is, within its handle: each old entry still
    // without a partner takes the first new-only entry of its name.
    using NameKey = std::tuple<bool, uint32_t, std::string_view, std::string_view>;
    std::map<NameKey, std::deque<size_t>> new_only;
    for (size_t b = 0; b < p.size(); b++)
        if (!p[b].old) new_only[{p[b].now->shared, p[b].now->libid, p[b].now->handle, p[b].now->key}].push_back(b);
    for (Pair &a : p) {
        if (a.now || !a.old) continue;
        auto found = new_only.find({a.old->shared, a.old->libid, a.old->handle, a.old->key});
        if (found == new_only.end() || found->second.empty()) continue;
        Pair &b = p[found->second.front()];
        found->second.pop_front();
        a.now = b.now;
        for (int k = 0; k < NCOUNTERS; k++) a.d[k] += b.d[k];
        b.now = nullptr;  // taken: dropped below
    }
    std::erase_if(p, [](const Pair &q) { return !q.old && !q.now; });
    return p;
}

bool changed(const Pair &p) {
    return std::any_of(p.d.begin(), p.d.end(), [](long long v) { return v != 0; });
}

// ---- Output ----

std::string signed_text(long long v) { return v == 0 ? "0" : fmt::format("{:+}", v); }

// The fuller of the two names (a live listing cuts them).
const std::string &shown_name(const Pair &p) {
    if (p.old && p.now) return p.old->name.size() >= p.now->name.size() ? p.old->name : p.now->name;
    return either(p).name;
}

std::string handle_text(const Entry &e) {
    return fmt::format("{}{}({})", e.shared ? "Shared " : "", e.handle, e.libid);
}

void text_source(const char *which, const Snapshot &s) {
    dumpread::print("{}: ", which);
    dumpread::write_text(s.label);
    dumpread::print("  (application {}, {}-endian, {} handle{})\n", s.have_app ? s.app : "?",
                    s.big ? "big" : "little", s.handles, s.handles == 1 ? "" : "s");
}

void print_text(const Snapshot &old, const Snapshot &now, const std::vector<Pair> &p, size_t shown,
                const Changes &total_d, size_t nchanged) {
    text_source("OLD", old);
    text_source("NEW", now);
    size_t width = strlen("HANDLE(UUID)");
    for (const Pair &q : p) width = std::max(width, handle_text(either(q)).size());
    dumpread::print("\n{:>11} {:>11} {:>11} {:>11}  {:<{}} {:>4} {}\n", "BLOCKS", "BYTES", "PEAK BLOCKS",
                    "PEAK BYTES", "HANDLE(UUID)", width, "TYPE", "NAME");
    for (size_t i = 0; i < shown; i++) {
        const Entry &e = either(p[i]);
        dumpread::print("{:>11} {:>11} {:>11} {:>11}  ", signed_text(p[i].d[CUR_ALLOCS]),
                        signed_text(p[i].d[CUR_BYTES]), signed_text(p[i].d[MAX_ALLOCS]),
                        signed_text(p[i].d[MAX_BYTES]));
        // Padded by bytes, as the header's column: names are not measured
        // by the terminal's idea of their width.
        std::string handle = handle_text(e);
        dumpread::write_text(handle);
        fwrite(std::string(width - handle.size() + 1, ' ').data(), 1, width - handle.size() + 1, stdout);
        dumpread::print("{:>4} ", e.has_index ? std::to_string(e.index) : "?");
        dumpread::write_text(shown_name(p[i]));
        fputc('\n', stdout);
    }
    if (shown == 0) dumpread::print("{:11} (no type changed)\n", "");
    fputs("--------------------------------------------------------------------------------\n", stdout);
    dumpread::print("{:>11} {:>11} {:>11} {:>11}  Total of {} type{}, {} changed\n",
                    signed_text(total_d[CUR_ALLOCS]), signed_text(total_d[CUR_BYTES]),
                    signed_text(total_d[MAX_ALLOCS]), signed_text(total_d[MAX_BYTES]), p.size(),
                    p.size() == 1 ? "" : "s", nchanged);
}

std::string csv_counters(const Totals &o, const Totals &w, const Changes &d) {
    std::string out;
    for (int k = 0; k < NCOUNTERS; k++) out += fmt::format(",{},{},{}", o[k], w[k], d[k]);
    return out + "\n";
}

template <class Values>
std::string json_counters(const char *name, const Values &v) {
    std::string out = fmt::format("\"{}\":{{", name);
    for (int k = 0; k < NCOUNTERS; k++) out += fmt::format("{}\"{}\":{}", k ? "," : "", kCounterNames[k], v[k]);
    return out + "}";
}

std::string json_source(const char *which, const Snapshot &s) {
    return fmt::format("\"{}\":{{\"source\":{},\"application\":{},\"byte_order\":\"{}\",\"live\":{},\"handles\":{}}}",
                       which, dumpread::json_string(s.label), s.have_app ? dumpread::json_string(s.app) : "null",
                       s.big ? "big" : "little", s.live ? "true" : "false", s.handles);
}

Totals values_of(const Entry *e) {
    Totals v{};
    if (e)
        for (int k = 0; k < NCOUNTERS; k++) v[k] = e->v[k];
    return v;
}

void print_data(Format format, const Snapshot &old, const Snapshot &now, const std::vector<Pair> &p, size_t shown,
                const Totals &total_old, const Totals &total_new, const Changes &total_d) {
    if (format == Format::csv) {
        fputs("registry,libid,handle,type_index,type", stdout);
        for (const char *name : kCounterNames) dumpread::print(",old_{0},new_{0},{0}_change", name);
        fputc('\n', stdout);
    } else {
        dumpread::print("{{{},{},\"rows\":[", json_source("old", old), json_source("new", now));
    }
    for (size_t i = 0; i < shown; i++) {
        const Entry &e = either(p[i]);
        const std::string &name = shown_name(p[i]);
        Totals o = values_of(p[i].old), w = values_of(p[i].now);
        const char *registry = e.shared ? "shared" : "private";
        if (format == Format::csv) {
            dumpread::print("{},{},{},{},{}{}", registry, e.libid, dumpread::csv_field(e.handle),
                            e.has_index ? std::to_string(e.index) : "", dumpread::csv_field(name),
                            csv_counters(o, w, p[i].d));
        } else {
            dumpread::print(
                "{}\n  {{\"registry\":\"{}\",\"libid\":{},\"handle\":{},\"type_index\":{},\"type\":{},"
                "{},{},{}}}",
                i ? "," : "", registry, e.libid, dumpread::json_string(e.handle),
                e.has_index ? std::to_string(e.index) : "null", dumpread::json_string(name),
                json_counters("old", o), json_counters("new", w), json_counters("change", p[i].d));
        }
    }
    if (format == Format::csv) {
        dumpread::print("total,,,,{}", csv_counters(total_old, total_new, total_d));
    } else {
        dumpread::print("{}{},{},{}}}}}\n", shown ? "\n],\"total\":{" : "],\"total\":{",
                        json_counters("old", total_old), json_counters("new", total_new),
                        json_counters("change", total_d));
    }
}

int compare(Snapshot &old, Snapshot &now, const DiffOptions &opt) {
    bool bad = false;
    if (old.have_app && now.have_app && old.app != now.app) {
        grebe::error("mismatched applications: OLD is from {}, NEW from {}", old.app.c_str(), now.app.c_str());
        bad = true;
    }
    if (old.big != now.big) {
        grebe::error("mismatched byte orders: OLD was written by a {}-endian machine, NEW by a {}-endian one",
                         old.big ? "big" : "little", now.big ? "big" : "little");
        bad = true;
    }
    if (bad) return GREBE_EXIT_FAILURE;

    KeyOrder order{!old.big && !now.big};
    make_keys(old, GREBE_TYPE_NAME_LEN);
    make_keys(now, GREBE_TYPE_NAME_LEN);
    std::optional<std::vector<Pair>> matched = match(old, now, order);
    if (!matched) return GREBE_EXIT_FAILURE;
    std::vector<Pair> &p = *matched;

    Totals total_old{}, total_new{};
    Changes total_d{};
    size_t nchanged = 0;
    for (const Pair &q : p) {
        Totals o = values_of(q.old), w = values_of(q.now);
        for (int k = 0; k < NCOUNTERS; k++) {
            total_old[k] += o[k];
            total_new[k] += w[k];
            total_d[k] += q.d[k];
        }
        nchanged += changed(q);
    }
    // The rows to show first, largest growth first among them: of the live
    // bytes, then of the live blocks, then of the peaks; equal changes in
    // the order of the handles and types.
    auto shown_end = opt.all ? p.end() : std::partition(p.begin(), p.end(), changed);
    size_t shown = static_cast<size_t>(shown_end - p.begin());
    std::sort(p.begin(), shown_end, [&order](const Pair &x, const Pair &y) {
        for (int k : {CUR_BYTES, CUR_ALLOCS, MAX_BYTES, MAX_ALLOCS})
            if (x.d[k] != y.d[k]) return x.d[k] > y.d[k];
        return order(either(x), either(y)) < 0;
    });

    if (opt.format == Format::text)
        print_text(old, now, p, shown, total_d, nchanged);
    else
        print_data(opt.format, old, now, p, shown, total_old, total_new, total_d);
    return GREBE_EXIT_OK;
}

}  // namespace

namespace {

// A number from 1 to max (a process ID, seconds), or nothing.
std::optional<unsigned long> positive(const std::string &text, unsigned long max) {
    return grebe::read_number(text, 1, max);
}

}  // namespace

void grebe_diff_usage(FILE *out) {
    fputs("Usage: grebe diff [options] OLD NEW\n"
          "       grebe diff [options] OLD --live PID\n"
          "\n"
          "Shows what changed between two snapshots of a program's heap statistics:\n"
          "per handle and memory type, the change in live blocks and bytes and in\n"
          "their peaks, largest growth first, and a total line.  OLD and NEW are\n"
          "dump files, or directories that 'grebe run --dump DIR' filled (every\n"
          "handle of one moment).  Handles are matched by registry, library\n"
          "identifier (UUID) and name, types by index and name; a type or handle\n"
          "found on one side only counts as zero on the other.\n"
          "\n"
          "Options:\n"
          "  --live PID        NEW is the running program PID, started with\n"
          "                    'grebe run': its statistics now (type names are\n"
          "                    compared on their first 52 characters, as far as\n"
          "                    dump files keep them)\n"
          "  --all             also the types that did not change\n"
          "  --format text     a table (default)\n"
          "  --format csv      one row per type: registry, libid, handle,\n"
          "                    type_index, type (the names of 'grebe stats'), then\n"
          "                    old_, new_ and _change of live_blocks, live_bytes,\n"
          "                    peak_blocks and peak_bytes; a header line and a\n"
          "                    last row 'total'\n"
          "  --format json     one object: the two snapshots, the rows, the total\n"
          "  --socket-dir DIR  with --live: where the sockets are (default\n"
          "                    $GREBE_SOCKET_DIR, else /tmp/grebe-UID)\n"
          "  --timeout SEC     with --live: give up when the program has not sent\n"
          "                    its whole answer within SEC seconds (default 10)\n"
          "  -h, --help        this text\n"
          "  --version         the version, and the backend of this process\n"
          "\n"
          "Snapshots of different applications (the name in the dump files, or\n"
          "the program's name), or written by machines of different byte orders,\n"
          "are not compared: each mismatch is told in one line.  A directory must\n"
          "hold the files of one dump; a file that holds several records (dumps\n"
          "within one second) counts by its last.  A directory entry named like a\n"
          "dump file that is not a regular file (a link, a FIFO) is not read: a\n"
          "line on standard error says so.\n"
          "\n"
          "Exit status: 0 compared (whether or not anything changed), 1 a snapshot\n"
          "could not be read or the snapshots do not match, 2 wrong usage.\n",
          out);
}

int grebe_diff_main(int argc, char **argv) {
    DiffOptions opt;
    grebe::Options opts("diff", grebe_diff_usage);
    CLI::App &app = opts.app();
    std::string format, live, socket_dir, timeout;
    app.add_flag("--all", opt.all);
    opts.check(app.add_option("--format", format), [](const std::string &v) {
        return v == "text" || v == "csv" || v == "json" ? std::string()
                                                         : fmt::format("unknown format '{}' (text, csv or json)", v);
    });
    CLI::Option *live_option = opts.check(app.add_option("--live", live), [](const std::string &v) {
        return positive(v, INT32_MAX) ? std::string() : fmt::format("'{}' is not a process ID", v);
    });
    CLI::Option *dir_option = app.add_option("--socket-dir", socket_dir);
    CLI::Option *timeout_option = opts.check(app.add_option("--timeout", timeout), [](const std::string &v) {
        return positive(v, 3600) ? std::string() : fmt::format("--timeout needs seconds from 1 to 3600, not '{}'", v);
    });
    if (std::optional<int> status = opts.parse(argc, argv)) return *status;
    if (format == "csv") opt.format = Format::csv;
    if (format == "json") opt.format = Format::json;
    if (live_option->count()) opt.live_pid = static_cast<long>(*positive(live, INT32_MAX));
    if (timeout_option->count()) opt.timeout = static_cast<int>(*positive(timeout, 3600));
    const std::vector<std::string> &operands = opts.operands();
    const size_t want = opt.live_pid ? 1 : 2;
    if (operands.size() < want)
        return opts.usage_error(opt.live_pid ? "no OLD snapshot given" : "needs OLD and NEW");
    if (operands.size() > want) return opts.usage_error("unexpected argument '{}'", operands[want]);
    if (!opt.live_pid && (dir_option->count() || timeout_option->count()))
        return opts.usage_error("--socket-dir and --timeout go with --live");
    if (opt.live_pid) {
        int status = GREBE_EXIT_FAILURE;
        std::optional<std::string> dir = socket_folder(dir_option->count() ? socket_dir.c_str() : nullptr, status);
        if (!dir) return status;
        opt.dir = *dir;
    }

    Snapshot old, now;
    int status = GREBE_EXIT_FAILURE;
    if (load_path(old, operands[0].c_str()) &&
        (opt.live_pid ? load_live(now, opt) : load_path(now, operands[1].c_str())))
        status = compare(old, now, opt);
    if (fflush(stdout) != 0 || ferror(stdout)) {
        grebe::error("cannot write the output: {}", strerror(errno));
        status = GREBE_EXIT_FAILURE;
    }
    return status;
}

// The comparison of two snapshots given as bytes: OLD a dump file's,
// NEW another dump file's or (new_is_live) a snapshot answer of a
// program's helper without its answer header.  Prints what `grebe diff`
// prints for them.  For the fuzz target of the comparison.
int grebe_diff_buffers(const unsigned char *old_data, size_t old_len, const unsigned char *new_data, size_t new_len,
                       int new_is_live, int format, int all) {
    DiffOptions opt;
    opt.format = format == 1 ? Format::csv : format == 2 ? Format::json : Format::text;
    opt.all = all != 0;
    Snapshot old, now;
    old.label = "old";
    now.label = "new";
    int status = GREBE_EXIT_FAILURE;
    if (add_records(old, "old", old_data, old_len)) {
        bool loaded;
        if (new_is_live) {
            live_label(now, 1);
            live_snapshot snap{};
            snap.pid = 1;
            snap.tracking = 1;
            char why[256];
            // The rows point into the bytes: a copy of their own.
            std::vector<char> copy(new_len ? new_len : 1);
            if (new_len) memcpy(copy.data(), new_data, new_len);
            loaded = live_parse_rows(&snap, copy.data(), new_len, why, sizeof why) == 0 && add_live_rows(now, snap);
            free(snap.rows);
        } else {
            loaded = add_records(now, "new", new_data, new_len);
        }
        if (loaded) status = compare(old, now, opt);
    }
    fflush(stdout);
    return status;
}
