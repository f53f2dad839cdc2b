/*
 * Checks the byte-level text helpers: UTF-8 validation and lossy repair, quoting with escapes, and
 * ASCII-only lowercasing and trimming. Each test compares exact output bytes, so the expected
 * strings spell out every replacement and escape.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zelp::base {
namespace {

TEST(Utf8, AcceptsAndRejects) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain ascii", true},
        {"caf\xC3\xA9", true},
        {"\xE2\x80\x94", true},       // em dash
        {"\xF0\x9F\x98\x80", true},   // U+1F600
        {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
        {"\xC3", false},              // truncated
        {"\xC0\xAF", false},          // overlong "/"
        {"\xE0\x80\xAF", false},      // overlong, three bytes
        {"\xED\xA0\x80", false},      // surrogate U+D800
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\x80", false},              // lone continuation
        {"\xFF", false},
        {std::string("a\0b", 3), true},  // NUL is valid UTF-8
    };
    for (const Case& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

TEST(Utf8, LossyReplacesEachBadByte) {
    EXPECT_EQ(utf8_lossy("caf\xC3\xA9"), "caf\xC3\xA9");
    // One invalid byte becomes the three-byte U+FFFD encoding, and the valid bytes on either side
    // stay as they are.
    EXPECT_EQ(utf8_lossy("a\xFF"
                         "b"),
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(utf8_lossy("\xC3"), "\xEF\xBF\xBD");  // cut short at the end
    // The overlong pair is not treated as one bad character: each of its two bytes gets its own
    // U+FFFD before the x.
    EXPECT_EQ(utf8_lossy("\xC0\xAF"
                         "x"),
              "\xEF\xBF\xBD\xEF\xBF\xBD"
              "x");  // overlong: both bytes replaced
}

TEST(Quoted, EscapesQuotesBackslashesAndControls) {
    EXPECT_EQ(quoted("plain"), "\"plain\"");
    EXPECT_EQ(quoted("say \"hi\""), "\"say \\\"hi\\\"\"");
    EXPECT_EQ(quoted("C:\\dir"), "\"C:\\\\dir\"");
    EXPECT_EQ(quoted("a\nb\tc\rd\x01"), "\"a\\nb\\tc\\rd\\u{1}\"");
    EXPECT_EQ(quoted("\u2014"), "\"\u2014\"");  // non-ASCII stays as it is
    // single_line escapes the newline but, unlike quoted, leaves double quotes alone and adds no
    // surrounding quotes.
    EXPECT_EQ(single_line("x \"y\"\nz"), "x \"y\"\\nz");
}

TEST(AsciiHelpers, LowerAndTrim) {
    // Only ASCII letters are lowered; the two-byte É after the space comes out unchanged.
    EXPECT_EQ(ascii_lower("Game.EXE \xC3\x89"), "game.exe \xC3\x89");
    EXPECT_EQ(trim_ascii_whitespace(" \t x y \r\n"), "x y");
    EXPECT_EQ(trim_ascii_whitespace("   "), "");
}

}  // namespace
}  // namespace zelp::base
