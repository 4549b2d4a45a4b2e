// The escaping of names for JSON, metric labels and CSV: a table of
// inputs, including every kind of byte sequence that is not valid UTF-8.
#include <gtest/gtest.h>

#include <string>

#include "../../tools/shared/textesc.h"

namespace {

std::string json(const std::string &s) {
    std::string buf(TEXTESC_JSON_MAX(s.size()), '\0');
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

const std::string R = "\xef\xbf\xbd"; // U+FFFD

struct Case {
    const char *what;
    std::string in, json, label;
} kCases[] = {
    {"plain", "abc", "\"abc\"", "abc"},
    {"empty", "", "\"\"", ""},
    {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\"", "a\\\"b\\\\c"},
    {"line break", "a\nb", "\"a\\nb\"", "a\\nb"},
    {"tab and return", "a\tb\rc", "\"a\\tb\\rc\"", "a" + R + "b" + R + "c"},
    {"other control", std::string("a\x01\x1f\x7f", 4), "\"a\\u0001\\u001f\\u007f\"", "a" + R + R + R},
    {"escape and bell", "a\x1b[2J\x07", "\"a\\u001b[2J\\u0007\"", "a" + R + "[2J" + R},
    {"NUL", std::string("a\0b", 3), "\"a\\u0000b\"", "a" + R + "b"},
    {"two-byte UTF-8", "caf\xc3\xa9", "\"caf\xc3\xa9\"", "caf\xc3\xa9"},
    {"three-byte UTF-8", "\xe2\x82\xac", "\"\xe2\x82\xac\"", "\xe2\x82\xac"},
    {"four-byte UTF-8, highest", "\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\"", "\xf4\x8f\xbf\xbf"},
    {"Latin-1 byte", "caf\xe9", "\"caf\\ufffd\"", "caf" + R},
    {"lone continuation", "\x80x", "\"\\ufffdx\"", R + "x"},
    {"overlong two-byte", "\xc0\xaf", "\"\\ufffd\\ufffd\"", R + R},
    {"overlong three-byte", "\xe0\x80\xaf", "\"\\ufffd\\ufffd\\ufffd\"", R + R + R},
    {"surrogate", "\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\"", R + R + R},
    {"past U+10FFFF", "\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\"", R + R + R + R},
    {"cut at the end", "a\xe2\x82", "\"a\\ufffd\\ufffd\"", "a" + R + R},
    {"0xFF", "\xff", "\"\\ufffd\"", R},
};

TEST(TextEscape, JsonAndLabelValues) {
    for (const Case &c : kCases) {
        EXPECT_EQ(json(c.in), c.json) << c.what;
        EXPECT_EQ(label(c.in), c.label) << c.what;
    }
}

TEST(TextEscape, CsvQuotesOnlyWhereNeeded) {
    EXPECT_EQ(csv("plain"), "plain");
    EXPECT_EQ(csv("a,b"), "\"a,b\"");
    EXPECT_EQ(csv("say \"hi\""), "\"say \"\"hi\"\"\"");
    EXPECT_EQ(csv("two\nlines"), "\"two\nlines\"");
    EXPECT_EQ(csv("cr\r"), "\"cr\r\"");
    EXPECT_EQ(csv("\xff"), "\xff"); // bytes kept
    EXPECT_EQ(csv(""), "");
}

TEST(TextEscape, WorstCasesFit) {
    std::string all;
    for (int i = 0; i < 256; i++) all += static_cast<char>(i);
    std::string many(1000, '\x01');
    for (const std::string &s : {all, many, std::string(1000, '"'), std::string(1000, '\xff')}) {
        EXPECT_LE(json(s).size(), TEXTESC_JSON_MAX(s.size()));
        EXPECT_LE(label(s).size(), TEXTESC_LABEL_MAX(s.size()));
        EXPECT_LE(csv(s).size(), TEXTESC_CSV_MAX(s.size()));
    }
}

}  // namespace
