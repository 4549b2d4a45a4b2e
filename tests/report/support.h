// What the in-process report tests share: this test program is itself the
// host (it defines "cmd_prt", "cli_cmd_printf" and "cli_more_output" and is
// linked with -rdynamic), a capture of everything those receive, a capture
// of standard output, and handle images built by hand.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include <grebe/report.h>
#include <grebe/types.h>

// This program's host functions.
extern "C" int cmd_prt(void *ctx, const char *text);
extern "C" int cli_cmd_printf(void *ctx, const char *fmt, ...);
extern "C" int cli_more_output(void *ctx);

namespace rt {

struct Piece {
    char kind;  // 'c' cmd_prt, 'l' cli_cmd_printf, 'm' cli_more_output
    uintptr_t ctx;
    std::string fmt;   // cli_cmd_printf only
    std::string text;  // the finished text
};

// Everything the host functions received since the last clear().
std::vector<Piece> pieces();
void clear();
// The texts of the pieces of one kind, concatenated.
std::string texts(char kind);
// Pager: answers "go on" `budget` times, then "stop"; -1 never stops.
void set_pager(int budget);
// Makes the library use this program's host functions.
void use_host();

inline void *ctx(uintptr_t n) { return reinterpret_cast<void *>(n); }

// Collects what reaches descriptor 1 while it lives.
class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    std::string finish();

private:
    int saved_ = -1;
    int file_ = -1;
};

// A handle image: header and `ntypes` entries in this machine's byte order.
struct Image {
    std::vector<uint32_t> words;  // 32-bit aligned storage
    explicit Image(uint32_t ntypes, uint32_t extra_entries = 0);
    grebe_hdl *hdl() { return reinterpret_cast<grebe_hdl *>(words.data()); }
    void set_type(uint32_t i, const char *name, uint32_t cur_allocs, uint32_t max_allocs, uint32_t cur_bytes,
                  uint32_t max_bytes);
    // Rewrites every 32-bit field (not the names) in the opposite byte order.
    void reverse_byte_order();
};

// The built-in handle after a fixed sequence of allocations and releases: the
// reference image of the table tests.
Image example_image();

// The example table as the descriptor sink delivers it, NULs included.
std::string example_full_bytes(bool blank_types = false);
std::string example_summary_bytes();

// The lines of a text delivered by the descriptor sink (split at NULs).
std::vector<std::string> nul_lines(const std::string &bytes);

}  // namespace rt
