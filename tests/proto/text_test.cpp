/*
 * Table-driven gtest checks of the text helpers: lossy UTF-8 decoding and its validity test,
 * Unicode-aware trimming, stepping by code point, the two escaping forms for display, bounded
 * decimal parsing and line splitting. Each row pairs an input with the exact output expected, and
 * the loops stream the input or a case name so a failing row can be told apart.
 */
#include "proto/text.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quillmar {
namespace {

// Each maximal invalid subpart becomes one U+FFFD (bytes EF BF BD). A cut-off sequence such as E4
// BD is one subpart, so it gets one replacement. In ED A0 80, the byte A0 may not follow ED, so
// ED, A0 and 80 each become a replacement, three in all.
TEST(DecodeUtf8Lossy, ReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string_view input;
    std::string_view expected;
  } cases[] = {
      {"plain", "plain"},
      {"\xE4\xBD\xA0\xE5\xA5\xBD", "你好"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE4\xBD", "\xEF\xBF\xBD"},                              // a character cut in half
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},                          // three of four bytes
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // an overlong form
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_utf8_lossy(c.input), c.expected) << c.input;
    // A row counts as valid exactly when lossy decoding leaves it unchanged.
    EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected);
  }
}

TEST(Trim, RemovesUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim("  a b \t\r\n"), "a b");
  EXPECT_EQ(trim("\xE3\x80\x80"
                 "x"
                 "\xC2\xA0"),
            "x");  // U+3000 and U+00A0
  EXPECT_EQ(trim("\xE2\x80\x8B"
                 "x"),
            "\xE2\x80\x8B"
            "x");  // U+200B is not white space
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(trim_start("  a "), "a ");
  EXPECT_EQ(trim_end("  a "), "  a");
}

// Invalid bytes are never taken for white space, nor read past.
TEST(Trim, LeavesInvalidBytesAlone) {
  struct Case {
    const char* name;
    std::string_view input;
    std::string_view expected;
  } cases[] = {
      {"overlong tab", "\xE0\x89", "\xE0\x89"},
      {"cut ideographic space", "\xE3\x80", "\xE3\x80"},
      {"ideographic space, continuation byte misplaced", "\xE3\x80\xC0", "\xE3\x80\xC0"},
      {"stray continuation after a real space", " x\xC2\x85\x85", "x\xC2\x85\x85"},
      {"lone continuation bytes", "\x85\xA0", "\x85\xA0"},
      {"blanks around invalid bytes", " \xFF ", "\xFF"},
  };
  // In the stray-continuation row, stepping back from the last byte must not join the lone 85 to
  // the C2 85 before it, whose NEL is white space, so nothing comes off the end.
  for (const auto& c : cases) EXPECT_EQ(trim(c.input), c.expected) << c.name;
}

TEST(NextCodePoint, StepsOverInvalidSequencesAsReplacementCharacters) {
  const std::string_view text = "a\xE4\xBD\xFF\xF0\x9F\x98\x80";
  std::size_t pos = 0;
  std::vector<char32_t> seen;
  while (pos < text.size()) seen.push_back(next_code_point(text, pos));
  EXPECT_EQ(pos, text.size());
  EXPECT_EQ(seen, (std::vector<char32_t>{U'a', 0xFFFD, 0xFFFD, 0x1F600}));
}

TEST(Quoted, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(quoted_form("AUTO"), "\"AUTO\"");
  EXPECT_EQ(quoted_form(""), "\"\"");
  EXPECT_EQ(quoted_form("C:\\a \"b\""), "\"C:\\\\a \\\"b\\\"\"");
  EXPECT_EQ(quoted_form(std::string_view("\n\r\t\0", 4)), "\"\\n\\r\\t\\0\"");
  EXPECT_EQ(quoted_form("\x01\x7F"), "\"\\u{1}\\u{7f}\"");
  EXPECT_EQ(quoted_form("中文"), "\"中文\"");
}

