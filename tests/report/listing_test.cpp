// Listings of a registry on the three sinks: slot order, closing lines,
// one library, the pager, the shared-memory heap, and reports on several
// threads at once.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <grebe/heap.h>
#include <grebe/registry.h>
#include <grebe/report.h>
#include <grebe/shm.h>

#include "support.h"

namespace {

// Registers small libraries with known blocks, prints listings of them and compares the delivered
// text with lines worked out in the tests. run_listing turns standard output, the command sink and
// the CLI sink into one vector of lines, so that a single loop of checks covers the three. The
// registry, the recorded pieces and the pager budget belong to the whole process. Pieces are
// therefore cleared before a report is judged by them, and handles of other libraries may show up
// in a listing without failing it.
const char *kNames[] = {"L_a", "L_b", "L_c", "L_d"};

// The lines each sink delivered, in order (pager calls as "<more>").
std::vector<std::string> run_listing(char sink, int detail, int *result) {
    std::vector<std::string> lines;
    rt::clear();
    if (sink == 'd') {
        // The direct sink writes to standard output, so the capture must be open before the call.
        // finish() then hands over the text, which is cut at its NUL bytes into one entry per
        // write.
        rt::StdoutCapture cap;
        *result = grebe_int_print_stats(1, detail);
        lines = rt::nul_lines(cap.finish());
        return lines;
    }
    *result = sink == 'c' ? grebe_cmd_int_print_stats(rt::ctx(3), detail)
                          : grebe_cli_int_print_stats(rt::ctx(4), detail, 0);
    // Pager calls are recorded in the same sequence as the text, so "<more>" keeps its place among
    // the lines and can be counted later.
    for (const rt::Piece &p : rt::pieces()) {
        if (p.kind == 'm') {
            lines.push_back("<more>");
            continue;
        }
        // A piece must come back with the context that was passed in: 3 for the command sink, 4
        // for the CLI.
        EXPECT_EQ(p.ctx, sink == 'c' ? 3u : 4u);
        lines.push_back(p.text);
    }
    return lines;
}

// Cuts the library's name out of a title: 7 is the length of "UUID : ", and the last '(' opens the
// identifier. "Mem stats for UUID : L_a(2200) Max types: 4" gives "L_a". The line must contain the
// marker, which callers check first.
std::string title_name(const std::string &line) {
    size_t a = line.find("UUID : ") + 7;
    return line.substr(a, line.rfind('(') - a);
}

TEST(Listing, SlotOrderAndClosingLines) {
    rt::use_host();
    rt::set_pager(-1);
    for (uint32_t i = 0; i < 4; ++i) ASSERT_NE(grebe_int_init(kNames[i], 2200 + i, kNames, 4), nullptr);
    // A gap, taken again by a later identifier: the listing follows the
    // slots, not the order of identifiers (slots are handed out lowest
    // first, so L_e gets L_b's).
    grebe_int_uninit(2201);
    ASSERT_NE(grebe_int_init("L_e", 2204, kNames, 4), nullptr);
    // L_e holds two blocks of one type, 500 + 524 = 1024 bytes, so its count and its byte total
    // differ in kind from the one-block libraries.
    void *blocks[] = {grebe_int_alloc(2200, 0, 1000, 0), grebe_int_alloc(2202, 3, 2000, 0),
                      grebe_int_alloc(2203, 1, 3000, 0), grebe_int_alloc(2204, 2, 500, 0),
                      grebe_int_alloc(2204, 2, 524, 0)};
    const std::vector<std::string> ours = {"L_a", "L_e", "L_c", "L_d"};
    // Each of ours: its closing line in the full table, and its summary.
    struct Expected {
        const char *total, *summary;
    };
    // The k figures are cut off, not rounded: 1000 >> 10 is 0, 2000 >> 10 is 1 and 3000 >> 10 is
    // 2.
    const std::map<std::string, Expected> closing_of = {
        {"L_a", {"Total bytes: 1000 (0k)\n", "Curr alloc: 1 Curr alloc bytes: 1000(0k)\n"}},
        {"L_e", {"Total bytes: 1024 (1k)\n", "Curr alloc: 2 Curr alloc bytes: 1024(1k)\n"}},
        {"L_c", {"Total bytes: 2000 (1k)\n", "Curr alloc: 1 Curr alloc bytes: 2000(1k)\n"}},
        {"L_d", {"Total bytes: 3000 (2k)\n", "Curr alloc: 1 Curr alloc bytes: 3000(2k)\n"}},
    };

    for (char sink : {'d', 'c', 'l'}) {
        for (int detail : {0, 1, 2}) {
            SCOPED_TRACE(std::string("sink ") + sink + " detail " + std::to_string(detail));
            int result = 0;
            std::vector<std::string> lines = run_listing(sink, detail, &result);
            ASSERT_FALSE(lines.empty());
            std::vector<std::string> titles, mine;
            // Keyed by the title last seen, which ties a closing line to the table it ends.
            std::map<std::string, std::string> closing_seen;
            unsigned long long allocs = 0, bytes = 0, pages = 0;
            for (const std::string &l : lines) {
                unsigned a, b, k;
                if (l.find("Mem stats for UUID : ") != std::string::npos) {
                    titles.push_back(title_name(l));
                    // Titles of the built-in handle and of other registered libraries count
                    // towards the pager check, but the order is compared for this test's own four
                    // only.
                    if (closing_of.count(titles.back())) mine.push_back(titles.back());
                }
                if (l == "<more>") ++pages;
                bool table_total = sscanf(l.c_str(), "Total bytes: %u (%uk)", &b, &k) == 2;
                // Requires "bytes(k" without a space. The closing line of a whole listing at
                // detail 0 has the same words but prints "1024 (1k)", and must not be added to the
                // sum it reports.
                bool summary = sscanf(l.c_str(), "Curr alloc: %u Curr alloc bytes: %u(%uk)", &a, &b, &k) == 3 &&
                               l.find(" (") == std::string::npos;
                // Both kinds of line feed the same sum, so a library that printed its total twice
                // would make the closing line disagree.
                if (table_total) bytes += b;
                if (summary) {
                    allocs += a;
                    bytes += b;
                }
                if ((table_total || summary) && !titles.empty()) closing_seen[titles.back()] = l;
            }
            ASSERT_FALSE(titles.empty());
            EXPECT_EQ(titles.front(), "Grebe Library") << "slot 0 is the built-in handle's";
            EXPECT_EQ(mine, ours);
            for (const std::string &name : ours) {
                const Expected &e = closing_of.at(name);
                // Detail 1 ends a table with its byte total; details 0 and 2 end with the summary.
                std::string want = detail == 1 ? e.total : e.summary;
                // Only the beginning is compared, because a summary may carry a second line end. A
                // library that never appeared yields an empty string here and fails the
                // comparison.
                EXPECT_EQ(closing_seen[name].substr(0, want.size()), want) << name;
            }
            // The CLI asks the pager once per table, whoever owns it; the other two sinks have no
            // pager.
            EXPECT_EQ(pages, sink == 'l' ? titles.size() : 0u);
            // The expected closing line is built from the amounts the listing itself printed, so
            // it holds whatever else is registered. The sum is narrowed because the printed total
            // is a 32-bit number.
            uint32_t total = static_cast<uint32_t>(bytes);
            std::string closing =
                detail == 0 ? "Curr alloc: " + std::to_string(allocs) + " Curr alloc bytes: " + std::to_string(total) +
                                  " (" + std::to_string(total >> 10) + "k)\n"
                            : "Grand total bytes: " + std::to_string(total) + " (" + std::to_string(total >> 10) + "k)\n";
            EXPECT_EQ(lines.back(), closing);
            // Each sink has its own return value. For "Grand total bytes: 0 (0k)\n", 26
            // characters, standard output gives 27 and the CLI 26, while the command sink passes
            // on what the host's function returned.
            if (sink == 'd') EXPECT_EQ(result, static_cast<int>(closing.size()) + 1) << "the closing write";
            if (sink == 'c') EXPECT_EQ(result, 7) << "the host's result";
            if (sink == 'l') EXPECT_EQ(result, static_cast<int>(closing.size()));
        }
    }
    // Blocks go before their libraries: a library removed while it holds blocks keeps its slot
    // occupied for the tests that follow.
    for (void *b : blocks) grebe_int_free(b, 0);
    for (uint32_t id : {2200u, 2202u, 2203u, 2204u}) grebe_int_uninit(id);
}

TEST(Listing, OneLibrary) {
    rt::use_host();
    ASSERT_NE(grebe_int_init("One Library", 2210, kNames, 2), nullptr);
    void *b = grebe_int_alloc(2210, 1, 77, 0);
    // The snapshot function takes a slot, not an identifier, hence the lookup. It is taken after
    // the allocation, so the 77 bytes are in the reference table that the call by identifier must
    // reproduce.
    grebe_hdl *snap = grebe_get_safe_hdl_for_libid(grebe_main_hdl.libid_slot[2210], 0);
    std::string table;
    {
        rt::StdoutCapture cap;
        grebe_dump_stats(1, snap, 1, 0);
        table = cap.finish();
    }
    {
        rt::StdoutCapture cap;
        grebe_int_print_stats_uuid(1, 2210, 1);
        EXPECT_EQ(cap.finish(), table);
    }
    // Identifiers without a handle, or past the table: nothing at all.
    for (uint32_t id : {2211u, GREBE_MAX_LIBID, 0xFFFFFFFFu}) {
        rt::clear();
        // Both the capture and the recorded pieces are inspected, so output that went to the wrong
        // sink is noticed too.
        rt::StdoutCapture cap;
        grebe_int_print_stats_uuid(1, id, 1);
        grebe_cmd_int_print_stats_uuid(rt::ctx(1), id, 1);
        grebe_cli_int_print_stats_uuid(rt::ctx(1), id, 1, 0);
        grebe_cli_int_print_stats_uuid(rt::ctx(1), id, 1, 1);
        EXPECT_EQ(cap.finish(), "");
        EXPECT_TRUE(rt::pieces().empty());
    }
    rt::clear();
    grebe_cmd_int_print_stats_uuid(rt::ctx(8), 2210, 0);
    std::vector<rt::Piece> p = rt::pieces();
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(p[0].text, "\n Mem stats for UUID : One Library(2210) Max types: 2\n");
    EXPECT_EQ(p[2].text, "Curr alloc: 1 Curr alloc bytes: 77(0k)\n\n");
    rt::clear();
    grebe_cli_int_print_stats_uuid(rt::ctx(9), 2210, 1, 0);
    p = rt::pieces();
    // A pager call would be recorded as a piece of its own and change this count.
    ASSERT_EQ(p.size(), 8u) << "no pager and no closing line";
    EXPECT_EQ(p[0].text, "\nPrivate Mem stats for UUID : One Library(2210) Max types: 2\n");
    grebe_int_free(b, 0);
    grebe_int_uninit(2210);
}

TEST(Listing, PagerStopsTheCliListing) {
    rt::use_host();
    grebe_int_init("Paged A", 2230, kNames, 1);
    grebe_int_init("Paged B", 2231, kNames, 1);
    // The built-in handle and the two paged libraries leave at least one table unprinted even with
    // the larger budget of 2.
    ASSERT_GE(grebe_main_hdl.nhdls, 3u);
    for (int budget : {1, 2}) {
        rt::set_pager(budget);
        rt::clear();
        // A stopped listing returns 0. With a budget of 1 it prints the first table, asks the
        // pager once and ends; with 2 it gets one table further.
        EXPECT_EQ(grebe_cli_int_print_stats(rt::ctx(2), 1, 0), 0);
        std::vector<rt::Piece> p = rt::pieces();
        int titles = 0, pages = 0;
        for (const rt::Piece &x : p) {
            if (x.text.find("Mem stats for UUID") != std::string::npos) ++titles;
            if (x.kind == 'm') ++pages;
            EXPECT_EQ(x.text.find("Grand total"), std::string::npos);
        }
        EXPECT_EQ(titles, budget);
        EXPECT_EQ(pages, budget);
        EXPECT_EQ(p.back().kind, 'm') << "nothing after the pager said stop";
    }
    // The budget outlives the test, and a leftover one would cut later CLI listings short.
    rt::set_pager(-1);
}

TEST(Listing, SharedHeapSkipsTheBuiltInHandle) {
    rt::use_host();
    rt::set_pager(-1);
    // The expected zero totals hold only while no other library is registered on the shared heap.
    ASSERT_EQ(grebe_sm_main_hdl.nhdls, 1u) << "only the built-in handle";
    rt::clear();
    std::string out;
    int r;
    {
        rt::StdoutCapture cap;
        // The last argument selects the shared-memory registry. The notice about the skipped
        // handle goes to standard output while the closing line goes to the CLI context, so both
        // are collected.
        r = grebe_cli_int_print_stats(rt::ctx(5), 1, 1);
        out = cap.finish();
    }
    EXPECT_EQ(out, "Nothing to print for Grebe as it doesnt use shared memory\n");
    std::vector<rt::Piece> p = rt::pieces();
    ASSERT_EQ(p.size(), 2u);
    // The pager is asked even though the table was skipped.
    EXPECT_EQ(p[0].kind, 'm');
    EXPECT_EQ(p[1].text, "Grand total bytes: 0 (0k)\n");
    EXPECT_EQ(r, static_cast<int>(p[1].text.size()));
    rt::clear();
    grebe_cli_int_print_stats(rt::ctx(5), 0, 1);
    EXPECT_EQ(rt::pieces().back().text, "Curr alloc: 0 Curr alloc bytes: 0 (0k)\n");

    // The one-library form prints it, with its label.
    rt::clear();
    grebe_cli_int_print_stats_uuid(rt::ctx(6), GREBE_LIBID_GREBE, 0, 1);
    p = rt::pieces();
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(p[0].text, "\nShared Mem stats for UUID : Grebe Library(103) Max types: 5\n");
}

TEST(Listing, CommandLooksUpTheHostFunction) {
    // Clears the process-wide pointer to get back to the state before any lookup.
    // grebe_cmd_int_print_stats does not look the function up, whereas grebe_cmd_print_stats does
    // and leaves the pointer set.
    cmd_printf_fn = nullptr;
    rt::clear();
    grebe_cmd_int_print_stats(rt::ctx(1), 1);
    EXPECT_TRUE(rt::pieces().empty()) << "nothing before the host function is known";
    grebe_cmd_print_stats(rt::ctx(1), 1);
    EXPECT_EQ(cmd_printf_fn, &cmd_prt);
    ASSERT_FALSE(rt::pieces().empty());
    EXPECT_EQ(rt::pieces().back().text.rfind("Grand total bytes: ", 0), 0u);
}

// Reports on several threads at once must each print whole snapshots: a
// table's rows belong to the handle its title names.
TEST(Listing, ConcurrentReportsKeepTheirSnapshots) {
    rt::use_host();
    rt::set_pager(-1);
    // The prefixes tell which library a row came from, and the different table lengths make a mix
    // of two snapshots show up as foreign rows.
    const char *a_types[] = {"SA_0", "SA_1", "SA_2", "SA_3", "SA_4", "SA_5", "SA_6", "SA_7"};
    const char *b_types[] = {"SB_0", "SB_1"};
    ASSERT_NE(grebe_int_init("Serial A", 2220, a_types, 8), nullptr);
    ASSERT_NE(grebe_int_init("Serial B", 2221, b_types, 2), nullptr);
    std::vector<void *> blocks;
    for (uint32_t t = 0; t < 8; ++t) blocks.push_back(grebe_int_alloc(2220, t, 10, 0));
    for (uint32_t t = 0; t < 2; ++t) blocks.push_back(grebe_int_alloc(2221, t, 10, 0));

    std::atomic<int> done{0};
    // One thread reports through the command sink and the other through the CLI, and the context
    // doubles as the choice between them.
    auto worker = [&](uintptr_t ctx) {
        for (int i = 0; i < 150; ++i) {
            if (ctx == 1) grebe_cmd_int_print_stats(rt::ctx(ctx), 1);
            else grebe_cli_int_print_stats(rt::ctx(ctx), 1, 0);
        }
        done++;
    };
    rt::clear();
    std::thread t1(worker, 1), t2(worker, 2);
    t1.join();
    t2.join();

    int bad = 0, tables = 0;
    // The threads' pieces are interleaved in the record, so each context is walked separately with
    // its own current title.
    for (uintptr_t ctx : {1u, 2u}) {
        std::string current;
        for (const rt::Piece &p : rt::pieces()) {
            if (p.ctx != ctx || p.kind == 'm') continue;
            if (p.text.find("Mem stats for UUID : ") != std::string::npos) {
                current = title_name(p.text);
                ++tables;
                continue;
            }
            // Picks out type rows by shape: 81 characters, the index ending in column 3, a space,
            // then the name from column 5. "   7 SA_7" followed by its counters gives "SA_7".
            if (p.text.size() == 81 && p.text[4] == ' ' && isdigit(static_cast<unsigned char>(p.text[3]))) {
                std::string type = p.text.substr(5, 4);
                if (current == "Serial A" && type != "SA_0" && type.rfind("SA_", 0) != 0) ++bad;
                if (current == "Serial B" && type.rfind("SB_", 0) != 0) ++bad;
                if (current != "Serial A" && type.rfind("SA_", 0) == 0) ++bad;
                if (current != "Serial B" && type.rfind("SB_", 0) == 0) ++bad;
            }
        }
    }
    EXPECT_EQ(done.load(), 2);
    // 300 reports with several tables each must give more than 300 titles; otherwise a count of
    // zero bad rows would prove nothing.
    EXPECT_GT(tables, 300);
    EXPECT_EQ(bad, 0);
    for (void *b : blocks) grebe_int_free(b, 0);
    grebe_int_uninit(2220);
    grebe_int_uninit(2221);
}

}  // namespace
