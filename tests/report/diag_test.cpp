// The dump commands, the diagnostic section in its three forms, the list of
// types in use, the entry printers, and the section's reading of the trees
// while setups replace them on another thread.
#include <regex.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <grebe/attrib.h>
#include <grebe/heap.h>
#include <grebe/registry.h>
#include <grebe/report.h>
#include <grebe/shm.h>

#include "support.h"

namespace {

// The first registration of the process builds the library trees.
struct DebugOn {
    DebugOn() {
        static const char *types[] = {"D_0"};
        grebe_int_init("Diag Library", 2300, types, 1);
        grebe_extended_debug = 1;
    }
    ~DebugOn() { grebe_extended_debug = 0; }
};

bool matches(const std::string &text, const char *pattern) {
    regex_t re;
    if (regcomp(&re, pattern, REG_EXTENDED | REG_NOSUB) != 0) return false;
    bool ok = regexec(&re, text.c_str(), 0, nullptr, 0) == 0;
    regfree(&re);
    return ok;
}

// Library names are whole paths, which may hold blanks.
constexpr const char *kEntry = "^T:-?[0-9]+ \\[[^]]*\\][^\n]* \\(0x[0-9a-f]+ - 0x[0-9a-f]+\\) \n$";
constexpr const char *kEcho = "^T:-?[0-9]+ \\(0x[0-9a-f]+ - 0x[0-9a-f]+\\) \\[[^]]*\\][^\n]* \n";

int nodes(GTree *t) { return t ? g_tree_nnodes(t) : 0; }

// The full listing of the descriptor sink on standard output, as sent.
std::string descriptor_listing() {
    rt::StdoutCapture cap;
    grebe_memstats_req req{0, 1, 0, 0};
    grebe_dump_memstats(1, &req);
    return cap.finish();
}

// The list of types in use, worked out bit by bit.
std::string reference_list(const grebe_bitset2048 &set) {
    std::string out;
    int n = 0;
    while (n < 2048) {
        auto on = [&](int b) { return b < 2048 && (set.bytes[b / 8] & (0x80 >> (b % 8))); };
        if (!on(n)) {
            ++n;
            continue;
        }
        int first = n;
        while (on(n + 1)) ++n;
        if (!out.empty()) out += ",";
        out += first == n ? std::to_string(first) : std::to_string(first) + "-" + std::to_string(n);
        ++n;
    }
    return out;
}

// Index of the first line equal to `text`, or -1.
int find_line(const std::vector<std::string> &lines, const std::string &text, size_t from = 0) {
    for (size_t i = from; i < lines.size(); ++i)
        if (lines[i] == text) return static_cast<int>(i);
    return -1;
}

TEST(Diagnostics, DescriptorFormOrderAndContents) {
    { DebugOn registers; }
    // Without the flag: the listing alone.
    std::string plain = descriptor_listing();
    std::vector<std::string> pl = rt::nul_lines(plain);
    ASSERT_FALSE(pl.empty());
    EXPECT_EQ(pl.back().rfind("Grand total bytes: ", 0), 0u);
    EXPECT_EQ(plain.find("Final libname tree"), std::string::npos);

    DebugOn debug;
    std::string out = descriptor_listing();
    std::vector<std::string> lines = rt::nul_lines(out);
    int names = nodes(grebe_libname_lookup_tree), addrs = nodes(grebe_addr_lookup_tree);
    ASSERT_GT(names, 0);
    int at = find_line(lines, "Final libname tree: " + std::to_string(names) + "\n");
    ASSERT_GT(at, 0);
    EXPECT_EQ(lines[at - 1].rfind("Grand total bytes: ", 0), 0u) << "the section follows the listing";
    // Each entry: the echo on standard output, then the sink form and its NUL.
    for (int i = 1; i <= names; ++i) {
        const std::string &l = lines[at + i];
        size_t split = l.find(" \n") + 2;
        EXPECT_TRUE(matches(l.substr(0, split), kEcho)) << l;
        // An entry of a long path is whole, as in every other view (not
        // cut to the sink's 200-byte line buffer).
        std::string sink = l.substr(split);
        EXPECT_TRUE(matches(sink, kEntry)) << l;
    }
    int addr_at = at + names + 1;
    ASSERT_LT(addr_at + addrs + 4, static_cast<int>(lines.size()));
    EXPECT_EQ(lines[addr_at], "Addr tree: " + std::to_string(addrs) + "\n");
    int k = addr_at + addrs + 1;
    EXPECT_EQ(lines[k], "mmap_scan_count " + std::to_string(grebe_mmap_scan_count) + "\n");
    EXPECT_EQ(lines[k + 1], "Last allocated type " + std::to_string(grebe_last_allocated_type(0)) + "\n");
    char failure[128];
    snprintf(failure, sizeof failure, "Type failure count %d, latest failed ip %p\n", (int)type_failure_count,
             reinterpret_cast<void *>(static_cast<uintptr_t>(latest_type_failed_ip)));
    EXPECT_EQ(lines[k + 2], failure);
    EXPECT_EQ(lines[k + 3], "Types in use \n" + reference_list(grebe_free_libtype_bitset) + "\n");
    EXPECT_EQ(static_cast<int>(lines.size()), k + 4) << "nothing after the section";
}

TEST(Diagnostics, DescriptorFormCutsALongListAt199) {
    DebugOn debug;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // Held across the whole dump so that no setup elsewhere sees the
    // borrowed bits; the dump takes the lock again on this thread.
    sm_lock_hdl(&grebe_lock);
    grebe_bitset2048 saved = grebe_free_libtype_bitset;
    memset(grebe_free_libtype_bitset.bytes, 0, sizeof grebe_free_libtype_bitset.bytes);
    for (int b = 0; b < 2048; ++b)
        if (b % 3 != 2) grebe_free_libtype_bitset.bytes[b / 8] |= static_cast<uint8_t>(0x80 >> (b % 8));
    grebe_memstats_req req{2599, 1, 0, 0};  // no such library: the section alone
    grebe_dump_memstats(sv[0], &req);
    grebe_free_libtype_bitset = saved;
    sm_unlock_hdl(&grebe_lock);
    close(sv[0]);
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = read(sv[1], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    close(sv[1]);
    std::vector<std::string> lines = rt::nul_lines(got);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind("Final libname tree: ", 0), 0u) << "no listing for an unknown library";
    EXPECT_EQ(lines[lines.size() - 3], "Last allocated type -1\n");
    const std::string &list = lines.back();
    EXPECT_EQ(list.size(), 199u);
    EXPECT_EQ(list.rfind("Types in use \n0-1,3-4,6-7,", 0), 0u);
    EXPECT_NE(list.back(), '\n') << "the line end is lost with the cut";
    EXPECT_EQ(got.back(), '\0');
}

TEST(Diagnostics, CliFormListsOfTypesInUseAndSharedHeap) {
    rt::use_host();
    rt::set_pager(-1);
    DebugOn debug;
    ASSERT_EQ(grebe_sm_libname_lookup_tree, nullptr);
    grebe_bitset2048 saved = grebe_sm_free_libtype_bitset;
    struct Case {
        std::vector<int> bits;  // {a, -b}: a run from a to b
        const char *list;
        int last;
    } cases[] = {
        {{}, "", 0},
        {{0, -57}, "0-57", 58},
        {{0, 1, 2, 5, 7, 8}, "0-2,5,7-8", 9},
        {{2047}, "2047", -1},
        {{4, 2045, 2046}, "4,2045-2046", 2047},
    };
    for (const Case &c : cases) {
        memset(grebe_sm_free_libtype_bitset.bytes, 0, sizeof grebe_sm_free_libtype_bitset.bytes);
        for (size_t i = 0; i < c.bits.size(); ++i) {
            int from = c.bits[i], to = from;
            if (i + 1 < c.bits.size() && c.bits[i + 1] < 0) to = -c.bits[++i];
            for (int b = from; b <= to; ++b)
                grebe_sm_free_libtype_bitset.bytes[b / 8] |= static_cast<uint8_t>(0x80 >> (b % 8));
        }
        rt::clear();
        grebe_int_cli_dump_memstats(rt::ctx(7), 2599, 1, 1);
        std::vector<rt::Piece> p = rt::pieces();
        ASSERT_EQ(p.size(), 6u) << "the one-library form has no pager";
        EXPECT_EQ(p[0].fmt, "Final libname tree: %d\n");
        EXPECT_EQ(p[0].text, "Final libname tree: 0\n");
        EXPECT_EQ(p[1].text, "Addr tree: 0\n");
        EXPECT_EQ(p[2].text, "mmap_scan_count " + std::to_string(grebe_mmap_scan_count) + "\n");
        EXPECT_EQ(p[3].text, "Last allocated type " + std::to_string(c.last) + "\n");
        EXPECT_EQ(p[4].fmt, "Type failure count %d, latest failed ip %p\n");
        EXPECT_EQ(p[5].fmt, "Types in use \n%s\n");
        EXPECT_EQ(p[5].text, std::string("Types in use \n") + c.list + "\n");
        for (const rt::Piece &x : p) EXPECT_EQ(x.ctx, 7u);
    }
    // The longest list, runs of two between single clear bits, whole.
    memset(grebe_sm_free_libtype_bitset.bytes, 0, sizeof grebe_sm_free_libtype_bitset.bytes);
    for (int b = 0; b < 2048; ++b)
        if (b % 3 != 2) grebe_sm_free_libtype_bitset.bytes[b / 8] |= static_cast<uint8_t>(0x80 >> (b % 8));
    std::string longest = reference_list(grebe_sm_free_libtype_bitset);
    EXPECT_EQ(longest.size(), 6088u);
    rt::clear();
    grebe_int_cli_dump_memstats(rt::ctx(7), 2599, 1, 1);
    EXPECT_EQ(rt::pieces()[5].text, "Types in use \n" + longest + "\n");
    grebe_sm_free_libtype_bitset = saved;
}

TEST(Diagnostics, CliFormFollowsTheListingEvenWhenThePagerStops) {
    rt::use_host();
    DebugOn debug;
    rt::set_pager(1);
    rt::clear();
    grebe_int_cli_dump_memstats(rt::ctx(8), 0, 1, 0);
    rt::set_pager(-1);
    std::vector<rt::Piece> p = rt::pieces();
    size_t i = 0;
    while (i < p.size() && p[i].kind != 'm') ++i;
    ASSERT_LT(i + 1, p.size());
    EXPECT_EQ(p[i + 1].text.rfind("Final libname tree: ", 0), 0u);
    int names = nodes(grebe_libname_lookup_tree);
    for (int e = 0; e < names; ++e) {
        EXPECT_EQ(p[i + 2 + e].fmt, "T:%d %s (0x%x - 0x%x) \n");
        EXPECT_TRUE(matches(p[i + 2 + e].text, kEntry)) << p[i + 2 + e].text;
    }
    EXPECT_EQ(p[i + 2 + names].text.rfind("Addr tree: ", 0), 0u);
    EXPECT_EQ(p.back().text, "Types in use \n" + reference_list(grebe_free_libtype_bitset) + "\n");
}

TEST(Diagnostics, CommandForm) {
    rt::use_host();
    DebugOn debug;
    rt::clear();
    grebe_cmd_print_stats(rt::ctx(9), 1);
    std::vector<rt::Piece> p = rt::pieces();
    size_t i = 0;
    while (i < p.size() && p[i].text.rfind("Grand total bytes: ", 0) != 0) ++i;
    ASSERT_LT(i, p.size());
    int names = nodes(grebe_libname_lookup_tree), addrs = nodes(grebe_addr_lookup_tree);
    ASSERT_EQ(p.size(), i + 1 + 1 + names + 1 + addrs + 4);
    size_t k = i + 1;
    EXPECT_EQ(p[k].text, "Final libname tree: " + std::to_string(names) + "\n");
    // An entry of a long path is whole (not cut to the command form's
    // 100-byte line buffer).
    for (int e = 1; e <= names; ++e) {
        const std::string &t = p[k + e].text;
        EXPECT_TRUE(matches(t, kEntry)) << t;
    }
    k += names + 1;
    EXPECT_EQ(p[k].text, "Addr tree: " + std::to_string(addrs) + "\n");
    k += addrs + 1;
    EXPECT_EQ(p[k].text.rfind("mmap_scan_count ", 0), 0u);
    EXPECT_EQ(p[k + 1].text.rfind("Type failure count ", 0), 0u) << "no last-allocated line";
    EXPECT_EQ(p[k + 2].text, "Types in use \n");
    EXPECT_EQ(p[k + 3].text, reference_list(grebe_free_libtype_bitset)) << "the list alone, no line end";
    for (const rt::Piece &x : p) EXPECT_EQ(x.ctx, 9u);
}

TEST(Diagnostics, EntryPrinters) {
    rt::use_host();
    char name[] = "[r-xp]/lib/libexample.so";
    grebe_info rec{0x8048000, 0x8056000, 4, name};
    grebe_info neg{0xb7f00000, 0xb7f01000, -1, name};
    std::string out;
    {
        rt::StdoutCapture cap;
        EXPECT_EQ(grebe_print_tree(nullptr, &rec, reinterpret_cast<void *>(1)), 0);
        EXPECT_EQ(grebe_print_entry(nullptr, &neg, reinterpret_cast<void *>(1)), 0);
        out = cap.finish();
    }
    EXPECT_EQ(out, std::string("T:4 (0x8048000 - 0x8056000) [r-xp]/lib/libexample.so \n"
                               "T:4 [r-xp]/lib/libexample.so (0x8048000 - 0x8056000) \n") +
                       '\0' + "0xb7f00000 - 0xb7f01000 --> [r-xp]/lib/libexample.so\n" + '\0');
    rt::clear();
    EXPECT_EQ(grebe_cmd_print_tree(nullptr, &neg, rt::ctx(4)), 0);
    ASSERT_EQ(rt::pieces().size(), 1u);
    EXPECT_EQ(rt::pieces()[0].text, "T:-1 [r-xp]/lib/libexample.so (0xb7f00000 - 0xb7f01000) \n");
    EXPECT_EQ(rt::pieces()[0].ctx, 4u);
    // A name of 300 characters is printed whole by both.
    std::string long_name = "[r-xp]/" + std::string(280, 'd') + "/libwhole.so";
    grebe_info wide{0x8048000, 0x8056000, 7, &long_name[0]};
    {
        rt::StdoutCapture cap;
        grebe_print_tree(nullptr, &wide, reinterpret_cast<void *>(1));
        out = cap.finish();
    }
    EXPECT_NE(out.find("T:7 " + long_name + " (0x8048000 - 0x8056000) \n" + '\0'), std::string::npos) << out;
    rt::clear();
    grebe_cmd_print_tree(nullptr, &wide, rt::ctx(4));
    ASSERT_EQ(rt::pieces().size(), 1u);
    EXPECT_EQ(rt::pieces()[0].text, "T:7 " + long_name + " (0x8048000 - 0x8056000) \n");
    // A null request does nothing.
    rt::StdoutCapture cap;
    grebe_dump_memstats(1, nullptr);
    EXPECT_EQ(cap.finish(), "");
}

// Setups on another thread replace the address tree and free its records
// while the section prints: every entry printed must still be a whole,
// well-formed record.
TEST(Diagnostics, TreesReadSafelyWhileSetupsRun) {
    rt::use_host();
    rt::set_pager(-1);
    DebugOn debug;
    std::atomic<bool> stop{false};
    std::atomic<int> setups{0};
    std::thread setup([&] {
        while (!stop) {
            grebe_setup_non_grebe_user_info(0);
            setups++;
            // Leaves the lock free for a moment: the mutex is not fair.
            usleep(20);
        }
    });
    int bad = 0, entries = 0;
    // Freed records are overwritten when the tests run with MALLOC_PERTURB_
    // set (ctest sets it), so a read of one shows as a malformed entry.
    for (int round = 0; round < 400; ++round) {
        rt::clear();
        grebe_int_cli_dump_memstats(rt::ctx(10), 2599, 1, 0);
        for (const rt::Piece &p : rt::pieces()) {
            if (p.fmt != "T:%d %s (0x%x - 0x%x) \n") continue;
            ++entries;
            if (!matches(p.text, kEntry)) ++bad;
        }
    }
    stop = true;
    setup.join();
    EXPECT_GT(setups.load(), 0);
    EXPECT_GT(entries, 0);
    EXPECT_EQ(bad, 0);
}

}  // namespace
