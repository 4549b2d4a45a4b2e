// One handle's table on the three sinks: exact texts, NUL bytes, the
// summary form, the column rules, and images of the other byte order.
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <grebe/report.h>

#include "support.h"

// Counts the sends the library makes and their failures, forwarding each to
// the C library: this program's definition takes the place of libc's for
// every caller in the process.
namespace {
int sends, failed_sends;
}
extern "C" ssize_t send(int fd, const void *buf, size_t len, int flags) {
    using send_fn = ssize_t (*)(int, const void *, size_t, int);
    static send_fn real = reinterpret_cast<send_fn>(dlsym(RTLD_NEXT, "send"));
    ++sends;
    ssize_t r = real(fd, buf, len, flags);
    if (r < 0) ++failed_sends;
    return r;
}

namespace {

using rt::Image;

// A row laid out by its columns: 1-4 the type right-aligned, 6-44 the name,
// 46-51 and 53-58 the blocks, 60-69 and 71-80 the bytes, right-aligned.
std::string row(uint32_t type, const std::string &name, uint32_t ca, uint32_t ma, uint32_t cb, uint32_t mb) {
    std::string r(80, ' ');
    auto right = [&](int last_col, uint32_t v) {
        std::string d = std::to_string(v);
        r.replace(static_cast<size_t>(last_col) - d.size(), d.size(), d);
    };
    right(4, type);
    r.replace(5, name.size(), name);
    right(51, ca);
    right(58, ma);
    right(69, cb);
    right(80, mb);
    return r + "\n";
}

std::string on_stdout(const grebe_hdl *h, int detail, int swap) {
    rt::StdoutCapture cap;
    grebe_dump_stats(1, h, detail, swap);
    return cap.finish();
}

// All bytes the peer of a socket pair receives.
std::string over_socket(const grebe_hdl *h, int detail) {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    grebe_dump_stats(sv[0], h, detail, 0);
    close(sv[0]);
    std::string out;
    char buf[1024];
    ssize_t n;
    while ((n = read(sv[1], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(sv[1]);
    return out;
}

TEST(Table, ExampleOnStandardOutputByteForByte) {
    Image img = rt::example_image();
    EXPECT_EQ(on_stdout(img.hdl(), 1, 0), rt::example_full_bytes());
    EXPECT_EQ(on_stdout(img.hdl(), 0, 0), rt::example_summary_bytes());
    // Only detail 1 gives the table.
    EXPECT_EQ(on_stdout(img.hdl(), 2, 0), rt::example_summary_bytes());
    EXPECT_EQ(on_stdout(img.hdl(), -1, 0), rt::example_summary_bytes());
    // A null handle prints nothing.
    EXPECT_EQ(on_stdout(nullptr, 1, 0), "");
}

TEST(Table, SocketSinkSendsEachLineWithItsNul) {
    Image img = rt::example_image();
    int before = sends;
    std::string got = over_socket(img.hdl(), 1);
    EXPECT_EQ(got, rt::example_full_bytes());
    EXPECT_EQ(sends - before, 10) << "one send per line";
    EXPECT_EQ(over_socket(img.hdl(), 0), rt::example_summary_bytes());
}

TEST(Table, ClosedPeerRaisesNoSignalAndEveryLineIsAttempted) {
    // Ignoring SIGPIPE would hide the fault; the default action ends the
    // process, so getting past the calls is the proof.
    signal(SIGPIPE, SIG_DFL);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    close(sv[1]);
    Image img = rt::example_image();
    int before = sends, failed_before = failed_sends;
    grebe_dump_stats(sv[0], img.hdl(), 1, 0);
    EXPECT_EQ(sends - before, 10);
    EXPECT_EQ(failed_sends - failed_before, 10);
    close(sv[0]);
}

TEST(Table, CommandAndCliSinksGetTheSameLines) {
    rt::use_host();
    Image img = rt::example_image();
    std::string desc = on_stdout(img.hdl(), 1, 0);
    std::string plain;
    for (const std::string &l : rt::nul_lines(desc)) plain += l;

    rt::clear();
    grebe_cmd_dump_stats(rt::ctx(5), img.hdl(), 1);
    std::vector<rt::Piece> cmd = rt::pieces();
    ASSERT_EQ(cmd.size(), 10u) << "one call per line";
    for (const rt::Piece &p : cmd) {
        EXPECT_EQ(p.kind, 'c');
        EXPECT_EQ(p.ctx, 5u);
    }
    EXPECT_EQ(cmd[0].text, "\n Mem stats for UUID : Grebe Library(103) Max types: 5\n");
    std::string cmd_text;
    for (size_t i = 1; i < cmd.size(); ++i) cmd_text += cmd[i].text;
    EXPECT_EQ(cmd_text, plain.substr(plain.find("--")));

    rt::clear();
    grebe_cli_dump_stats(rt::ctx(6), img.hdl(), 1, "Shared");
    std::vector<rt::Piece> cli = rt::pieces();
    ASSERT_EQ(cli.size(), 10u);
    EXPECT_EQ(cli[0].fmt, "\n%s Mem stats for UUID : %s(%u) Max types: %u\n");
    EXPECT_EQ(cli[0].text, "\nShared Mem stats for UUID : Grebe Library(103) Max types: 5\n");
    EXPECT_EQ(cli[2].fmt, "%4s %-39s %13s %21s\n");
    EXPECT_EQ(cli[4].fmt, "%s") << "rows are passed whole";
    EXPECT_EQ(cli[8].fmt, "Total bytes: %u (%uk)\n");
    std::string cli_text;
    for (size_t i = 1; i < cli.size(); ++i) {
        EXPECT_EQ(cli[i].ctx, 6u);
        cli_text += cli[i].text;
    }
    EXPECT_EQ(cli_text, cmd_text);

    rt::clear();
    grebe_cli_dump_stats(rt::ctx(6), img.hdl(), 0, "Private");
    cli = rt::pieces();
    ASSERT_EQ(cli.size(), 3u);
    EXPECT_EQ(cli[2].fmt, "Curr alloc: %u Curr alloc bytes: %u(%uk)\n\n");
    EXPECT_EQ(cli[2].text, "Curr alloc: 27 Curr alloc bytes: 3034(2k)\n\n");
}

TEST(Table, EmptyHandleFullTable) {
    Image img(0);
    memcpy(img.hdl()->name, "Nothing", 7);
    img.hdl()->libid = 9;
    std::vector<std::string> lines = rt::nul_lines(on_stdout(img.hdl(), 1, 0));
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0], "\nPrivate Mem stats for UUID : Nothing(9) Max types: 0\n");
    EXPECT_EQ(lines[2].substr(0, 9), "TYPE NAME");
    EXPECT_EQ(lines[5], "Total bytes: 0 (0k)\n");
    EXPECT_EQ(lines[4], lines[1]);
    EXPECT_EQ(lines[6], lines[1]);
}

TEST(Table, RowsColumnsAndTotals) {
    Image img(6);
    // A name of exactly 30 characters fills the field and shows whole.
    memcpy(img.hdl()->name, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123", 30);
    img.hdl()->libid = 1234;
    img.set_type(0, "never_used_but_named", 0, 0, 0, 0);
    img.set_type(1, "held_once", 0, 4, 0, 4096);
    img.set_type(2, "a_name_of_forty_five_characters_xxxxxxxxxxxxx", 1, 1, 23, 23);
    img.set_type(3, "many", 1234567, 1234567, 1000, 1000);
    img.set_type(4, "fifty_two_characters_long_name_without_terminator_52", 2, 2, 0, 10);
    img.set_type(5, "last", 1, 1, 0, 0);
    std::vector<std::string> lines = rt::nul_lines(on_stdout(img.hdl(), 1, 0));
    ASSERT_EQ(lines.size(), 4u + 5u + 3u);
    EXPECT_EQ(lines[0], "\nPrivate Mem stats for UUID : ABCDEFGHIJKLMNOPQRSTUVWXYZ0123(1234) Max types: 6\n");
    EXPECT_EQ(lines[4], row(1, "held_once", 0, 4, 0, 4096));
    EXPECT_EQ(lines[4].size(), 81u) << "80 columns and a line end";
    // Cut to 39 characters, directly followed by the counters.
    EXPECT_EQ(lines[5], row(2, "a_name_of_forty_five_characters_xxxxxxx", 1, 1, 23, 23));
    // A counter wider than its column pushes the rest of the row right.
    EXPECT_EQ(lines[6], "   3 many" + std::string(44 - 9, ' ') + " 1234567 1234567       1000       1000\n");
    EXPECT_EQ(lines[7], row(4, "fifty_two_characters_long_name_without_", 2, 2, 0, 10));
    EXPECT_EQ(lines[8], row(5, "last", 1, 1, 0, 0));
    EXPECT_EQ(lines[10], "Total bytes: 1023 (0k)\n");
}

TEST(Table, KilobytesRoundDown) {
    struct Case {
        uint32_t bytes;
        const char *total;
        const char *summary;
    } cases[] = {
        {1023, "Total bytes: 1023 (0k)\n", "Curr alloc: 1 Curr alloc bytes: 1023(0k)\n\n"},
        {1024, "Total bytes: 1024 (1k)\n", "Curr alloc: 1 Curr alloc bytes: 1024(1k)\n\n"},
        {2047, "Total bytes: 2047 (1k)\n", "Curr alloc: 1 Curr alloc bytes: 2047(1k)\n\n"},
        {4294967295u, "Total bytes: 4294967295 (4194303k)\n",
         "Curr alloc: 1 Curr alloc bytes: 4294967295(4194303k)\n\n"},
    };
    for (const Case &c : cases) {
        Image img(1);
        img.set_type(0, "t", 1, 1, c.bytes, c.bytes);
        std::vector<std::string> full = rt::nul_lines(on_stdout(img.hdl(), 1, 0));
        ASSERT_EQ(full.size(), 8u);
        EXPECT_EQ(full[6], c.total);
        std::vector<std::string> summary = rt::nul_lines(on_stdout(img.hdl(), 0, 0));
        ASSERT_EQ(summary.size(), 3u);
        EXPECT_EQ(summary[2], c.summary);
    }
}

TEST(Table, SummaryAddsEveryEntryTableOnlyRowsShown) {
    Image img(3);
    img.set_type(0, "a", 2, 2, 100, 100);
    // Inconsistent on purpose: current values without a maximum are summed
    // by the summary but give no row in the table.
    img.set_type(1, "b", 3, 0, 50, 0);
    img.set_type(2, "c", 1, 1, 10, 10);
    std::vector<std::string> summary = rt::nul_lines(on_stdout(img.hdl(), 0, 0));
    EXPECT_EQ(summary[2], "Curr alloc: 6 Curr alloc bytes: 160(0k)\n\n");
    std::vector<std::string> full = rt::nul_lines(on_stdout(img.hdl(), 1, 0));
    ASSERT_EQ(full.size(), 9u);
    EXPECT_EQ(full[7], "Total bytes: 110 (0k)\n");
}

TEST(Table, ImageOfTheOtherByteOrder) {
    Image img = rt::example_image();
    img.reverse_byte_order();
    // Read as such: the writer's numbers, every TYPE cell 0.
    EXPECT_EQ(on_stdout(img.hdl(), 1, 1), rt::example_full_bytes(true));
    EXPECT_EQ(on_stdout(img.hdl(), 0, 1), rt::example_summary_bytes());

    // Another non-zero swap value blanks the types but reverses nothing.
    Image same = rt::example_image();
    EXPECT_EQ(on_stdout(same.hdl(), 1, 2), rt::example_full_bytes(true));

    // Read without swapping, the numbers come out byte-reversed.  The
    // reversed type count is huge; the walk stops at the 1024 entries a
    // handle can have, so the image is given room for all of them.
    Image wide = rt::example_image();
    wide.words.resize(GREBE_HDL_SIZE(GREBE_MAX_TYPES) / 4, 0);
    wide.reverse_byte_order();
    std::vector<std::string> lines = rt::nul_lines(on_stdout(wide.hdl(), 1, 0));
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[0], "\nPrivate Mem stats for UUID : Grebe Library(1728053248) Max types: 83886080\n");
    // The bits words reversed put no index in the low 10 bits.
    auto rev = [](uint32_t v) { return __builtin_bswap32(v); };
    auto pushed = [&](const char *name, uint32_t ca, uint32_t ma, uint32_t cb, uint32_t mb) {
        char left[64], right[64];
        snprintf(left, sizeof left, "   0 %-39s", name);
        snprintf(right, sizeof right, " %6u %6u %10u %10u\n", ca, ma, cb, mb);
        return std::string(left) + right;
    };
    EXPECT_EQ(lines[4], pushed("GR_MEM_grebe_hdl", rev(3), rev(3), rev(1248), rev(1248)));
    EXPECT_EQ(lines[5], pushed("GR_MEM_grebe_info", rev(12), rev(14), rev(576), rev(672)));
    EXPECT_EQ(lines[6], pushed("GR_MEM_grebe_lib_name", rev(12), rev(14), rev(1210), rev(1400)));
    // Past 32 bits: the sum is not wrapped.
    uint64_t total = uint64_t{rev(1248)} + rev(576) + rev(1210);
    ASSERT_GT(total, uint64_t{UINT32_MAX});
    EXPECT_EQ(lines[8], "Total bytes: " + std::to_string(total) + " (" + std::to_string(total >> 10) + "k)\n");
}

}  // namespace
