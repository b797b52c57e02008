// Private state folders: names are never followed as links nor opened in a
// way that blocks, a folder keeps meaning the folder it opened, locks that
// survive a move, doorbells, and what a private state folder refuses.
#include "child_commands.hpp"
#include "links.hpp"
#include "temp_dir.hpp"

#include <race/standin/folder.hpp>
#include <race/support/fs.hpp>
#include <race/support/os.hpp>
#include <race/support/process.hpp>
#include <race/support/stdio.hpp>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using race::EntryKind;
using race::Folder;
using race::testing::make_link;

// In the folder named by the first argument, creates the file named second
// with this process's id in it, holds its lock, says so, and lets go after
// the milliseconds given third (or when it is killed).
RACE_CHILD_COMMAND(hold_lock_in_folder) {
  // Passing false opens the folder without creating it, so the parent must have made it before it
  // starts this command.
  const auto folder = Folder::open_private(race::path_from_utf8(args.at(0)), false);
  // The lock lasts as long as this object, so it needs a name that stays in scope through the
  // sleep. A temporary would let go before the parent looked.
  const race::HeldLock lock =
      folder->create_locked(args.at(1), std::to_string(race::current_process_id()));
  // Written only once the lock is held, so a parent that has read this line can test the lock
  // without a race.
  race::write_stdout("locked\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(args.at(2))));
  return 0;
}

// Members are built in the order they are declared, and each one uses those before it: path_ lies
// in home_, and folder_ opens path_. They are destroyed in reverse, so folder_ is closed before
// home_ goes, which matters on systems that keep an open folder from being moved or replaced.
class FolderTest : public ::testing::Test {
protected:
  race::testing::TempDir home_;
  fs::path path_ = home_.path() / "state";
  Folder folder_ = *Folder::open_private(path_, true);
  // Lies beside the state folder, not in it, so a link from the state folder to here really leads
  // out.
  fs::path outside_ = home_.path() / "outside";

  void SetUp() override {
    fs::create_directory(outside_);
    race::write_file(outside_ / "file", "outside");
  }
};

TEST_F(FolderTest, EntriesAreTakenForWhatTheyAreNotForWhatTheyLeadTo) {
  folder_.write_new_file("file", "bytes");
  folder_.open_or_create_folder("folder");
  // Links are made by path, behind the back of folder_, as another program would plant them. A
  // system that refuses to make them skips the test, since nothing below would mean anything.
  if (!make_link(outside_ / "file", path_ / "file-link") ||
      !make_link(outside_, path_ / "folder-link")) {
    GTEST_SKIP() << "this system cannot make links here";
  }

  std::map<std::string, EntryKind> kinds;
  // Collected into a map because the order of a listing is not part of what is tested. Comparing
  // the whole map also shows that no extra entry, such as "." or "..", is listed.
  for (const race::FolderEntry &entry : folder_.entries()) {
    kinds[entry.name] = entry.kind;
  }

  const std::map<std::string, EntryKind> expected = {{"file", EntryKind::file},
                                                     {"folder", EntryKind::folder},
                                                     {"file-link", EntryKind::link},
                                                     {"folder-link", EntryKind::link}};
  EXPECT_EQ(kinds, expected);
  // The listing and the query for a single name must agree on the kind, also for links.
  for (const auto &[name, kind] : expected) {
    EXPECT_EQ(folder_.kind_of(name), kind) << name;
  }
  // A name that is not there gives an empty optional, while a name of the wrong kind throws, so
  // callers can tell "absent" from "not what was expected".
  EXPECT_EQ(folder_.kind_of("missing"), std::nullopt);
  EXPECT_EQ(folder_.read_file("file"), "bytes");
  EXPECT_EQ(folder_.read_file("missing"), std::nullopt);
  EXPECT_EQ(folder_.open_folder("missing"), std::nullopt);
  EXPECT_THROW(folder_.read_file("file-link"), race::WrongEntryKind);
  EXPECT_THROW(folder_.read_file("folder"), race::WrongEntryKind);
  EXPECT_THROW(folder_.open_folder("folder-link"), race::WrongEntryKind);
  EXPECT_THROW(folder_.open_folder("file"), race::WrongEntryKind);
  EXPECT_THROW(folder_.touch("file-link"), race::WrongEntryKind);
  // The name is taken by the link itself, so creating a new file fails. The read that follows
  // shows that nothing was written through the link to its target.
  EXPECT_THROW(folder_.write_new_file("file-link", "x"), std::system_error);
  EXPECT_EQ(race::read_file(outside_ / "file"), "outside");
}

TEST_F(FolderTest, AFifoIsNeverOpenedInAWayThatBlocks) {
  race::Command mkfifo("/usr/bin/mkfifo");
  mkfifo.args = {race::path_to_utf8(path_ / "fifo")};
  // The platform is asked first, so the command is not run at all on Windows.
  if (race::platform_is_windows() || race::run(mkfifo, 10s).exit_code != 0) {
    GTEST_SKIP() << "this system has no FIFOs in folders";
  }
  // Opening a FIFO in the ordinary way waits for a partner at the other end, and there is none
  // here. A regression would therefore show as a hang and not as a failed check.
  EXPECT_EQ(folder_.kind_of("fifo"), EntryKind::other);
  EXPECT_THROW(folder_.read_file("fifo"), race::WrongEntryKind);
  EXPECT_THROW(folder_.touch("fifo"), race::WrongEntryKind);
}

TEST_F(FolderTest, NamesThatLeaveTheFolderAreRefused) {
  // Both kinds of slash and the drive form "c:x" are refused on every platform, although a POSIX
  // system would take a backslash or a colon as an ordinary character in a name.
  for (const char *name : {"", ".", "..", "../x", "a/b", "a\\b", "c:x"}) {
    EXPECT_THROW(folder_.read_file(name), std::invalid_argument) << name;
    EXPECT_THROW(folder_.open_or_create_folder(name), std::invalid_argument) << name;
  }
}

TEST_F(FolderTest, TouchAndAtomicWritesNeverTruncateThroughOrReplaceBeyondTheName) {
  // "request" exists before it is touched and "new" does not: touching must keep the bytes of the
  // first and create the second empty.
  folder_.write_new_file("request", "kept");
  folder_.touch("request");
  folder_.touch("new");
  folder_.write_file_atomic("info", "first");
  folder_.write_file_atomic("info", "second");

  EXPECT_EQ(folder_.read_file("request"), "kept");
  EXPECT_EQ(folder_.read_file("new"), "");
  EXPECT_EQ(folder_.read_file("info"), "second");
  EXPECT_THROW(folder_.write_new_file("info", "x"), std::system_error);
}

// Three outcomes are kept apart: true when the entry moved, false when the source is gone, and an
// exception when the target name is taken.
TEST_F(FolderTest, AMoveNeverReplacesAndTellsASourceThatIsGone) {
  const Folder other = folder_.open_or_create_folder("other");
  folder_.write_new_file("a", "a");
  folder_.write_new_file("b", "b");

  // The refused move must leave both files alone: the next line still moves "a", and "b" is read
  // back at the end.
  EXPECT_THROW(folder_.move("a", folder_, "b"), std::system_error);
  EXPECT_TRUE(folder_.move("a", other, "a2"));
  EXPECT_FALSE(folder_.move("a", other, "a3")) << "the source is gone";
  EXPECT_EQ(other.read_file("a2"), "a");
  EXPECT_EQ(folder_.read_file("b"), "b");
}

// Two movers compete for one entry, and each puts it back at once when it
// won: a mover that finds the source gone has lost the race, even when the
// entry is back by the time it looks again.
TEST_F(FolderTest, AMoveThatFindsTheSourceGoneLosesEvenIfTheSourceIsBackAtOnce) {
  const Folder inbox = folder_.open_or_create_folder("inbox");
  inbox.write_new_file("message", "m");
  // Each mover has a folder of its own, so the two compete for the source and not for a target
  // name.
  const auto take_and_put_back = [&](const std::string &taker, std::atomic<int> &failures) {
    const Folder mine = folder_.open_or_create_folder(taker);
    for (int round = 0; round < 5000; ++round) {
      try {
        // Only the winner gets here, and the name in the inbox is then free, so putting the
        // message back has no competitor and must succeed.
        if (inbox.move("message", mine, "message")) {
          mine.move("message", inbox, "message");
        }
      } catch (const std::exception &) {
        // Counted instead of thrown on, because an exception that leaves a thread's function ends
        // the whole program.
        ++failures;
      }
    }
  };
  std::atomic<int> failures{0};
  std::thread other([&] { take_and_put_back("other", failures); });
  take_and_put_back("one", failures);
  other.join();

  EXPECT_EQ(failures, 0);
  EXPECT_EQ(inbox.read_file("message"), "m");
}

TEST_F(FolderTest, KeepsMeaningTheFolderItOpened) {
  const Folder inner = folder_.open_or_create_folder("inner");
  std::error_code error;
  // The overload with an error code turns the refusal expected on Windows into a value to check.
  fs::rename(path_ / "inner", path_ / "moved", error);
  if (race::platform_is_windows()) {
    // Not shared for deletion: nobody can move or replace it while it is open.
    EXPECT_TRUE(error) << "an open folder was moved";
    return;
  }
  ASSERT_FALSE(error) << error.message();
  fs::create_directory(path_ / "inner"); // planted in its place

  // Must land in the folder that was opened, now called "moved". Code that kept the path and
  // looked it up again would write into the planted one.
  inner.write_new_file("file", "x");

  EXPECT_TRUE(fs::exists(path_ / "moved" / "file"));
  EXPECT_TRUE(fs::is_empty(path_ / "inner"));
}

TEST_F(FolderTest, ALockIsHeldUntilItsHolderGoesAndMovesWithItsFile) {
  {
    const race::HeldLock lock = folder_.create_locked("registering", "42");
    // The lock belongs to the open file and not to its name, so it has to hold under the new name
    // too.
    ASSERT_TRUE(folder_.move("registering", folder_, "held"));
    EXPECT_FALSE(folder_.remove_if_unlocked("held"));
    EXPECT_EQ(folder_.read_file("held"), "42") << "a lock never stands in the way of a reader";
  }
  EXPECT_TRUE(folder_.remove_if_unlocked("held"));
  EXPECT_EQ(folder_.kind_of("held"), std::nullopt);
  // True means that no locked file stands under the name, which also holds when there was no file
  // to begin with.
  EXPECT_TRUE(folder_.remove_if_unlocked("missing"));
}

TEST_F(FolderTest, AnAssignedLockReleasesTheOneItHeldAtOnce) {
  race::HeldLock holder = folder_.create_locked("given-up", "1");
  race::HeldLock other = folder_.create_locked("taken-over", "2");

  // Both objects stay alive during the checks below. An assignment that merely swapped the two
  // locks would leave "given-up" held by other and fail the first of them.
  holder = std::move(other);

  EXPECT_TRUE(folder_.remove_if_unlocked("given-up")) << "the lock given up is still held";
  EXPECT_FALSE(folder_.remove_if_unlocked("taken-over")) << "the lock taken over is not held";
}

TEST_F(FolderTest, ALockIsFreedWhenItsHolderIsKilled) {
  // 600000 ms are ten minutes, far longer than the test takes, so the lock is freed by the kill
  // and not by the sleep running out.
  race::Command holding = race::testing::child_command(
      "hold_lock_in_folder", {race::path_to_utf8(path_), "holder.lock", "600000"});
  holding.stdout_mode = race::Stdio::pipe;
  race::Child holder = race::Child::start(holding);
  race::Pipe said = *holder.take_stdout();
  // "locked" and its newline make 7 bytes; the eighth place would show a byte too many.
  std::array<char, 8> first{};
  ASSERT_EQ(said.read(first), 7U);
  EXPECT_FALSE(folder_.remove_if_unlocked("holder.lock"));

  holder.kill();
  // The kill alone does not say that the process has gone, so its end is awaited before the lock
  // is tried.
  holder.wait();

  EXPECT_TRUE(folder_.remove_if_unlocked("holder.lock"));
}

TEST_F(FolderTest, ADoorbellKeepsItsRingsUntilTheWaitAndWakesAWaiterAtOnce) {
  {
    race::Doorbell bell(folder_, "bell");
    EXPECT_FALSE(bell.wait(0ms));
    EXPECT_TRUE(race::Doorbell::ring(folder_, "bell"));
    EXPECT_TRUE(race::Doorbell::ring(folder_, "bell"));
    EXPECT_TRUE(bell.wait(0ms));
    EXPECT_FALSE(bell.wait(0ms)) << "two rings before a wait wake it once";

    // The pause makes it likely that the main thread is already waiting when the bell rings. If it
    // is not, the ring is kept and the wait still returns true.
    std::thread ringer([&] {
      std::this_thread::sleep_for(50ms);
      race::Doorbell::ring(folder_, "bell");
    });
    EXPECT_TRUE(bell.wait(60s));
    // Joined before the block ends, so the ring cannot come after the bell has been removed.
    ringer.join();
  }
  EXPECT_FALSE(race::Doorbell::ring(folder_, "bell")) << "rung after it was removed";
  folder_.write_new_file("not-a-bell", "kept");
  EXPECT_FALSE(race::Doorbell::ring(folder_, "not-a-bell"));
  EXPECT_EQ(folder_.read_file("not-a-bell"), "kept");
}

// A private folder must be the user's alone.
TEST_F(FolderTest, APrivateFolderIsRefusedWhenOthersCouldSteerIt) {
  EXPECT_EQ(Folder::open_private(home_.path() / "missing", false), std::nullopt);
  EXPECT_FALSE(fs::exists(home_.path() / "missing"));
  const fs::path link = home_.path() / "link";
  if (make_link(path_, link)) {
    // The second form ends in a separator, which makes a system look through the link to the
    // folder behind it. It has to be refused just like the plain name.
    for (const fs::path &path : {link, link / ""}) {
      EXPECT_THROW(Folder::open_private(path, false), race::UnsafeFolder) << path;
      EXPECT_THROW(Folder::open_private(path, true), race::UnsafeFolder) << path;
    }
  }
  if (!race::platform_is_windows()) {
    fs::permissions(path_, fs::perms::owner_all | fs::perms::group_write);
    EXPECT_THROW(Folder::open_private(path_, false), race::UnsafeFolder);
    // Put back so that the last check opens the same folder with success, which shows that the
    // group's write permission was the reason for the refusal.
    fs::permissions(path_, fs::perms::owner_all);
  }
  EXPECT_TRUE(Folder::open_private(path_, false).has_value());
}

// Prints how many bytes of its input read_stdin_prefix kept, and whether
// that was all.
RACE_CHILD_COMMAND(read_stdin_prefix) {
  const race::StdinPrefix input = race::read_stdin_prefix(std::stoul(args.at(0)));
  race::write_stdout(std::to_string(input.bytes.size()) + (input.complete ? " all" : " cut"));
  return 0;
}

TEST(StdinPrefix, KeepsUpToTheLimitAndReadsTheRestToItsEnd) {
  // The limit is 1000 bytes: exactly 1000 still counts as complete, and 1001 is the first size
  // that is cut. The last case, 3 << 20 or 3145728 bytes, is more than a pipe usually holds, so
  // the parent's write could not finish if the child stopped reading at the limit.
  const std::vector<std::pair<std::size_t, const char *>> cases = {
      {0, "0 all"}, {1000, "1000 all"}, {1001, "1000 cut"}, {3 << 20, "1000 cut"}};
  for (const auto &[size, expected] : cases) {
    race::Command reading = race::testing::child_command("read_stdin_prefix", {"1000"});
    reading.set_stdio(race::Stdio::pipe, race::Stdio::pipe, race::Stdio::pipe);
    race::Child child = race::Child::start(reading);
    // The pipe taken here is a temporary that goes at the end of the statement. That closes the
    // input, without which the child would wait for more.
    child.take_stdin()->write_all(std::string(size, 'x'));
    const race::Output output = child.wait_with_output(60s);
    EXPECT_EQ(output.out, expected) << size;
    EXPECT_EQ(output.exit_code, 0);
  }
}

} // namespace
