// What the subcommands that read statistics dump files share (`grebe read`,
// `grebe diff`): loading a file, checking its records against the bytes
// read, the parts of a dump file's name, and writing names taken from files
// as plain text, CSV fields and JSON strings.
#ifndef GREBE_TOOL_DUMPREAD_HPP
#define GREBE_TOOL_DUMPREAD_HPP

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace dumpread {

// Formatted output on standard output that fails as the C stdio does: a
// write that fails (a full disk, a closed descriptor) leaves the stream's
// error flag for the command's last check, where fmt::print would throw.
template <typename... Args>
void print(fmt::format_string<Args...> format, Args &&...args) {
    fmt::memory_buffer text;
    fmt::format_to(std::back_inserter(text), format, std::forward<Args>(args)...);
    fwrite(text.data(), 1, text.size(), stdout);
}

// One checked record of a dump file; `data` points into the loaded bytes.
struct Record {
    const unsigned char *data = nullptr;
    size_t len = 0;
    bool swap = false;  // written by a big-endian machine
    uint32_t ntypes = 0;
};

// A 32-bit field of a record, byte-reversed when `swap` is set.
uint32_t load32(const unsigned char *p, bool swap);

// Reads the whole file.  Returns its bytes, or nothing after printing what
// is wrong (a file that is not regular, too large, empty or unreadable).
std::optional<std::vector<unsigned char>> load_file(const char *path);

// Checks the record that starts at byte `off` (its number `index` counts
// from 1, for the messages).  Returns true with `rec` filled, or false
// after printing what is wrong.
bool check_record(const char *path, const unsigned char *data, size_t len, size_t off, unsigned index,
                  Record &rec);

// A name field of a record: up to `max` bytes, ending at the first NUL.
std::string_view field(const unsigned char *s, size_t max);

// The parts of a dump file's name, taken from its base name by the
// library's parser; `valid` false when the name is not a dump file's.
struct NameParts {
    bool valid = false;
    std::string module, realm, app;
    std::optional<unsigned long> slot;  // the handle's slot in its registry
};
NameParts parse_name(const char *path);

// On standard output: text with control characters shown as '?' and NUL
// bytes left out, line ends kept where the library's tables put them
// (keep_line_ends) so that names cannot forge lines or columns.
void write_text(std::string_view s, bool keep_line_ends = false);

// A CSV field and a JSON string (with its quotes), escaped by the one rule
// of the machine-readable formats (textesc.h).
std::string csv_field(std::string_view s);
std::string json_string(std::string_view s);

}  // namespace dumpread

#endif
