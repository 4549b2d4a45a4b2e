// grebe read FILE...: prints every record of statistics dump files.
//
// Each file is read whole into memory and its records are walked one by
// one.  A record's length depends on its ntypes field: every record is
// checked against the bytes actually read, and printed through the
// library's printer that takes the record's length, so nothing past the
// file's data is ever read.  The printer reports only on the tracking
// backend: main() runs this command under a name that selects it.
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include <fmt/format.h>

#include <grebe/dumpfile.h>

#include "cli.h"
#include "commands.h"
#include "dumpread.hpp"
#include "options.hpp"

using dumpread::NameParts;
using dumpread::Record;
using dumpread::load32;

namespace {

enum class Format { text, csv, json };

struct Options {
    Format format = Format::text;
    bool raw = false;
};

// Where the output of all files stands: CSV has one header line, JSON one
// array around the objects of all files.
struct Output {
    Options opt;
    unsigned files_printed = 0;
    unsigned objects = 0;
};

// ---- Text ----

// Replaces the control characters of a name field of an image with '?'.
void clean_field(unsigned char *s, size_t max) {
    for (size_t i = 0; i < max && s[i]; ++i)
        if (s[i] < 0x20 || s[i] == 0x7F) s[i] = '?';
}

// Prints one record through grebe_parse_memstats_len.  The library writes
// the table straight to descriptor 1, so unless the bytes are wanted raw,
// the record's names are cleaned in a copy first, the descriptor is pointed
// at a memory file meanwhile, and its content is printed afterwards.
bool print_text_record(const char *path, const Record &rec, bool raw) {
    fflush(stdout);
    if (raw) {
        int rc = grebe_parse_memstats_len(rec.data, rec.len);
        fflush(stdout);
        return rc == 0;
    }
    std::vector<unsigned char> copy(rec.data, rec.data + rec.len);
    clean_field(copy.data() + GREBE_DUMP_NAME_OFFSET, GREBE_HDL_NAME_LEN);
    for (uint32_t i = 0; i < rec.ntypes; ++i)
        clean_field(copy.data() + GREBE_DUMP_TYPES_OFFSET + static_cast<size_t>(i) * sizeof(grebe_type_entry) +
                        offsetof(grebe_type_entry, name),
                    GREBE_TYPE_NAME_LEN);
    int mem = memfd_create("grebe-read", MFD_CLOEXEC);
    int saved = mem < 0 ? -1 : dup(1);
    if (mem < 0 || saved < 0 || dup2(mem, 1) < 0) {
        grebe::error("{}: cannot capture the table: {}", path, strerror(errno));
        if (mem >= 0) close(mem);
        if (saved >= 0) close(saved);
        return false;
    }
    int rc = grebe_parse_memstats_len(copy.data(), rec.len);
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    char chunk[4096];
    ssize_t n;
    off_t pos = 0;
    while ((n = pread(mem, chunk, sizeof chunk, pos)) > 0) {
        dumpread::write_text({chunk, static_cast<size_t>(n)}, true);
        pos += n;
    }
    close(mem);
    return rc == 0;
}

void print_text_header(const char *path, const NameParts &parts, const Output &out) {
    if (out.files_printed) fputc('\n', stdout);
    fputs("File: ", stdout);
    dumpread::write_text(path);
    if (parts.valid) {
        fputs("\nModule: ", stdout);
        dumpread::write_text(parts.module);
        fputs("  Realm: ", stdout);
        dumpread::write_text(parts.realm);
        fputs("  Application: ", stdout);
        dumpread::write_text(parts.app);
        // The number after "libid_" in a dump file's name is the handle's
        // slot in its registry, not its library identifier (the UUID of
        // the table's title).
        if (parts.slot) dumpread::print("  Slot: {}", *parts.slot);
        fputc('\n', stdout);
    } else {
        fputs("\nModule: ?  Realm: ?  Application: ?  (the name is not a dump-file name)\n", stdout);
    }
}

// ---- CSV and JSON ----

// The names of the columns and keys are those of `grebe stats --format`
// and `grebe diff` (registry, libid, handle, type_index, type, live_blocks,
// peak_blocks, live_bytes, peak_bytes), after the ones of the file.  Dump
// files hold the process heap's handles only: the registry is "private".
constexpr std::string_view kCsvHeader =
    "file,module,realm,application,slot,record,byte_order,registry,libid,handle,type_index,type,"
    "live_blocks,peak_blocks,live_bytes,peak_bytes\n";

// A name of the file's name in JSON: null when the name is no dump file's.
std::string json_part(const NameParts &parts, const std::string &s) {
    return parts.valid ? dumpread::json_string(s) : "null";
}

std::string csv_part(const NameParts &parts, const std::string &s) {
    return parts.valid ? dumpread::csv_field(s) : "";
}

void print_rows(const char *path, const NameParts &parts, const Record &rec, unsigned index, Output &out) {
    const unsigned char *p = rec.data;
    std::string_view hname = dumpread::field(p + GREBE_DUMP_NAME_OFFSET, GREBE_HDL_NAME_LEN);
    uint32_t libid = load32(p + GREBE_DUMP_LIBID_OFFSET, rec.swap);
    const char *order = rec.swap ? "big" : "little";
    for (uint32_t i = 0; i < rec.ntypes; ++i) {
        const unsigned char *e = p + GREBE_DUMP_TYPES_OFFSET + static_cast<size_t>(i) * sizeof(grebe_type_entry);
        std::string_view tname = dumpread::field(e + offsetof(grebe_type_entry, name), GREBE_TYPE_NAME_LEN);
        // The index is a bit-field whose position depends on the writer's
        // compiler: known for little-endian writers only.
        uint32_t type_index = load32(e + offsetof(grebe_type_entry, bits), false) & 0x3FFu;
        uint32_t cur_allocs = load32(e + offsetof(grebe_type_entry, cur_allocs), rec.swap);
        uint32_t max_allocs = load32(e + offsetof(grebe_type_entry, max_allocs), rec.swap);
        uint32_t cur_bytes = load32(e + offsetof(grebe_type_entry, cur_bytes), rec.swap);
        uint32_t max_bytes = load32(e + offsetof(grebe_type_entry, max_bytes), rec.swap);
        // As in the tables: a type that has never held a block is no row.
        if (max_allocs == 0) continue;
        if (out.opt.format == Format::csv) {
            dumpread::print("{},{},{},{},{},{},{},private,{},{},{},{},{},{},{},{}\n", dumpread::csv_field(path),
                            csv_part(parts, parts.module), csv_part(parts, parts.realm), csv_part(parts, parts.app),
                            parts.slot ? std::to_string(*parts.slot) : "", index, order, libid,
                            dumpread::csv_field(hname), rec.swap ? "" : std::to_string(type_index),
                            dumpread::csv_field(tname), cur_allocs, max_allocs, cur_bytes, max_bytes);
        } else {
            dumpread::print(
                "{}\"file\":{},\"module\":{},\"realm\":{},\"application\":{},\"slot\":{},\"record\":{},"
                "\"byte_order\":\"{}\",\"registry\":\"private\",\"libid\":{},\"handle\":{},"
                "\"type_index\":{},\"type\":{},\"live_blocks\":{},\"peak_blocks\":{},\"live_bytes\":{},"
                "\"peak_bytes\":{}}}",
                out.objects ? ",\n  {" : "\n  {", dumpread::json_string(path),
                json_part(parts, parts.module), json_part(parts, parts.realm), json_part(parts, parts.app),
                parts.slot ? std::to_string(*parts.slot) : "null", index, order, libid,
                dumpread::json_string(hname), rec.swap ? "null" : std::to_string(type_index),
                dumpread::json_string(tname), cur_allocs, max_allocs, cur_bytes, max_bytes);
            out.objects++;
        }
    }
}

// ---- One file ----

bool read_file(const char *path, Output &out) {
    auto data = dumpread::load_file(path);
    if (!data) return false;
    NameParts parts = dumpread::parse_name(path);
    const size_t len = data->size();
    size_t off = 0;
    for (unsigned index = 1; off < len; ++index) {
        Record rec;
        if (!dumpread::check_record(path, data->data(), len, off, index, rec)) return false;
        if (out.opt.format == Format::text) {
            if (index == 1) print_text_header(path, parts, out);
            if (!print_text_record(path, rec, out.opt.raw)) return false;
        } else {
            print_rows(path, parts, rec, index, out);
        }
        if (index == 1) out.files_printed++;
        off += rec.len;
    }
    return true;
}

}  // namespace

