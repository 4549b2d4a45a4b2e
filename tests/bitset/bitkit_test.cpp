// The bit-map utilities: bit reversal of a byte and the packed form, both
// directly and through the bitset's pass-through functions.
#include <gtest/gtest.h>

#include <bitkit.h>

#include "model.h"

using namespace bitset_test;

namespace {

// Only the low byte counts, and the result lies between 0 and 255: 0x1FF and -1 both give 0xFF. In
// 0x12345660 the low byte 0x60 is 0110 0000, which reversed is 0000 0110, or 0x06.
TEST(Bitkit, SwapbitsReversesTheLowByte) {
    struct {
        int32_t in, out;
    } cases[] = {{0x80, 0x01}, {0x01, 0x80}, {0x03, 0xC0}, {0xAB, 0xD5}, {0x00, 0x00},
                 {0xFF, 0xFF}, {0x1FF, 0xFF}, {-1, 0xFF}, {0x12345660, 0x06}};
    for (const auto &c : cases) EXPECT_EQ(swapbits(c.in), c.out) << std::hex << c.in;
    // The pass over the 256 byte values checks the rule itself: bit i from the bottom moves to bit
    // 7 - i, so swapping twice gives the byte back.
    for (int v = 0; v < 256; ++v) {
        const int32_t r = swapbits(v);
        ASSERT_EQ(swapbits(r), v);
        for (int i = 0; i < 8; ++i) ASSERT_EQ((v >> i) & 1, (r >> (7 - i)) & 1) << v;
    }
}

// Packs in two calls: a null destination only measures, and the writing call must then report the
// same size. The checks are EXPECT and not ASSERT because a fatal assertion needs a function
// returning void.
std::vector<uint8_t> pack(const std::vector<uint8_t> &plain) {
    const int32_t need = bitset_compress(nullptr, plain.data(), (int32_t)plain.size());
    EXPECT_GE(need, 0);
    EXPECT_LE(need, (int32_t)BITKIT_PACKED_MAX(plain.size()));
    // Four bytes of 0xEE behind the measured size reveal a write past it; they are cut off again
    // before the result is returned.
    std::vector<uint8_t> out(need + 4, 0xEE);
    EXPECT_EQ(bitset_compress(out.data(), plain.data(), (int32_t)plain.size()), need);
    for (size_t i = need; i < out.size(); ++i) EXPECT_EQ(out[i], 0xEE) << "wrote past its size";
    out.resize(need);
    return out;
}

std::vector<uint8_t> unpack(const std::vector<uint8_t> &packed) {
    const int32_t need = bitset_uncompress(nullptr, packed.data(), (int32_t)packed.size());
    EXPECT_GE(need, 0);
    std::vector<uint8_t> out(need + 4, 0xEE);
    // Maps of up to the largest bit map unpack without a stated room;
    // longer ones with the room the size pass gave.
    if (need <= BITKIT_PLAIN_MAX)
        EXPECT_EQ(bitset_uncompress(out.data(), packed.data(), (int32_t)packed.size()), need);
    else
        EXPECT_EQ(bitset_uncompress(out.data(), packed.data(), (int32_t)packed.size()), -1);
    EXPECT_EQ(bitset_uncompress_n(out.data(), need, packed.data(), (int32_t)packed.size()), need);
    for (size_t i = need; i < out.size(); ++i) EXPECT_EQ(out[i], 0xEE) << "wrote past its size";
    out.resize(need);
    return out;
}

// A piece starts with a byte giving its kind and its length less one: from 0x00 for a literal
// followed by its bytes, from 0x80 for zeros, from 0xC0 for 0xFF bytes. Eight zeros are 0x80 + 7 =
// 0x87. A zero fill ends at 64 bytes, so 65 zeros become 0xBF and the one-byte literal 0x00, 0x00.
TEST(Bitkit, PackedFormEncoding) {
    using Bytes = std::vector<uint8_t>;
    struct Case {
        const char *name;
        Bytes plain, packed;
    } cases[] = {
        {"empty", {}, {}},
        {"zeros", Bytes(8, 0x00), {0x87}},
        {"ones", Bytes(3, 0xFF), {0xC2}},
        {"literal", {0x12}, {0x00, 0x12}},
        {"single fill bytes stay literal", {0x00, 0x12, 0xFF}, {0x02, 0x00, 0x12, 0xFF}},
        {"set of bits 0-2, 5, 62-63", {0xE4, 0, 0, 0, 0, 0, 0, 0x03}, {0x00, 0xE4, 0x85, 0x00, 0x03}},
        {"long zero fill", Bytes(65, 0x00), {0xBF, 0x00, 0x00}},
        {"two fills", {0, 0, 0, 0xFF, 0xFF}, {0x82, 0xC1}},
    };
    // Fixed bytes are compared in both directions, since a round trip alone would pass if packing
    // and unpacking shared a mistake.
    for (const Case &c : cases) {
        EXPECT_EQ(pack(c.plain), c.packed) << c.name;
        EXPECT_EQ(unpack(c.packed), c.plain) << c.name;
    }
}

TEST(Bitkit, PackedFormRoundTrip) {
    Random rnd(0x6269747365740008ull);
    std::vector<std::vector<uint8_t>> inputs = {
        std::vector<uint8_t>(129, 0x5A),    // two literals
        std::vector<uint8_t>(1000, 0x00),   // many fills
        std::vector<uint8_t>(256, 0xFF),
    };
    std::vector<uint8_t> alternating;
    // No two neighbours are equal, so these fill values never form a run of two.
    for (int i = 0; i < 300; ++i) alternating.push_back(i % 2 ? 0xFF : 0x00);
    inputs.push_back(alternating);
    for (int iter = 0; iter < 300; ++iter) {
        std::vector<uint8_t> v(rnd.below(700));
        const int kind = rnd.below(3);
        for (auto &b : v) {
            const uint64_t r = rnd.next();
            // Kind 0 is random bytes, kind 1 mostly zeros with about one byte in five random, kind
            // 2 a mix of 0x00 and 0xFF that gives short fills of both sorts.
            b = kind == 0 ? (uint8_t)r : kind == 1 ? (r % 5 ? 0x00 : (uint8_t)(r >> 8))
                                                    : (r % 3 ? 0xFF : 0x00);
        }
        inputs.push_back(v);
    }
    for (const auto &plain : inputs) ASSERT_EQ(unpack(pack(plain)), plain) << plain.size() << " bytes";
}

TEST(Bitkit, PackedFormRefusals) {
    const uint8_t truncated[] = {0x05, 1, 2, 3};  // a literal of 6 bytes with 3 present
    uint8_t out[16];
    EXPECT_EQ(bitset_uncompress(out, truncated, 4), -1);
    // The measuring call has to refuse the cut-off literal as well, or a caller would size a
    // buffer from it.
    EXPECT_EQ(bitset_uncompress(nullptr, truncated, 4), -1);
    EXPECT_EQ(bitset_compress(out, truncated, -1), -1);
    EXPECT_EQ(bitset_uncompress(out, truncated, -1), -1);
    EXPECT_EQ(bitset_compress(out, nullptr, 3), -1);
    EXPECT_EQ(bitset_uncompress(out, nullptr, 3), -1);
    EXPECT_EQ(bitset_compress(out, nullptr, 0), 0);
}

// Unpacking never writes past the room it may use, and a form it refuses
// leaves dst untouched: too long for the room (or for the largest bit map),
// or malformed after segments that would fit.
TEST(Bitkit, UnpackingIsBounded) {
    using Bytes = std::vector<uint8_t>;
    const Bytes five_fills(5, 0xBF);      // 5 x 64 zero bytes: 320 plain bytes
    const Bytes four_fills(4, 0xFF);      // 4 x 64 bytes of 0xFF: 256
    const Bytes fill_then_cut = {0xC7, 0x05, 1, 2};  // 8 bytes of 0xFF, then a cut literal
    const Bytes nine = {0xC7, 0x00, 0x42};           // 8 x 0xFF, 0x42
    struct Case {
        const char *what;
        Bytes packed;
        int32_t room;  // -1: bitset_uncompress (at most BITKIT_PLAIN_MAX)
        int32_t result;
    } cases[] = {
        {"past the largest bit map", five_fills, -1, -1},
        {"the largest bit map", four_fills, -1, 256},
        {"malformed after a fill", fill_then_cut, -1, -1},
        {"malformed, with room", fill_then_cut, 64, -1},
        {"one byte too many for the room", nine, 8, -1},
        {"exactly the room", nine, 9, 9},
        {"no room", nine, 0, -1},
        {"negative room", nine, -1 - 1, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes out(400, 0xEE);
        const int32_t n = (int32_t)c.packed.size();
        const int32_t got = c.room == -1 ? bitset_uncompress(out.data(), c.packed.data(), n)
                                         : bitset_uncompress_n(out.data(), c.room, c.packed.data(), n);
        EXPECT_EQ(got, c.result);
        const size_t written = got < 0 ? 0 : (size_t)got;
        for (size_t i = written; i < out.size(); ++i) ASSERT_EQ(out[i], 0xEE) << "wrote byte " << i;
    }
    // The size pass still tells the whole plain length.
    EXPECT_EQ(bitset_uncompress(nullptr, five_fills.data(), 5), 320);
    EXPECT_EQ(bitset_uncompress_n(nullptr, 0, five_fills.data(), 5), 320);
    // Through the bitset's pass-through: a packed form longer than a set
    // cannot overrun what follows it in memory beyond the stated bound.
    Bytes big(BITKIT_PLAIN_MAX + 8, 0xEE);
    EXPECT_EQ(grebe_bitset_uncompress((uint32_t)(uintptr_t)big.data(), (uint32_t)(uintptr_t)five_fills.data(), 5),
              (uint32_t)-1);
    for (uint8_t b : big) ASSERT_EQ(b, 0xEE);
}

// The bitset's own functions hand the three values over unchanged: a set's
// storage packs and unpacks into another set.
TEST(Bitkit, BitsetPassThrough) {
    Random rnd(0x6269747365740009ull);
    for (int iter = 0; iter < 200; ++iter) {
        const grebe_bitset a = set_of_model(rnd.set());
        uint8_t packed[BITKIT_PACKED_MAX(8)];
        // Addresses travel as 32-bit integers here, so the test relies on pointers that fit in 32
        // bits.
        const uint32_t n = grebe_bitset_compress((uint32_t)(uintptr_t)packed,
                                                 (uint32_t)(uintptr_t)a.bytes, 8);
        ASSERT_LE(n, sizeof packed);
        ASSERT_EQ((int32_t)n, bitset_compress(nullptr, a.bytes, 8));
        grebe_bitset b;
        grebe_bitset_init(&b);
        ASSERT_EQ(grebe_bitset_uncompress((uint32_t)(uintptr_t)b.bytes, (uint32_t)(uintptr_t)packed, n),
                  8u);
        ASSERT_EQ(model_of(b), model_of(a));
    }
    // The refusal value -1 comes back as 0xFFFFFFFF in the unsigned result.
    EXPECT_EQ(grebe_bitset_uncompress(0, 0, (uint32_t)-1), (uint32_t)-1);
}

}  // namespace
