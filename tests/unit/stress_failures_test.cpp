// The failures folder: names that sort by time, files that are never
// replaced, everything a failing run left, and no folder left behind when
// nothing failed.
#include "child_commands.hpp"
#include "temp_dir.hpp"
#include "test_paths.hpp"

#include <race/stress/stress_failures.hpp>
#include <race/stress/stress_text.hpp>
#include <race/support/fs.hpp>
#include <race/support/os.hpp>
#include <race/support/process.hpp>
#include <race/support/text.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace race::stress {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// 2026-12-15 10:34:12.123 UTC.
const system_clock::time_point sample_time = system_clock::time_point(1'797'330'852'123ms);

// Names sort by time because the UTC fields have fixed widths and run from the year down to the
// millisecond, so comparing two names as text compares their times first.
TEST(FailureFileTest, NamesSortByTime) {
  // The run number is padded to six digits, so 42 becomes 000042 and numbers up to 999999 also
  // sort within one millisecond.
  EXPECT_EQ(failure_file_name(sample_time, 42), "20261215T103412.123Z-000042.txt");
  // A default time_point is the epoch, which gives the lowest date here. The number 1234567 is
  // wider than the padding and is written whole, not cut to six digits.
  EXPECT_EQ(failure_file_name(system_clock::time_point(), 1234567),
            "19700101T000000.000Z-1234567.txt");
  // The two times are 10:34:13.122 and 10:34:13.123. The earlier one carries the higher run
  // number, 9 against 1, which shows that the time decides before the number.
  EXPECT_LT(failure_file_name(sample_time + 999ms, 9), failure_file_name(sample_time + 1s, 1));
  // The form for text inside a file has dashes and colons. File names go without the colons, which
  // Windows does not allow in them.
  EXPECT_EQ(utc_timestamp(sample_time), "2026-12-15T10:34:12.123Z");
}

RunRecord failing_run() {
  RunRecord run;
  run.number = 7;
  // The run ends exactly at sample_time: 12.123 s less 0.612 s gives the start 10:34:11.511 that
  // the kept file must show.
  run.started = sample_time - 612ms;
  run.duration = 612ms;
  run.output.exit_code = 1;
  // Standard output lacks its last line feed and standard error has one, so one kept file shows
  // how both endings are written.
  run.output.out = "first line\nthe report, no line feed at its end";
  run.output.err = "a warning\n";
  return run;
}

// Archives here are opened on paths beneath temp_. They are locals of the test bodies, so they
// end, and let go of their folders, before temp_ does.
class FailureArchiveTest : public ::testing::Test {
protected:
  race::testing::TempDir temp_;
  const Classification classification_{Verdict::failed, "send must exit 0"};
};

TEST_F(FailureArchiveTest, KeepsTheWholeRunInAFileOfItsOwn) {
  FailureArchive archive(temp_.path() / "failures");
  const fs::path file =
      archive.keep(failing_run(), classification_, "/build/race --x", sample_time);
  // The name takes its time from the last argument of keep, 12.123, and not from the start of the
  // run, 11.511, which appears only inside the file.
  EXPECT_EQ(file, temp_.path() / "failures" / "20261215T103412.123Z-000007.txt");
  // A line feed is added after the unfinished report, or the next heading would continue its last
  // line. Standard error already ends with one and gets no second.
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
  // This comes after the archive is made, because the archive creates the folder. The name is the
  // one that the first keep below would choose, with the same time and run number 7.
  write_file(folder / "20261215T103412.123Z-000007.txt", "another runner's failure");
  const fs::path second = archive.keep(failing_run(), classification_, "race", sample_time);
  const fs::path third = archive.keep(failing_run(), classification_, "race", sample_time);
  EXPECT_EQ(read_file(folder / "20261215T103412.123Z-000007.txt"), "another runner's failure");
  // The suffix starts at 2 and counts up past names already taken, so the second keep meets both
  // the plain name and -2 and ends at -3.
  EXPECT_EQ(second.filename(), "20261215T103412.123Z-000007-2.txt");
  EXPECT_EQ(third.filename(), "20261215T103412.123Z-000007-3.txt");
  // Nothing else: no half-written file stays behind.
  std::vector<fs::path> names;
  // The archive is still open, so its lock file may lie in the folder and is left out. The foreign
  // file, -2 and -3 remain.
  for (const auto &entry : fs::directory_iterator(folder)) {
    if (path_to_utf8(entry.path().filename()) != failures_lock_name) {
      names.push_back(entry.path().filename());
    }
  }
  EXPECT_EQ(names.size(), 3U);
}

