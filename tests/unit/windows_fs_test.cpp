// Behaviour of the file layer that only Windows has: read-only attributes
// that block deletion, paths longer than MAX_PATH, and files that another
// process holds open without sharing them for deletion. Skipped elsewhere.
#include "child_commands.hpp"
#include "platform_fixtures.hpp"
#include "temp_dir.hpp"

#include <race/support/fs.hpp>
#include <race/support/os.hpp>
#include <race/support/process.hpp>
#include <race/support/stdio.hpp>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>

namespace race::testing {
namespace {

using namespace std::chrono_literals;

using WindowsFiles = WindowsOnly;

// Holds the named file open as the C runtime opens it (shared for reading
// and writing, not for deletion) until its input ends.
RACE_CHILD_COMMAND(win_hold_open) {
  std::ifstream held(path_from_utf8(args.at(0)));
  write_stdout(held ? "open\n" : "cannot open\n");
  read_stdin();
  return 0;
}

// A child that holds the file until its input is closed.
class FileHolder {
public:
  explicit FileHolder(const fs::path &path) {
    Command command = child_command("win_hold_open", {path_to_utf8(path)});
    command.stdin_mode = Stdio::pipe;
    command.stdout_mode = Stdio::pipe;
    child_ = Child::start(command);
    input_ = child_->take_stdin();
    std::optional<Pipe> output = child_->take_stdout();
    std::string said;
    std::array<char, 64> chunk{};
    while (said.find('\n') == std::string::npos) {
      const std::size_t count = output->read(chunk);
      if (count == 0) {
        break;
      }
      said.append(chunk.data(), count);
    }
    opened_ = said == "open\n";
  }
  FileHolder(const FileHolder &) = delete;
  FileHolder &operator=(const FileHolder &) = delete;
  ~FileHolder() {
    child_->kill();
    child_->wait();
  }

  bool opened() const { return opened_; }
  void let_go() { input_->close(); }

private:
  std::optional<Child> child_;
  std::optional<Pipe> input_;
  bool opened_ = false;
};

TEST_F(WindowsFiles, RemoveTreeClearsReadOnlyFilesAndFolders) {
  const fs::path tree = create_private_temp_dir();
  fs::create_directories(tree / "inner" / "read-only folder");
  write_file(tree / "inner" / "read-only folder" / "file", "x");
  for (const fs::path &entry : {tree / "top.txt", tree / "inner" / "deep.txt"}) {
    write_file(entry, "read-only");
  }
  for (const fs::path &entry : {tree / "top.txt", tree / "inner" / "deep.txt",
                                tree / "inner" / "read-only folder", tree / "inner"}) {
    fs::permissions(entry,
                    fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
  }

  const RemovalReport report = remove_tree(tree);

  EXPECT_TRUE(report.empty());
  EXPECT_FALSE(fs::exists(tree));
}

// Deeper than the MAX_PATH characters that a path may have in its usual form
// (a tool reaches there with paths in the form "\\?\C:\...").
TEST_F(WindowsFiles, RemoveTreeRemovesTreesWithLongPaths) {
  const fs::path tree = create_private_temp_dir();
  std::string deep = R"(\\?\)" + path_to_utf8(tree);
  for (int level = 0; level < 40; ++level) {
    deep += "\\a folder at some depth";
    ASSERT_TRUE(fs::create_directory(path_from_utf8(deep))) << level;
  }
  write_file(path_from_utf8(deep + "\\leaf.txt"), "leaf");
  ASSERT_GT(deep.size(), 900U);

  const RemovalReport report = remove_tree(tree);

  EXPECT_TRUE(report.empty()) << path_to_utf8(report.listed.at(0).path);
  EXPECT_FALSE(fs::exists(tree));
}

// A rename retries while another process briefly holds the source open, and
// fails (rather than report the source as taken) when the hold lasts.
TEST_F(WindowsFiles, RenameWaitsOutAShortHoldOnly) {
  const race::testing::TempDir dir;
  const fs::path source = dir.path() / "source";
  write_file(source, "claimed");

  {
    FileHolder holder(source);
    ASSERT_TRUE(holder.opened());
    EXPECT_THROW(rename_no_replace(source, dir.path() / "too-early"), std::system_error);
  }

  FileHolder holder(source);
  ASSERT_TRUE(holder.opened());
  auto renaming = std::async(std::launch::async,
                             [&] { return rename_no_replace(source, dir.path() / "target"); });
  // Well inside the retry period, whatever the start-up cost of the rename.
  std::this_thread::sleep_for(100ms);
  holder.let_go();
  EXPECT_TRUE(renaming.get());
  EXPECT_EQ(read_file(dir.path() / "target"), "claimed");
}

} // namespace
} // namespace race::testing
