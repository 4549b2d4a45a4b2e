// CSV, JSON and OpenMetrics text of live snapshots (see live.h), and
// `grebe stats PID --format ...`.  Names are escaped by the one rule of
// textesc.h.
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <system_error>
#include <cstring>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "cli.h"
#include "commands.h"
#include "live.h"
#include "protocol.h"
#include "textesc.h"

namespace {

// Zero is the only value that reads as "private".
const char *registry_name(uint32_t r) { return r ? "shared" : "private"; }

// A name escaped through a buffer of the worst-case size.
template <size_t (*Escape)(char *, const void *, size_t)>
std::string escaped(const char *s, size_t n, size_t worst) {
    // The string starts at the worst-case length because the escaper writes directly into its
    // storage and is not told the size; worst must therefore be a true upper bound for n.
    std::string buf(worst, '\0');
    // Cuts the string to the length the escaper returned, dropping the unused NUL bytes that would
    // otherwise be printed.
    buf.resize(Escape(buf.data(), s, n));
    return buf;
}

std::string csv(const char *s, size_t n) { return escaped<textesc_csv>(s, n, TEXTESC_CSV_MAX(n)); }
std::string json(const char *s, size_t n) { return escaped<textesc_json>(s, n, TEXTESC_JSON_MAX(n)); }
// The quotes are part of the result, so format strings that use it must not add their own.
std::string label(const char *s, size_t n) {
    return "\"" + escaped<textesc_label>(s, n, TEXTESC_LABEL_MAX(n)) + "\"";
}

// A negative libid lets every row through, and it is tested first because the cast would make -1
// into 4294967295.
bool row_wanted(const live_row &r, long libid) { return libid < 0 || r.libid == static_cast<uint32_t>(libid); }

// A number the backend keeps, or nothing (CSV) or null (JSON): the
// traceback backend keeps no type index, no peaks and no high-water mark
// (see GREBE_RUN_SNAP_UNKNOWN).
std::string csv_number(uint32_t v) { return v != GREBE_RUN_SNAP_UNKNOWN ? std::to_string(v) : ""; }
std::string json_number(uint32_t v) { return v != GREBE_RUN_SNAP_UNKNOWN ? std::to_string(v) : "null"; }

// The columns must stay in the same order as the arguments of the row print in live_print_csv.
constexpr std::string_view kCsvHeader =
    "registry,libid,handle,type_index,type,live_blocks,peak_blocks,live_bytes,peak_bytes\n";

// ---- OpenMetrics ----

struct TypeFamily {
    const char *name, *help;
    // A pointer to member fixes both the structure and the uint32_t type, so the compiler rejects
    // a field of another width or one from live_snapshot.
    uint32_t live_row::*field;
};

constexpr TypeFamily kTypeFamilies[] = {
    {"grebe_live_bytes", "Requested bytes of the live blocks of a memory type.", &live_row::cur_bytes},
    {"grebe_live_blocks", "Live blocks of a memory type.", &live_row::cur_allocs},
    {"grebe_peak_bytes", "Highest requested bytes a memory type has held at once.", &live_row::max_bytes},
    {"grebe_peak_blocks", "Most blocks a memory type has held at once.", &live_row::max_allocs},
};

struct ProcessFamily {
    const char *name, *help;
    // Kept apart from TypeFamily because a pointer to a live_snapshot member cannot be applied to
    // a row.
    uint32_t live_snapshot::*field;
};

constexpr ProcessFamily kProcessFamilies[] = {
    {"grebe_process_live_bytes", "Requested bytes of all live blocks of the process heap.",
     &live_snapshot::total_bytes},
    {"grebe_process_hwm_bytes", "High-water mark of the live bytes of the process heap.",
     &live_snapshot::hwm_bytes},
};

// Returns the labels without braces or a trailing comma, so a caller can close the set at once or
// append more. The program name is measured with strlen and so must be NUL-terminated.
std::string program_labels(const live_snapshot &s) {
    return fmt::format("pid=\"{}\",program={}", s.pid, label(s.program, strlen(s.program)));
}

// Printed once per family even if no sample follows, as when every peak is unknown.
void family_head(FILE *out, const char *name, const char *help) {
    fmt::print(out, "# TYPE {} gauge\n# HELP {} {}\n", name, name, help);
}

}  // namespace

