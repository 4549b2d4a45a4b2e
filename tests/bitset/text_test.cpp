// Decimal and hexadecimal list forms, the resumable bounded text, the byte
// dump and the bit-reversed byte arrays.
#include <gtest/gtest.h>

#include <bitkit.h>
#include <grebe/heap.h>

#include "model.h"

using namespace bitset_test;

namespace {

// A run of two already takes the dash form, so bits 5 and 6 print as 5-6. In the hexadecimal list
// bit 0 appears as a plain 0 without the 0x prefix, which is why the full set reads 0-0x3f.
TEST(BitsetText, DecimalAndHexLists) {
    struct Case {
        grebe_bitset set;
        const char *decimal, *hex;
    } cases[] = {
        {set_of({}), "", ""},
        {full_set(), "0-63", "0-0x3f"},
        {set_of({0, 1, 2, 5, 62, 63}), "0-2,5,62-63", "0-0x2,0x5,0x3e-0x3f"},
        {set_of({5, 6}), "5-6", "0x5-0x6"},
        {set_of({0, 1, 2, 3, 16}), "0-3,16", "0-0x3,0x10"},
        {set_of({0}), "0", "0"},
        {set_of({63}), "63", "0x3f"},
        {set_of({31, 32}), "31-32", "0x1f-0x20"},
        {set_of({7, 8, 10}), "7-8,10", "0x7-0x8,0xa"},
    };
    for (const Case &c : cases) {
        // Room for the longest text, its terminator and 8 spare bytes. The filling with x means
        // the string comparison succeeds only if the call wrote a terminator of its own.
        char buf[GREBE_BITSET_TEXT_MAX + 1 + 8];
        memset(buf, 'x', sizeof buf);
        // The return value is the text length without the terminator.
        EXPECT_EQ(grebe_bitset_sprintf(buf, &c.set), (int)strlen(c.decimal)) << c.decimal;
        EXPECT_STREQ(buf, c.decimal);
        EXPECT_EQ(captured_stdout([&] { grebe_bitset_printf(&c.set); }), c.decimal);
        EXPECT_EQ(captured_stdout([&] { grebe_bitset_hex_printf(&c.set); }), c.hex);
    }
}

TEST(BitsetText, DecimalListMatchesModelAndFitsTheBound) {
    Random rnd(0x6269747365740005ull);
    std::vector<uint64_t> sets;
    for (int i = 0; i < 2000; ++i) sets.push_back(rnd.set());
    // Patterns with many two-digit items, which give the longest texts.
    for (int stride = 2; stride <= 4; ++stride)
        for (int width = 1; width < stride; ++width)
            for (int phase = 0; phase < stride; ++phase) {
                // Sets width bits out of every stride, shifted by phase. Stride 3 with width 2 and
                // phase 0 gives bits 0, 1, 3, 4 and so on, printed as 0-1,3-4. Width is below
                // stride, so a gap always separates the groups.
                uint64_t v = 0;
                for (int i = 0; i < 64; ++i)
                    if ((i + phase) % stride < width) v |= bit_of(i);
                sets.push_back(v);
            }
    size_t longest = 0;
    for (uint64_t v : sets) {
        const grebe_bitset s = set_of_model(v);
        // The extra 64 bytes leave room for a text somewhat over the bound, so it can be measured
        // and reported.
        char buf[GREBE_BITSET_TEXT_MAX + 1 + 64];
        memset(buf, 'x', sizeof buf);
        const std::string want = text_of(v);
        ASSERT_EQ(grebe_bitset_sprintf(buf, &s), (int)want.size()) << std::hex << v;
        ASSERT_EQ(std::string(buf), want);
        // The longest text seen is kept for the check of GREBE_BITSET_TEXT_MAX after the loop.
        longest = std::max(longest, want.size());
    }
    EXPECT_LE(longest, (size_t)GREBE_BITSET_TEXT_MAX);
}

// grebe_bitset_printf takes its buffer from the process's heap and gives it
// back.
TEST(BitsetText, PrintGivesItsBufferBack) {
    const grebe_bitset s = set_of({1, 2, 3, 9});
    const uint32_t before = grebe_get_total_num_bytes();
    EXPECT_EQ(captured_stdout([&] { grebe_bitset_printf(&s); }), "1-3,9");
    EXPECT_EQ(grebe_get_total_num_bytes(), before);
}

// One call and its expected outcome. The size includes the terminator, so 6 is just enough for the
// five characters of 0-2,5.
struct Piece {
    int size;
    const char *text;
    int done;
    int32_t resume;  // printf_curr_idx afterwards
};

// Successive calls on one set, the first with first = 1.
void expect_pieces(const grebe_bitset &s, const std::vector<Piece> &pieces, const char *name) {
    for (size_t i = 0; i < pieces.size(); ++i) {
        const Piece &p = pieces[i];
        char buf[160];
        memset(buf, 'x', sizeof buf);
        // Neither 0 nor 1, so the comparison below fails if the call leaves done unwritten.
        uint8_t done = 7;
        const int n = grebe_bitset_snprintf(buf, p.size, &s, i == 0, &done);
        EXPECT_EQ(n, (int)strlen(p.text)) << name << " call " << i;
        EXPECT_STREQ(buf, p.text) << name << " call " << i;
        EXPECT_EQ(done, p.done) << name << " call " << i;
        // The resume position is shared state outside the set: the last bit written so far, -1 if
        // nothing has been written yet, and 0 once the text is complete. Calls for two texts must
        // therefore not be interleaved.
        EXPECT_EQ(printf_curr_idx, p.resume) << name << " call " << i;
        // The first byte behind the given size must still hold its filling.
        EXPECT_EQ(buf[p.size], 'x') << name << ": wrote past size";
    }
}

// Items are never split, and the comma between two pieces belongs to neither. The whole text has
// 11 characters and needs size 12; with size 11 it breaks before 62-63. If the next item does not
// fit, the call returns an empty text with done 0 and keeps its position, so a retry with a larger
// size goes on from there.
TEST(BitsetText, BoundedTextInPieces) {
    const grebe_bitset s = set_of({0, 1, 2, 5, 62, 63});
    expect_pieces(s, {{6, "0-2,5", 0, 5}, {6, "62-63", 1, 0}}, "size 6");
    expect_pieces(s, {{12, "0-2,5,62-63", 1, 0}}, "size 12");
    expect_pieces(s, {{11, "0-2,5", 0, 5}, {11, "62-63", 1, 0}}, "size 11");
    expect_pieces(s, {{4, "0-2", 0, 2}, {4, "5", 0, 5}, {4, "", 0, 5}, {6, "62-63", 1, 0}},
                  "size 4 then 6");
    expect_pieces(set_of({}), {{6, "", 1, 0}, {6, "", 1, 0}}, "empty set");
    expect_pieces(set_of({}), {{1, "", 1, 0}}, "empty set, size 1");
    // A first item that does not fit: nothing, done 0, every time.
    expect_pieces(set_of({10, 11, 12}), {{5, "", 0, -1}, {5, "", 0, -1}, {6, "10-12", 1, 0}},
                  "first item too long");
    expect_pieces(set_of({63}), {{1, "", 0, -1}, {2, "", 0, -1}, {3, "63", 1, 0}}, "only 63");
    // A continued call after a first call that wrote nothing starts with
    // the first set bit, bit 0 included.
    expect_pieces(set_of({0, 1}), {{3, "", 0, -1}, {4, "0-1", 1, 0}}, "nothing, then bit 0");
    // Here 0 is the resume position after bit 0, not the mark of a finished text; only done tells
    // the two apart.
    expect_pieces(set_of({0, 7}), {{1, "", 0, -1}, {2, "0", 0, 0}, {2, "7", 1, 0}}, "bit 0 alone");
    // A new text starts over whatever the resume position says.
    printf_curr_idx = 40;
    // Continuing from 40 would have skipped bit 3 and given just 50.
    expect_pieces(set_of({3, 50}), {{10, "3,50", 1, 0}}, "restart");
}

// A size below 1 writes nothing at all, not even the terminator.
TEST(BitsetText, BoundedTextWithoutRoom) {
    const grebe_bitset s = set_of({4});
    for (int size : {0, -1}) {
        char buf[4] = {'x', 'x', 'x', 'x'};
        uint8_t done = 7;
        EXPECT_EQ(grebe_bitset_snprintf(buf, size, &s, 1, &done), 0);
        // Done must become 0 although nothing was written, so a caller does not take the text for
        // complete.
        EXPECT_EQ(done, 0);
        EXPECT_EQ(buf[0], 'x');
    }
}

// Pieces of any size that lets every item through join, with commas, to
// the whole text.
TEST(BitsetText, PiecesJoinToTheWholeText) {
    Random rnd(0x6269747365740006ull);
    for (int iter = 0; iter < 1000; ++iter) {
        const uint64_t v = rnd.set();
        const grebe_bitset s = set_of_model(v);
        // Sizes run from 6 to 125. Six is the smallest that lets the longest item through: five
        // characters as in 62-63, plus the terminator.
        const int size = 6 + rnd.below(120);
        std::string joined;
        uint8_t done = 0;
        for (int call = 0; !done; ++call) {
            // A set has at most 32 items and each call should deliver at least one, so 70 calls
            // mean the text is stuck.
            ASSERT_LT(call, 70) << "no progress";
            char buf[160];
            const int n = grebe_bitset_snprintf(buf, size, &s, call == 0, &done);
            ASSERT_LT(n, size);
            ASSERT_EQ((int)strlen(buf), n);
            // An empty piece must not add a comma; the empty set finishes with one.
            if (n > 0) joined += (joined.empty() ? "" : ",") + std::string(buf);
        }
        EXPECT_EQ(joined, text_of(v)) << "size " << size;
        EXPECT_EQ(printf_curr_idx, 0);
    }
}

// Bytes are dumped in storage order as two lowercase digits each, without separator or line end.
// Leading zeros stay, so 0x0F prints as 0f.
TEST(BitsetText, ByteDump) {
    grebe_bitset ab = set_of({});
    ab.bytes[0] = 0xAB;
    grebe_bitset mixed = set_of({});
    const uint8_t m[8] = {0x00, 0x0F, 0x10, 0xFF, 0x01, 0xF0, 0x7A, 0x09};
    memcpy(mixed.bytes, m, 8);
    struct Case {
        grebe_bitset set;
        const char *dump;
    } cases[] = {
        {set_of({}), "0000000000000000"}, {set_of({0}), "8000000000000000"},
        {set_of({63}), "0000000000000001"}, {ab, "ab00000000000000"},
        {full_set(), "ffffffffffffffff"}, {mixed, "000f10ff01f07a09"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(captured_stdout([&] { grebe_bitset_printf_hex(&c.set); }), c.dump);
}

// Set bytes have bit 0 at the top, array bytes have it at the bottom, so each byte is reversed on
// the way: bits 9 and 10 are 0x60 in the set and 0x06 in the array. A length above 8 fills the
// rest with zeros, and one of 0 or less writes nothing.
TEST(BitsetText, ByteArrays) {
    const grebe_bitset s = set_of({0, 9, 10, 23, 63});  // 80 60 01 00 00 00 00 01
    struct Case {
        int len;
        std::vector<uint8_t> array;  // the first 14 bytes after the call
    } cases[] = {
        {12, {0x01, 0x06, 0x80, 0, 0, 0, 0, 0x80, 0, 0, 0, 0, 0xEE, 0xEE}},
        {8, {0x01, 0x06, 0x80, 0, 0, 0, 0, 0x80, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
        {3, {0x01, 0x06, 0x80, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
        {0, std::vector<uint8_t>(14, 0xEE)},
        {-5, std::vector<uint8_t>(14, 0xEE)},
    };
    for (const Case &c : cases) {
        // The filling 0xEE tells bytes set to zero from bytes left alone: with length 12, bytes 8
        // to 11 become 0 and the last two keep 0xEE.
        std::vector<uint8_t> array(14, 0xEE);
        grebe_bitset_to_bitarray(&s, array.data(), c.len);
        EXPECT_EQ(array, c.array) << "len " << c.len;
    }

    // The two bytes past the eighth have no place in the set, so lengths 10 and 8 must give the
    // same result.
    const uint8_t in[10] = {0x01, 0x06, 0x80, 0x55, 0xFF, 0x0F, 0x33, 0x80, 0xAA, 0xAA};
    struct Back {
        int len;
        std::vector<uint8_t> bytes;
    } backs[] = {
        {10, {0x80, 0x60, 0x01, 0xAA, 0xFF, 0xF0, 0xCC, 0x01}},
        {8, {0x80, 0x60, 0x01, 0xAA, 0xFF, 0xF0, 0xCC, 0x01}},
        {2, {0x80, 0x60, 0, 0, 0, 0, 0, 0}},
        {0, {0, 0, 0, 0, 0, 0, 0, 0}},
        {-1, {0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Back &b : backs) {
        // Starting from a full set shows that bytes the array does not supply are cleared: length
        // 2 leaves bytes 2 to 7 at zero, and length 0 or -1 empties the set.
        grebe_bitset t = full_set();
        // An unusual value, to show that reading an array leaves nbytes as it was.
        t.nbytes = 99;
        grebe_bitset_from_bitarray(&t, in, b.len);
        EXPECT_EQ(std::vector<uint8_t>(t.bytes, t.bytes + 8), b.bytes) << "len " << b.len;
        EXPECT_EQ(t.nbytes, 99u);
    }

    // There and back again over random sets.
    Random rnd(0x6269747365740007ull);
    for (int iter = 0; iter < 500; ++iter) {
        const grebe_bitset a = set_of_model(rnd.set());
        uint8_t array[8];
        grebe_bitset_to_bitarray(&a, array, 8);
        for (int i = 0; i < 64; ++i)  // array bit i is its byte's bit i % 8 from the bottom
            ASSERT_EQ((array[i / 8] >> (i % 8)) & 1, grebe_bitset_is_bit_set(&a, i));
        grebe_bitset back;
        // Reading an array does not set nbytes, so the target is initialised first.
        grebe_bitset_init(&back);
        grebe_bitset_from_bitarray(&back, array, 8);
        ASSERT_EQ(model_of(back), model_of(a));
    }
}

}  // namespace
