// The text helpers.
#include <race/support/text.hpp>

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace race::testing {
namespace {

using namespace std::string_view_literals;

// U+FFFD as its three UTF-8 bytes. Expected strings are assembled from it, one copy for each
// ill-formed part of the input.
constexpr std::string_view replacement = "\xEF\xBF\xBD";

// Appends part to an empty string times over, so repeated(replacement, 3) is nine bytes that spell
// three U+FFFD. A count of zero or less gives an empty string.
std::string repeated(std::string_view part, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) {
    text += part;
  }
  return text;
}

// The views must point at storage that outlives the registration of the tests, as string literals
// do: GoogleTest copies the row, not the bytes behind it. The lossy text is an owning string
// because rows put it together at run time.
struct Utf8Case {
  // Becomes the last part of the test's name, so it has to be unique within the suite and made of
  // letters, digits and underscores, or GoogleTest rejects the suite.
  const char *name;
  std::string_view bytes;
  bool valid;
  // Consulted only when valid is false. Valid rows leave it empty, since their expected result is
  // the input itself.
  std::string lossy;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it, a
// failure would show the row as a dump of the struct's raw bytes.
void PrintTo(const Utf8Case &c, std::ostream *out) { *out << c.name; }

class Utf8Test : public ::testing::TestWithParam<Utf8Case> {};

// Validation and lossy decoding agree: valid bytes decode to themselves,
// invalid ones lose each maximal ill-formed subpart to one U+FFFD.
TEST_P(Utf8Test, ValidatesAndDecodesLossily) {
  const Utf8Case &c = GetParam();
  EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
  const std::string decoded = decode_utf8_lossy(c.bytes);
  // The copy takes the whole view, embedded NUL included, so the comparison does not stop at the
  // first zero byte.
  EXPECT_EQ(decoded, c.valid ? std::string(c.bytes) : c.lossy);
  // Holds for invalid rows too: whatever the input was, the decoded text must be well formed, and
  // U+FFFD is itself valid UTF-8.
  EXPECT_TRUE(is_valid_utf8(decoded));
}

// A part lasts as long as its bytes could still begin a valid sequence. E0 must be followed by A0
// to BF, so E0 80 80 breaks at once and gives three replacements, while F0 9F 98 is a good start
// cut short and gives one. In the last row F1 80 80, E1 80 and C2 are three parts, then 80 is one,
// and 80 BF are two. The row that begins with a zero byte needs the sv suffix, without which its
// view would be empty.
INSTANTIATE_TEST_SUITE_P(
    Sequences, Utf8Test,
    ::testing::Values(
        Utf8Case{"Empty", "", true, ""},
        Utf8Case{"Ascii", "plain ASCII text, long enough", true, ""},
        Utf8Case{"TwoBytes", "caf\xC3\xA9", true, ""},
        Utf8Case{"ThreeBytes", "\xE2\x82\xAC 5", true, ""},
        Utf8Case{"FourBytes", "\xF0\x9F\x98\x80", true, ""},
        Utf8Case{"LowestOfEachLength", "\x00\xC2\x80\xE0\xA0\x80\xF0\x90\x80\x80"sv, true, ""},
        Utf8Case{"HighestOfEachLength", "\x7F\xDF\xBF\xEF\xBF\xBF\xF4\x8F\xBF\xBF", true, ""},
        Utf8Case{"AroundSurrogates", "\xED\x9F\xBF\xEE\x80\x80", true, ""},
        Utf8Case{"MultiByteAcrossWordBoundary", "1234567\xC3\xA9", true, ""},
        Utf8Case{"LoneContinuation", "\x80", false, std::string(replacement)},
        Utf8Case{"ContinuationAfterAsciiWord", "12345678\xBF", false,
                 "12345678" + std::string(replacement)},
        Utf8Case{"OverlongTwoBytes", "\xC0\x80", false, repeated(replacement, 2)},
        Utf8Case{"OverlongTwoBytesHighest", "\xC1\xBF", false, repeated(replacement, 2)},
        Utf8Case{"OverlongThreeBytes", "\xE0\x80\x80", false, repeated(replacement, 3)},
        Utf8Case{"OverlongThreeBytesHighest", "\xE0\x9F\xBF", false, repeated(replacement, 3)},
        Utf8Case{"OverlongFourBytes", "\xF0\x80\x80\x80", false, repeated(replacement, 4)},
        Utf8Case{"OverlongFourBytesTruncated", "\xF0\x80\x80", false, repeated(replacement, 3)},
        Utf8Case{"SurrogateLow", "\xED\xA0\x80", false, repeated(replacement, 3)},
        Utf8Case{"SurrogateHigh", "\xED\xBF\xBF", false, repeated(replacement, 3)},
        Utf8Case{"AboveMaximum", "\xF4\x90\x80\x80", false, repeated(replacement, 4)},
        Utf8Case{"LeadF5", "\xF5\x80\x80\x80", false, repeated(replacement, 4)},
        Utf8Case{"LeadFF", "x\xFFy", false, "x" + std::string(replacement) + "y"},
        Utf8Case{"FiveByteForm", "\xF8\x88\x80\x80\x80", false, repeated(replacement, 5)},
        Utf8Case{"TruncatedTwoBytes", "\xC3", false, std::string(replacement)},
        Utf8Case{"TruncatedThreeBytesThenAscii", "\xE1\x80Z", false,
                 std::string(replacement) + "Z"},
        Utf8Case{"TruncatedFourBytesAtEnd", "x\xF0\x9F\x98", false, "x" + std::string(replacement)},
        Utf8Case{"TruncatedBeforeLead", "\xF0\x9F\xF0\x9F\x98\x80", false,
                 std::string(replacement) + "\xF0\x9F\x98\x80"},
        // The worked example of maximal subparts in the Unicode Standard.
        Utf8Case{"StandardExample", "w\xF1\x80\x80\xE1\x80\xC2x\x80y\x80\xBFz", false,
                 "w" + repeated(replacement, 3) + "x" + std::string(replacement) + "y" +
                     repeated(replacement, 2) + "z"}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

struct QuotedCase {
  const char *name;
  std::string_view text;
  // Includes the surrounding double quotes, so even empty text expects two characters.
  std::string_view expected;
};

void PrintTo(const QuotedCase &c, std::ostream *out) { *out << c.name; }

class QuotedTest : public ::testing::TestWithParam<QuotedCase> {};

TEST_P(QuotedTest, EscapesWhatCannotBeReadAsIs) {
  EXPECT_EQ(quoted(GetParam().text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Characters, QuotedTest,
    ::testing::Values(
        QuotedCase{"Empty", "", R"("")"}, QuotedCase{"Plain", "a b", R"("a b")"},
        QuotedCase{"DoubleQuote", R"(say "hi")", R"("say \"hi\"")"},
        QuotedCase{"Backslash", R"(C:\tmp)", R"("C:\\tmp")"},
        QuotedCase{"SingleQuote", "it's", R"("it's")"},
        QuotedCase{"Whitespace", "a\tb\r\nc\n", R"("a\tb\r\nc\n")"},
        QuotedCase{"Nul", "a\0b"sv, R"("a\0b")"}, QuotedCase{"Escape", "\x1B[0m", R"("\u{1b}[0m")"},
        QuotedCase{"Delete", "\x7F", R"("\u{7f}")"},
        QuotedCase{"NextLineControl", "\xC2\x85", R"("\u{85}")"},
        QuotedCase{"NoBreakSpace", "1\xC2\xA0kg", R"("1\u{a0}kg")"},
        QuotedCase{"IdeographicSpace", "\xE3\x80\x80", R"("\u{3000}")"},
        QuotedCase{"ZeroWidthSpace", "\xE2\x80\x8B", R"("\u{200b}")"},
        QuotedCase{"ByteOrderMark", "\xEF\xBB\xBF", R"("\u{feff}")"},
        QuotedCase{"LineSeparator", "\xE2\x80\xA8", R"("\u{2028}")"},
        QuotedCase{"ParagraphSeparator", "\xE2\x80\xA9", R"("\u{2029}")"},
        QuotedCase{"PrivateUse", "\xEE\x80\x80", R"("\u{e000}")"},
        QuotedCase{"Unassigned", "\xCD\xB8", R"("\u{378}")"},
        QuotedCase{"Noncharacter", "\xF4\x8F\xBF\xBF", R"("\u{10ffff}")"},
        QuotedCase{"CombiningAcute", "e\xCC\x81", R"("e\u{301}")"},
        QuotedCase{"CombiningAtStart", "\xCC\x81x", R"("\u{301}x")"},
        QuotedCase{"SpacingGraphemeExtend", "\xE0\xA6\x95\xE0\xA6\xBE", "\"\xE0\xA6\x95\\u{9be}\""},
        QuotedCase{"AccentedLetter", "caf\xC3\xA9", "\"caf\xC3\xA9\""},
        QuotedCase{"Emoji", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
        QuotedCase{"EmojiWithSkinTone", "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD",
                   "\"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD\""},
        QuotedCase{"InvalidBytes", "x\xFFy\xE1\x80", "\"x\xEF\xBF\xBDy\xEF\xBF\xBD\""}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

struct CountCase {
  const char *name;
  std::string_view text;
  std::string_view needle;
  // For an empty needle this is the number of characters plus one, not the number of bytes plus
  // one.
  std::uint64_t count;
};

void PrintTo(const CountCase &c, std::ostream *out) { *out << c.name; }

class SearchTest : public ::testing::TestWithParam<CountCase> {};

// Counts are of non-overlapping matches, left to right; contains agrees.
TEST_P(SearchTest, CountsAndFinds) {
  const CountCase &c = GetParam();
  EXPECT_EQ(count_occurrences(c.text, c.needle), c.count);
  // Ties the two functions together on every row, including the empty needle in empty text, which
  // counts as one match and so must be found.
  EXPECT_EQ(contains(c.text, c.needle), c.count > 0);
}

// After a match the search goes on behind it: "aaa" in seven letters matches at 0 and 3 and leaves
// one over, and "aba" in "abababa" matches at 0 and 4, not at 2. An empty needle matches before
// each character and at the end, so four characters of one to four bytes give 5. In a, FF, E1 80
// the truncated pair counts as one character, which gives 3 + 1 = 4.
INSTANTIATE_TEST_SUITE_P(
    Texts, SearchTest,
    ::testing::Values(
        CountCase{"Once", "RACE_TOKEN_x\n", "RACE_TOKEN_x", 1},
        CountCase{"BackToBack", "RACE_TOKEN_xRACE_TOKEN_x", "RACE_TOKEN_x", 2},
        CountCase{"OnSeparateLines", "RACE_TOKEN_x\nother\nRACE_TOKEN_x\n", "RACE_TOKEN_x", 2},
        CountCase{"InsideJsonLine", R"({"body":"RACE_TOKEN_x","from":"a"})", "RACE_TOKEN_x", 1},
        CountCase{"RunOfOneLetter", "aaaaaaa", "aaa", 2},
        CountCase{"OverlapLooking", "abababa", "aba", 2},
        CountCase{"SharedPrefixFirst", "RACE_RACE_TOKEN_x", "RACE_TOKEN_x", 1},
        CountCase{"Absent", "RACE_TOKEN_y\n", "RACE_TOKEN_x", 0},
        CountCase{"CaseDiffers", "race_token_x", "RACE_TOKEN_x", 0},
        CountCase{"NeedleLongerThanText", "RACE", "RACE_TOKEN_x", 0},
        CountCase{"TruncatedAtEnd", "xxRACE_TOKEN_", "RACE_TOKEN_x", 0},
        CountCase{"EmptyText", "", "RACE_TOKEN_x", 0},
        CountCase{"BytesWithNul", "a\0b\0a\0b"sv, "\0b"sv, 2},
        CountCase{"NonAscii", "\xC3\xA9t\xC3\xA9", "\xC3\xA9", 2},
        CountCase{"EmptyNeedleInEmptyText", "", "", 1},
        CountCase{"EmptyNeedleAtEachCharacter", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "", 5},
        CountCase{"EmptyNeedleInvalidBytes", "a\xFF\xE1\x80", "", 4}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

// Matches far apart in a long text where the needle's first byte is everywhere.
TEST(TextSearchTest, CountsInLongText) {
  // 1,048,576 bytes, each of them a possible start of the needle.
  std::string text(1 << 20, 'R');
  // Replaces four bytes with four, so the length stays the same and the match sits at offsets 12
  // to 15.
  text.replace(12, 4, "RACE");
  // This match ends on the very last byte, which a search that stops one position early would
  // miss.
  text.replace(text.size() - 4, 4, "RACE");
  EXPECT_EQ(count_occurrences(text, "RACE"), 2U);
  // The first "RACE" is followed by R and the second by the end of the text, so both candidates
  // fail only at the fifth byte, and the last one must not be completed from beyond the end.
  EXPECT_FALSE(contains(text, "RACE_"));
}

} // namespace
} // namespace race::testing