// What a peer sends may go into a progress line only as one line without terminal
// controls; everything else stays as it is.
TEST(EscapeControls, WritesControlCharactersAsEscapesAndLeavesTheRest) {
  struct Case {
    const char* name;
    std::string_view input;
    std::string_view expected;
  } cases[] = {
      {"plain text", "maintenance at 3:00", "maintenance at 3:00"},
      {"empty", "", ""},
      {"Chinese and other non-ASCII text", "维护中 — café 🙂", "维护中 — café 🙂"},
      {"quotes and backslashes stay", "C:\\a \"b\"", "C:\\a \"b\""},
      {"line feed, carriage return, tab", "a\nb\rc\td", "a\\nb\\rc\\td"},
      {"NUL", std::string_view("a\0b", 3), "a\\0b"},
      {"escape sequence", "\x1b[31mred\x1b[0m", "\\u{1b}[31mred\\u{1b}[0m"},
      {"bell and other C0", "\a\x01\x1f", "\\u{7}\\u{1}\\u{1f}"},
      {"DEL", "a\x7f", "a\\u{7f}"},
      {"C1: NEL and CSI", "\xC2\x85\xC2\x9B", "\\u{85}\\u{9b}"},
      {"no-break space is no control", "\xC2\xA0", "\xC2\xA0"},
      {"invalid UTF-8 becomes replacement characters", "a\xFF\x1b", "a\xEF\xBF\xBD\\u{1b}"},
      {"a forged line", "x\nclient: 网关证书变了", "x\\nclient: 网关证书变了"},
  };
  // Unlike quoted_form, no quotes are added, and quotes, backslashes and no-break space stay as
  // they are.
  for (const Case& c : cases) {
    EXPECT_EQ(escape_controls(c.input), c.expected) << c.name;
  }
}

// Characters a terminal would hide or that reorder the line are written as code points.
TEST(Quoted, EscapesInvisibleAndReorderingCharacters) {
  struct Case {
    const char* name;
    std::string_view input;
    std::string_view expected;
  } cases[] = {
      {"C1 control", "\xC2\x85", "\"\\u{85}\""},
      {"no-break space",
       "a\xC2\xA0"
       "b",
       "\"a\\u{a0}b\""},
      {"zero-width space", "\xE2\x80\x8B", "\"\\u{200b}\""},
      {"right-to-left override", "x\xE2\x80\xAEy", "\"x\\u{202e}y\""},
      {"line separator", "\xE2\x80\xA8", "\"\\u{2028}\""},
      {"ideographic space", "\xE3\x80\x80", "\"\\u{3000}\""},
      {"byte order mark", "\xEF\xBB\xBF", "\"\\u{feff}\""},
      {"private use", "\xEE\x80\x80", "\"\\u{e000}\""},
      {"noncharacter", "\xEF\xBF\xBF", "\"\\u{ffff}\""},
      {"tag character", "\xF3\xA0\x80\x81", "\"\\u{e0001}\""},
      {"plain space kept", "a b", "\"a b\""},
      {"emoji kept", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"full-width punctuation kept", "（8 秒）", "\"（8 秒）\""},
      {"invalid byte as replacement character",
       "a\xFF"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quoted_form(c.input), c.expected) << c.name;
}

TEST(ParseDecimal, AcceptsAnOptionalPlusAndDigitsWithinTheLimit) {
  struct Case {
    std::string_view input;
    std::optional<std::uint64_t> expected;
  } cases[] = {
      {"0", 0},  {"+8080", 8080}, {"0080", 80}, {"65535", 65535}, {"65536", {}}, {"", {}},
      {"+", {}}, {"-", {}},       {"-5", {}},   {" 80", {}},      {"80 ", {}},   {"8a", {}},
  };
  // The limit is inclusive, so 65535 passes and 65536 fails. Leading zeros are digits, while a
  // minus or blanks are refused.
  for (const auto& c : cases) EXPECT_EQ(parse_decimal(c.input, 65535), c.expected) << c.input;
  // One past the type's top must be caught as overflow, not wrapped.
  EXPECT_EQ(parse_decimal("18446744073709551615", UINT64_MAX), UINT64_MAX);
  EXPECT_EQ(parse_decimal("18446744073709551616", UINT64_MAX), std::nullopt);
}

TEST(SplitLines, DropsOneCarriageReturnBeforeEachLineFeed) {
  // Splitting at each LF gives a\r, b and \r\rc\r. Only the CR just before an LF goes, so the last
  // piece, with no LF after it, keeps its CRs.
  auto lines = split_lines("a\r\nb\n\r\rc\r");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "a");
  EXPECT_EQ(lines[1], "b");
  EXPECT_EQ(lines[2], "\r\rc\r");
}

}  // namespace
}  // namespace quillmar
