// The file layer: private temporary folders, removal that stays inside its
// folder, whole-file writes and reads, claims by rename, and file locks.
#include "child_commands.hpp"
#include "temp_dir.hpp"

#include <race/case/sandbox.hpp>
#include <race/case/tool.hpp>
#include <race/support/fs.hpp>
#include <race/support/os.hpp>
#include <race/support/process.hpp>
#include <race/support/stdio.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Lists direct entries only, in no particular order, so callers compare the count or look at a
// single entry.
std::vector<fs::path> entries_of(const fs::path &folder) {
  std::vector<fs::path> entries;
  for (const auto &entry : fs::directory_iterator(folder)) {
    entries.push_back(entry.path());
  }
  return entries;
}

// Prints the name of the folder that create_private_temp_dir makes.
RACE_CHILD_COMMAND(make_temp_dir) {
  // The folder is left in place for the parent to find. Only its last name is printed, so the
  // parent has to look for it in the folder it configured.
  const fs::path made = race::create_private_temp_dir();
  race::write_stdout(race::path_to_utf8(made.filename()));
  return 0;
}

// Takes the lock on the file named by the argument, says so, and holds it
// until it is killed.
RACE_CHILD_COMMAND(hold_lock) {
  auto lock = race::FileLock::try_acquire(race::path_from_utf8(args.at(0)));
  // "busy" lets the parent fail on a clear text when the lock was not to be had.
  race::write_stdout(lock ? "locked\n" : "busy\n");
  // The lock object is still in scope during the sleep. The ten minutes outlast the test, so the
  // lock goes with the process.
  std::this_thread::sleep_for(10min);
  return 0;
}

TEST(PrivateTempDir, IsFreshEmptyAndPrivateInsideTheTemporaryFolder) {
  // Both folders exist at the same time, so equal names would be a real clash.
  const race::testing::TempDir first;
  const race::testing::TempDir second;

  EXPECT_NE(first.path(), second.path());
  for (const fs::path &path : {first.path(), second.path()}) {
    EXPECT_TRUE(fs::is_directory(path));
    EXPECT_TRUE(fs::is_empty(path));
    // Built from the system's temporary folder and the last name alone, which shows that the new
    // folder lies directly in it.
    EXPECT_TRUE(fs::is_directory(fs::temp_directory_path() / path.filename())) << path;
    const std::string name = race::path_to_utf8(path.filename());
    // ".tmp" takes 4 of the 10 characters and leaves 6 to tell the folders apart.
    EXPECT_EQ(name.size(), 10U) << name;
    EXPECT_EQ(name.substr(0, 4), ".tmp") << name;
    if (!race::platform_is_windows()) {
      // The mask keeps the nine read, write and execute bits; what remains must be the owner's
      // three and none for group or others.
      EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_all);
    }
  }
}

TEST(PrivateTempDir, FollowsTheConfiguredTemporaryFolder) {
  const race::testing::TempDir temp;
  const std::string temp_text = race::path_to_utf8(temp.path());
  // Run in a child because the environment belongs to a whole process: changing it here would
  // reach the other tests too.
  race::Command command = race::testing::child_command("make_temp_dir");
  // POSIX systems look at TMPDIR, and Windows at TMP and TEMP. Setting all three lets one test
  // serve both.
  command.set_env("TMPDIR", temp_text).set_env("TMP", temp_text).set_env("TEMP", temp_text);
  command.stdout_mode = race::Stdio::pipe;

  const race::Output made = race::run(command, 60s);

  ASSERT_EQ(made.exit_code, 0);
  ASSERT_EQ(made.out.substr(0, 4), ".tmp");
  EXPECT_TRUE(fs::is_directory(temp.path() / race::path_from_utf8(made.out))) << made.out;
}

TEST(RemoveTree, RemovesEverythingButNeverFollowsALinkOutOfTheTree) {
  const race::testing::TempDir outside;
  race::write_file(outside.path() / "keep.txt", "keep");
  const fs::path tree = race::create_private_temp_dir();
  fs::create_directories(tree / "a" / "b" / "c");
  race::write_file(tree / "a" / "b" / "c" / "deep.txt", "deep");
  race::write_file(tree / "a" / "top.txt", "top");
  race::write_file(tree / ".hidden", "");
  try {
    // One link leads to a folder and one to a file. Following either of them would cost keep.txt,
    // which is checked below.
    fs::create_directory_symlink(outside.path(), tree / "a" / "to_outside");
    fs::create_symlink(outside.path() / "keep.txt", tree / "a" / "b" / "to_file");
  } catch (const fs::filesystem_error &error) {
    // The tree is a bare path with no owner object, so it has to be removed by hand before the
    // test is skipped.
    race::remove_tree(tree);
    GTEST_SKIP() << "cannot create symbolic links here: " << error.what();
  }

  race::remove_tree(tree);

  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_EQ(race::read_file(outside.path() / "keep.txt"), "keep");
  EXPECT_EQ(entries_of(outside.path()).size(), 1U);
}