void grebe_read_usage(FILE *out) {
    fputs("Usage: grebe read [--format text|csv|json] [--raw] FILE...\n"
          "\n"
          "Prints every record of each statistics dump file, below the parts of\n"
          "its name (module, realm, application). Dump files are written by\n"
          "grebe_dump_all_memstats_to_file, one per handle; files written on a\n"
          "big-endian machine are read too, without their type indices.\n"
          "\n"
          "Options:\n"
          "  --format text   the statistics tables (default)\n"
          "  --format csv    one row per memory type that has ever held a block (as\n"
          "                  in the tables), with a header line: file, module, realm,\n"
          "                  application, slot, record, byte_order, registry, libid,\n"
          "                  handle, type_index, type, live_blocks, peak_blocks,\n"
          "                  live_bytes, peak_bytes (the names of 'grebe stats')\n"
          "  --format json   one array with one object per row of the CSV\n"
          "  --raw           text only: keep the NUL byte that follows every line of\n"
          "                  a table, as the library writes it to sockets\n"
          "  -h, --help      this text\n"
          "  --version       the version, and the backend of this process\n"
          "\n"
          "A file that is missing, empty, truncated or not a dump file gives one\n"
          "error line on standard error; the other files are still printed.  So\n"
          "does anything that is not a regular file (a FIFO, a device, a\n"
          "directory), which is not opened for reading, and a file larger than\n"
          "any dump file can be (1024 records of the largest handle, 75 MB).\n"
          "\n"
          "Exit status: 0 all files printed, 1 a file could not be printed,\n"
          "2 wrong usage.\n",
          out);
}

