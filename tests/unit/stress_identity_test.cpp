// What a summary says was run: the program's digest and the tool's fault.
#include <race/stress/stress_identity.hpp>

#include <gtest/gtest.h>

#include <string>

namespace race::stress {
namespace {

// FIPS 180-4's examples, and the padding's edges: 55 bytes fit one block
// with the length, 56 need a second.
TEST(Sha256, MatchesTheStandardsExamples) {
  // An empty message still goes through one block, made of padding and a length of zero.
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // One million bytes are exactly 15625 blocks of 64, so the padding gets a block of its own.
  EXPECT_EQ(sha256_hex(std::string(1'000'000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // 55 bytes, one byte of padding and eight of length make exactly 64. One byte more, as in the
  // next check, makes 65.
  EXPECT_EQ(sha256_hex(std::string(55, 'a')),
            "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318");
  EXPECT_EQ(sha256_hex(std::string(56, 'a')),
            "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a");
}

struct HelpCase {
  const char *name;
  const char *help;
  const char *line; // nullptr: none
};

// Without this, GoogleTest would print the bytes of the struct, which are pointers and say nothing
// about the case.
void PrintTo(const HelpCase &c, std::ostream *out) { *out << c.name; }

class SeededFaultLine : public ::testing::TestWithParam<HelpCase> {};

TEST_P(SeededFaultLine, IsTheLastLineThatSpeaksOfOne) {
  const HelpCase &c = GetParam();
  const auto line = seeded_fault_line(c.help);
  // The message dereferences the optional only when the expectation fails, which is when it holds
  // a line.
  if (c.line == nullptr) {
    EXPECT_FALSE(line) << *line;
  } else {
    EXPECT_EQ(line.value_or("(none)"), c.line);
  }
}

// The rows fix that case is ignored, that the last match wins over an earlier one, and that the
// carriage return of a line ending is not part of the result. In the first row the closing
// sentence does not use the phrase, so the heading above it is found.
INSTANTIATE_TEST_SUITE_P(
    Table, SeededFaultLine,
    ::testing::Values(
        HelpCase{"seeded",
                 "usage: vesk\n\nSeeded fault: hook-check-peek, whenever:\n  it peeks.\n"
                 "This build breaks the promise above on purpose, for tests.\n",
                 "Seeded fault: hook-check-peek, whenever:"},
        HelpCase{"sound", "usage: vesk\r\n\r\nThis build has no seeded fault.\r\n",
                 "This build has no seeded fault."},
        HelpCase{"last_of_two", "seeded fault: a\nSeeded Fault: b", "Seeded Fault: b"},
        HelpCase{"none", "usage: vesk send RUN\nExit status: 0 success\n", nullptr},
        HelpCase{"empty", "", nullptr}),
    [](const ::testing::TestParamInfo<HelpCase> &instance) { return instance.param.name; });

} // namespace
} // namespace race::stress
