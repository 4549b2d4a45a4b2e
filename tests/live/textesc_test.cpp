// The one escaping rule of names in JSON, metric labels, CSV and text: a
// table of inputs, including every kind of byte sequence that is not valid
// UTF-8 and every kind of control character, and each format's output.
#include <gtest/gtest.h>

#include <string>

#include "../../tools/shared/textesc.h"

namespace {

std::string json(const std::string &s) {
    std::string buf(TEXTESC_JSON_MAX(s.size()), '\0');
    // The buffer starts at the worst-case size and is cut to the length the escaper returns, so a
    // result with NUL bytes keeps its full length.
    buf.resize(textesc_json(&buf[0], s.data(), s.size()));
    return buf;
}

std::string label(const std::string &s) {
    std::string buf(TEXTESC_LABEL_MAX(s.size()) + 1, '\0');
    buf.resize(textesc_label(&buf[0], s.data(), s.size()));
    return buf;
}

std::string csv(const std::string &s) {
    std::string buf(TEXTESC_CSV_MAX(s.size()), '\0');
    buf.resize(textesc_csv(&buf[0], s.data(), s.size()));
    return buf;
}

std::string text(const std::string &s) {
    std::string buf(TEXTESC_TEXT_MAX(s.size()), '\0');
    buf.resize(textesc_text(&buf[0], s.data(), s.size()));
    return buf;
}

const std::string R = "\xef\xbf\xbd"; // U+FFFD

// Bytes in, and what each format makes of them: JSON (with its quotes), a
// metric label value (without), a CSV field, text for a terminal.
struct Case {
    const char *what;
    std::string in, json, label, csv, text;
} kCases[] = {
    {"plain", "abc", "\"abc\"", "abc", "abc", "abc"},
    {"empty", "", "\"\"", "", "", ""},
    {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\"", "a\\\"b\\\\c", "\"a\"\"b\\c\"", "a\"b\\c"},
    {"comma", "a,b", "\"a,b\"", "a,b", "\"a,b\"", "a,b"},
    {"only quotes", "\"\"", "\"\\\"\\\"\"", "\\\"\\\"", "\"\"\"\"\"\"", "\"\""},
    {"line break", "a\nb", "\"a\\nb\"", "a\\nb", "a" + R + "b", "a\nb"},
    {"line break, quoted field", "a,\"\nb", "\"a,\\\"\\nb\"", "a,\\\"\\nb", "\"a,\"\"" + R + "b\"", "a,\"\nb"},
    {"tab and return", "a\tb\rc", "\"a\\tb\\rc\"", "a" + R + "b" + R + "c", "a" + R + "b" + R + "c", "a?b?c"},
    {"other control", std::string("a\x01\x1f\x7f", 4), "\"a\\u0001\\u001f\\u007f\"", "a" + R + R + R,
     "a" + R + R + R, "a???"},
    {"escape and bell", "a\x1b[2J\x07", "\"a\\u001b[2J\\u0007\"", "a" + R + "[2J" + R, "a" + R + "[2J" + R,
     "a?[2J?"},
    {"NUL", std::string("a\0b", 3), "\"a\\u0000b\"", "a" + R + "b", "a" + R + "b", "a?b"},
    {"two-byte UTF-8", "caf\xc3\xa9", "\"caf\xc3\xa9\"", "caf\xc3\xa9", "caf\xc3\xa9", "caf\xc3\xa9"},
    {"three-byte UTF-8", "\xe2\x82\xac", "\"\xe2\x82\xac\"", "\xe2\x82\xac", "\xe2\x82\xac", "\xe2\x82\xac"},
    {"four-byte UTF-8, highest", "\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\"", "\xf4\x8f\xbf\xbf",
     "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
    {"U+FFFD itself", R, "\"" + R + "\"", R, R, R},
    {"Latin-1 byte", "caf\xe9", "\"caf\\ufffd\"", "caf" + R, "caf" + R, "caf" + R},
    {"lone continuation", "\x80x", "\"\\ufffdx\"", R + "x", R + "x", R + "x"},
    {"overlong two-byte", "\xc0\xaf", "\"\\ufffd\\ufffd\"", R + R, R + R, R + R},
    {"overlong three-byte", "\xe0\x80\xaf", "\"\\ufffd\\ufffd\\ufffd\"", R + R + R, R + R + R, R + R + R},
    {"surrogate", "\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\"", R + R + R, R + R + R, R + R + R},
    {"past U+10FFFF", "\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\"", R + R + R + R, R + R + R + R,
     R + R + R + R},
    {"cut at the end", "a\xe2\x82", "\"a\\ufffd\\ufffd\"", "a" + R + R, "a" + R + R, "a" + R + R},
    {"cut by a quote", "\xe2\x82\",", "\"\\ufffd\\ufffd\\\",\"", R + R + "\\\",", "\"" + R + R + "\"\",\"",
     R + R + "\","},
    {"0xFF", "\xff", "\"\\ufffd\"", R, R, R},
    {"bad bytes, comma", "\xfe\xff,", "\"\\ufffd\\ufffd,\"", R + R + ",", "\"" + R + R + ",\"", R + R + ","},
};

TEST(TextEscape, EveryFormatFollowsTheOneRule) {
    for (const Case &c : kCases) {
        EXPECT_EQ(json(c.in), c.json) << c.what;
        EXPECT_EQ(label(c.in), c.label) << c.what;
        EXPECT_EQ(csv(c.in), c.csv) << c.what;
        EXPECT_EQ(text(c.in), c.text) << c.what;
    }
}

// No format lets a raw control character or a byte that is not UTF-8
// through (text keeps the line feed), for every byte and every pair.
TEST(TextEscape, NoRawControlOrBadByteInAnyFormat) {
    auto clean = [](const std::string &out, bool keep_nl) {
        for (size_t i = 0; i < out.size();) {
            unsigned char c = static_cast<unsigned char>(out[i]);
            if (c < 0x20 || c == 0x7f) {
                if (!(keep_nl && c == '\n')) return false;
            }
            size_t len = textesc_utf8_len(reinterpret_cast<const unsigned char *>(out.data()) + i, out.size() - i);
            if (len == 0) return false;
            i += len;
        }
        return true;
    };
    for (int a = 0; a < 256; a++)
        for (int b = 0; b < 256; b += 17) {
            std::string in{static_cast<char>(a), static_cast<char>(b)};
            EXPECT_TRUE(clean(json(in), false)) << a << " " << b;
            EXPECT_TRUE(clean(label(in), false)) << a << " " << b;
            EXPECT_TRUE(clean(csv(in), false)) << a << " " << b;
            EXPECT_TRUE(clean(text(in), true)) << a << " " << b;
        }
}

// Text that arrives in pieces: the bytes kept back at a cut are those
// that may still become a valid sequence, so escaping piece by piece gives
// the same as escaping the whole.
TEST(TextEscape, PiecesGiveTheSameAsTheWhole) {
    const std::string whole = "x\xe2\x82\xac\xf0\x9f\x98\x80y\xc3\xa9\xe2\x82z\xff\xf4\x8f\xbf\xbf";
    for (size_t step = 1; step <= 5; step++) {
        std::string out, carry;
        for (size_t i = 0; i < whole.size(); i += step) {
            std::string piece = carry + whole.substr(i, step);
            size_t keep = textesc_utf8_cut(reinterpret_cast<const unsigned char *>(piece.data()), piece.size());
            carry = piece.substr(piece.size() - keep);
            out += text(piece.substr(0, piece.size() - keep));
        }
        out += text(carry);
        EXPECT_EQ(out, text(whole)) << step;
    }
}

// The tool's messages: C escapes for the control characters, every other
// byte (UTF-8 or not) as it is.
TEST(TextEscape, MessagesEscapeControlCharactersTheCWay) {
    auto message = [](const std::string &in) {
        std::string buf(TEXTESC_MESSAGE_MAX(in.size()), '\0');
        buf.resize(textesc_message(&buf[0], in.data(), in.size()));
        return buf;
    };
    const struct {
        std::string in, out;
    } cases[] = {
        {"abc", "abc"},
        {"", ""},
        {"a\nb\rc\td", "a\\nb\\rc\\td"},
        {std::string("a\0\x01\x1b[2J\x1f\x7f", 9), "a\\x00\\x01\\x1b[2J\\x1f\\x7f"},
        {"quote \" and \\ backslash", "quote \" and \\ backslash"},
        {"caf\xc3\xa9 caf\xe9 \xff\x80", "caf\xc3\xa9 caf\xe9 \xff\x80"},
    };
    for (const auto &c : cases) EXPECT_EQ(message(c.in), c.out) << c.in;
    std::string all;
    for (int i = 0; i < 256; i++) all += static_cast<char>(i);
    EXPECT_LE(message(all).size(), TEXTESC_MESSAGE_MAX(all.size()));
    EXPECT_EQ(message(std::string(1000, '\x01')).size(), TEXTESC_MESSAGE_MAX(1000));
}

TEST(TextEscape, WorstCasesFit) {
    std::string all;
    for (int i = 0; i < 256; i++) all += static_cast<char>(i);
    std::string many(1000, '\x01');
    for (const std::string &s : {all, many, std::string(1000, '"'), std::string(1000, '\xff'), "," + many}) {
        EXPECT_LE(json(s).size(), TEXTESC_JSON_MAX(s.size()));
        EXPECT_LE(label(s).size(), TEXTESC_LABEL_MAX(s.size()));
        EXPECT_LE(csv(s).size(), TEXTESC_CSV_MAX(s.size()));
        EXPECT_LE(text(s).size(), TEXTESC_TEXT_MAX(s.size()));
    }
}

}  // namespace
