// The one rule of a move that never replaces, on both of its ways: the
// system's rename that refuses to replace, and the link-and-unlink fallback
// of file systems without it.
#include "platform_posix.hpp"
#include "temp_dir.hpp"

#include <race/support/fs.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using race::detail::move_without_replacing;
using race::detail::NoReplaceWay;
using race::detail::UniqueFd;

// Throws on failure, so a test never goes on with an invalid descriptor; O_DIRECTORY makes
// anything but a folder a failure too.
UniqueFd open_folder(const fs::path &path) {
  UniqueFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) {
    race::detail::throw_errno();
  }
  return folder;
}

// Gives the error code of the std::system_error that move throws, or 0 when it throws none. The
// lambdas drop the move's bool, so 0 covers both true and false; an exception of another type
// passes through and fails the test.
int error_of(const std::function<void()> &move) {
  try {
    move();
  } catch (const std::system_error &error) {
    return error.code().value();
  }
  return 0;
}

class MoveWithoutReplacing : public ::testing::TestWithParam<NoReplaceWay> {
protected:
  static bool move(const UniqueFd &from_dir, const char *from, const UniqueFd &to_dir,
                   const char *to) {
    return move_without_replacing(from_dir.get(), from, to_dir.get(), to, GetParam());
  }

  race::testing::TempDir dir_;
};

TEST_P(MoveWithoutReplacing, MovesOnlyWhenTheTargetIsFreeAndTheSourceIsThere) {
  const UniqueFd folder = open_folder(dir_.path());
  race::write_file(dir_.path() / "source", "new");
  race::write_file(dir_.path() / "target", "old");

  // A taken target is an exception, not a false return, and both files must keep their contents.
  // The source left in place here is what the next move takes.
  EXPECT_EQ(error_of([&] { move(folder, "source", folder, "target"); }), EEXIST);
  EXPECT_EQ(race::read_file(dir_.path() / "source"), "new");
  EXPECT_EQ(race::read_file(dir_.path() / "target"), "old");

  EXPECT_TRUE(move(folder, "source", folder, "free"));
  EXPECT_EQ(race::read_file(dir_.path() / "free"), "new");
  EXPECT_FALSE(fs::exists(dir_.path() / "source"));

  // A missing source is told by false, without an exception, as long as the target folder still
  // exists.
  EXPECT_FALSE(move(folder, "source", folder, "other")) << "a source that is gone was taken";
  EXPECT_FALSE(fs::exists(dir_.path() / "other"));
}

TEST_P(MoveWithoutReplacing, ATargetFolderThatWasRemovedIsAFailureWhateverTheSource) {
  const UniqueFd folder = open_folder(dir_.path());
  fs::create_directory(dir_.path() / "target folder");
  // Opened before the folder is removed, so the descriptor stays valid while the folder it refers
  // to no longer has a name.
  const UniqueFd removed = open_folder(dir_.path() / "target folder");
  fs::remove(dir_.path() / "target folder");
  race::write_file(dir_.path() / "source", "body");

  EXPECT_EQ(error_of([&] { move(folder, "source", removed, "target"); }), ENOENT);
  EXPECT_EQ(race::read_file(dir_.path() / "source"), "body");
  // Here source and target folder are both gone, and the folder decides: had the move returned
  // false for the missing source, error_of would give 0, not ENOENT.
  EXPECT_EQ(error_of([&] { move(folder, "gone", removed, "target"); }), ENOENT);
}

TEST_P(MoveWithoutReplacing, ExactlyOneOfManyRacingMoversWins) {
  const UniqueFd folder = open_folder(dir_.path());
  constexpr int movers = 4;
  constexpr int rounds = 100;
  for (int round = 0; round < rounds; ++round) {
    const std::string message = "message" + std::to_string(round);
    race::write_file(dir_.path() / message, "body");
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    threads.reserve(movers);
    for (int mover = 0; mover < movers; ++mover) {
      // The mover's number is captured by value because the loop changes it while threads run.
      // Losers must get false: an exception leaving a thread would end the whole test program.
      threads.emplace_back([&, mover] {
        const std::string mine = "claim" + std::to_string(round) + "-" + std::to_string(mover);
        if (move(folder, message.c_str(), folder, mine.c_str())) {
          ++winners;
        }
      });
    }
    // Joining comes before the assertion, which may return early: the threads use this round's
    // locals by reference, and destroying a joinable thread terminates the program.
    for (auto &thread : threads) {
      thread.join();
    }
    ASSERT_EQ(winners.load(), 1) << "round " << round;
  }
}

INSTANTIATE_TEST_SUITE_P(BothWays, MoveWithoutReplacing,
                         ::testing::Values(NoReplaceWay::rename_first, NoReplaceWay::link_only),
                         [](const ::testing::TestParamInfo<NoReplaceWay> &way) {
                           return way.param == NoReplaceWay::rename_first ? "RenameFirst"
                                                                          : "LinkOnly";
                         });

} // namespace
