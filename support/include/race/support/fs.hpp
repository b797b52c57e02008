// Files and folders, behind one interface: fs_posix.cpp and fs_win32.cpp
// hold the platform code. Paths are std::filesystem::path;
// text that crosses into or out of a path is UTF-8.
//
// Errors of the operating system are thrown as std::system_error whose what()
// is the system's description (race/system_error.hpp).
#pragma once

#include <race/support/system_handle.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace race {

namespace fs = std::filesystem;

// UTF-8 text <-> path, whatever the platform's narrow encoding is.
fs::path path_from_utf8(std::string_view text);
std::string path_to_utf8(const fs::path &path);

// Creates a new folder directly inside the system's temporary folder, named
// ".tmp" and six random letters and digits; the name is drawn again when it
// is taken. Creation is atomic (no check-then-create) and the folder is
// private to the user (mode 0700 on POSIX). The path returned is absolute,
// also where the temporary folder is configured as a relative path.
fs::path create_private_temp_dir();

// An entry that a removal could not remove, and why.
struct LeftBehind {
  fs::path path;
  std::string reason;
};

// What a removal left behind: the first entries by path, the rest counted.
// A folder that stays only because something in it stayed is not counted.
struct RemovalReport {
  static constexpr std::size_t listed_limit = 100;
  std::vector<LeftBehind> listed;
  std::size_t unlisted = 0;

  bool empty() const noexcept { return listed.empty() && unlisted == 0; }
  void add(fs::path path, std::string reason) {
    if (listed.size() < listed_limit) {
      listed.push_back({std::move(path), std::move(reason)});
    } else {
      ++unlisted;
    }
  }
};

// Removes a folder and everything in it, as far as it can, and reports what
// it left. Whatever the depth of the tree, it holds a few descriptors or
// handles at a time and uses a bounded stack.
//
// It stays inside the folder: symbolic links and junctions are removed as
// links, never followed, and a folder where another file system is mounted
// is left as it is, never entered. Folders of the user's that the user may
// not write, read or enter (modes such as 0555, 0000 or 0300 on POSIX), and
// files and folders with the read-only attribute (Windows), are made
// removable first.
RemovalReport remove_tree(const fs::path &path) noexcept;

// Writes the whole text into a file, creating it or replacing its content.
void write_file(const fs::path &path, std::string_view bytes);

// Likewise for a text in pieces, written one after another: a text made of
// large parts is never joined in memory.
void write_file(const fs::path &path, std::span<const std::string_view> pieces);

// Writes a file atomically: a reader sees either no file or the whole text.
// (The bytes go to a temporary file beside it, which is then renamed.)
void write_file_atomic(const fs::path &path, std::string_view bytes);

// Reads a whole file as bytes.
std::string read_file(const fs::path &path);

// Renames without replacing: returns false, and changes nothing, when the
// source was gone at the moment of the rename (another process took it; it
// may be back by now). Throws on other failures, a missing target folder
// among them; on Windows, transient sharing errors are retried for a while
// before they are thrown.
bool rename_no_replace(const fs::path &from, const fs::path &to);

// An exclusive lock on a file, held while the object lives and released by
// the system when the holder exits, however it exits.
class FileLock {
public:
  // Takes the lock, creating the file if needed; an empty optional when
  // another holder has it.
  static std::optional<FileLock> try_acquire(const fs::path &path);

private:
  explicit FileLock(detail::UniqueSystemHandle handle) : handle_(std::move(handle)) {}
  detail::UniqueSystemHandle handle_;
};

} // namespace race
