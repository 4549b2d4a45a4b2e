// The memory-map scan.
#include "attrib/maps.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <grebe/heap.h>

#include "common/api.h"
#include "heap/block.h"

GREBE_DATA uint32_t memswitch_flag;
GREBE_DATA uint32_t grebe_mmap_scan_count;

namespace {

constexpr char kDeleted[] = " (deleted)";
constexpr size_t kDeletedLen = sizeof kDeleted - 1;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

const char *skip_blanks(const char *p, const char *end) {
    while (p < end && is_blank(*p)) ++p;
    return p;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Up to 8 hexadecimal digits, at least one.
bool read_hex(const char *&p, const char *end, uint32_t *out) {
    uint32_t v = 0;
    int n = 0;
    for (int d; n < 8 && p < end && (d = hex_digit(*p)) >= 0; ++p, ++n) v = v << 4 | static_cast<uint32_t>(d);
    *out = v;
    return n > 0;
}

// A field of non-blank characters, at least one; its length.
size_t read_word(const char *&p, const char *end) {
    const char *s = p;
    while (p < end && !is_blank(*p)) ++p;
    return static_cast<size_t>(p - s);
}

// The map's lines, each handed whole (without its newline) to `fn`,
// however long it is: the buffer starts on the stack and moves to raw
// memory of libc's heap when a line does not fit (nothing here enters the
// tracked allocator).  Returns 0 or the errno of a failed read or growth.
template <typename F>
int for_each_line(int fd, F &&fn) {
    char stack_buf[1024];
    char *buf = stack_buf;
    size_t cap = sizeof stack_buf, used = 0;
    int err = 0;
    for (;;) {
        if (used == cap) {
            char *grown = static_cast<char *>(__libc_malloc(cap * 2));
            if (!grown) {
                err = ENOMEM;
                break;
            }
            memcpy(grown, buf, used);
            if (buf != stack_buf) __libc_free(buf);
            buf = grown;
            cap *= 2;
        }
        ssize_t n = read(fd, buf + used, cap - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        if (n == 0) {
            if (used) fn(buf, used);  // a last line without its newline
            break;
        }
        used += static_cast<size_t>(n);
        size_t from = 0;
        while (char *nl = static_cast<char *>(memchr(buf + from, '\n', used - from))) {
            size_t at = static_cast<size_t>(nl - buf);
            fn(buf + from, at - from);
            from = at + 1;
        }
        memmove(buf, buf + from, used - from);
        used -= from;
    }
    if (buf != stack_buf) __libc_free(buf);
    return err;
}

// Finds a piece record by start address (the pieces tree is keyed by the
// record itself, ordered by start).
grebe_info *piece_at(GTree *pieces, uint32_t start) {
    grebe_info probe{start, start, 0, nullptr};
    return static_cast<grebe_info *>(g_tree_lookup(pieces, &probe));
}

void add_piece(GTree *pieces, const grebe_info &lib) {
    if (grebe_info *old = piece_at(pieces, lib.start)) {
        old->end = lib.end;
        old->name = lib.name;
        return;
    }
    auto *piece = static_cast<grebe_info *>(
        grebe_int_alloc(GREBE_LIBID_GREBE, GR_MEM_GREBE_INFO, sizeof(grebe_info), 0));
    if (!piece) return;
    *piece = lib;
    g_tree_insert(pieces, piece, piece);
}

// A page of a file's code made writable or shared (mprotect, as hooking
// tools do) shows as a line of that file with another permission field;
// it stays part of the file.  `name` is "[", a four-character permission
// field of an executable line, "]" and the path: it is looked up in `tree`
// with each other such field, and is left holding the field found (or
// its own when none is found).
gpointer other_permission(GTree *tree, char *name) {
    if (!tree || name[0] != '[' || !name[1] || !name[2] || name[3] != 'x' || !name[4] || name[5] != ']')
        return nullptr;
    const char own[3] = {name[1], name[2], name[4]};
    for (int v = 0; v < 8; ++v) {
        name[1] = v & 1 ? '-' : 'r';
        name[2] = v & 2 ? '-' : 'w';
        name[4] = v & 4 ? 's' : 'p';
        if (name[1] == own[0] && name[2] == own[1] && name[4] == own[2]) continue;
        if (gpointer found = g_tree_lookup(tree, name)) return found;
    }
    name[1] = own[0];
    name[2] = own[1];
    name[4] = own[2];
    return nullptr;
}

void add_line(const char *text, size_t len, GTree *known, grebe::MapScan *out,
              grebe_libmap_list *list) {
    grebe::MapLine line;
    if (!grebe::parse_map_line(text, len, &line)) return;
    grebe_info *rec = grebe::make_record(line);
    if (!rec) return;
    auto *lib = static_cast<grebe_info *>(g_tree_lookup(out->libs, rec->name));
    // One record per file: a line of a file seen earlier in this scan under
    // another permission field joins its record; a file first seen here
    // takes the name the known tree holds for it.
    if (!lib) lib = static_cast<grebe_info *>(other_permission(out->libs, rec->name));
    if (!lib && known && !g_tree_lookup(known, rec->name)) other_permission(known, rec->name);
    if (lib) {
        // One record per name, with the range of its last line.
        lib->start = rec->start;
        lib->end = rec->end;
        grebe_info_free(rec);
    } else {
        lib = rec;
        g_tree_insert(out->libs, lib->name, lib);
        if (known && !g_tree_lookup(known, lib->name)) {
            if (list->count < GREBE_LIBMAP_MAX) {
                list->names[list->count] = lib->name;
                list->infos[list->count] = lib;
            }
            list->count++;
        }
    }
    grebe_info piece{line.start, line.end, 0, lib->name};
    add_piece(out->pieces, piece);
}

int free_piece(gpointer, gpointer value, gpointer) {
    grebe_int_free(value, 0);  // the name belongs to a record of the scan's tree
    return 0;
}

// The message of a failed scan, waiting to be printed.
struct PendingMessage {
    uint32_t failing;  // 1 from a failed scan to the next successful one
    uint32_t pending;  // a message is waiting
    int err;
    char path[40];
};
PendingMessage scan_message;

}  // namespace

namespace grebe {

bool parse_map_line(const char *line, size_t len, MapLine *out) {
    memset(out->perm, 0, sizeof out->perm);
    out->path = out->range;
    out->path_len = 0;
    out->range[0] = '\0';
    const char *p = line, *end = line + len;
    uint32_t start, end_addr, offset;
    p = skip_blanks(p, end);
    if (!read_hex(p, end, &start) || p == end || *p++ != '-' || !read_hex(p, end, &end_addr)) return false;
    p = skip_blanks(p, end);
    const char *perm = p;
    size_t perm_len = read_word(p, end);
    memcpy(out->perm, perm, perm_len < 10 ? perm_len : 10);
    if (out->perm[2] != 'x') return false;
    out->start = start;
    out->end = end_addr;
    // Offset, device and inode; the path is everything after them.
    p = skip_blanks(p, end);
    bool fields = read_hex(p, end, &offset) && p < end && is_blank(*p);
    if (fields) {
        p = skip_blanks(p, end);
        fields = read_word(p, end) > 0;
    }
    if (fields) {
        p = skip_blanks(p, end);
        const char *inode = p;
        while (p < end && *p >= '0' && *p <= '9') ++p;
        fields = p > inode && (p == end || is_blank(*p));
    }
    if (fields) {
        p = skip_blanks(p, end);
        size_t n = static_cast<size_t>(end - p);
        if (n > kDeletedLen && memcmp(end - kDeletedLen, kDeleted, kDeletedLen) == 0) n -= kDeletedLen;
        out->path = p;
        out->path_len = n;
    }
    if (out->path_len == 0) {
        snprintf(out->range, sizeof out->range, "0x%x-0x%x", start, end_addr);
        out->path = out->range;
        out->path_len = strlen(out->range);
    }
    return true;
}

grebe_info *make_record(const MapLine &line) {
    auto *rec = static_cast<grebe_info *>(grebe_int_alloc(GREBE_LIBID_GREBE, GR_MEM_GREBE_INFO,
                                                          sizeof(grebe_info), 0));
    if (!rec) return nullptr;
    rec->start = line.start;
    rec->end = line.end;
    rec->type = 0;
    // "[" perm "]" path and the terminator: path length + 7 for the usual
    // four-character permission field.
    size_t perm_len = strlen(line.perm);
    size_t len = perm_len + line.path_len + 3;
    auto *name = static_cast<char *>(grebe_int_alloc(GREBE_LIBID_GREBE, GR_MEM_GREBE_LIB_NAME,
                                                     static_cast<uint32_t>(len), 0));
    if (!name) {
        grebe_int_free(rec, 0);
        return nullptr;
    }
    name[0] = '[';
    memcpy(name + 1, line.perm, perm_len);
    name[perm_len + 1] = ']';
    memcpy(name + perm_len + 2, line.path, line.path_len);
    name[len - 1] = '\0';
    rec->name = name;
    return rec;
}

int scan_map_fd(int fd, GTree *known, MapScan *out, grebe_libmap_list *list) {
    out->libs = g_tree_new(grebe_libname_compare_func);
    out->pieces = g_tree_new(grebe_key_compare_func);
    int err = for_each_line(fd, [&](const char *text, size_t len) { add_line(text, len, known, out, list); });
    if (err) {
        destroy_scan(out);
        list->count = 0;
    }
    return err;
}

int scan_map(uint32_t side, MapScan *out, grebe_libmap_list *list, char path[40]) {
    GTree *known = side ? grebe_sm_libname_lookup_tree : grebe_libname_lookup_tree;
    out->libs = out->pieces = nullptr;
    snprintf(path, 40, "/proc/%d/maps", static_cast<int>(getpid()));
    // open, read and close are cancellation points, and the scan runs
    // inside the program's heap calls, which are none, with grebe_lock
    // held: a thread whose cancellation is pending would end there and
    // leave the lock held.
    int cancel_state;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
    int fd;
    do {
        fd = open(path, O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    int err = fd < 0 ? errno : scan_map_fd(fd, known, out, list);
    if (fd >= 0) close(fd);
    pthread_setcancelstate(cancel_state, nullptr);
    if (!err) grebe_mmap_scan_count++;
    return err;
}

void destroy_pieces(GTree *pieces) {
    if (!pieces) return;
    g_tree_foreach(pieces, free_piece, nullptr);
    g_tree_destroy(pieces);
}

void destroy_scan(MapScan *scan) {
    destroy_pieces(scan->pieces);  // first: they borrow the records' names
    my_gtree_destroy(scan->libs);
    scan->libs = scan->pieces = nullptr;
}

bool lock_held_here() {
    return __atomic_load_n(&grebe_lock.__data.__owner, __ATOMIC_RELAXED) == static_cast<int>(gettid());
}

void note_scan_result(int err, const char *path) {
    PendingMessage &m = scan_message;
    if (!err) {
        __atomic_store_n(&m.failing, 0, __ATOMIC_RELAXED);
        return;
    }
    if (__atomic_exchange_n(&m.failing, 1, __ATOMIC_RELAXED)) return;
    m.err = err;
    snprintf(m.path, sizeof m.path, "%s", path);
    __atomic_store_n(&m.pending, 1, __ATOMIC_RELEASE);
}

void print_scan_message() {
    PendingMessage &m = scan_message;
    if (!__atomic_load_n(&m.pending, __ATOMIC_ACQUIRE) || lock_held_here()) return;
    if (!__atomic_exchange_n(&m.pending, 0, __ATOMIC_ACQ_REL)) return;
    printf("Error %s opening file %s.\n", strerror(m.err), m.path);
}

}  // namespace grebe

using namespace grebe;

GREBE_API void grebe_scan_mmap_gen_libname_tree(GTree **out, grebe_libmap_list *list) {
    MapScan scan;
    char path[40];
    int err = scan_map(memswitch_flag, &scan, list, path);
    destroy_pieces(scan.pieces);
    *out = scan.libs;
    note_scan_result(err, path);
    print_scan_message();
}
