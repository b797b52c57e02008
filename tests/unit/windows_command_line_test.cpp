// The Windows command line and environment block, exactly, on every
// platform. (The round trip through a real Windows child is in
// process_test.cpp.)
#include "windows_command_line.hpp" // internal to the support library

#include <race/support/process.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::string_literals;

// One argument list and the text it adds to the command line. That text begins with the blank that
// separates it from the program, and is empty when there are no arguments.
struct LineCase {
  std::vector<std::string> args;
  std::string line; // after the quoted program
};

// An argument gets quotes only if it is empty or holds a blank, tab, line feed or vertical tab.
// Backslashes are doubled only in front of a quote: in a\\"b the two become four, and a fifth
// escapes the quote. A final backslash is doubled only if a closing quote follows it, as in
// "trailing blank\\".
TEST(WindowsCommandLine, QuotesEachArgumentAsTheChildReadsItBack) {
  const auto cases = std::to_array<LineCase>({
      {{}, ""},
      {{"plain"}, R"( plain)"},
      {{""}, R"( "")"},
      {{"", ""}, R"( "" "")"},
      {{"two words"}, R"( "two words")"},
      {{"tab\there"}, " \"tab\there\""},
      {{"line\nfeed", "vertical\vtab"}, " \"line\nfeed\" \"vertical\vtab\""},
      {{R"(say "hi")"}, R"( "say \"hi\"")"},
      {{R"(a"b)"}, R"( a\"b)"},
      {{R"(a\b\\c)"}, R"( a\b\\c)"},
      {{R"(a\"b)"}, R"( a\\\"b)"},
      {{R"(a\\"b)"}, R"( a\\\\\"b)"},
      {{R"(trailing\)"}, R"( trailing\)"},
      {{R"(trailing blank\)"}, R"( "trailing blank\\")"},
      {{R"(two\\ at end\\)"}, R"( "two\\ at end\\\\")"},
      {{R"(C:\Program Files\)"}, R"( "C:\Program Files\\")"},
      {{"\xc3\xa9t\xc3\xa9 \xe2\x82\xac"}, " \"\xc3\xa9t\xc3\xa9 \xe2\x82\xac\""},
      {{"a", "b c", "d"}, R"( a "b c" d)"},
  });
  for (const LineCase &test : cases) {
    // The program stays the same for each row, so a mismatch comes from the arguments. The message
    // tests for an empty list first because front() on an empty vector is undefined.
    EXPECT_EQ(race::detail::windows_command_line(R"(C:\tools\vesk.exe)", test.args),
              R"("C:\tools\vesk.exe")" + test.line)
        << (test.args.empty() ? "(none)" : test.args.front());
  }
}

TEST(WindowsCommandLine, QuotesTheProgramWithoutEscapes) {
  EXPECT_EQ(race::detail::windows_command_line(R"(C:\My Tools\vesk.exe)", {"x"}),
            R"("C:\My Tools\vesk.exe" x)");
  // The final backslash stays single although a quote follows: in the program's name, unlike in
  // the arguments, a backslash does not escape.
  EXPECT_EQ(race::detail::windows_command_line(R"(C:\dir\)", {}), R"("C:\dir\")");
}

// Names compare as Windows compares them: without regard to case.
int compare_ignoring_case(std::string_view a, std::string_view b) {
  // The parameter is unsigned char because toupper is undefined for negative values, which bytes
  // of UTF-8 text would be where char is signed.
  const auto upper = [](std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return result;
  };
  return upper(a).compare(upper(b));
}

struct BlockCase {
  const char *what;
  std::vector<std::string> inherited;
  race::EnvList settings;
  // Rows need the s suffix: without it the string would end at the first NUL.
  std::string block;
};

// Each entry ends with one NUL and the block with another; an empty block still has two. A
// replacing setting brings its own spelling, so Path=old becomes PATH=new. In "=C:=C:\dir" the
// name is "=C:", as the search for '=' skips the first character.
TEST(WindowsEnvironmentBlock, AppliesSettingsInOrderSortsAndEndsWithTwoNuls) {
  const auto cases = std::to_array<BlockCase>({
      {"empty", {}, {}, "\0\0"s},
      {"only settings", {}, {{"B", "2"}, {"A", "1"}}, "A=1\0B=2\0\0"s},
      {"sorted by name without case", {"b=2", "A=1", "C=3"}, {}, "A=1\0b=2\0C=3\0\0"s},
      {"a setting replaces an inherited name whatever its case",
       {"Path=old", "HOME=h"},
       {{"PATH", "new"}},
       "HOME=h\0PATH=new\0\0"s},
      {"a later setting replaces an earlier one", {}, {{"X", "1"}, {"x", "2"}}, "x=2\0\0"s},
      {"a name sorts before a longer one it begins", {"AB=2", "A=1"}, {}, "A=1\0AB=2\0\0"s},
      {"the name ends at the first '=' but a leading one",
       {"=C:=C:\\dir", "A=b=c"},
       {{"=C:", "D:\\"}},
       "=C:=D:\\\0A=b=c\0\0"s},
      {"empty values stay", {"E="}, {{"F", ""}}, "E=\0F=\0\0"s},
      {"UTF-8 passes through", {}, {{"N", "\xc3\xa9"}}, "N=\xc3\xa9\0\0"s},
  });
  for (const BlockCase &test : cases) {
    // The comparison is passed in, so the order and the matching of names can be checked without
    // Windows.
    EXPECT_EQ(race::detail::windows_environment_block(test.inherited, test.settings,
                                                      compare_ignoring_case),
              test.block)
        << test.what;
  }
}

} // namespace