int grebe_read_main(int argc, char **argv) {
    Options opt;
    // Options end at the first file name.
    grebe::Options opts("read", grebe_read_usage, {.end_at_operand = true, .unknown = "unknown option '{}'"});
    CLI::App &app = opts.app();
    std::string format;
    app.add_flag("--raw", opt.raw);
    opts.check(app.add_option("--format", format), [](const std::string &v) {
        return v == "text" || v == "csv" || v == "json" ? std::string()
                                                         : fmt::format("unknown format '{}' (text, csv or json)", v);
    });
    if (std::optional<int> status = opts.parse(argc, argv)) return *status;
    if (format == "csv") opt.format = Format::csv;
    if (format == "json") opt.format = Format::json;
    if (opts.operands().empty()) return opts.usage_error("no dump file given");
    if (opt.raw && opt.format != Format::text) return opts.usage_error("--raw applies to text output only");

    Output out{opt};
    int status = GREBE_EXIT_OK;
    if (opt.format == Format::csv) fwrite(kCsvHeader.data(), 1, kCsvHeader.size(), stdout);
    if (opt.format == Format::json) fputc('[', stdout);
    for (const std::string &file : opts.operands()) {
        if (!read_file(file.c_str(), out)) status = GREBE_EXIT_FAILURE;
        fflush(stdout);
    }
    if (opt.format == Format::json) fputs(out.objects ? "\n]\n" : "]\n", stdout);
    if (fflush(stdout) != 0 || ferror(stdout)) {
        grebe::error("cannot write the output: {}", strerror(errno));
        status = GREBE_EXIT_FAILURE;
    }
    return status;
}