TEST(RemoveTree, ALinkGivenAsTheTreeIsRemovedAsALink) {
  const race::testing::TempDir outside;
  race::write_file(outside.path() / "keep.txt", "keep");
  const race::testing::TempDir holder;
  const fs::path link = holder.path() / "link";
  try {
    fs::create_directory_symlink(outside.path(), link);
  } catch (const fs::filesystem_error &error) {
    GTEST_SKIP() << "cannot create symbolic links here: " << error.what();
  }

  race::remove_tree(link);

  // Asks about the link itself. A plain exists would follow it, and so could not tell a link that
  // is still there from one whose target is gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_EQ(race::read_file(outside.path() / "keep.txt"), "keep");
}

// Turns a failed read into text, so that a lost file shows up as a different line in the child's
// output.
std::string read_or_missing(const fs::path &path) {
  try {
    return race::read_file(path);
  } catch (const std::system_error &) {
    return "<missing>";
  }
}

void mount(std::vector<std::string> args) {
  race::Command command("/bin/mount");
  command.args = std::move(args);
  const race::Output result = race::run(command, 60s);
  // Throws so that the scenario stops before the home is released; without its mounts the release
  // would show nothing.
  if (result.exit_code != 0) {
    throw std::runtime_error("mount failed: " + result.err);
  }
}

// Run in a mount namespace of its own: puts a bind mount of a folder of the
// same file system and a new file system into a sandbox home, releases the
// home, and prints what is still there.
RACE_CHILD_COMMAND(release_home_with_mounts) {
  const race::testing::TempDir outside;
  race::write_file(outside.path() / "keep.txt", "keep");
  // Kept outside the block because the path is still needed after the home object has gone.
  fs::path tree;
  {
    // The end of this block is the step under test: the home is released when this object goes,
    // with both mounts still in place.
    const race::SandboxHome home{race::create_private_temp_dir()};
    tree = home.path();
    fs::create_directories(tree / "a" / "bind");
    fs::create_directories(tree / "fresh");
    race::write_file(tree / "a" / "file", "x");
    // A bind mount of the same file system has the same device number as the folders around it, so
    // comparing device numbers is not enough to notice it. The tmpfs below covers the case where
    // the numbers differ.
    mount({"--bind", race::path_to_utf8(outside.path()), race::path_to_utf8(tree / "a" / "bind")});
    mount({"-t", "tmpfs", "none", race::path_to_utf8(tree / "fresh")});
    race::write_file(tree / "fresh" / "inner.txt", "inner");
    // Printed first, so the parent can build the exact paths it expects in the output and in the
    // messages.
    race::write_stdout(race::path_to_utf8(home.path()) + "\n");
  }
  std::vector<std::string> left;
  for (const auto &entry : fs::recursive_directory_iterator(tree)) {
    left.push_back(race::path_to_utf8(fs::relative(entry.path(), tree)));
  }
  // Folder iteration has no fixed order, and the parent compares the whole text.
  std::sort(left.begin(), left.end());
  for (const std::string &entry : left) {
    race::write_stdout(entry + "\n");
  }
  race::write_stdout(read_or_missing(outside.path() / "keep.txt") + "\n");
  // The mounts have to go first, or removing the tree would leave them behind once more.
  for (const fs::path &mount_point : {tree / "a" / "bind", tree / "fresh"}) {
    race::run(race::Command("/bin/umount").arg(race::path_to_utf8(mount_point)), 60s);
  }
  race::remove_tree(tree);
  return 0;
}

TEST(RemoveTree, LeavesMountedFileSystemsAsTheyAreAndReportsThem) {
  if (race::platform_is_windows()) {
    GTEST_SKIP() << "POSIX mounts";
  }
  // In a namespace with private propagation the mounts stay invisible to the rest of the system.
  race::Command command = race::testing::child_command_through(
      "/usr/bin/unshare", {"--mount", "--propagation", "private"}, "release_home_with_mounts");
  command.set_stdio(race::Stdio::null, race::Stdio::pipe, race::Stdio::pipe);
  const race::Output result = race::run(command, 120s);
  // Only an error from unshare itself is a reason to skip. When mounting or releasing fails inside
  // the namespace, the message starts differently and the test fails below.
  if (result.exit_code != 0 && result.err.rfind("unshare: ", 0) == 0) {
    GTEST_SKIP() << "cannot mount here: " << result.err;
  }
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const std::string home = result.out.substr(0, result.out.find('\n'));

  // "a/file" is not in the list because it was removed, while "a" had to stay as the parent of a
  // mount point. The last line is the text of the file behind the bind mount, read after the
  // release.
  EXPECT_EQ(result.out, home + "\na\na/bind\na/bind/keep.txt\nfresh\nfresh/inner.txt\nkeep\n");
  const std::string reason = ": another file system is mounted here; not entered\n";
  EXPECT_NE(result.err.find("left behind: \"" + home + "/a/bind\"" + reason), std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find("left behind: \"" + home + "/fresh\"" + reason), std::string::npos)
      << result.err;
  // Two line ends mean two messages, one for each mount, and none for the folder "a" that could
  // not be removed either.
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 2) << result.err;
}