extern "C" {

// The result is the index in this table, so the order must match the LIVE_ constants. The
// comparison is exact: "json" gives 2, while "JSON" gives -1.
int live_parse_format(const char *name) {
    static const char *const names[] = {"text", "csv", "json", "openmetrics"};
    for (int i = 0; i < 4; i++)
        if (strcmp(name, names[i]) == 0) return i;
    return -1;
}

void live_put_label(FILE *out, const char *s, size_t n) { fmt::print(out, "{}", label(s, n)); }

void live_print_csv(FILE *out, const struct live_snapshot *snap, long libid) {
    fmt::print(out, "{}", kCsvHeader);
    for (size_t i = 0; i < snap->nrows; i++) {
        const live_row &r = snap->rows[i];
        if (!row_wanted(r, libid)) continue;
        // Unknown numbers become empty strings between commas that are always printed, so every
        // row keeps nine columns.
        fmt::print(out, "{},{},{},{},{},{},{},{},{}\n", registry_name(r.registry), r.libid,
                   csv(r.handle, r.handle_len), csv_number(r.type_index), csv(r.type, r.type_len), r.cur_allocs,
                   csv_number(r.max_allocs), r.cur_bytes, csv_number(r.max_bytes));
    }
}

void live_print_json(FILE *out, const struct live_snapshot *snap, long libid) {
    // Doubled braces print as single ones in fmt. The totals here describe the whole process
    // whatever libid is; the filter applies only to the rows below.
    fmt::print(out, "{{\"pid\":{},\"program\":{},\"backend\":\"{}\",\"total_bytes\":{},\"hwm_bytes\":{},\"types\":[",
               snap->pid, json(snap->program, strlen(snap->program)), snap->tracking ? "tracking" : "traceback",
               snap->total_bytes, json_number(snap->hwm_bytes));
    // Cleared only after a row is printed, so rows skipped by the filter leave no stray comma.
    bool first = true;
    for (size_t i = 0; i < snap->nrows; i++) {
        const live_row &r = snap->rows[i];
        if (!row_wanted(r, libid)) continue;
        fmt::print(out,
                   "{}\n  {{\"registry\":\"{}\",\"libid\":{},\"handle\":{},\"type_index\":{},\"type\":{},"
                   "\"live_blocks\":{},\"peak_blocks\":{},\"live_bytes\":{},\"peak_bytes\":{}}}",
                   first ? "" : ",", registry_name(r.registry), r.libid, json(r.handle, r.handle_len),
                   json_number(r.type_index), json(r.type, r.type_len), r.cur_allocs, json_number(r.max_allocs),
                   r.cur_bytes, json_number(r.max_bytes));
        first = false;
    }
    // The ending is passed as an argument because a lone closing brace is an error in a fmt format
    // string. If no row was printed, the array closes directly as [].
    fmt::print(out, "{}", first ? "]}\n" : "\n]}\n");
}

void live_print_openmetrics(FILE *out, const struct live_snapshot *snaps, size_t n, long libid,
                            void (*extra)(FILE *out, void *arg), void *arg) {
    // One family is finished for all snapshots before the next begins, since OpenMetrics requires
    // the samples of a metric to stay together.
    for (const TypeFamily &fam : kTypeFamilies) {
        family_head(out, fam.name, fam.help);
        for (size_t k = 0; k < n; k++) {
            const live_snapshot &s = snaps[k];
            for (size_t i = 0; i < s.nrows; i++) {
                const live_row &r = s.rows[i];
                uint32_t value = r.*fam.field;
                // A peak the backend does not keep is left out.
                if (!row_wanted(r, libid) || value == GREBE_RUN_SNAP_UNKNOWN) continue;
                // Carries its own leading comma, so an unknown index disappears from the label set
                // without leaving an empty label or a double comma.
                std::string index =
                    r.type_index != GREBE_RUN_SNAP_UNKNOWN ? fmt::format(",type_index=\"{}\"", r.type_index) : "";
                // The first three braces after the name are a literal opening brace and a
                // placeholder for the program labels. For value 96 the line starts
                // grebe_live_bytes{pid= and ends with } 96.
                fmt::print(out, "{}{{{},registry=\"{}\",libid=\"{}\",handle={}{},type={}}} {}\n", fam.name,
                           program_labels(s), registry_name(r.registry), r.libid, label(r.handle, r.handle_len),
                           index, label(r.type, r.type_len), value);
            }
        }
    }
    // No libid test here, because these figures belong to the process and not to a library.
    for (const ProcessFamily &fam : kProcessFamilies) {
        family_head(out, fam.name, fam.help);
        for (size_t k = 0; k < n; k++) {
            uint32_t value = snaps[k].*fam.field;
            if (value == GREBE_RUN_SNAP_UNKNOWN) continue;
            fmt::print(out, "{}{{{}}} {}\n", fam.name, program_labels(snaps[k]), value);
        }
    }
    // Runs after the built-in families and before the EOF line, which must be the last one in
    // OpenMetrics text. A null callback is skipped.
    if (extra) extra(out, arg);
    fmt::print(out, "# EOF\n");
}

// grebe stats PID --format csv|json|openmetrics
int grebe_stats_print_formatted(const char *dir, long pid, int timeout_sec, int format, long libid) {
    live_snapshot snap;
    char why[256];
    // The timeout is given in seconds and multiplied by 1000 for the call, so 2 becomes 2000.
    // Nothing has reached stdout if this fails.
    if (live_fetch(dir, pid, timeout_sec * 1000, &snap, why, sizeof why) != 0) {
        grebe::error("PID {}: {}", pid, why);
        return GREBE_EXIT_FAILURE;
    }
    // fmt::print throws when stdio cannot write a full buffer (a full
    // disk, a closed output): that is the same failure as a failed flush.
    int write_error = 0;
    // Catching here rather than returning lets both outcomes reach live_free below, so a failed
    // write does not leak the snapshot.
    try {
        if (format == LIVE_CSV)
            live_print_csv(stdout, &snap, libid);
        else if (format == LIVE_JSON)
            live_print_json(stdout, &snap, libid);
        else
            live_print_openmetrics(stdout, &snap, 1, libid, nullptr, nullptr);
    } catch (const std::system_error &e) {
        // Keeps the error number of the failed write, which strerror turns into text further down.
        write_error = e.code().value();
    }
    live_free(&snap);
    // Skipped if printing already failed, so the first error is the one reported. Otherwise the
    // flush forces out the buffered remainder, where a full disk may show up for the first time.
    if (!write_error && (fflush(stdout) != 0 || ferror(stdout))) write_error = errno;
    if (write_error) {
        grebe::error("cannot write the output: {}", strerror(write_error));
        return GREBE_EXIT_FAILURE;
    }
    return GREBE_EXIT_OK;
}

}  // extern "C"
