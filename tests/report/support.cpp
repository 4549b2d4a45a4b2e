/*
 * Records report output and builds the handle images and expected texts it is compared with. The
 * three host functions append to one list, which pieces(), texts() and clear() read or empty; one
 * mutex guards that list and the pager budget. use_host() points the library's function pointers
 * at those functions. StdoutCapture instead diverts descriptor 1 into a temporary file and hands
 * back its bytes. The example texts spell out the numbers set in example_image(), so the two must
 * change together.
 */
#include "support.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <mutex>

namespace {

std::mutex mu;
// Callers hold mu while they use the returned pointer.
std::vector<rt::Piece> *store() {
    static std::vector<rt::Piece> v;
    return &v;
}
// A negative budget is never counted down, so the pager keeps answering 1.
int pager_budget = -1;

}  // namespace

extern "C" int cmd_prt(void *ctx, const char *text) {
    std::lock_guard<std::mutex> g(mu);
    store()->push_back({'c', reinterpret_cast<uintptr_t>(ctx), "", text});
    return 7;
}

extern "C" int cli_cmd_printf(void *ctx, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char small[256];
    va_list ap2;
    // The first vsnprintf uses up ap, so a second pass needs its own copy.
    va_copy(ap2, ap);
    int n = vsnprintf(small, sizeof small, fmt, ap);
    std::string text;
    if (n >= 0 && n < static_cast<int>(sizeof small)) {
        text = small;
    } else if (n >= 0) {
        // A result of 255 still fits in small; 256 comes here, gets 257 bytes for the text and its
        // NUL, then drops the NUL again.
        text.resize(static_cast<size_t>(n) + 1);
        vsnprintf(text.data(), text.size(), fmt, ap2);
        text.resize(static_cast<size_t>(n));
    }
    va_end(ap2);
    va_end(ap);
    std::lock_guard<std::mutex> g(mu);
    store()->push_back({'l', reinterpret_cast<uintptr_t>(ctx), fmt, text});
    return n;
}

extern "C" int cli_more_output(void *ctx) {
    std::lock_guard<std::mutex> g(mu);
    store()->push_back({'m', reinterpret_cast<uintptr_t>(ctx), "", ""});
    if (pager_budget < 0) return 1;
    if (pager_budget == 0) return 0;
    return --pager_budget != 0;
}