TEST(WholeFiles, WriteAndReadRoundTripEveryByte) {
  const race::testing::TempDir dir;
  // The odd 17 bytes keep the size from being a multiple of a round block size, so the last block
  // is a partial one.
  std::string large(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) {
    // The pattern repeats every 251 bytes, which does not divide a block whose size is a power of
    // two. A block that was lost, doubled or swapped therefore changes the content.
    large[i] = static_cast<char>(i * 7 % 251);
  }
  // The length 7 is given because the text holds a zero byte; without it the string would end
  // after "a". The carriage return and the newlines show whether a write translates line ends.
  const std::array<std::string, 4> contents = {"", std::string("a\0b\r\n\xff\n", 7),
                                               "gr\xc3\xbc\xc3\x9f", large};
  for (const std::string &content : contents) {
    race::write_file(dir.path() / "plain", content);
    race::write_file_atomic(dir.path() / "atomic", content);
    EXPECT_EQ(race::read_file(dir.path() / "plain"), content);
    EXPECT_EQ(race::read_file(dir.path() / "atomic"), content);
  }
  // Shorter content replaces longer content whole, and the atomic write
  // leaves no temporary file behind.
  race::write_file(dir.path() / "plain", "x");
  race::write_file_atomic(dir.path() / "atomic", "y");
  EXPECT_EQ(race::read_file(dir.path() / "plain"), "x");
  EXPECT_EQ(race::read_file(dir.path() / "atomic"), "y");
  EXPECT_EQ(entries_of(dir.path()).size(), 2U);
}

TEST(WholeFiles, FailuresAreSystemErrors) {
  const race::testing::TempDir dir;
  EXPECT_THROW(race::read_file(dir.path() / "missing"), std::system_error);
  // The folder "no" does not exist, and writing a file does not create it.
  EXPECT_THROW(race::write_file(dir.path() / "no" / "file", "x"), std::system_error);
  EXPECT_THROW(race::write_file_atomic(dir.path() / "no" / "file", "x"), std::system_error);
}

TEST(WholeFiles, Utf8NamesRoundTripThroughPaths) {
  const race::testing::TempDir dir;
  // Holds characters of two and of three bytes and a space. The name is read back from the
  // listing, so a conversion that went through another character set would show.
  const std::string name = "gr\xc3\xbc\xc3\x9f \xe5\x90\x8d";
  race::write_file(dir.path() / race::path_from_utf8(name), "x");
  const auto entries = entries_of(dir.path());
  ASSERT_EQ(entries.size(), 1U);
  EXPECT_EQ(race::path_to_utf8(entries[0].filename()), name);
}

TEST(RenameNoReplace, MovesOnlyWhenTheTargetIsFreeAndTheSourceIsThere) {
  const race::testing::TempDir dir;
  const fs::path source = dir.path() / "source";
  const fs::path target = dir.path() / "target";
  race::write_file(source, "new");

  race::write_file(target, "old");
  // A taken target throws, and both files keep their content, so a refused claim can be tried
  // again.
  EXPECT_THROW(race::rename_no_replace(source, target), std::system_error);
  EXPECT_EQ(race::read_file(source), "new");
  EXPECT_EQ(race::read_file(target), "old");

  // On POSIX a missing target folder gives the same error number as a missing source. It must
  // still throw, because false would tell the caller that another claimant had won.
  EXPECT_THROW(race::rename_no_replace(source, dir.path() / "no" / "target"), std::system_error);
  EXPECT_EQ(race::read_file(source), "new");

  fs::remove(target);
  EXPECT_TRUE(race::rename_no_replace(source, target));
  EXPECT_EQ(race::read_file(target), "new");
  EXPECT_FALSE(fs::exists(source));

  // False stands for a source that is gone, and no target may appear in that case.
  EXPECT_FALSE(race::rename_no_replace(source, dir.path() / "other"));
  EXPECT_FALSE(fs::exists(dir.path() / "other"));
  // A missing target folder is a failure also when the source is gone.
  EXPECT_THROW(race::rename_no_replace(source, dir.path() / "no" / "other"), std::system_error);
}

