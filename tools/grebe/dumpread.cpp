// Reading statistics dump files (dumpread.hpp).
#include "dumpread.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <grebe/dumpfile.h>

#include "cli.h"
#include "commands.h"
#include "textesc.h"

namespace dumpread {

namespace {

// No dump file is larger: one record of the largest handle for every dump
// of that handle within one second, for a thousand and more dumps.  A
// larger file is refused before anything of it is read.
constexpr uint64_t kMaxRecordsPerFile = 1024;
constexpr uint64_t kMaxFileSize = kMaxRecordsPerFile * GREBE_DUMP_RECORD_SIZE(GREBE_MAX_TYPES);

// Files that report the size 0 are read in steps that start here.
constexpr size_t kFirstStep = 65536;

// A descriptor closed when it goes out of scope.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

}  // namespace

uint32_t load32(const unsigned char *p, bool swap) {
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return swap ? __builtin_bswap32(v) : v;
}

std::optional<std::vector<unsigned char>> load_file(const char *path) {
    // A FIFO, a device or a directory is refused by its type and never
    // opened: opening a FIFO lets a writer that waits for a reader go on,
    // opening a device runs its driver.  The open does not wait either, and
    // the type is checked again on the descriptor, for a file replaced in
    // between.
    struct stat st;
    if (stat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
        grebe::error("{}: not a dump file: not a regular file", path);
        return std::nullopt;
    }
    Fd fd{open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
    if (fd.fd < 0) {
        grebe::error("{}: cannot open: {}", path, strerror(errno));
        return std::nullopt;
    }
    if (fstat(fd.fd, &st) != 0) {
        grebe::error("{}: cannot read: {}", path, strerror(errno));
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        grebe::error("{}: not a dump file: not a regular file", path);
        return std::nullopt;
    }
    if (static_cast<uint64_t>(st.st_size) > kMaxFileSize) {
        grebe::error("{}: not a dump file: {} bytes is too large", path, static_cast<long long>(st.st_size));
        return std::nullopt;
    }
    int flags = fcntl(fd.fd, F_GETFL);
    if (flags != -1) fcntl(fd.fd, F_SETFL, flags & ~O_NONBLOCK);
    // Files such as those under /proc report the size 0 and still hold
    // data: they are read to their end, up to the largest dump file.  A
    // file that shrinks meanwhile is taken as far as it goes; one that
    // grows is taken up to the size it had.
    const size_t want = static_cast<size_t>(st.st_size);
    std::vector<unsigned char> buf;
    size_t got = 0;
    for (;;) {
        if (got == buf.size()) {
            if (want && got == want) break;
            if (got > kMaxFileSize) {
                grebe::error("{}: not a dump file: more than {} bytes is too large", path,
                                 static_cast<unsigned long long>(kMaxFileSize));
                return std::nullopt;
            }
            size_t grown = want ? want : got ? got * 2 : kFirstStep;
            if (grown > kMaxFileSize + 1) grown = static_cast<size_t>(kMaxFileSize) + 1;
            try {
                buf.resize(grown);
            } catch (const std::bad_alloc &) {
                grebe::error("{}: out of memory for {} bytes", path, grown);
                return std::nullopt;
            }
        }
        ssize_t n = read(fd.fd, buf.data() + got, buf.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            grebe::error("{}: cannot read: {}", path, strerror(errno));
            return std::nullopt;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    if (got == 0) {
        grebe::error("{}: empty file", path);
        return std::nullopt;
    }
    buf.resize(got);
    return buf;
}

bool check_record(const char *path, const unsigned char *data, size_t len, size_t off, unsigned index,
                  Record &rec) {
    size_t left = len - off;
    char where[64] = "";
    if (index > 1) snprintf(where, sizeof where, "record %u at byte %zu: ", index, off);
    if (left < GREBE_DUMP_HEAD_SIZE) {
        if (index == 1 && left < GREBE_DUMP_IMAGE_OFFSET)
            grebe::error("{}: not a dump file: only {} bytes", path, left);
        else
            grebe::error("{}: {}truncated inside a record: {} bytes, a record has at least {}", path, where,
                             left, GREBE_DUMP_HEAD_SIZE);
        return false;
    }
    const unsigned char *p = data + off;
    bool swap = load32(p, false) != 0;
    if (load32(p + GREBE_DUMP_MAGIC_OFFSET, swap) != GREBE_MAGIC_VALID) {
        // The order word may have been damaged: say which order would fit.
        bool other = load32(p + GREBE_DUMP_MAGIC_OFFSET, !swap) == GREBE_MAGIC_VALID;
        grebe::error("{}: {}not a dump file: {}", path, where,
                         other ? "the byte-order word does not match the handle image" : "no valid handle mark");
        return false;
    }
    uint32_t ntypes = load32(p + GREBE_DUMP_NTYPES_OFFSET, swap);
    uint64_t need = grebe_dump_record_size(ntypes);
    if (need > left) {
        grebe::error("{}: {}truncated inside a record: {} type entries need {} bytes, "
                         "the file holds {}",
                         path, where, ntypes, static_cast<unsigned long long>(need), left);
        return false;
    }
    // The type index is 10 bits wide: no handle has more entries.
    if (ntypes > GREBE_MAX_TYPES) {
        grebe::error("{}: {}not a dump file: {} type entries, a handle has at most {}", path, where, ntypes,
                         GREBE_MAX_TYPES);
        return false;
    }
    rec.data = p;
    rec.len = static_cast<size_t>(need);
    rec.swap = swap;
    rec.ntypes = ntypes;
    return true;
}

std::string_view field(const unsigned char *s, size_t max) {
    const void *nul = memchr(s, '\0', max);
    size_t n = nul ? static_cast<size_t>(static_cast<const unsigned char *>(nul) - s) : max;
    return {reinterpret_cast<const char *>(s), n};
}

NameParts parse_name(const char *path) {
    // The library's parser searches for the first "module-", so only the
    // base name is given to it, which keeps a directory named "module-..."
    // out; its buffers are as long as the name.
    NameParts parts;
    const char *slash = strrchr(path, '/');
    const char *base = slash ? slash + 1 : path;
    size_t n = strlen(base) + 1;
    std::vector<char> module(n), realm(n), app(n);
    if (grebe_get_elems_from_grebe_filename(base, module.data(), realm.data(), app.data()) != 0) return parts;
    parts.valid = true;
    parts.module = module.data();
    parts.realm = realm.data();
    parts.app = app.data();
    // The slot follows the application: "_binary_grebe_libid_<slot>_".  The
    // parts are copies of the name, so their lengths locate the end of the
    // application in it.
    static constexpr std::string_view kLibid = "_binary_grebe_libid_";
    const char *at = strstr(base, "module-") + strlen("module-") + parts.module.size() + strlen("_realm-") +
                     parts.realm.size() + 1 + parts.app.size();
    if (strncmp(at, kLibid.data(), kLibid.size()) == 0) {
        const char *digits = at + kLibid.size();
        char *end;
        errno = 0;
        unsigned long slot = strtoul(digits, &end, 10);
        if (end != digits && *digits >= '0' && *digits <= '9' && errno == 0 && (*end == '_' || *end == '\0'))
            parts.slot = slot;
    }
    return parts;
}

void write_text(std::string_view s, bool keep_line_ends) {
    std::string out;
    out.reserve(s.size());
    for (char ch : s) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c == '\0') continue;
        if ((c < 0x20 && !(keep_line_ends && c == '\n')) || c == 0x7F) c = '?';
        out.push_back(static_cast<char>(c));
    }
    fwrite(out.data(), 1, out.size(), stdout);
}

std::string csv_field(std::string_view s) {
    std::string out(TEXTESC_CSV_MAX(s.size()), '\0');
    out.resize(textesc_csv(out.data(), s.data(), s.size()));
    return out;
}

std::string json_string(std::string_view s) {
    std::string out(TEXTESC_JSON_MAX(s.size()), '\0');
    out.resize(textesc_json(out.data(), s.data(), s.size()));
    return out;
}

}  // namespace dumpread
