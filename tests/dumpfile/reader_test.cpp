// The reader prints the first record of a buffer through the statistics
// table, in either byte order.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <grebe/dumpfile.h>
#include <grebe/report.h>

#include "record_builder.h"

namespace {

using dumptest::HandleDesc;
using dumptest::make_record;
using dumptest::StdoutCapture;
using dumptest::without_nuls;

const char kLittle[] = "Architecture: Little Endian\n";
const char kBig[] =
    "Architecture: Big Endian\n"
    "NOTE: Memory Types from Big-Endian Architectures will NOT be available due to non-portability of "
    "bit-fields in structures\n";

std::string table_of(const std::vector<uint8_t> &rec, int swap) {
    StdoutCapture cap;
    grebe_dump_stats(1, reinterpret_cast<const grebe_hdl *>(rec.data() + 4), 1, swap);
    return cap.take();
}

std::string parse(const std::vector<uint8_t> &buf) {
    StdoutCapture cap;
    grebe_parse_memstats(buf.data());
    return cap.take();
}

TEST(Reader, LittleEndianRecordPrintsTheTableOfTheHandle) {
    std::vector<uint8_t> rec = make_record(dumptest::builtin_example(), false);
    std::string out = parse(rec);
    EXPECT_EQ(out, kLittle + table_of(rec, 0));
    EXPECT_EQ(without_nuls(out),
              std::string(kLittle) +
                  "\nPrivate Mem stats for UUID : Grebe Library(103) Max types: 5\n"
                  "--------------------------------------------------------------------------------\n"
                  "TYPE NAME                                           ALLOCS                 BYTES\n"
                  "                                               CURR    MAX       CURR        MAX\n"
                  "   2 GR_MEM_grebe_hdl                             3      3       1248       1248\n"
                  "   3 GR_MEM_grebe_info                           12     14        576        672\n"
                  "   4 GR_MEM_grebe_lib_name                       12     14       1210       1400\n"
                  "--------------------------------------------------------------------------------\n"
                  "Total bytes: 3034 (2k)\n"
                  "--------------------------------------------------------------------------------\n");
}

TEST(Reader, BigEndianRecordShowsTheWritersNumbersWithoutTypeIndices) {
    HandleDesc desc = {"Big Box Lib",
                       0x01020304u % 2597,
                       {{"BB_unused", 0, 0, 0, 0, 0},
                        {"BB_buffers", 1, 0x00010203u, 0x01000000u, 0x7FFFFFFFu, 0x80000001u},
                        {"BB_small", 2, 1, 2, 300, 4000}}};
    std::vector<uint8_t> big = make_record(desc, true);
    ASSERT_EQ(big[0], 0);
    ASSERT_EQ(big[3], 1);
    // The same handle as a little-endian writer would give it, with every
    // type index 0: what the big-endian reading must show.
    HandleDesc zeroed = desc;
    for (auto &t : zeroed.types) t.index = 0;
    std::string expected = table_of(make_record(zeroed, false), 0);
    EXPECT_EQ(parse(big), kBig + expected);
    std::string text = without_nuls(expected);
    EXPECT_NE(text.find("   0 BB_buffers                               66051 16777216 2147483647 2147483649\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("   0 BB_small                                     1      2        300       4000\n"),
              std::string::npos);
    EXPECT_EQ(text.find("BB_unused"), std::string::npos);
}

TEST(Reader, OrderWordDecidesTheReading) {
    // A little-endian image behind a non-zero word is read reversed.  (No
    // type entries: reversed, a count of n > 0 would claim more entries
    // than the buffer holds.)
    std::vector<uint8_t> rec = make_record({"Flip", 7, {}}, false);
    rec[3] = 1;
    std::string out = parse(rec);
    EXPECT_EQ(out.rfind(kBig, 0), 0u);
    EXPECT_EQ(out.substr(strlen(kBig)), table_of(rec, 1));
    EXPECT_NE(without_nuls(out).find("Flip(117440512) Max types: 0"), std::string::npos);
}

TEST(Reader, OnlyTheFirstRecordAndEmptyHandles) {
    std::vector<uint8_t> first = make_record({"Empty", 12, {}}, false);
    std::vector<uint8_t> second = make_record(dumptest::builtin_example(), false);
    std::vector<uint8_t> both = first;
    both.insert(both.end(), second.begin(), second.end());
    std::string out = without_nuls(parse(both));
    EXPECT_EQ(out, std::string(kLittle) +
                       "\nPrivate Mem stats for UUID : Empty(12) Max types: 0\n"
                       "--------------------------------------------------------------------------------\n"
                       "TYPE NAME                                           ALLOCS                 BYTES\n"
                       "                                               CURR    MAX       CURR        MAX\n"
                       "--------------------------------------------------------------------------------\n"
                       "Total bytes: 0 (0k)\n"
                       "--------------------------------------------------------------------------------\n");
}

// The variant with the buffer's length prints what grebe_parse_memstats
// prints for a whole record, and refuses, with one line and without reading
// past the buffer, a record that does not fit or is not a handle's.
TEST(Reader, WithLengthRefusesRecordsThatDoNotFit) {
    std::vector<uint8_t> rec = make_record(dumptest::builtin_example(), false);
    {
        StdoutCapture cap;
        EXPECT_EQ(grebe_parse_memstats_len(rec.data(), rec.size()), 0);
        EXPECT_EQ(cap.take(), parse(rec));
    }
    // Two entries read reversed behind a damaged order word: 33554432.
    std::vector<uint8_t> damaged = make_record({"Two", 9, {{"A", 0, 1, 1, 8, 8}, {"B", 1, 1, 1, 8, 8}}}, false);
    damaged[3] = 1;
    // 1100 entries, all of them in the buffer.
    std::vector<dumptest::TypeSpec> many(1100, dumptest::TypeSpec{"M", 0, 1, 1, 1, 1});
    std::vector<uint8_t> too_many = make_record({"Many", 9, many}, false);
    struct Case {
        const char *what;
        const uint8_t *data;
        size_t len;
        const char *line;
    } cases[] = {
        {"null", nullptr, 100, "Buffer is NULL\n"},
        {"head", rec.data(), 59, "Record does not fit in the buffer: 59 bytes, a record has at least 60\n"},
        {"cut", rec.data(), 419,
         "Record does not fit in the buffer: 5 type entries need 420 bytes, the buffer holds 419\n"},
        {"damaged", damaged.data(), damaged.size(),
         "Not a dump record: 33554432 type entries, a handle has at most 1024\n"},
        {"too many", too_many.data(), too_many.size(),
         "Not a dump record: 1100 type entries, a handle has at most 1024\n"},
    };
    for (const Case &c : cases) {
        // An exact copy on the heap, so that a read past it is caught by
        // the memory checkers.
        std::vector<uint8_t> exact(c.data ? c.data : rec.data(), (c.data ? c.data : rec.data()) + (c.data ? c.len : 0));
        StdoutCapture cap;
        EXPECT_EQ(grebe_parse_memstats_len(c.data ? exact.data() : nullptr, c.len), -1) << c.what;
        EXPECT_EQ(cap.take(), c.line) << c.what;
    }
}

TEST(Reader, NullBuffer) {
    StdoutCapture cap;
    grebe_parse_memstats(nullptr);
    EXPECT_EQ(cap.take(), "Buffer is NULL\n");
}

}  // namespace