TEST_F(FailureArchiveTest, FolderItMadeGoesWhenNothingFailed) {
  const fs::path made = temp_.path() / "made" / "failures";
  const fs::path there = temp_.path() / "there";
  // This folder exists before its archive is made, which is what must save it from removal later,
  // although it stays just as empty as the other.
  fs::create_directory(there);
  {
    // The parent of this path does not exist either, so the archive has to create both levels. The
    // inner scope makes both archives end before the checks that follow.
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
  // is_empty throws when the path does not exist, so this also fails if the folder was removed
  // along with its kept run.
  EXPECT_FALSE(fs::is_empty(kept));
}

TEST_F(FailureArchiveTest, FolderThatCannotBeMadeFailsAtOnceAndIsNamed) {
  write_file(temp_.path() / "a-file", "");
  const auto folder = temp_.path() / "a-file" / "failures";
  try {
    const FailureArchive archive(folder);
    ADD_FAILURE() << "a folder beneath a file was taken";
  } catch (const std::runtime_error &error) {
    // rfind from position 0 can match only at the start, so this is a test for a prefix. What
    // follows the colon is the system's own reason, which differs between platforms.
    EXPECT_EQ(
        std::string(error.what())
            .rfind("cannot keep failing runs in " + race::quoted(path_to_utf8(folder)) + ": ", 0),
        0U)
        << error.what();
  }
}

// A second runner on a folder in use is refused before it writes anything:
// two would overwrite each other's index page, and one that kept nothing
// would remove the folder the other still writes to.
TEST_F(FailureArchiveTest, OneRunnerAtATime) {
  const fs::path folder = temp_.path() / "failures";
  const std::string refusal = "cannot keep failing runs in " + race::quoted(path_to_utf8(folder)) +
                              ": another race_stress is using it (give each runner a "
                              "folder of its own with --failures)";
  {
    // The first archive stays open through the refused attempt and its own keep, which shows that
    // the refusal disturbed neither its hold on the folder nor its writing.
    FailureArchive first(folder);
    try {
      const FailureArchive second(folder);
      ADD_FAILURE() << "a second runner took the folder";
    } catch (const std::runtime_error &error) {
      EXPECT_EQ(error.what(), refusal);
    }
    EXPECT_TRUE(fs::is_directory(folder)) << "the refused runner removed the folder in use";
    first.keep(failing_run(), classification_, "race", sample_time);
  }
  // The kept run leaves the folder in place, so this archive opens an existing folder. It succeeds
  // only if the first one gave up its hold when its scope ended.
  const FailureArchive after(folder);
  EXPECT_EQ(after.folder(), folder) << "the folder is free again once its runner ends";
}

// A folder goes only when this runner made it and it is empty: a file that
// another program put there keeps it.
TEST_F(FailureArchiveTest, FolderGoesOnlyWhenItsMakerLeavesItEmpty) {
  const fs::path folder = temp_.path() / "failures";
  {
    const FailureArchive archive(folder);
    write_file(folder / "notes.txt", "someone else's");
  }
  EXPECT_EQ(read_file(folder / "notes.txt"), "someone else's");
  // Removing the note leaves the folder empty but already there. The next archive did not make it
  // and so must leave it, empty or not.
  fs::remove(folder / "notes.txt");
  { const FailureArchive archive(folder); }
  EXPECT_TRUE(fs::is_directory(folder)) << "a folder this runner did not make was removed";
}

TEST_F(FailureArchiveTest, KeepsAtMostTheCapOfEachKind) {
  FailureArchive archive(temp_.path() / "failures", 2);
  EXPECT_TRUE(archive.room_for(classification_.kind));
  archive.keep(failing_run(), classification_, "race", sample_time);
  // The same run at the same time still counts as a second file of its kind, which fills the cap
  // of 2.
  archive.keep(failing_run(), classification_, "race", sample_time);
  EXPECT_FALSE(archive.room_for(classification_.kind));
  // The cap is counted for each kind separately, so a full kind leaves room for one not seen yet.
  EXPECT_TRUE(archive.room_for("another kind"));
  // A cap of 0 is taken literally: there is no room even for the first failure of a kind.
  const FailureArchive none(temp_.path() / "none", 0);
  EXPECT_FALSE(none.room_for("another kind"));
}

// Fails at once, as a program that always fails does.
RACE_CHILD_COMMAND(always_fails) {
  std::fputs("tests/x.cpp:1: Failure\nFailed\nbroken at once\n", stdout);
  return 1;
}

class FailuresOfARunner : public ::testing::Test {
protected:
  race::testing::TempDir temp_;
  // This is built from temp_, so temp_ must stay declared above it: members are initialized in the
  // order of their declaration.
  const fs::path folder_ = temp_.path() / "failures";
  const fs::path json_ = temp_.path() / "summary.json";

  // Runs race_stress as a process, with this test program as the program under stress. The program
  // comes last on the command line, after the options of the test.
  Output stress(std::vector<std::string> options) const {
    Command command(build::race_stress_exe);
    command.args = {"--failures", path_to_utf8(folder_), "--json", path_to_utf8(json_)};
    command.args.insert(command.args.end(), options.begin(), options.end());
    command.arg(path_to_utf8(current_executable_path()));
    // The variable is inherited through race_stress by the runs it starts, where it selects the
    // child command instead of the tests.
    command.set_env("RACE_TEST_CHILD", "always_fails");
    return run(race::testing::piped(command), 120s);
  }
};

TEST_F(FailuresOfARunner, KeepsTheCapAndCountsTheRest) {
  // Each run prints the same text, so the five failures are of one kind: --keep 2 keeps two and
  // leaves three that are only counted.
  const Output output = stress({"--runs", "5", "--jobs", "1", "--keep", "2"});
  EXPECT_EQ(output.exit_code, 1) << output.out << output.err;
  int kept = 0;
  for (const auto &entry : fs::directory_iterator(folder_)) {
    // Counting by extension leaves out whatever else the runner puts in the folder beside the kept
    // runs.
    kept += entry.path().extension() == ".txt" ? 1 : 0;
  }
  EXPECT_EQ(kept, 2);
  EXPECT_NE(output.out.find("failures not kept: 3 (beyond --keep of their kind)\n"),
            std::string::npos)
      << output.out;
  const auto summary = nlohmann::json::parse(read_file(json_));
  EXPECT_EQ(summary["failed"], 5);
  EXPECT_EQ(summary["failures_not_kept"], 3);
  EXPECT_EQ(summary["failure_files"].size(), 2U);
}

TEST_F(FailuresOfARunner, ASecondRunnerOnTheFolderIsRefused) {
  // The holder lives in this process and the refused runner in another, so the hold on the folder
  // must work between processes.
  const FailureArchive holder(folder_);
  const Output output = stress({"--runs", "1"});
  // Exit status 2 marks a refusal, apart from the 1 that means runs failed.
  EXPECT_EQ(output.exit_code, 2) << output.out << output.err;
  EXPECT_EQ(output.err, "race_stress: cannot keep failing runs in " +
                            race::quoted(path_to_utf8(folder_)) +
                            ": another race_stress is using it (give each runner a folder of "
                            "its own with --failures)\n");
  for (const auto &entry : fs::directory_iterator(folder_)) {
    EXPECT_EQ(path_to_utf8(entry.path().filename()), failures_lock_name)
        << "the refused runner wrote";
  }
}

} // namespace
} // namespace race::stress