namespace rt {

std::vector<Piece> pieces() {
    std::lock_guard<std::mutex> g(mu);
    return *store();
}

void clear() {
    std::lock_guard<std::mutex> g(mu);
    store()->clear();
}

std::string texts(char kind) {
    std::string out;
    // Works on the copy from pieces(), which takes mu itself; locking here too would deadlock, as
    // mu is not recursive.
    for (const Piece &p : pieces())
        if (p.kind == kind) out += p.text;
    return out;
}

void set_pager(int budget) {
    std::lock_guard<std::mutex> g(mu);
    pager_budget = budget;
}

void use_host() {
    cmd_printf_fn = cmd_prt;
    cli_cmd_printf_fn = cli_cmd_printf;
    cli_more_output_fn = cli_more_output;
}

StdoutCapture::StdoutCapture() {
    // Text buffered earlier must go to the real standard output, not into the capture.
    fflush(stdout);
    char path[] = "/tmp/grebe-report-XXXXXX";
    file_ = mkstemp(path);
    // The file loses its name at once but lives until its descriptor is closed.
    unlink(path);
    saved_ = dup(1);
    dup2(file_, 1);
}

StdoutCapture::~StdoutCapture() { finish(); }

std::string StdoutCapture::finish() {
    // After the first call saved_ is -1, so the destructor's call, or a repeated one, does
    // nothing.
    if (saved_ < 0) return "";
    // Must precede the dup2, or text still buffered would miss the file.
    fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    saved_ = -1;
    std::string out;
    // Descriptor 1 shared this file offset, so the writes left it at the end.
    lseek(file_, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = read(file_, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(file_);
    return out;
}

// extra_entries adds zeroed room behind the table without raising ntypes.
Image::Image(uint32_t ntypes, uint32_t extra_entries)
    : words(GREBE_HDL_SIZE(ntypes + extra_entries) / 4, 0) {
    grebe_hdl *h = hdl();
    h->magic = GREBE_MAGIC_VALID;
    h->ntypes = ntypes;
    h->max_types = ntypes;
}

void Image::set_type(uint32_t i, const char *name, uint32_t cur_allocs, uint32_t max_allocs, uint32_t cur_bytes,
                     uint32_t max_bytes) {
    grebe_type_entry &e = hdl()->types[i];
    memset(e.name, 0, sizeof e.name);
    // A name that fills the field is stored without a terminator.
    memcpy(e.name, name, strnlen(name, sizeof e.name));
    e.bits = i;
    e.cur_allocs = cur_allocs;
    e.max_allocs = max_allocs;
    e.cur_bytes = cur_bytes;
    e.max_bytes = max_bytes;
}

void Image::reverse_byte_order() {
    grebe_hdl *h = hdl();
    // Taken before the swap: 5 types would read as 83886080 afterwards and the loop would run far
    // past the table.
    uint32_t n = h->ntypes;
    h->libid = __builtin_bswap32(h->libid);
    h->magic = __builtin_bswap32(h->magic);
    h->ntypes = __builtin_bswap32(h->ntypes);
    h->max_types = __builtin_bswap32(h->max_types);
    h->nallocs = __builtin_bswap32(h->nallocs);
    for (uint32_t i = 0; i < n; ++i) {
        grebe_type_entry &e = h->types[i];
        for (uint32_t *w : {&e.bits, &e.cur_allocs, &e.max_allocs, &e.cur_bytes, &e.max_bytes})
            *w = __builtin_bswap32(*w);
    }
}

Image example_image() {
    Image img(5);
    grebe_hdl *h = img.hdl();
    memcpy(h->name, "Grebe Library", 13);
    h->libid = 103;
    // Equals the sum of the current allocations below, 3 + 12 + 12; the bytes add up to 3034.
    h->nallocs = 27;
    img.set_type(0, "GR_MEM_other", 0, 0, 0, 0);
    img.set_type(1, "GR_MEM_grebe_default", 0, 0, 0, 0);
    img.set_type(2, "GR_MEM_grebe_hdl", 3, 3, 1248, 1248);
    img.set_type(3, "GR_MEM_grebe_info", 12, 14, 576, 672);
    img.set_type(4, "GR_MEM_grebe_lib_name", 12, 14, 1210, 1400);
    return img;
}

namespace {

std::string with_nuls(const std::vector<std::string> &lines) {
    std::string out;
    for (const std::string &l : lines) {
        out += l;
        out += '\0';
    }
    return out;
}

const char kSep[] = "--------------------------------------------------------------------------------\n";

}  // namespace

std::string example_full_bytes(bool blank_types) {
    std::string t2 = blank_types ? "   0" : "   2", t3 = blank_types ? "   0" : "   3",
                t4 = blank_types ? "   0" : "   4";
    return with_nuls({
        "\nPrivate Mem stats for UUID : Grebe Library(103) Max types: 5\n",
        kSep,
        "TYPE NAME                                           ALLOCS                 BYTES\n",
        "                                               CURR    MAX       CURR        MAX\n",
        t2 + " GR_MEM_grebe_hdl                             3      3       1248       1248\n",
        t3 + " GR_MEM_grebe_info                           12     14        576        672\n",
        t4 + " GR_MEM_grebe_lib_name                       12     14       1210       1400\n",
        kSep,
        "Total bytes: 3034 (2k)\n",
        kSep,
    });
}

std::string example_summary_bytes() {
    return with_nuls({
        "\nPrivate Mem stats for UUID : Grebe Library(103) Max types: 5\n",
        kSep,
        "Curr alloc: 27 Curr alloc bytes: 3034(2k)\n\n",
    });
}

std::vector<std::string> nul_lines(const std::string &bytes) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\0') {
            out.push_back(bytes.substr(start, i - start));
            start = i + 1;
        }
    }
    // Keeps a last piece that has no closing NUL; text ending in a NUL adds no empty piece.
    if (start < bytes.size()) out.push_back(bytes.substr(start));
    return out;
}

}  // namespace rt
