// The failures folder: names that sort by time, files that are never
// replaced, everything a failing run left, and no folder left behind when
// nothing failed.
#include "temp_dir.hpp"

#include <race/fs.hpp>
#include <race/stress_failures.hpp>
#include <race/text.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>

namespace race::stress {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// 2026-12-15 10:34:12.123 UTC.
const system_clock::time_point sample_time = system_clock::time_point(1'797'330'852'123ms);

TEST(FailureFileTest, NamesSortByTime) {
  EXPECT_EQ(failure_file_name(sample_time, 42), "20261215T103412.123Z-000042.txt");
  EXPECT_EQ(failure_file_name(system_clock::time_point(), 1234567),
            "19700101T000000.000Z-1234567.txt");
  EXPECT_LT(failure_file_name(sample_time + 999ms, 9), failure_file_name(sample_time + 1s, 1));
  EXPECT_EQ(utc_timestamp(sample_time), "2026-12-15T10:34:12.123Z");
}

TEST(FailureFileTest, CommandLineQuotesOnlyWhatNeedsIt) {
  EXPECT_EQ(command_line_text("/build/race", {"--gtest_filter=A.*", "two words", "", "a\"b"}),
            R"(/build/race --gtest_filter=A.* "two words" "" "a\"b")");
  EXPECT_EQ(command_line_text(R"(Z:\build\race.exe)", {"tab\there"}),
            R"(Z:\build\race.exe "tab\there")");
}

RunRecord failing_run() {
  RunRecord run;
  run.number = 7;
  run.started = sample_time - 612ms;
  run.duration = 612ms;
  run.output.exit_code = 1;
  run.output.out = "first line\nthe report, no line feed at its end";
  run.output.err = "a warning\n";
  return run;
}

class FailureArchiveTest : public ::testing::Test {
protected:
  race::testing::TempDir temp_;
  const Classification classification_{Verdict::failed, "send must exit 0"};
};

TEST_F(FailureArchiveTest, KeepsTheWholeRunInAFileOfItsOwn) {
  FailureArchive archive(temp_.path() / "failures");
  const fs::path file =
      archive.keep(failing_run(), classification_, "/build/race --x", sample_time);
  EXPECT_EQ(file, temp_.path() / "failures" / "20261215T103412.123Z-000007.txt");
  EXPECT_EQ(read_file(file), "run: 7\n"
                             "kind: send must exit 0\n"
                             "command: /build/race --x\n"
                             "started: 2026-12-15T10:34:11.511Z\n"
                             "duration: 612ms\n"
                             "end: exit code 1\n"
                             "--- standard output ---\n"
                             "first line\nthe report, no line feed at its end\n"
                             "--- standard error ---\n"
                             "a warning\n");
}

TEST_F(FailureArchiveTest, NeverReplacesAFile) {
  const fs::path folder = temp_.path() / "failures";
  FailureArchive archive(folder);
  write_file(folder / "20261215T103412.123Z-000007.txt", "another runner's failure");
  const fs::path second = archive.keep(failing_run(), classification_, "race", sample_time);
  const fs::path third = archive.keep(failing_run(), classification_, "race", sample_time);
  EXPECT_EQ(read_file(folder / "20261215T103412.123Z-000007.txt"), "another runner's failure");
  EXPECT_EQ(second.filename(), "20261215T103412.123Z-000007-2.txt");
  EXPECT_EQ(third.filename(), "20261215T103412.123Z-000007-3.txt");
  // Nothing else: no half-written file stays behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 3);
}

TEST_F(FailureArchiveTest, FolderItMadeGoesWhenNothingFailed) {
  const fs::path made = temp_.path() / "made" / "failures";
  const fs::path there = temp_.path() / "there";
  fs::create_directory(there);
  {
    FailureArchive unused(made);
    FailureArchive existing(there);
    EXPECT_TRUE(fs::is_directory(made)) << "made at once, so that a bad folder shows early";
  }
  EXPECT_FALSE(fs::exists(made));
  EXPECT_TRUE(fs::is_directory(there));

  const fs::path kept = temp_.path() / "kept";
  {
    FailureArchive archive(kept);
    archive.keep(failing_run(), classification_, "race", sample_time);
  }
  EXPECT_FALSE(fs::is_empty(kept));
}

TEST_F(FailureArchiveTest, FolderThatCannotBeMadeFailsAtOnceAndIsNamed) {
  write_file(temp_.path() / "a-file", "");
  const auto folder = temp_.path() / "a-file" / "failures";
  try {
    const FailureArchive archive(folder);
    ADD_FAILURE() << "a folder beneath a file was taken";
  } catch (const std::runtime_error &error) {
    EXPECT_EQ(
        std::string(error.what())
            .rfind("cannot keep failing runs in " + race::quoted(path_to_utf8(folder)) + ": ", 0),
        0U)
        << error.what();
  }
}

} // namespace
} // namespace race::stress