TEST(RenameNoReplace, ExactlyOneOfManyRacingClaimantsWins) {
  const race::testing::TempDir dir;
  constexpr int claimants = 4;
  constexpr int rounds = 200;
  for (int round = 0; round < rounds; ++round) {
    const fs::path message = dir.path() / ("message" + std::to_string(round));
    race::write_file(message, "body");
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    threads.reserve(claimants);
    for (int claimant = 0; claimant < claimants; ++claimant) {
      threads.emplace_back([&, claimant] {
        // Each claimant has a target of its own, so the message is the one thing they compete for.
        const fs::path mine =
            dir.path() / ("claim" + std::to_string(round) + "-" + std::to_string(claimant));
        if (race::rename_no_replace(message, mine)) {
          ++winners;
        }
      });
    }
    for (auto &thread : threads) {
      thread.join();
    }
    ASSERT_EQ(winners.load(), 1) << "round " << round;
  }
  // Every round leaves one file, the winner's claim. More would mean that a message had been
  // copied or left behind, and fewer that one was lost.
  EXPECT_EQ(entries_of(dir.path()).size(), static_cast<std::size_t>(rounds));
}

TEST(FileLock, IsExclusiveAndFreedWhenItsHolderGoes) {
  const race::testing::TempDir dir;
  const fs::path path = dir.path() / "lock";

  auto first = race::FileLock::try_acquire(path);
  ASSERT_TRUE(first);
  // The second attempt comes from the same process and must fail too. POSIX record locks would not
  // do here, as they do not conflict within one process.
  EXPECT_FALSE(race::FileLock::try_acquire(path));
  auto moved = std::move(*first);
  // Destroys the object that was moved from, which must not free the lock it handed on.
  first.reset();
  EXPECT_FALSE(race::FileLock::try_acquire(path)) << "a moved lock is still held";
  { const race::FileLock released = std::move(moved); }
  EXPECT_TRUE(race::FileLock::try_acquire(path));
}

TEST(FileLock, AnAssignedLockReleasesTheOneItHeldAtOnce) {
  const race::testing::TempDir dir;
  const fs::path given_up = dir.path() / "given-up";
  const fs::path taken_over = dir.path() / "taken-over";
  auto holder = race::FileLock::try_acquire(given_up);
  auto other = race::FileLock::try_acquire(taken_over);
  // Both locks must be held before the assignment, or the two checks after it would prove nothing.
  ASSERT_TRUE(holder && other);

  *holder = std::move(*other);

  EXPECT_TRUE(race::FileLock::try_acquire(given_up)) << "the lock given up is still held";
  EXPECT_FALSE(race::FileLock::try_acquire(taken_over)) << "the lock taken over is not held";
}

TEST(FileLock, IsHeldAcrossProcessesUntilTheHolderIsKilled) {
  const race::testing::TempDir dir;
  const fs::path path = dir.path() / "lock";
  race::Command command = race::testing::child_command("hold_lock", {race::path_to_utf8(path)});
  command.stdout_mode = race::Stdio::pipe;
  race::ReapOnExit holder(race::Child::start(command));
  race::Pipe out = *holder.child().take_stdout();
  std::string said;
  std::array<char, 16> buffer{};
  // A pipe may deliver the line in pieces, so it is read until the newline. A count of 0 means the
  // child closed its output early, and the assertion then ends the loop.
  while (said.find('\n') == std::string::npos) {
    const std::size_t count = out.read(buffer);
    ASSERT_GT(count, 0U) << said;
    said.append(buffer.data(), count);
  }
  ASSERT_EQ(said, "locked\n");

  EXPECT_FALSE(race::FileLock::try_acquire(path));
  // Waits for the process to be gone as well, so that its lock is free by the next line.
  holder.kill_and_reap();
  EXPECT_TRUE(race::FileLock::try_acquire(path));
}

TEST(SystemFacts, RandomBytesDiffer) {
  std::array<unsigned char, 32> first{};
  std::array<unsigned char, 32> second{};
  race::fill_random(first.data(), first.size());
  race::fill_random(second.data(), second.size());
  EXPECT_NE(first, second);
  // An array of zeros stands for a buffer that was left as it was; the comparison above would miss
  // that if just one of the two had been filled.
  EXPECT_NE(first, decltype(first){});
}

TEST(SystemFacts, ExecutablePathNamesThisProgram) {
  const fs::path exe = race::current_executable_path();
  EXPECT_TRUE(exe.is_absolute());
  EXPECT_TRUE(fs::is_regular_file(exe));
  // Ties the test to the name of the test program, so renaming the program means changing this
  // text. A search is used because some systems add an ending.
  EXPECT_NE(race::path_to_utf8(exe.filename()).find("race_unit_tests"), std::string::npos);
}

} // namespace
